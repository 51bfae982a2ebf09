// velmora-new-core: the proxy core the client starts.
//   check -c FILE   exit 0 when FILE is valid and fully supported, else one FATAL line and 1
//   run -c FILE     serve until SIGINT/SIGTERM (exit 0); a configuration or bind failure is fatal
//   release-routes  lift the routing a TUN inbound left behind (the block strict routing keeps
//                   after a core died without its clean stop); exit 0, also when there was none
//   version         print the version
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "service/service.hpp"
#include "tun/system.hpp"

#ifndef VLM_CORE_VERSION
#define VLM_CORE_VERSION "0.0.0"
#endif

namespace {

int fatal(const std::string& reason) {
  std::fprintf(stderr, "FATAL[0000] %s\n", reason.c_str());
  return 1;
}

int usage() {
  return fatal("usage: velmora-new-core check -c FILE | run -c FILE | release-routes | version");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vlm::core;
  platform::prepareStdio();
  const std::vector<std::string> args = platform::programArguments(argc, argv);
  if (args.size() == 2 && args[1] == "version") {
    std::printf("velmora-new-core version %s\n", VLM_CORE_VERSION);
    return 0;
  }
  if (args.size() == 2 && args[1] == "release-routes") {
    if (auto ec = tun::removeRoutes()) return fatal(fmt::format("release routes: {}", ec.message()));
    return 0;
  }
  if (args.size() != 4 || args[2] != "-c") return usage();
  const std::string& command = args[1];
  if (command != "check" && command != "run") return usage();
  const std::string& file = args[3];
  auto config = loadConfig(file);
  if (!config) return fatal(config.error());
  // Building the outbounds loads certificates and trust stores: part of the check too.
  auto service = Service::make(std::move(*config));
  if (!service) return fatal(fmt::format("decode config at {}: {}", file, service.error()));
  if (command == "check") return 0;
  if (auto err = Logger::instance().configure((*service)->config().log)) return fatal(*err);
  Server server(**service);
  if (auto err = server.run()) return fatal(*err);
  return 0;
}
