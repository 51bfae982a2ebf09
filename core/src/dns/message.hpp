// DNS messages (RFC 1035) as far as the core needs them: reading a query's one question,
// reading a response's code, addresses and shortest TTL, and writing the replies the core
// makes itself. Messages come from outside: every read is bounded by the message, names are
// at most 255 bytes, compression pointers may only point backwards and are followed at most
// 16 times per name, and anything else malformed is refused (nullopt). A question's name
// must not hold dots inside labels, spaces or control bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/address.hpp"

namespace vlm::core::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint8_t kServFail = 2;
constexpr uint8_t kNxDomain = 3;
constexpr uint8_t kRefused = 5;

struct Question {
  uint16_t id = 0;
  std::string name;  // lower-case, without the root's dot ("" for the root)
  uint16_t type = 0;
  uint16_t klass = 0;
};

// A standard query with exactly one question.
std::optional<Question> parseQuery(std::span<const uint8_t> msg);

struct Response {
  uint16_t id = 0;
  uint8_t rcode = 0;
  std::optional<Question> question;  // the first question, when there is one
  uint32_t minTtl = 0;             // over the answer records; 0 when there are none
  std::vector<IpAddr> addresses;   // A and AAAA answers, in order
};

std::optional<Response> parseResponse(std::span<const uint8_t> msg);

// Whether `reply` is a response to the query `q` sent under `id`: the id, and the question's
// name, type and class. The id alone is 16 bits anyone on the path may guess.
bool answers(const Response& reply, uint16_t id, const Question& q);

void setId(std::span<uint8_t> msg, uint16_t id);

// The query's header and question with QR and RA set and the given code, no records.
// Both replies take only a query that parseQuery accepted.
std::vector<uint8_t> errorReply(std::span<const uint8_t> query, const Question& q, uint8_t rcode);
// An answer of A or AAAA records (those matching the question's type) with one TTL.
std::vector<uint8_t> addressReply(std::span<const uint8_t> query, const Question& q, const std::vector<IpAddr>& ips, uint32_t ttl);

}  // namespace vlm::core::dns
