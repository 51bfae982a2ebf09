/*
 * Keeps each pattern in a function-local static, so it is compiled once even when threads race for
 * the first call, and later calls only return the reference. compileAll calls the accessors to
 * bring that cost forward.
 */
#include "app/patterns.hpp"

namespace vlm::patterns {
namespace {

const RE2& compiled(const char* pattern) {
  // Leaked on purpose: patterns live for the whole process, also during static destruction.
  auto* re = new RE2(pattern);
  return *re;
}

}  // namespace

const RE2& ansiColor() {
  static const RE2& re = compiled(R"re(\x1b\[[0-9;]*m)re");
  return re;
}
const RE2& traceToken() {
  static const RE2& re = compiled(R"re(^[a-zA-Z0-9_.:/-]{1,100}$)re");
  return re;
}
const RE2& bearer() {
  static const RE2& re = compiled(R"re((?i)\bBearer[ \t]+[A-Za-z0-9._~+/=\-]+)re");
  return re;
}
const RE2& secretField() {
  // Group 1 captures the field name and separator so that a replacement can keep them: `token=abc`
  // can become `token=[REDACTED]`. A quoted value runs to its closing quote, a bare one to white
  // space, a comma, a semicolon or a closing brace.
  static const RE2& re =
      compiled(R"re((?i)("?(?:password|token|private_key|public_key|uuid|authorization|short_id)"?\s*[:=]\s*)("[^"]*"|[^\s,;}]+))re");
  return re;
}
const RE2& link() {
  static const RE2& re = compiled(R"re((?i)(?:https?://[^\s"<>]*/(?:new-service/)?sub/|(?:vless|hysteria2|hy2)://)[^\s"<>]+)re");
  return re;
}
const RE2& uuid() {
  static const RE2& re = compiled(R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re");
  return re;
}
const RE2& email() {
  static const RE2& re = compiled(R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re");
  return re;
}

void compileAll() {
  for (const RE2* re : {&ansiColor(), &traceToken(), &bearer(), &secretField(), &link(), &uuid(), &email()}) {
    (void)re;
  }
}

}  // namespace vlm::patterns
