/*
 * Carries the traffic of a TUN interface into the router. Tun::start opens the device, the
 * listeners and the routes, then spawns the coroutines that do the work. readLoop parses each
 * packet; onTcp translates TCP packets through a table and writes them back to the interface, so
 * that the kernel delivers them to a listener, while other packets go to TunUdp. acceptLoop takes
 * the resulting connections, and serveTcp uses the remote port to find the original destination
 * before routing and relaying. The tables have no lock and rely on everything running on the
 * service's one loop.
 */
#include "inbound/tun.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "inbound/tun_udp.hpp"
#include "log/log.hpp"
#include "net/asio_address.hpp"
#include "net/deadline.hpp"
#include "net/socket_mark.hpp"
#include "net/stream.hpp"
#include "service/route_walk.hpp"
#include "service/service.hpp"
#include "sniff/sniff.hpp"
#include "tun/packet.hpp"
#include "tun/system.hpp"

namespace vlm::core {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Tested before each read of up to 4096 bytes, so the gathered data can exceed it by at most 4095
// bytes.
constexpr size_t kSniffLimit = 64 * 1024;
// Ports the listener sees connections come from; one per TCP connection through the TUN.
constexpr uint16_t kFirstNatPort = 10000;
// A mapping whose connection has ended (or never got accepted) is kept this long for the
// packets still on their way.
constexpr auto kNatLinger = std::chrono::seconds(60);

// Adds one to the address as a big-endian number, moving left only while a byte wraps to 0: an
// address ending in 1, 255 becomes one ending in 2, 0. An address of all 255s wraps to all zeros.
IpAddr nextAddress(IpAddr a) {
  const size_t n = a.v6 ? 16 : 4;
  for (size_t i = n; i-- > 0;) {
    if (++a.bytes[i] != 0) break;
  }
  return a;
}

using tun::FlowKey;

// Ties one application connection to the port that stands for it at the listener. The sweep
// removes an entry only when it is not active and has been quiet for longer than kNatLinger.
struct NatEntry {
  // As the application's own packets have it: the source is the application, the destination is
  // what it wanted to reach.
  FlowKey key;
  // The source port of the rewritten packets, and the entry's key in byPort.
  uint16_t port = 0;
  bool active = false;  // a session holds the accepted connection
  Clock::time_point lastSeen;
};

// One address family's side of the kernel-stack TCP path.
struct Family {
  bool enabled = false;
  IpAddr self;  // the interface's address: the listener's
  IpAddr peer;  // the next one: where rewritten connections come from
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t listenPort = 0;
  // Owns the entries. A std::map never moves its elements, which is what lets byPort point into
  // it; an entry must leave byPort before it is erased here.
  std::map<FlowKey, NatEntry> byFlow;
  std::unordered_map<uint16_t, NatEntry*> byPort;
  // Where the next search starts; the port may turn out to be taken.
  uint16_t nextPort = kFirstNatPort;
};

// Owns the device, the listeners and the translation tables, and hands itself to TunUdp as its
// TunWriter, so UDP answers leave through the same write. The configuration is kept by reference
// and must outlive the object.
class Tun final : public TunServer, public TunWriter {
 public:
  Tun(Service& svc, const TunInbound& in) : svc_(svc), in_(in), tag_(fmt::format("inbound/tun[{}]", in.tag)), device_(svc.io()), sweep_(svc.io()) {}
  ~Tun() override {
    stop();
    *alive_ = false;
  }

  std::expected<void, std::string> start();
  void stop() override;
  // Best effort: a packet the interface does not take is lost, and TCP will retransmit it. After
  // stop, fd_ is -1 and nothing is written.
  void write(std::span<const uint8_t> packet) override {
    if (fd_ >= 0) (void)!::write(fd_, packet.data(), packet.size());
  }

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> acceptLoop(Family& f);
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> serveTcp(tcp::socket socket, Family& f, uint16_t natPort);
  void onTcp(std::span<uint8_t> bytes, const tun::Packet& p);
  Family& family(bool v6) { return v6 ? v6_ : v4_; }
  NatEntry* allocate(Family& f, const FlowKey& key);

