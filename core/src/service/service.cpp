#include "service/service.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include "inbound/mixed.hpp"
#include "log/log.hpp"
#include "service/memory.hpp"
#include "tun/system.hpp"
#include "tls13/verify.hpp"

namespace vlm::core {

std::expected<std::unique_ptr<Service>, std::string> Service::make(Config config) {
  std::unique_ptr<Service> s(new Service(std::move(config)));
  for (size_t i = 0; i < s->config_.outbounds.size(); ++i) {
    OutboundRuntime rt{s->config_.outbounds[i], nullptr, nullptr, false, {}, nullptr, nullptr, {}};
    rt.logName = fmt::format("outbound/{}[{}]", rt.config.typeName, rt.config.tag);
    const TlsConfig& tc = rt.config.tls;
    if (rt.config.type == OutboundConfig::Type::Vless && tc.enabled && tc.reality) {
      // The key is the proof: no trust store is read at all.
      rt.reality = std::make_shared<reality::Options>(reality::Options{
          tc.realityPublicKey, tc.realityShortId, tc.serverName.empty() ? rt.config.server : tc.serverName, tc.alpn});
    } else if (rt.config.type == OutboundConfig::Type::Vless && tc.enabled && tc.utls) {
      rt.ownTls = true;
      rt.ownTlsName = tc.serverName.empty() ? rt.config.server : tc.serverName;
      if (!tc.insecure) {
        auto store = tls13::trustStore(tc.certificatePem, tc.certificatePath);
        if (!store) return std::unexpected(fmt::format("outbounds[{}].tls: {}", i, store.error()));
        rt.ownTlsCheck = tls13::chainCheck(std::move(*store), rt.ownTlsName);
      }
    } else if (rt.config.type == OutboundConfig::Type::Hysteria2) {
      quic::Hysteria2Options h;
      h.server = rt.config.server;
      h.port = rt.config.serverPort;
      h.password = rt.config.password;
      h.upMbps = rt.config.upMbps;
      h.downMbps = rt.config.downMbps;
      h.obfsPassword = rt.config.obfsPassword;
      h.serverName = tc.serverName.empty() ? rt.config.server : tc.serverName;
      h.alpn = tc.alpn;
      if (!tc.insecure) {
        auto store = tls13::trustStore(tc.certificatePem, tc.certificatePath);
        if (!store) return std::unexpected(fmt::format("outbounds[{}].tls: {}", i, store.error()));
        h.check = tls13::chainCheck(std::move(*store), h.serverName);
      }
      std::string why;
      rt.hysteria2 = quic::makeHysteria2Client(std::move(h), why);
      if (!rt.hysteria2) return std::unexpected(fmt::format("outbounds[{}]: {}", i, why));
    } else if (rt.config.type == OutboundConfig::Type::Vless && tc.enabled) {
      auto ctx = TlsClientContext::make(tc, rt.config.server);
      if (!ctx) return std::unexpected(fmt::format("outbounds[{}].tls: {}", i, ctx.error()));
      rt.tls = std::move(*ctx);
    }
    s->outbounds_.push_back(std::move(rt));
  }
  return s;
}

size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (want.rlim_cur == RLIM_INFINITY) {
      // The kernel refuses more than fs.nr_open descriptors, whatever the hard limit says.
      unsigned long nrOpen = 1 << 20;
      std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
      want.rlim_cur = nrOpen;
    }
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl.rlim_cur = want.rlim_cur;
  }
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

namespace {

std::string executablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("velmora-new-core");
}

// Descriptors kept free for what accepted connections still need (never more than half).
size_t reserveFor(size_t openFileLimit) { return std::min(std::max<size_t>(16, openFileLimit / 32), openFileLimit / 2); }

}  // namespace

Service::~Service() {
  // QUIC connections hold sockets and timers of io_: they are told to close while it lives.
  outbounds_.clear();
  if (spareFd_ >= 0) ::close(spareFd_);
}

bool Service::shedOne(asio::ip::tcp::acceptor& acceptor) {
  if (spareFd_ < 0) spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spareFd_ < 0) return false;
  ::close(spareFd_);
  spareFd_ = -1;
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

