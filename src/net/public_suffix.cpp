#include "net/public_suffix.hpp"

#include <libpsl.h>

namespace vlm::net {
namespace {

const psl_ctx_t* suffixList() {
  // psl_latest reads the newest list the system has (falling back to the built-in one
  // itself); the built-in list is the last resort when even that fails.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

}  // namespace

std::string registrableDomain(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos ||
      host.find('\0') != std::string_view::npos) {
    return {};
  }
  const psl_ctx_t* ctx = suffixList();
  if (!ctx) return {};
  // libpsl wants a terminated string; short names stay on the stack.
  char small[256];
  std::string big;
  const char* name;
  if (host.size() < sizeof small) {
    host.copy(small, host.size());
    small[host.size()] = '\0';
    name = small;
  } else {
    big.assign(host);
    name = big.c_str();
  }
  const char* found = psl_registrable_domain(ctx, name);
  if (!found || !*found) return {};
  return std::string(found);
}

}  // namespace vlm::net