  Service& svc_;
  const TunInbound& in_;
  std::string tag_;
  int fd_ = -1;
  bool routed_ = false;
  bool stopped_ = false;
  asio::posix::stream_descriptor device_;
  asio::steady_timer sweep_;
  Family v4_, v6_;
  std::unique_ptr<TunUdp> udp_;
  // Shared with every serveTcp session. A session destroyed after this object sees false and
  // leaves the tables alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// An error return leaves whatever was already opened in the members, and stop, which the
// destructor calls, releases it. The UDP side is created before readLoop is spawned because that
// loop uses udp_ without a check.
std::expected<void, std::string> Tun::start() {
  auto dev = tun::openDevice(in_);
  if (!dev) return std::unexpected(fmt::format("start {}: {}", tag_, dev.error()));
  fd_ = dev->fd;
  std::error_code ec;
  // Reads go through asio on a duplicate that device_ owns, writes go directly to fd_. Each
  // descriptor is therefore closed on its own in stop.
  device_.assign(::dup(fd_), ec);
  if (ec) return std::unexpected(fmt::format("start {}: {}", tag_, ec.message()));
  for (const auto& a : in_.addresses) {
    Family& f = family(a.address.v6);
    f.enabled = true;
    f.self = a.address;
    f.peer = nextAddress(a.address);
    f.acceptor = std::make_unique<tcp::acceptor>(svc_.io());
    // Port 0 lets the system choose; the result is kept in listenPort, which onTcp needs to
    // recognise the listener's packets.
    tcp::endpoint ep(toAsio(f.self), 0);
    f.acceptor->open(ep.protocol(), ec);
    if (!ec) f.acceptor->bind(ep, ec);
    if (!ec) f.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("start {}: listen on {}: {}", tag_, f.self.str(), ec.message()));
    f.listenPort = f.acceptor->local_endpoint().port();
  }
  IpSet own;
  for (const auto& a : in_.addresses) own.add(fmt::format("{}/{}", a.address.str(), a.length));
  own.finish();
  setOwnNetworks(std::move(own));
  if (in_.autoRoute) {
    // Set before the routes are installed, so stop also removes what an installation that failed
    // midway left behind.
    routed_ = true;
    setOutboundMark(tun::kMark);
    if (auto r = tun::installRoutes(in_, dev->ifindex); !r) return std::unexpected(fmt::format("start {}: {}", tag_, r.error()));
  }
  udp_ = std::make_unique<TunUdp>(svc_, in_, *this);
  for (Family* f : {&v4_, &v6_}) {
    if (f->enabled) asio::co_spawn(svc_.io(), acceptLoop(*f), asio::detached);
  }
  asio::co_spawn(svc_.io(), readLoop(), asio::detached);
  asio::co_spawn(svc_.io(), sweepLoop(), asio::detached);
  Logger::instance().log(Level::Info, tag_, fmt::format("started at {}", in_.interfaceName));
  return {};
}

// Sets stopped_ before anything is closed, so the coroutines that the closing wakes see it and
// return. A second call, such as the destructor's after an explicit stop, does nothing.
void Tun::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Rules first: once they are gone nothing is sent into an interface about to vanish.
  if (routed_) (void)tun::removeRoutes();
  std::error_code ignored;
  device_.close(ignored);
  sweep_.cancel();
  for (Family* f : {&v4_, &v6_}) {
    if (f->acceptor) f->acceptor->close(ignored);
  }
  if (udp_) udp_->stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Goes round the ports 10000 to 65535 from where the last search ended, skipping the listener's
// and those in use, and returns null after 55536 tries. The key must not be in byFlow yet:
// overwriting an entry would leave its old port behind in byPort.
NatEntry* Tun::allocate(Family& f, const FlowKey& key) {
  constexpr size_t kPorts = 65536 - kFirstNatPort;
  for (size_t tries = 0; tries < kPorts; ++tries) {
    const uint16_t port = f.nextPort;
    f.nextPort = f.nextPort == 65535 ? kFirstNatPort : static_cast<uint16_t>(f.nextPort + 1);
    if (port == f.listenPort || f.byPort.count(port)) continue;
    NatEntry& e = f.byFlow[key];
    e.key = key;
    e.port = port;
    e.lastSeen = Clock::now();
    f.byPort[port] = &e;
    return &e;
  }
  return nullptr;
}

// Translates both directions of a connection. If port 10000 was allocated, a packet from self:5000
// to server:443 goes out again as peer:10000 to self:listenPort. The answer from self:listenPort
// to peer:10000 is looked up by port 10000 and becomes server:443 to self:5000.
void Tun::onTcp(std::span<uint8_t> bytes, const tun::Packet& p) {
  Family& f = family(p.src.v6);
  if (!f.enabled) return;
  // Has to come before the check on the peer address below, which would otherwise drop these
  // answers too.
  if (p.src == f.self && p.srcPort == f.listenPort && p.dst == f.peer) {
    // The listener answering: back to the application, as if from where it connected.
    auto it = f.byPort.find(p.dstPort);
    if (it == f.byPort.end()) return;
    NatEntry& e = *it->second;
    e.lastSeen = Clock::now();
    tun::rewrite(bytes, p, e.key.dst, e.key.dstPort, e.key.src, e.key.srcPort);
    write(bytes.first(p.length));
    return;
  }
  // Nothing may connect to the peer address itself: through the main table it would come
  // straight back into the interface.
  if (p.dst == f.peer) return;
  FlowKey key{p.src, p.dst, p.srcPort, p.dstPort};
  NatEntry* e = nullptr;
  if (auto it = f.byFlow.find(key); it != f.byFlow.end()) {
    e = &it->second;
  } else if ((p.tcpFlags & (tun::kTcpSyn | tun::kTcpAck)) == tun::kTcpSyn) {
    // Only a SYN without ACK gets a new entry, so stray packets of unknown connections use up no
    // ports.
    e = allocate(f, key);
  }
  // Either a packet of an unknown connection or no free port; both are dropped silently.
  if (!e) return;
  e->lastSeen = Clock::now();
  tun::rewrite(bytes, p, f.peer, e->port, f.self, f.listenPort);
  write(bytes.first(p.length));
}

asio::awaitable<void> Tun::readLoop() {
  // Big enough for the largest packet any MTU allows.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::error_code ec;
    const size_t n = co_await device_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      Logger::instance().log(Level::Error, tag_, fmt::format("read from {}: {}", in_.interfaceName, ec.message()));
      co_return;
    }
    std::span<uint8_t> bytes(buf.data(), n);
    auto p = tun::parse(bytes);
    if (!p) continue;
    // The buffer is reused by the next read, so both handlers finish with it before returning:
    // onTcp rewrites the packet in place, onPacket copies the payload out.
    if (p->protocol == tun::kTcp) onTcp(bytes, *p);
    else udp_->onPacket(bytes, *p);
  }
}

