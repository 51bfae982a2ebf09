#include "quic/module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

// Weak: each is absent from some program. The maker is there when the Hysteria 2 code is
// linked in; the module's bytes when the program carries them (the core itself).
extern "C" {
vlm::core::quic::Hysteria2Client* vlm_quic_make_hysteria2(vlm::core::quic::Hysteria2Options* o) __attribute__((weak));
extern const unsigned char vlm_quic_module_start[] __attribute__((weak));
extern const unsigned char vlm_quic_module_end[] __attribute__((weak));
}

namespace vlm::core::quic {
namespace {

using Maker = Hysteria2Client* (*)(Hysteria2Options*);

struct Loaded {
  Maker make = nullptr;
  std::string error;
};

Loaded load() {
  Loaded r;
  if (vlm_quic_make_hysteria2 != nullptr) {
    r.make = vlm_quic_make_hysteria2;
    return r;
  }
  if (vlm_quic_module_start == nullptr || vlm_quic_module_end == nullptr) {
    r.error = "hysteria2: this core was built without its QUIC module";
    return r;
  }
  const int fd = ::memfd_create("velmora-quic", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    r.error = fmt::format("hysteria2: loading the QUIC module: {}", std::strerror(errno));
    return r;
  }
  const unsigned char* at = vlm_quic_module_start;
  while (at < vlm_quic_module_end) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(vlm_quic_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.error = fmt::format("hysteria2: loading the QUIC module: {}", std::strerror(n < 0 ? errno : EIO));
      ::close(fd);
      return r;
    }
    at += n;
  }
  // Sealed, the bytes the loader maps are the ones just written, whoever else may hold the file.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    r.error = fmt::format("hysteria2: loading the QUIC module: {}", std::strerror(errno));
    ::close(fd);
    return r;
  }
  // Loaded for good: clients made from it live as long as the outbounds, and the loader keeps
  // its own mapping after the descriptor is closed.
  void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    r.error = fmt::format("hysteria2: loading the QUIC module: {}", why ? why : "unknown error");
    return r;
  }
  r.make = reinterpret_cast<Maker>(::dlsym(handle, "vlm_quic_make_hysteria2"));
  if (r.make == nullptr) r.error = "hysteria2: the QUIC module has no entry point";
  return r;
}

}  // namespace

std::shared_ptr<Hysteria2Client> makeHysteria2Client(Hysteria2Options o, std::string& error) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (loaded.make == nullptr) {
    error = loaded.error;
    return nullptr;
  }
  return std::shared_ptr<Hysteria2Client>(loaded.make(&o));
}

}  // namespace vlm::core::quic
