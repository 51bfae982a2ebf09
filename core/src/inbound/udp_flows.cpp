/*
 * Sorts incoming datagrams into flows and carries each flow to where the route rules send it.
 * UdpFlows::onDatagram finds or creates the flow; for a new one it queues the datagram and spawns
 * route, which settles whether the flow answers DNS, sends through a PacketConn or drops what
 * arrives. An open flow has one coroutine receiving and, while its queue holds anything, one
 * sending. Flows are held by shared pointers, so a coroutine can finish with one that has already
 * left the table.
 */
#include "inbound/udp_flows.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <tuple>

#include "dns/message.hpp"
#include "dns/resolver.hpp"
#include "log/log.hpp"
#include "outbound/open.hpp"
#include "service/route_walk.hpp"
#include "service/service.hpp"

namespace vlm::core {
namespace {

using Clock = std::chrono::steady_clock;

// Datagrams waiting while a flow is routed or its outbound is busy; more are dropped, as a
// congested link would.
constexpr size_t kQueueLimit = 128;
// DNS exchanges in progress at once, over all flows.
constexpr size_t kDnsInFlight = 256;

// Starts in Routing and is moved once by route to Dns, Open or Dropped. An open flow can still
// become Dropped, and nothing leads out of Dropped.
struct Flow {
  enum class Mode { Routing, Dns, Open, Dropped };
  UdpSource src;
  Destination dst;
  ConnTag conn;
  Mode mode = Mode::Routing;
  // Renewed by datagrams from the source and by answers from an open connection, so traffic in
  // either direction keeps the flow.
  Clock::time_point lastSeen;
  std::deque<std::vector<uint8_t>> queue;
  // True while a sending coroutine runs. Having only one keeps the datagrams in order and the
  // sends from overlapping.
  bool sending = false;
  std::unique_ptr<PacketConn> packets;
};

// Source, destination (a name, or an address) and whether the datagrams are DNS queries to
// port 53; compared field by field, since every datagram looks its flow up.
struct FlowId {
  // A destination without an address gets a default one in the key; byName keeps it apart from a
  // flow whose real address equals that default.
  FlowId(const UdpSource& s, const Destination& d, bool q)
      : srcIp(s.ip), dstIp(d.ip.value_or(IpAddr{})), name(d.name), srcPort(s.port), dstPort(d.port), byName(d.isName()), query(q) {}
  IpAddr srcIp, dstIp;
  std::string name;
  uint16_t srcPort, dstPort;
  bool byName, query;
  bool operator<(const FlowId& o) const {
    return std::tie(srcIp.v6, srcIp.bytes, srcPort, byName, dstIp.v6, dstIp.bytes, name, dstPort, query) <
           std::tie(o.srcIp.v6, o.srcIp.bytes, o.srcPort, o.byName, o.dstIp.v6, o.dstIp.bytes, o.name, o.dstPort, o.query);
  }
};

}  // namespace

struct UdpFlows::Impl : std::enable_shared_from_this<UdpFlows::Impl> {
  Impl(Service& s, std::string in, std::string log, Reply r)
      : svc(s), inboundTag(std::move(in)), tag(std::move(log)), replyFn(std::move(r)), resolver(s) {}

  Service& svc;
  std::string inboundTag;
  std::string tag;
  Reply replyFn;
  DnsResolver resolver;
  std::map<FlowId, std::shared_ptr<Flow>> flows;
  size_t dnsInFlight = 0;
  bool stopped = false;

  void reply(const Flow& f, std::span<const uint8_t> payload) {
    if (!stopped) replyFn(f.src, f.dst, payload);
  }