asio::awaitable<void> Tun::sweepLoop() {
  for (;;) {
    sweep_.expires_after(std::chrono::seconds(10));
    std::error_code ec;
    co_await sweep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped_) co_return;
    const auto now = Clock::now();
    for (Family* f : {&v4_, &v6_}) {
      for (auto it = f->byFlow.begin(); it != f->byFlow.end();) {
        // An entry in use stays however long its connection is silent. The others go at the first
        // sweep after 60 s, so a port becomes free again after at most about 70 s.
        if (!it->second.active && now - it->second.lastSeen > kNatLinger) {
          // Must precede the erase from byFlow, which destroys the entry that holds the port and
          // that byPort points to.
          f->byPort.erase(it->second.port);
          it = f->byFlow.erase(it);
        } else {
          ++it;
        }
      }
    }
    udp_->sweep();
  }
}

asio::awaitable<void> Tun::acceptLoop(Family& f) {
  for (;;) {
    std::error_code ec;
    auto socket = co_await f.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      Logger::instance().log(Level::Error, tag_, fmt::format("accept: {}", ec.message()));
      // Keeps a lasting error, such as having no descriptors left, from turning the loop into a
      // busy one.
      asio::steady_timer pause(svc_.io(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto remote = socket.remote_endpoint(ec);
    // Rewritten connections come from the peer address, which nothing on this machine can
    // bind; anyone else connecting to the listener could take over a translation entry by
    // picking its port as their own.
    if (ec || fromAsio(remote.address()) != f.peer) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(svc_.io(), serveTcp(std::move(socket), f, remote.port()), asio::detached);
  }
}

// Handles one accepted connection from lookup to end. natPort is the remote port the listener saw,
// which is the port allocate gave the flow, so byPort leads back to the addresses the application
// used.
asio::awaitable<void> Tun::serveTcp(tcp::socket socket, Family& f, uint16_t natPort) {
  auto it = f.byPort.find(natPort);
  if (it == f.byPort.end()) co_return;  // not one of ours: something connected to the address itself
  NatEntry& e = *it->second;
  e.active = true;
  const FlowKey key = e.key;
  // Runs on every way out of the coroutine, exceptions included. It finds the entry again by key
  // rather than by reference and restarts its linger time from the end of the session.
  struct Release {
    Family& f;
    FlowKey key;
    std::shared_ptr<bool> alive;
    ~Release() {
      if (!*alive) return;  // the loop is being torn down after the TUN itself
      if (auto i = f.byFlow.find(key); i != f.byFlow.end()) {
        i->second.active = false;
        i->second.lastSeen = Clock::now();
      }
    }
  } release{f, key, alive_};
  try {
    ConnTag conn = ConnTag::fresh();
    TcpStream client(std::move(socket));
    Destination dst{.ip = key.dst, .port = key.dstPort};
    Destination src{.ip = key.src, .port = key.srcPort};
    Logger::instance().log(Level::Info, conn, tag_, fmt::format("inbound connection from {}", src.str()));
    Logger::instance().log(Level::Info, conn, tag_, fmt::format("inbound connection to {}", dst.str()));
    // What sniffing has already taken from the socket. It cannot be read there again, so
    // connectAndRelay receives it separately.
    std::vector<uint8_t> pending;
    // Gives nullopt when the client's side fails or closes, an empty Sniffed when no protocol was
    // recognised, and the protocol and domain otherwise.
    SniffFn sniff = [&](std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Sniffed>> {
      auto ex = co_await asio::this_coro::executor;
      // Time running out cancels the pending read, which then fails like any other; expired() is
      // what tells the two cases apart below.
      Deadline deadline(ex, limit, [&client] {
        std::error_code ignored;
        client.socket().cancel(ignored);
      });
      auto result = sniff::any(pending);
      while (result.status == sniff::Status::NeedMore && pending.size() < kSniffLimit) {
        uint8_t buf[4096];
        std::error_code ec;
        const size_t n = co_await client.socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (deadline.expired()) break;  // a protocol where the server speaks first
          co_return std::nullopt;
        }
        pending.insert(pending.end(), buf, buf + n);
        result = sniff::any(pending);
      }
      if (result.status != sniff::Status::Found) co_return Sniffed{};
      co_return Sniffed{result.protocol, result.domain};
    };
    RouteWalk walk = co_await walkRoute(svc_, conn, in_.tag, dst, sniff);
    if (walk.aborted) co_return;
    StreamHooks hooks;
    // There is nothing to send: the kernel completed the application's handshake before the
    // connection was accepted.
    hooks.replySuccess = []() -> asio::awaitable<bool> { co_return true; };
    hooks.replyFailure = [&client](const std::error_code&) -> asio::awaitable<void> {
      // A reset, as the application would have had from a refused connection.
      std::error_code ignored;
      client.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      client.close();
      co_return;
    };
    co_await connectAndRelay(svc_, conn, client, dst, walk, pending, hooks);
  } catch (const std::exception& ex) {
    // The coroutine is spawned detached, so an exception leaving it would reach nobody; it is
    // logged here instead.
    Logger::instance().log(Level::Error, tag_, fmt::format("connection ended: {}", ex.what()));
  }
}

}  // namespace

// On failure the half-started object is destroyed on return, and its destructor undoes what start
// had set up.
std::expected<std::unique_ptr<TunServer>, std::string> startTun(Service& service, const TunInbound& in) {
  auto t = std::make_unique<Tun>(service, in);
  if (auto r = t->start(); !r) return std::unexpected(r.error());
  return t;
}

}  // namespace vlm::core
