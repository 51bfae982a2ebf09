// SOCKS5 UDP ASSOCIATE on the mixed inbound. The association gets a UDP socket of its own on
// the address the client reached us at, answered in the success reply. Datagrams from the
// associating client's address alone are taken, from the port of the first one, each routed
// and carried as UdpFlows; answers come back behind
// the header that names where they came from. Fragments (FRAG other than 0) are dropped, as
// the standard allows. The association, and every flow of it, ends with its TCP control
// connection.
#pragma once

#include <asio.hpp>

#include <string>

#include "log/log.hpp"
#include "net/address.hpp"
#include "net/stream.hpp"

namespace vlm::core {

class Service;

// Sends the success reply (or a failure one when no socket can be had) and serves until the
// control connection ends.
asio::awaitable<void> serveUdpAssociation(Service& svc, const std::string& inboundTag, const std::string& logTag, const ConnTag& conn,
                                          TcpStream& control, const Destination& requested);

}  // namespace vlm::core
