#include "sniff/sniff.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "http/head.hpp"
#include "net/address.hpp"

namespace vlm::core::sniff {
namespace {

Result notMatched() { return Result{Status::NotMatched, {}, {}}; }

// A bounds-checked reader over the handshake message.
struct Reader {
  std::span<const uint8_t> b;
  size_t at = 0;
  bool ok = true;
  size_t u8() {
    if (at + 1 > b.size()) return ok = false, 0;
    return b[at++];
  }
  size_t u16() {
    if (at + 2 > b.size()) return ok = false, 0;
    size_t v = (size_t{b[at]} << 8) | b[at + 1];
    at += 2;
    return v;
  }
  void skip(size_t n) {
    if (at + n > b.size()) ok = false;
    else at += n;
  }
};

// Only a domain that could be a host name counts; an address or junk leaves the name unknown.
std::string cleanName(std::string_view raw) { return canonicalName(raw).value_or(std::string()); }

}  // namespace

Result tlsClientHello(std::span<const uint8_t> in) {
  // Gather the handshake message from as many records as it spans.
  constexpr size_t kMaxHello = 64 * 1024;
  std::vector<uint8_t> msg;
  size_t at = 0;
  size_t need = 0;  // the message length once its header is known
  while (true) {
    if (in.size() < at + 5) return {};
    if (in[at] != 0x16 || in[at + 1] != 0x03) return notMatched();
    const size_t len = (size_t{in[at + 3]} << 8) | in[at + 4];
    if (len == 0 || len > 18432) return notMatched();
    if (in.size() < at + 5 + len) {
      // Enough of the first record to know it is a ClientHello is not enough for the name.
      if (at == 0 && in.size() > 5 && in[5] != 0x01) return notMatched();
      return {};
    }
    msg.insert(msg.end(), in.begin() + static_cast<long>(at + 5), in.begin() + static_cast<long>(at + 5 + len));
    at += 5 + len;
    if (msg.size() >= 4 && need == 0) {
      if (msg[0] != 0x01) return notMatched();
      need = 4 + ((size_t{msg[1]} << 16) | (size_t{msg[2]} << 8) | msg[3]);
      if (need > kMaxHello) return notMatched();
    }
    if (need != 0 && msg.size() >= need) break;
    if (msg.size() > kMaxHello) return notMatched();
  }
  Reader r{std::span<const uint8_t>(msg.data() + 4, need - 4)};
  r.skip(2 + 32);          // client version, random
  r.skip(r.u8());          // session id
  r.skip(r.u16());         // cipher suites
  r.skip(r.u8());          // compression methods
  if (!r.ok) return notMatched();
  Result found{Status::Found, "tls", {}};
  if (r.at == r.b.size()) return found;  // no extensions at all
  const size_t extLen = r.u16();
  const size_t extEnd = r.at + extLen;
  if (!r.ok || extEnd > r.b.size()) return notMatched();
  while (r.ok && r.at + 4 <= extEnd) {
    const size_t type = r.u16();
    const size_t len = r.u16();
    if (r.at + len > extEnd) return notMatched();
    if (type != 0) {
      r.skip(len);
      continue;
    }
    Reader s{r.b.subspan(r.at, len)};
    const size_t listLen = s.u16();
    const size_t listEnd = listLen + 2;
    while (s.ok && s.at + 3 <= std::min(listEnd, s.b.size())) {
      const size_t nameType = s.u8();
      const size_t nameLen = s.u16();
      if (s.at + nameLen > s.b.size()) return notMatched();
      if (nameType == 0) {
        found.domain = cleanName(std::string_view(reinterpret_cast<const char*>(s.b.data() + s.at), nameLen));
        return found;
      }
      s.skip(nameLen);
    }
    return found;
  }
  return r.ok ? found : notMatched();
}

Result httpHost(std::span<const uint8_t> in) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  // A method token then a space, or this is not HTTP; decided on the first bytes already.
  size_t i = 0;
  while (i < text.size() && i < 16 && text[i] >= 'A' && text[i] <= 'Z') ++i;
  if (i == text.size()) return i < 16 ? Result{} : notMatched();
  if (i == 0 || text[i] != ' ') return notMatched();
  auto head = http::parseHead(text);
  if (head.status == http::Status::NeedMore) return {};
  if (head.status == http::Status::Bad) return notMatched();
  Result found{Status::Found, "http", {}};
  for (const auto& [name, value] : head.head.headers) {
    if (name.size() != 4 || !std::equal(name.begin(), name.end(), "host", [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) continue;
    std::string_view host = value;
    if (!host.empty() && host.front() == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    found.domain = cleanName(host);
    break;
  }
  return found;
}

Result any(std::span<const uint8_t> in) {
  Result t = tlsClientHello(in);
  if (t.status != Status::NotMatched) return t;
  return httpHost(in);
}

}  // namespace vlm::core::sniff
