#include "service/service.hpp"

#include <csignal>

#include <fmt/format.h>

#include "inbound/mixed.hpp"
#include "log/log.hpp"

namespace vlm::core {

std::expected<std::unique_ptr<Service>, std::string> Service::make(Config config) {
  std::unique_ptr<Service> s(new Service(std::move(config)));
  for (size_t i = 0; i < s->config_.outbounds.size(); ++i) {
    OutboundRuntime rt{s->config_.outbounds[i], nullptr};
    if (rt.config.type == OutboundConfig::Type::Vless && rt.config.tls.enabled) {
      auto ctx = TlsClientContext::make(rt.config.tls, rt.config.server);
      if (!ctx) return std::unexpected(fmt::format("outbounds[{}].tls: {}", i, ctx.error()));
      rt.tls = std::move(*ctx);
    }
    s->outbounds_.push_back(std::move(rt));
  }
  return s;
}

asio::awaitable<void> Service::acceptLoop(asio::ip::tcp::acceptor& acceptor, const MixedInbound& in) {
  const std::string tag = fmt::format("inbound/mixed[{}]", in.tag);
  for (;;) {
    std::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or similar: say so and keep serving once it eases.
      Logger::instance().log(Level::Error, tag, fmt::format("accept: {}", ec.message()));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(io_, serveMixed(*this, in, std::move(socket)), asio::detached);
  }
}

std::optional<std::string> Service::run() {
  // Writes to a peer that has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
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
    io_.stop();
  });
  io_.run();
  return std::nullopt;
}

}  // namespace vlm::core