asio::awaitable<void> Service::acceptLoop(asio::ip::tcp::acceptor& acceptor, const MixedInbound& in) {
  const std::string tag = fmt::format("inbound/mixed[{}]", in.tag);
  auto ex = co_await asio::this_coro::executor;
  size_t shed = 0;  // connections closed unserved in the current shortage of descriptors
  for (;;) {
    std::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (!ec) {
      // The kernel always hands out the lowest free number, so this socket's number is how
      // many descriptors are in use. Near the limit the rest are kept for connections already
      // accepted (their outbound socket, name lookups): a new one is closed at once instead.
      if (static_cast<size_t>(socket.native_handle()) >= openFileLimit_ - reserveFor(openFileLimit_) && pipes_->trim() == 0) {
        if (shed++ == 0) {
          Logger::instance().log(Level::Error, tag,
                                 fmt::format("accept: {} of {} open files in use: closing new connections until some end",
                                             socket.native_handle() + 1, openFileLimit_));
        }
        socket.close(ec);
        continue;
      }
      if (shed > 0) {
        Logger::instance().log(Level::Warn, tag, fmt::format("accepting connections again after closing {} unserved for want of descriptors", shed));
        shed = 0;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      asio::co_spawn(io_, serveMixed(*this, in, std::move(socket)), asio::detached);
      continue;
    }
    if (ec == asio::error::connection_aborted) continue;  // the client left while it waited
    if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system) {
      // Only when something else took the reserve. Idle pipes give descriptors back at once;
      // failing that, the waiting connection is taken on the spare descriptor and closed: left
      // in the backlog it would wake this loop again at once, and its client would wait for an
      // answer that never comes.
      if (pipes_->trim() > 0) continue;
      if (shed == 0) {
        Logger::instance().log(Level::Error, tag,
                               fmt::format("accept: {} (limit {}): closing new connections until some end", ec.message(), openFileLimit_));
      }
      if (shedOne(acceptor)) {
        ++shed;
        continue;
      }
    } else {
      Logger::instance().log(Level::Error, tag, fmt::format("accept: {}", ec.message()));
    }
    // Nothing to shed, or a failure that may pass: wait a little rather than spin.
    asio::steady_timer pause(ex, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<std::string> Service::startTuns() {
  for (const auto& in : config_.tuns) {
    // Refused before anything is touched, in words that say how to fix it.
    if (!tun::hasNetAdmin()) {
      return fmt::format("start inbound/tun[{}]: creating interface {} needs the CAP_NET_ADMIN capability, which this process "
                         "lacks; grant it once with: setcap cap_net_admin+ep {}",
                         in.tag, in.interfaceName, executablePath());
    }
    if (in.autoRoute) {
      // A guard that cleans up after this core however it ends (once an earlier core's guard
      // has finished); then whatever a killed earlier core left behind goes.
      tun::startWatchdog(in.strictRoute);
      (void)tun::removeRoutes();
    }
    auto t = startTun(*this, in);
    if (!t) {
      for (auto& started : tuns_) started->stop();
      return t.error();
    }
    tuns_.push_back(std::move(*t));
  }
  return std::nullopt;
}

std::optional<std::string> Service::run() {
  // Writes to a peer that has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  openFileLimit_ = raiseOpenFileLimit();
  // Memory goes back to the system after a load instead of staying at the peak (relay_bench).
  memory::keepLargeBlocksMapped();
  memory::trimPeriodically(io_, std::chrono::seconds(5));
  // 1 MiB pipes move a bulk download with about half the CPU time of the default 64 KiB ones
  // (bench/relay_bench); they are lent only for the moment a batch passes.
  pipes_.emplace(pipeBudget(openFileLimit_), static_cast<int>(std::min<size_t>(openFileLimit_ - reserveFor(openFileLimit_), INT_MAX)), 1 << 20);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (Logger::instance().enabled(Level::Debug)) {
    Logger::instance().log(Level::Debug, "service", fmt::format("open files limit {}, up to {} splice pipes", openFileLimit_, pipes_->capacity()));
  }
  // Before any port listens: a client that sees the port open takes the core for started.
  if (auto err = startTuns()) return err;
  for (const auto& in : config_.inbounds) {
    const std::string tag = fmt::format("inbound/mixed[{}]", in.tag);
    std::error_code ec;
    auto address = asio::ip::make_address(in.listen, ec);
    asio::ip::tcp::endpoint ep(address, in.port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
    acceptor->open(ep.protocol(), ec);
    // A core started right after another on the same port must bind at once.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    const std::string epText = ep.address().is_v6() ? fmt::format("[{}]:{}", in.listen, in.port) : fmt::format("{}:{}", in.listen, in.port);
    if (ec) return fmt::format("start inbound/mixed[{}]: listen tcp {}: {}", in.tag, epText, ec.message());
    auto bound = acceptor->local_endpoint(ec);
    const std::string boundText = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                                          : fmt::format("{}:{}", bound.address().to_string(), bound.port());
    Logger::instance().log(Level::Info, tag, fmt::format("tcp server started at {}", boundText));
    acceptors_.push_back(std::move(acceptor));
    asio::co_spawn(io_, acceptLoop(*acceptors_.back(), in), asio::detached);
  }
  asio::signal_set signals(io_, SIGINT, SIGTERM);
  signals.async_wait([this](const std::error_code& ec, int sig) {
    if (ec) return;
    Logger::instance().log(Level::Info, "service", fmt::format("{} received, stopping", sig == SIGINT ? "interrupt" : "terminated"));
    for (auto& a : acceptors_) {
      std::error_code ignored;
      a->close(ignored);
    }
    for (auto& t : tuns_) t->stop();
    io_.stop();
  });
  io_.run();
  return std::nullopt;
}

}  // namespace vlm::core
