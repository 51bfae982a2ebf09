/*
 * Prepares the outbounds before the service is handed out, so that a connection only has to use
 * what is ready. make walks the configured outbounds in order and gives each the TLS or QUIC state
 * its type and settings call for. The first one that cannot be prepared ends the walk with an
 * error, and the half-built service is destroyed with it. The destructor and makePipes look after
 * the two members whose lifetime is tied to the event loop.
 */
#include "service/service.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "tls13/verify.hpp"

namespace vlm::core {

std::expected<std::unique_ptr<Service>, std::string> Service::make(Config config) {
  std::unique_ptr<Service> s(new Service(std::move(config)));
  for (size_t i = 0; i < s->config_.outbounds.size(); ++i) {
    OutboundRuntime rt{s->config_.outbounds[i], nullptr, nullptr, false, {}, nullptr, nullptr, {}};
    rt.logName = fmt::format("outbound/{}[{}]", rt.config.typeName, rt.config.tag);
    // tc points into rt.config, so it must not be used once rt has been moved into outbounds_ at
    // the end of the round.
    const TlsConfig& tc = rt.config.tls;
    // The order of the branches decides: with both reality and utls set, reality wins, and the
    // last VLESS branch takes the TLS outbounds the first two left. A VLESS outbound without TLS
    // matches none and is stored with just its configuration and log name.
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
        // The name checked is the one already settled in h, server_name or else the server; it has
        // to be read before h is moved into the client below.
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

size_t raiseOpenFileLimit() { return platform::raiseOpenFileLimit(); }

// Members are destroyed in reverse order of declaration, so io_ would go before outbounds_ without
// the explicit clear.
Service::~Service() {
  // QUIC connections hold sockets and timers of io_: they are told to close while it lives.
  outbounds_.clear();
}

// A second call would destroy the earlier pool and leave references to it dangling.
PipePool& Service::makePipes(size_t capacity, int descriptorBudget, int pipeBytes) {
  pipes_.emplace(capacity, descriptorBudget, pipeBytes);
  return *pipes_;
}

}  // namespace vlm::core
