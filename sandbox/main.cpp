// velmora-sandbox: a local stand-in for the provider, for the demo and the tests.
//   velmora-sandbox [--listen 127.0.0.1:PORT] [--settings-out FILE] [--no-line]
//                   [--windows-installer FILE] [--signed-update DIR]
// Prints "ready https://127.0.0.1:PORT" once it answers; ends everything it started on
// SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pthread.h>
#include <string>

#include <fmt/format.h>

#include "sandbox/line.hpp"
#include "sandbox/pki.hpp"
#include "sandbox/provider.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace {

// Hashes a random number and the process id, keeps 32 hex digits and splits them 8-4-4-4-12. Index
// 12 is the first digit of the third group, the place where a UUID carries its version.
// std::rand() must be seeded first, as main does.
std::string uuidV4() {
  std::string h = vlm::crypto::hmacSha256Hex(std::to_string(std::rand()) + std::to_string(::getpid()), "line").substr(0, 32);
  h[12] = '4';
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Threads inherit this mask, so it has to be set before the first one starts. A SIGTERM or
  // SIGINT that arrives during startup then stays pending until sigwait below takes it, instead of
  // ending the process with its folder left behind.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; with the
  // signal ignored, the write just returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  std::srand(static_cast<unsigned>(::time(nullptr) ^ ::getpid()));

  std::string listen = "127.0.0.1:0", settingsOut, windowsInstaller, signedUpdate;
  bool withLine = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 check, falls through to the usage
    // text and exits with 2.
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--settings-out" && i + 1 < argc) {
      settingsOut = argv[++i];
    } else if (a == "--no-line") {
      withLine = false;
    } else if (a == "--windows-installer" && i + 1 < argc) {
      windowsInstaller = argv[++i];
    } else if (a == "--signed-update" && i + 1 < argc) {
      // Made absolute because clientSettings() writes paths below this folder for a client that
      // may run in another working directory.
      signedUpdate = std::filesystem::absolute(argv[++i]).string();
    } else {
      std::fprintf(stderr, "usage: velmora-sandbox [--listen 127.0.0.1:PORT] [--settings-out FILE] [--no-line] [--windows-installer FILE] [--signed-update DIR]\n");
      return 2;
    }
  }
  if (!windowsInstaller.empty() && !std::filesystem::is_regular_file(windowsInstaller)) {
    std::fprintf(stderr, "--windows-installer: %s is not a readable file\n", windowsInstaller.c_str());
    return 2;
  }
  if (!signedUpdate.empty() && !std::filesystem::is_regular_file(signedUpdate + "/package.deb")) {
    std::fprintf(stderr, "--signed-update: %s was not made by sandbox/signed-update\n", signedUpdate.c_str());
    return 2;
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen needs HOST:PORT\n");
    return 2;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-sandbox-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs the writable buffer. The returns before this
  // point have nothing to remove; every later one runs cleanup first.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };

  auto pki = vlm::sandbox::makePki(dir);
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().text.c_str());
    cleanup();
    return 1;
  }
  std::unique_ptr<vlm::sandbox::Line> line;
  if (withLine) {
    auto keys = vlm::sandbox::makeRealityKeys();
    if (!keys) {
      std::fprintf(stderr, "%s\n", keys.error().text.c_str());
      cleanup();
      return 1;
    }
    line = std::make_unique<vlm::sandbox::Line>(dir, *pki, uuidV4(), std::move(*keys));
    // A line that fails to start is reported but not fatal: the object stays, so the provider
    // still serves and /__sandbox/line can try again.
    if (auto r = line->start(); !r) {
      std::fprintf(stderr, "sandbox: the line is unavailable: %s\n", r.error().text.c_str());
    }
  }
  vlm::sandbox::ProviderOptions po;
  po.listenHost = listen.substr(0, colon);
  po.port = std::atoi(listen.substr(colon + 1).c_str());
  po.pki = *pki;
  // The provider borrows this pointer, so the line may be destroyed only once no request is being
  // served.
  po.line = line.get();
  po.loginSecret = vlm::crypto::hmacSha256Hex(dir, "secret").substr(0, 32);
  // The core built beside the sandbox is the one the client of the same build accepts.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, coreFile stays empty and the core's path answers 404.
  if (!ec) po.coreFile = (self.parent_path() / "core" / "velmora-new-core").string();
  po.windowsInstaller = windowsInstaller;
  po.signedUpdate = signedUpdate;
  vlm::sandbox::Provider provider(po);
  auto port = provider.start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text.c_str());
    line.reset();
    cleanup();
    return 1;
  }
  if (!settingsOut.empty()) {
    // Written only after start(), since the settings contain the port actually bound, and with
    // mode 0600, since they hold the login secret.
    if (auto w = vlm::files::writeAtomic(settingsOut, provider.clientSettings(), 0600); !w) {
      std::fprintf(stderr, "%s\n", w.error().text.c_str());
      provider.stop();
      line.reset();
      cleanup();
      return 1;
    }
  }
  std::printf("ready https://%s:%d\n", po.listenHost.c_str(), *port);
  // Into a pipe stdout is fully buffered; without the flush a script waiting for "ready" would not
  // see it.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&ending, &sig);
  // The order matters: stopping the provider joins its server thread, then the line goes while its
  // folder still exists, and the folder goes last.
  provider.stop();
  line.reset();
  cleanup();
  return 0;
}