  void answerDns(const std::shared_ptr<Flow>& f, std::vector<uint8_t> query) {
    // At the limit the query is dropped without an answer, which to the client looks like a lost
    // datagram.
    if (dnsInFlight >= kDnsInFlight) return;
    ++dnsInFlight;
    asio::co_spawn(svc.io(), [self = shared_from_this(), f, query = std::move(query)]() -> asio::awaitable<void> {
      std::vector<uint8_t> answer = co_await self->resolver.exchange(query, f->conn);
      --self->dnsInFlight;
      if (!answer.empty()) self->reply(*f, answer);
    }, asio::detached);
  }

  // Called when a datagram is queued on an open flow and once when the flow opens; it does nothing
  // if a sender is already running. The sender empties the queue and clears the flag without
  // waiting in between, so no datagram can slip in unnoticed and stay behind.
  void startSending(const std::shared_ptr<Flow>& f) {
    if (f->sending || f->queue.empty() || !f->packets) return;
    f->sending = true;
    asio::co_spawn(svc.io(), [self = shared_from_this(), f]() -> asio::awaitable<void> {
      while (!f->queue.empty() && f->packets && !self->stopped) {
        // Taken out before the wait, because drop may clear the queue while the send is in
        // progress.
        std::vector<uint8_t> d = std::move(f->queue.front());
        f->queue.pop_front();
        std::error_code ec;
        co_await f->packets->send(d, ec);
        if (ec) {
          Logger::instance().log(Level::Error, f->conn, "connection", fmt::format("packet connection to {}: send: {}", f->dst.str(), ec.message()));
          self->drop(f);
          break;
        }
      }
      f->sending = false;
    }, asio::detached);
  }

  // Closes the connection but does not free it, since a coroutine may still be inside its send or
  // receive.
  void drop(const std::shared_ptr<Flow>& f) {
    f->mode = Flow::Mode::Dropped;
    f->queue.clear();
    if (f->packets) f->packets->close();
  }

  asio::awaitable<void> receiveLoop(std::shared_ptr<Flow> f) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      std::error_code ec;
      const size_t n = co_await f->packets->receive(buf, ec);
      // The flow may have been dropped or everything stopped during the wait; what arrived then is
      // not passed on.
      if (ec || stopped || f->mode != Flow::Mode::Open) co_return;
      f->lastSeen = Clock::now();
      reply(*f, std::span<const uint8_t>(buf.data(), n));
    }
  }

  asio::awaitable<void> route(std::shared_ptr<Flow> f) {
    const Destination& dst = f->dst;
    const std::string dstText = dst.str();
    Logger::instance().log(Level::Info, f->conn, tag, fmt::format("inbound packet connection from {}", Destination{.ip = f->src.ip, .port = f->src.port}.str()));
    Logger::instance().log(Level::Info, f->conn, tag, fmt::format("inbound packet connection to {}", dstText));
    // The first datagram is already here: a DNS query is recognised from it alone.
    SniffFn sniff = [f](std::chrono::milliseconds) -> asio::awaitable<std::optional<Sniffed>> {
      if (!f->queue.empty() && dns::parseQuery(f->queue.front())) co_return Sniffed{"dns", ""};
      co_return Sniffed{};
    };
    RouteWalk walk = co_await walkRoute(svc, f->conn, inboundTag, dst, sniff);
    // The walk may have waited, so stop can have run in the meantime.
    if (stopped) co_return;
    const RouteStep& step = walk.step;
    if (step.kind == RouteStep::Kind::HijackDns) {
      f->mode = Flow::Mode::Dns;
      // These gathered while the rules were walked. Later queries go from onDatagram straight to
      // answerDns.
      while (!f->queue.empty()) {
        answerDns(f, std::move(f->queue.front()));
        f->queue.pop_front();
      }
      co_return;
    }
    if (step.kind == RouteStep::Kind::Reject) {
      Logger::instance().log(Level::Info, f->conn, "router", fmt::format("rejected packet connection to {} (rule {})", dstText, step.rule));
      drop(f);
      co_return;
    }
    const OutboundRuntime& o = svc.outbounds()[step.outbound];
    const std::string& outText = o.logName;
    if (o.config.type == OutboundConfig::Type::Block) {
      Logger::instance().log(Level::Info, f->conn, outText, fmt::format("blocked packet connection to {}", dstText));
      drop(f);
      co_return;
    }
    Logger::instance().log(Level::Info, f->conn, outText, fmt::format("outbound packet connection to {}", dstText));
    std::string error;
    std::error_code ec;
    auto packets = co_await openPacket(o, dst, walk.resolved, svc.config().dns.strategy, svc.timeouts(), error, ec);
    // stop closes only connections already stored in their flow, so one that finished opening
    // after it has to be closed here.
    if (stopped) {
      if (packets) packets->close();
      co_return;
    }
    if (!packets) {
      Logger::instance().log(Level::Error, f->conn, "connection", fmt::format("open packet connection to {} using {}: {}", dstText, outText, error));
      drop(f);
      co_return;
    }
    f->packets = std::move(packets);
    f->mode = Flow::Mode::Open;
    asio::co_spawn(svc.io(), receiveLoop(f), asio::detached);
    // Sends what was queued during routing; without this it would wait for the next datagram.
    startSending(f);
  }
};

