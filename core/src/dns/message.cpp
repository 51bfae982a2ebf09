/*
 * Reads and writes DNS messages straight from and to byte buffers, without keeping state. Both
 * parsers walk names with readName, which advances a shared position, and check the length before
 * each fixed-size read. Replies are built on a copy of the query's header and question made by
 * replyHead, so the query has to pass parseQuery first.
 */
#include "dns/message.hpp"

#include <cstring>

namespace vlm::core::dns {
namespace {

constexpr size_t kHeader = 12;
constexpr int kMaxJumps = 16;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// Reads the name at `pos`; `pos` moves past it (past the first pointer when compressed).
bool readName(std::span<const uint8_t> m, size_t& pos, std::string* out) {
  size_t at = pos;
  bool jumped = false;
  int jumps = 0;
  size_t length = 0;
  for (;;) {
    if (at >= m.size()) return false;
    const uint8_t n = m[at];
    if ((n & 0xc0) == 0xc0) {
      // The jump count also ends a walk in which the labels after a target run forward into the
      // same pointer again.
      if (at + 1 >= m.size() || ++jumps > kMaxJumps) return false;
      // A pointer is 14 bits of offset from the message's start: bytes c0 0c give 12, the first
      // byte after the header.
      const size_t target = static_cast<size_t>(n & 0x3f) << 8 | m[at + 1];
      if (target >= at) return false;  // only backwards: no loops
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // Length bytes starting with the bits 01 or 10 are neither a plain label nor a pointer.
    if (n & 0xc0) return false;
    if (n == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if (at + 1 + n > m.size()) return false;
    length += n + 1;
    if (length > 255) return false;
    if (out) {
      if (!out->empty()) out->push_back('.');
      for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(m[at + 1 + i]);
        // A dot inside a label would read as a label boundary to the rules, and control bytes
        // or spaces would reach the log: such a name is not one we route or answer.
        if (c == '.' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
        // Lower-casing here lets names be compared as plain strings in rules, cache keys and
        // answers().
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out->push_back(c);
      }
    }
    at += 1 + n;
  }
}

// Where the question section ends, for a message with one question.
std::optional<size_t> questionEnd(std::span<const uint8_t> m) {
  size_t pos = kHeader;
  if (!readName(m, pos, nullptr) || pos + 4 > m.size()) return std::nullopt;
  return pos + 4;
}

std::vector<uint8_t> replyHead(std::span<const uint8_t> query, uint8_t rcode, uint16_t answers) {
  // Dereferenced without a check: parseQuery has already walked the same bytes successfully.
  // Copying stops at the question's end, so additional records of the query are dropped, and their
  // counts are zeroed below.
  const size_t end = *questionEnd(query);
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<long>(end));
  // The mask 0x79 is opcode (0x78) plus RD (0x01), so AA and TC are cleared: a query byte of 01
  // becomes 81.
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR, keep opcode and RD
  out[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0f));     // RA
  out[4] = 0;
  out[5] = 1;
  out[6] = static_cast<uint8_t>(answers >> 8);
  out[7] = static_cast<uint8_t>(answers);
  std::memset(&out[8], 0, 4);
  return out;
}

}  // namespace

std::optional<Question> parseQuery(std::span<const uint8_t> m) {
  if (m.size() < kHeader) return std::nullopt;
  if (m[2] & 0x80) return std::nullopt;           // a response
  if (((m[2] >> 3) & 0x0f) != 0) return std::nullopt;  // not a standard query
  if (be16(&m[4]) != 1) return std::nullopt;
  Question q;
  q.id = be16(&m[0]);
  size_t pos = kHeader;
  if (!readName(m, pos, &q.name) || pos + 4 > m.size()) return std::nullopt;
  q.type = be16(&m[pos]);
  q.klass = be16(&m[pos + 2]);
  return q;
}

std::optional<Response> parseResponse(std::span<const uint8_t> m) {
  if (m.size() < kHeader || !(m[2] & 0x80)) return std::nullopt;
  Response r;
  r.id = be16(&m[0]);
  r.rcode = m[3] & 0x0f;
  const uint16_t qd = be16(&m[4]);
  const uint16_t an = be16(&m[6]);
  size_t pos = kHeader;
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    // Only the first question is kept; the names of later ones are walked just to find where the
    // answers begin.
    if (!readName(m, pos, i == 0 ? &q.name : nullptr) || pos + 4 > m.size()) return std::nullopt;
    if (i == 0) {
      q.id = r.id;
      q.type = be16(&m[pos]);
      q.klass = be16(&m[pos + 2]);
      r.question = std::move(q);
    }
    pos += 4;
  }
  bool first = true;
  for (uint16_t i = 0; i < an; ++i) {
    // The ten bytes after the name are type (2), class (2), TTL (4) and data length (2).
    if (!readName(m, pos, nullptr) || pos + 10 > m.size()) return std::nullopt;
    const uint16_t type = be16(&m[pos]);
    const uint32_t ttl = be32(&m[pos + 4]);
    const uint16_t len = be16(&m[pos + 8]);
    pos += 10;
    if (pos + len > m.size()) return std::nullopt;
    // The length has to fit the type exactly, as it decides how many bytes are copied into the
    // address. Other records, such as CNAME, are stepped over but still count for the TTL.
    if (type == kTypeA && len == 4) {
      IpAddr ip;
      std::memcpy(ip.bytes.data(), &m[pos], 4);
      r.addresses.push_back(ip);
    } else if (type == kTypeAAAA && len == 16) {
      IpAddr ip;
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &m[pos], 16);
      r.addresses.push_back(ip);
    }
    // minTtl starts at 0, so the first record must set it rather than be compared with it. A CNAME
    // with 30 followed by an A with 300 gives 30.
    r.minTtl = first ? ttl : std::min(r.minTtl, ttl);
    first = false;
    pos += len;
  }
  return r;
}

// Both names were lower-cased when parsed, so a server that echoes the question in another case
// still matches.
bool answers(const Response& reply, uint16_t id, const Question& q) {
  return reply.id == id && reply.question && reply.question->name == q.name && reply.question->type == q.type &&
         reply.question->klass == q.klass;
}

void setId(std::span<uint8_t> msg, uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id);
}

std::vector<uint8_t> errorReply(std::span<const uint8_t> query, const Question&, uint8_t rcode) {
  return replyHead(query, rcode, 0);
}

std::vector<uint8_t> addressReply(std::span<const uint8_t> query, const Question& q, const std::vector<IpAddr>& ips, uint32_t ttl) {
  // Filtered before the head is written, because the header carries the record count. If nothing
  // fits, the reply is a success without records.
  std::vector<const IpAddr*> fit;
  for (const auto& ip : ips) {
    if ((q.type == kTypeA && !ip.v6) || (q.type == kTypeAAAA && ip.v6)) fit.push_back(&ip);
  }
  std::vector<uint8_t> out = replyHead(query, 0, static_cast<uint16_t>(fit.size()));
  for (const IpAddr* ip : fit) {
    // A compression pointer to offset 12, where replyHead's copy of the question starts.
    put16(out, 0xc00c);  // the question's name
    put16(out, q.type);
    put16(out, 1);
    // The TTL goes out high half first: 60 is written as 0000 003c.
    put16(out, static_cast<uint16_t>(ttl >> 16));
    put16(out, static_cast<uint16_t>(ttl));
    const size_t n = ip->v6 ? 16 : 4;
    put16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), ip->bytes.begin(), ip->bytes.begin() + static_cast<long>(n));
  }
  return out;
}

}  // namespace vlm::core::dns
