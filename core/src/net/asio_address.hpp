// The core's IpAddr as asio's address type, for the places that open sockets.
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

}  // namespace vlm::core