UdpFlows::UdpFlows(Service& svc, std::string inboundTag, std::string logTag, Reply reply)
    : impl_(std::make_shared<Impl>(svc, std::move(inboundTag), std::move(logTag), std::move(reply))) {}
UdpFlows::~UdpFlows() { stop(); }

void UdpFlows::onDatagram(const UdpSource& src, const Destination& dst, std::vector<uint8_t> payload) {
  if (impl_->stopped) return;
  // Becomes part of the key, so a query and some other datagram between the same endpoints on port
  // 53 belong to two flows and are routed separately.
  const bool query = dst.port == 53 && dns::parseQuery(payload).has_value();
  auto& slot = impl_->flows[FlowId(src, dst, query)];
  const bool fresh = !slot;
  if (fresh) {
    slot = std::make_shared<Flow>();
    slot->src = src;
    slot->dst = dst;
    slot->conn = ConnTag::fresh();
  }
  std::shared_ptr<Flow> f = slot;
  f->lastSeen = Clock::now();
  switch (f->mode) {
    // lastSeen was renewed above, so a rejected flow stays rejected while its source keeps
    // sending. It is routed afresh only after a sweep has removed it.
    case Flow::Mode::Dropped: return;
    case Flow::Mode::Dns: impl_->answerDns(f, std::move(payload)); return;
    case Flow::Mode::Routing:
    case Flow::Mode::Open:
      // With 128 waiting, the newest datagram is the one lost.
      if (f->queue.size() < kQueueLimit) f->queue.push_back(std::move(payload));
      if (f->mode == Flow::Mode::Open) impl_->startSending(f);
      break;
  }
  // Spawned after the datagram was queued, because route's sniffing looks at the front of the
  // queue.
  if (fresh) asio::co_spawn(impl_->svc.io(), impl_->route(f), asio::detached);
}

void UdpFlows::sweep() {
  const auto now = Clock::now();
  // Flows still being routed are kept, since route has yet to finish with them. Others go once
  // idle for more than 60 s; exactly 60 s is not enough. Marking them Dropped makes a receive loop
  // that wakes later return.
  std::erase_if(impl_->flows, [now](auto& kv) {
    Flow& f = *kv.second;
    if (f.mode == Flow::Mode::Routing || now - f.lastSeen <= kIdle) return false;
    if (f.packets) f.packets->close();
    f.mode = Flow::Mode::Dropped;
    return true;
  });
}

// The flag is set before the connections are closed, so coroutines woken by the closing find it.
// Further calls, such as the destructor's, return at once.
void UdpFlows::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (auto& [key, f] : impl_->flows) {
    if (f->packets) f->packets->close();
  }
  impl_->flows.clear();
}

}  // namespace vlm::core
