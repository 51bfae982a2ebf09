/*
 * Turns a destination into candidate addresses and connects to the first that accepts. dialTcp
 * asks addressesOf for the candidates, which calls lookup only when there is neither a literal
 * address nor an earlier result, and lookup passes what it finds through applyStrategy. Failures
 * travel back as values, an error code with a text, so callers check for an empty list or an
 * absent socket.
 */
#include "dial/dial.hpp"


#include <algorithm>

#include <fmt/format.h>

#include "net/asio_address.hpp"
#include "net/deadline.hpp"
#include "net/socket_mark.hpp"

namespace vlm::core {

// The sorts are stable, so within one family the incoming order survives: v6a, v4a, v6b under
// PreferIPv4 becomes v4a, v6a, v6b.
std::vector<IpAddr> applyStrategy(std::vector<IpAddr> in, Strategy s) {
  auto v4First = [](const IpAddr& a, const IpAddr& b) { return !a.v6 && b.v6; };
  auto v6First = [](const IpAddr& a, const IpAddr& b) { return a.v6 && !b.v6; };
  switch (s) {
    case Strategy::AsIs: break;
    case Strategy::PreferIPv4: std::stable_sort(in.begin(), in.end(), v4First); break;
    case Strategy::PreferIPv6: std::stable_sort(in.begin(), in.end(), v6First); break;
    case Strategy::IPv4Only: std::erase_if(in, [](const IpAddr& a) { return a.v6; }); break;
    case Strategy::IPv6Only: std::erase_if(in, [](const IpAddr& a) { return !a.v6; }); break;
  }
  return in;
}

asio::awaitable<LookupResult> lookup(const std::string& name, Strategy s, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  Deadline deadline(ex, limit, [&resolver] { resolver.cancel(); });
  std::error_code ec;
  auto results = co_await resolver.async_resolve(name, "", asio::redirect_error(asio::use_awaitable, ec));
  LookupResult out;
  // Checked before ec, because cancelling the resolver shows up there as an aborted operation,
  // which would hide the timeout.
  if (deadline.expired()) {
    out.ec = asio::error::timed_out;
    out.error = fmt::format("lookup {}: i/o timeout", name);
    co_return out;
  }
  if (ec) {
    out.ec = ec;
    out.error = fmt::format("lookup {}: {}", name, ec == asio::error::host_not_found ? "no such host" : ec.message());
    co_return out;
  }
  std::vector<IpAddr> all;
  for (const auto& r : results) {
    const IpAddr ip = fromAsio(r.endpoint().address());
    if (std::find(all.begin(), all.end(), ip) == all.end()) all.push_back(ip);
  }
  out.addresses = applyStrategy(std::move(all), s);
  // The name may exist with addresses of the other family only. It still reports host_not_found,
  // which the "local" DNS server turns into an NXDOMAIN reply.
  if (out.addresses.empty()) {
    out.ec = asio::error::host_not_found;
    out.error = fmt::format("lookup {}: no address for the chosen strategy", name);
  }
  co_return out;
}

asio::awaitable<LookupResult> addressesOf(const Destination& d, Strategy s, const std::vector<IpAddr>& resolved,
                                          std::chrono::milliseconds limit) {
  // The strategy applies to a fresh lookup only; a literal address or a `resolved` list is
  // returned as it stands.
  if (d.ip) co_return LookupResult{{*d.ip}, {}, {}};
  if (!resolved.empty()) co_return LookupResult{resolved, {}, {}};
  co_return co_await lookup(d.name, s, limit);
}

asio::awaitable<DialResult> dialTcp(const Destination& d, Strategy s, const std::vector<IpAddr>& resolved,
                                    std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // One end time covers the lookup and the connects: with a limit of 5 s and a lookup of 2 s, the
  // first address gets at most 3 s and later ones what remains.
  const auto until = std::chrono::steady_clock::now() + limit;
  DialResult out;
  auto found = co_await addressesOf(d, s, resolved, limit);
  if (found.addresses.empty()) {
    out.ec = found.ec;
    out.error = fmt::format("dial tcp {}: {}", d.str(), found.error);
    co_return out;
  }
  const std::vector<IpAddr> addresses = std::move(found.addresses);
  for (const auto& ip : addresses) {
    const auto left = until - std::chrono::steady_clock::now();
    asio::ip::tcp::endpoint ep(toAsio(ip), d.port);
    if (left <= std::chrono::steady_clock::duration::zero()) {
      out.ec = asio::error::timed_out;
      out.error = fmt::format("dial tcp {}: i/o timeout", Destination{.ip = ip, .port = d.port}.str());
      break;
    }
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    // Opened explicitly so that prepareOutbound has a native handle to work on before the connect
    // starts.
    sock.open(ep.protocol(), ec);
    if (!ec) ec = prepareOutbound(sock.native_handle(), ip);
    if (ec) {
      out.ec = ec;
      out.error = fmt::format("dial tcp {}: {}", Destination{.ip = ip, .port = d.port}.str(), ec.message());
      continue;
    }
    {
      // The inner scope ends the deadline before the socket is moved out below, since its callback
      // refers to `sock`.
      Deadline deadline(ex, left, [&sock] {
        std::error_code ignored;
        sock.close(ignored);
      });
      co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the socket makes the connect end as aborted; this restores the real cause.
      if (deadline.expired()) ec = asio::error::timed_out;
    }
    if (!ec) {
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      out.socket.emplace(std::move(sock));
      // An earlier address may have left its failure here.
      out.ec.clear();
      out.error.clear();
      co_return out;
    }
    out.ec = ec;
    out.error = fmt::format("dial tcp {}: {}", Destination{.ip = ip, .port = d.port}.str(),
                            ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message());
  }
  co_return out;
}

}  // namespace vlm::core
