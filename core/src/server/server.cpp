#include "server/server.hpp"

#include <algorithm>
#include <climits>
#include <csignal>

#include <fmt/format.h>

#include "inbound/mixed.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "service/memory.hpp"
#include "tun/system.hpp"

namespace vlm::core {
namespace {

// Descriptors kept free for what accepted connections still need (never more than half).
size_t reserveFor(size_t openFileLimit) { return std::min(std::max<size_t>(16, openFileLimit / 32), openFileLimit / 2); }

// Counts the connection as open for as long as it is served.
asio::awaitable<void> serveCounted(Service& svc, const MixedInbound& in, asio::ip::tcp::socket socket, std::shared_ptr<size_t> live) {
  ++*live;
  struct Leave {
    std::shared_ptr<size_t> live;
    ~Leave() { --*live; }
  } leave{live};
  co_await serveMixed(svc, in, std::move(socket));
}

}  // namespace

Server::~Server() {
  if (spareFd_ >= 0) platform::closeSpare(spareFd_);
}

bool Server::shedOne(asio::ip::tcp::acceptor& acceptor) {
  if (spareFd_ < 0) spareFd_ = platform::openSpare();
  if (spareFd_ < 0) return false;
  platform::closeSpare(spareFd_);
  spareFd_ = -1;
  const bool taken = platform::acceptAndClose(acceptor.native_handle());
  spareFd_ = platform::openSpare();
  return taken;
}

asio::awaitable<void> Server::acceptLoop(asio::ip::tcp::acceptor& acceptor, const MixedInbound& in) {
  const std::string tag = fmt::format("inbound/mixed[{}]", in.tag);
  auto ex = co_await asio::this_coro::executor;
  size_t shed = 0;  // connections closed unserved in the current shortage of descriptors
  for (;;) {
    std::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (!ec) {
      // Near the limit the rest are kept for connections already accepted (their outbound
      // socket, name lookups): a new one is closed at once instead.
      const size_t inUse = platform::descriptorsInUse(socket.native_handle(), *live_);
      if (inUse > openFileLimit_ - reserveFor(openFileLimit_) && svc_.pipes().trim() == 0) {
        if (shed++ == 0) {
          Logger::instance().log(Level::Error, tag,
                                 fmt::format("accept: {} of {} open files in use: closing new connections until some end",
                                             inUse, openFileLimit_));
        }
        socket.close(ec);
        continue;
      }
      if (shed > 0) {
        Logger::instance().log(Level::Warn, tag, fmt::format("accepting connections again after closing {} unserved for want of descriptors", shed));
        shed = 0;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      asio::co_spawn(svc_.io(), serveCounted(svc_, in, std::move(socket), live_), asio::detached);
      continue;
    }
    if (ec == asio::error::connection_aborted) continue;  // the client left while it waited
    if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system) {
      // Only when something else took the reserve. Idle pipes give descriptors back at once;
      // failing that, the waiting connection is taken on the spare descriptor and closed: left
      // in the backlog it would wake this loop again at once, and its client would wait for an
      // answer that never comes.
      if (svc_.pipes().trim() > 0) continue;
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

std::optional<std::string> Server::startTuns() {
  for (const auto& in : svc_.config().tuns) {
    // Refused before anything is touched, in words that say how to fix it.
    if (!tun::hasNetAdmin()) {
      return fmt::format("start inbound/tun[{}]: creating interface {} needs the CAP_NET_ADMIN capability, which this process "
                         "lacks; grant it once with: setcap cap_net_admin+ep {}",
                         in.tag, in.interfaceName, platform::executablePath());
    }
    if (in.autoRoute) {
      // A guard that cleans up after this core however it ends (once an earlier core's guard
      // has finished); then whatever a killed earlier core left behind goes.
      tun::startWatchdog(in.strictRoute);
      (void)tun::removeRoutes();
    }
    auto t = startTun(svc_, in);
    if (!t) {
      for (auto& started : tuns_) started->stop();
      return t.error();
    }
    tuns_.push_back(std::move(*t));
  }
  return std::nullopt;
}

std::optional<std::string> Server::run() {
  // Writes to a peer that has gone must fail with EPIPE, not end the process.
  platform::ignoreBrokenPipe();
  openFileLimit_ = raiseOpenFileLimit();
  // Memory goes back to the system after a load instead of staying at the peak (relay_bench).
  memory::keepLargeBlocksMapped();
  memory::trimPeriodically(svc_.io(), std::chrono::seconds(5));
  // 1 MiB pipes move a bulk download with about half the CPU time of the default 64 KiB ones
  // (bench/relay_bench); they are lent only for the moment a batch passes.
  svc_.makePipes(pipeBudget(openFileLimit_), static_cast<int>(std::min<size_t>(openFileLimit_ - reserveFor(openFileLimit_), INT_MAX)), 1 << 20);
  spareFd_ = platform::openSpare();
  if (Logger::instance().enabled(Level::Debug)) {
    Logger::instance().log(Level::Debug, "service", fmt::format("open files limit {}, up to {} splice pipes", openFileLimit_, svc_.pipes().capacity()));
  }
  // Before any port listens: a client that sees the port open takes the core for started.
  if (auto err = startTuns()) return err;
  for (const auto& in : svc_.config().inbounds) {
    const std::string tag = fmt::format("inbound/mixed[{}]", in.tag);
    std::error_code ec;
    auto address = asio::ip::make_address(in.listen, ec);
    asio::ip::tcp::endpoint ep(address, in.port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(svc_.io());
    acceptor->open(ep.protocol(), ec);
    // A core started right after another on the same port must bind at once.
    if (!ec) ec = platform::allowQuickRebind(*acceptor);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    const std::string epText = ep.address().is_v6() ? fmt::format("[{}]:{}", in.listen, in.port) : fmt::format("{}:{}", in.listen, in.port);
    if (ec) return fmt::format("start inbound/mixed[{}]: listen tcp {}: {}", in.tag, epText, ec.message());
    auto bound = acceptor->local_endpoint(ec);
    const std::string boundText = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                                          : fmt::format("{}:{}", bound.address().to_string(), bound.port());
    Logger::instance().log(Level::Info, tag, fmt::format("tcp server started at {}", boundText));
    acceptors_.push_back(std::move(acceptor));
    asio::co_spawn(svc_.io(), acceptLoop(*acceptors_.back(), in), asio::detached);
  }
  asio::signal_set signals(svc_.io());
  for (int sig : platform::stopSignals()) {
    std::error_code ignored;
    signals.add(sig, ignored);
  }
  signals.async_wait([this](const std::error_code& ec, int sig) {
    if (ec) return;
    Logger::instance().log(Level::Info, "service", fmt::format("{} received, stopping", sig == SIGINT ? "interrupt" : "terminated"));
    for (auto& a : acceptors_) {
      std::error_code ignored;
      a->close(ignored);
    }
    for (auto& t : tuns_) t->stop();
    svc_.io().stop();
  });
  svc_.io().run();
  return std::nullopt;
}

}  // namespace vlm::core
