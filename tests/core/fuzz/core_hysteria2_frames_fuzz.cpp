// The Hysteria 2 framing on arbitrary bytes, through all three parsers: nothing is read past
// the input, no length passes its limit, a complete frame stays complete when cut to what it
// claims and incomplete when cut shorter, and what parses encodes back to the same fields.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "quic/wire.hpp"

using namespace vlm::core::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  auto resp = parseTcpResponse(in);
  if (resp.state == TcpResponse::State::Done) {
    FUZZ_CHECK(resp.consumed >= 3 && resp.consumed <= size);
    FUZZ_CHECK(resp.message.size() <= kMaxMessageLength);
    FUZZ_CHECK(parseTcpResponse(in.first(resp.consumed)).state == TcpResponse::State::Done);
    FUZZ_CHECK(parseTcpResponse(in.first(resp.consumed - 1)).state == TcpResponse::State::NeedMore);
  } else {
    FUZZ_CHECK(resp.message.empty());
  }

  auto req = parseTcpRequest(in);
  if (req.state == TcpRequest::State::Done) {
    FUZZ_CHECK(req.consumed <= size && req.address.size() <= kMaxAddressLength);
    FUZZ_CHECK(parseTcpRequest(in.first(req.consumed - 1)).state == TcpRequest::State::NeedMore);
    auto again = parseTcpRequest(encodeTcpRequest(req.address, 3));
    FUZZ_CHECK(again.state == TcpRequest::State::Done && again.address == req.address);
  }

  if (auto m = parseUdpMessage(in)) {
    FUZZ_CHECK(m->fragment < m->fragments);
    FUZZ_CHECK(m->address.size() <= kMaxAddressLength);
    FUZZ_CHECK(m->payload.data() >= data && m->payload.data() + m->payload.size() == data + size);
    auto encoded = encodeUdpMessages(m->session, m->packet, m->address, m->payload, 1 << 20);
    FUZZ_CHECK(encoded.size() == 1);
    auto back = parseUdpMessage(encoded[0]);
    FUZZ_CHECK(back && back->session == m->session && back->packet == m->packet && back->address == m->address);
    FUZZ_CHECK(back->payload.size() == m->payload.size());
  }
  return 0;
}
