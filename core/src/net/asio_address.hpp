// The core's IpAddr as asio's address type and back, for the places that open sockets.
#pragma once

#include <asio.hpp>

#include <algorithm>

#include "net/address.hpp"

namespace vlm::core {

inline asio::ip::address toAsio(const IpAddr& ip) {
  if (!ip.v6) return asio::ip::address_v4(ip.v4Value());
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  return asio::ip::address_v6(b);
}

inline IpAddr fromAsio(const asio::ip::address& a) {
  IpAddr ip;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    return ip;
  }
  ip.v6 = true;
  const auto b = a.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

}  // namespace vlm::core
