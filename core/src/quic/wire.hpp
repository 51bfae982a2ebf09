// The Hysteria 2 framing that rides on QUIC: QUIC variable-length integers, the TCP request a
// client writes first on a new bidirectional stream, the server's response to it, and the UDP
// message carried in one QUIC datagram. Parsers take untrusted bytes, never read past the
// given span and keep every length within the limits below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::core::quic {

inline constexpr uint64_t kTcpRequestType = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

void putVarint(std::vector<uint8_t>& out, uint64_t v);
// The value and the bytes it took; nullopt when `in` ends inside it.
struct Varint {
  uint64_t value;
  size_t length;
};
std::optional<Varint> getVarint(std::span<const uint8_t> in);

// Padding lengths are drawn per message from the ranges the public client draws from, so no
// fixed length marks our requests: [min, max).
struct PaddingRange {
  size_t min;
  size_t max;
};
inline constexpr PaddingRange kAuthPadding{256, 2048};       // the Hysteria-Padding header
inline constexpr PaddingRange kTcpRequestPadding{64, 512};  // a TCP request's padding
size_t randomPaddingLength(PaddingRange r);
// `n` random letters and digits.
std::string paddingText(size_t n);

// Request type, "host:port" and `paddingLength` bytes of padding.
std::vector<uint8_t> encodeTcpRequest(std::string_view address, size_t paddingLength);

struct TcpResponse {
  enum class State { NeedMore, Bad, Done } state = State::NeedMore;
  bool ok = false;
  std::string message;
  size_t consumed = 0;  // bytes of the response (Done only); what follows is the stream's data
};
TcpResponse parseTcpResponse(std::span<const uint8_t> in);

// A server's TCP request as it reads it, for the tests' own peer and the fuzz target.
struct TcpRequest {
  enum class State { NeedMore, Bad, Done } state = State::NeedMore;
  std::string address;
  size_t consumed = 0;
};
TcpRequest parseTcpRequest(std::span<const uint8_t> in);

struct UdpMessage {
  uint32_t session = 0;
  uint16_t packet = 0;
  uint8_t fragment = 0;
  uint8_t fragments = 1;
  std::string address;
  std::span<const uint8_t> payload;  // a view into the parsed bytes
};
// nullopt on anything malformed (fragment count 0, fragment id past it, bad lengths).
std::optional<UdpMessage> parseUdpMessage(std::span<const uint8_t> in);
// Puts one flow's fragmented packets back together, one packet at a time: a fragment of a
// newer packet drops the one in progress, as a lost fragment would. Fragments adding up to
// more than kMaxPacket (the largest UDP payload) drop the packet, so a peer cannot make one
// flow hold 255 large fragments.
class Reassembler {
 public:
  static constexpr size_t kMaxPacket = 65535;
  // The whole packet once its last fragment is in (at once for an unfragmented message).
  std::optional<std::vector<uint8_t>> add(const UdpMessage& m);

 private:
  uint16_t packet_ = 0;
  std::vector<std::vector<uint8_t>> frags_;
  size_t got_ = 0;
  size_t bytes_ = 0;
};

// One or more messages, each at most `maxSize` bytes, splitting the payload into fragments
// when it does not fit one; empty when even an empty fragment would not fit or more than 255
// fragments would be needed.
std::vector<std::vector<uint8_t>> encodeUdpMessages(uint32_t session, uint16_t packet, std::string_view address,
                                                    std::span<const uint8_t> payload, size_t maxSize);

}  // namespace vlm::core::quic
