// Entry of the client: options, build settings, the single-instance lock, then either the
// desktop window or serve mode around the same bound objects.
#include <cstdlib>
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core_build.hpp"
#include "app/app.hpp"
#include "app/patterns.hpp"
#include "app/session.hpp"
#include "legacy/paths.hpp"
#include "platform/clock.hpp"
#include "platform/elevation.hpp"
#include "platform/ending_signals.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"
#include "platform/program_arguments.hpp"
#include "platform/single_instance.hpp"
#include "platform/window.hpp"
#include "settings/settings.hpp"
#include "shell/assets.hpp"
#include "shell/bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/serve.hpp"

namespace {

constexpr char kInstanceID[] = "com.velmora.new-service.test";

struct Options {
  bool serve = false;
  int port = -1;
  std::string settingsFile;
};

int usage(const char* msg) {
  if (msg) std::fprintf(stderr, "velmora: %s\n", msg);
  std::fprintf(stderr, "usage: velmora [--serve [--port N]] [--settings FILE]\n");
  return 2;
}

// A bound call that outlived the drain time (a download, a slow feed) still uses the objects
// that normal exit would destroy under it: leave without destructors, shutdown having run.
[[noreturn]] void leaveNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** rawArgv) {
  vlm::platform::holdEndingSignals();
  vlm::platform::attachParentConsole();
  const std::vector<std::string> argv = vlm::platform::programArguments(argc, rawArgv);
  argc = static_cast<int>(argv.size());

  vlm::patterns::compileAll();
  const std::string& session = vlm::sessionID();

  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      opt.serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i].c_str(), &end, 10);
      if (!end || *end || p < 0 || p > 65535) return usage("--port needs a number from 0 to 65535");
      opt.port = static_cast<int>(p);
    } else if (a == "--settings" && i + 1 < argc) {
      opt.settingsFile = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage(nullptr);
      return 0;
    } else {
      return usage(fmt::format("unknown option {}", a).c_str());
    }
  }
  if (opt.port >= 0 && !opt.serve) return usage("--port belongs to --serve");

  vlm::Paths paths = vlm::systemPaths();
  vlm::Settings built = vlm::defaultSettings();
  built.coreSha256 = vlm::build::kShippedCoreSha256;
  built.coreMinSize = vlm::build::kShippedCoreMinSize;
  auto settings = vlm::loadSettings(paths.baseDir, opt.settingsFile, built);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().text.c_str());
    return 2;
  }

  auto instance = vlm::platform::acquireInstance(paths.dataDir, kInstanceID);
  if (!instance) {
    std::fprintf(stderr, "%s\n", instance.error().text.c_str());
    return 1;
  }
  if (auto* second = std::get_if<vlm::platform::SecondStart>(&*instance)) {
    // Another copy runs for this user: it has been asked to come forward.
    if (!second->reply.empty() && second->reply.starts_with("http")) std::printf("%s\n", second->reply.c_str());
    return 0;
  }
  auto& lock = std::get<std::unique_ptr<vlm::platform::InstanceLock>>(*instance);

  // Outlives the app, which points at it.
  std::unique_ptr<vlm::platform::Elevator> recorder;
  if (!settings->installerRecordFile.empty()) recorder = vlm::platform::recordingElevator(settings->installerRecordFile);
  auto app = vlm::App::NewApp({paths, session, &vlm::platform::systemClock(), {}, *settings});
  if (recorder) app->legacy().elevator = recorder.get();
  vlm::bridge::Registry registry;
  vlm::bridge::EventHub events;
  vlm::registerBindings(registry, *app);

  vlm::platform::ShellHooks hooks;
  // No bound call runs before start-up has finished, in either transport.
  hooks.startup = [&](vlm::platform::ShellContext& ctx) {
    app->startup(ctx);
    registry.open();
  };
  hooks.beforeClose = [&](vlm::platform::ShellContext& ctx) { return app->legacy().beforeClose(ctx); };
  hooks.shutdown = [&](vlm::platform::ShellContext& ctx) { app->shutdown(ctx); };

  // Serve mode: asked for, or the stand-in for a window this machine cannot show (then the
  // page opens in the user's browser, which a later start also brings forward).
  auto serve = [&](bool inBrowser) -> int {
    vlm::serve::Options so;
    so.port = opt.port >= 0 ? opt.port : settings->servePort;
    so.token = vlm::serve::newToken();
    so.asset = vlm::assets::find;
    so.downloadDir = vlm::platform::downloadDir;
    so.registry = &registry;
    so.events = &events;
    so.hooks = hooks;
    vlm::serve::Server server(std::move(so));
    auto port = server.start();
    if (!port) {
      std::fprintf(stderr, "%s\n", port.error().text.c_str());
      return 1;
    }
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    if (inBrowser) {
      if (auto opened = vlm::platform::openURL(server.url()); !opened) {
        std::fprintf(stderr, "velmora: %s; open the address above in a browser\n", opened.error().text.c_str());
      }
    }
    lock->listen([&server, inBrowser] {
      if (inBrowser) (void)vlm::platform::openURL(server.url());
      return server.url();
    });
    vlm::platform::watchEndingSignals([&server] { server.requestShutdown(); });
    if (!server.run()) leaveNow(0);
    return 0;
  };
  if (opt.serve) return serve(false);

  auto window = vlm::platform::loadWindowModule(paths.baseDir);
  if (!window) {
    std::fprintf(stderr, "velmora: %s; the page opens in your browser instead\n", window.error().text.c_str());
    return serve(true);
  }
  const vlm::platform::WindowModule& module = **window;
  vlm::bridge::TaskRunner tasks;
  vlm::platform::WindowOptions wo;
  wo.title = "Velmora";
  wo.width = wo.minWidth = 896;
  wo.height = wo.minHeight = 590;
  wo.bgRed = 243;
  wo.bgGreen = 246;
  wo.bgBlue = 247;
  wo.bgAlpha = 1;
  wo.windowClass = "VelmoraNewServiceWindow";
  wo.webDataDir = paths.webViewDir();
  wo.asset = vlm::assets::find;
  wo.hooks = hooks;
  wo.onMessage = [&registry, &tasks](std::string request, std::function<void(std::string)> reply) {
    tasks.run([&registry, request = std::move(request), reply = std::move(reply)] {
      auto doc = vlm::parseJson(request);
      vlm::json id = doc && doc->is_object() && doc->contains("id") ? (*doc)["id"] : vlm::json(nullptr);
      vlm::json answer = vlm::bridge::handleCall(registry, request);
      answer["id"] = id;
      reply(answer.dump(-1, ' ', true, vlm::json::error_handler_t::replace));
    });
  };
  lock->listen([&module] {
    module.present();
    return std::string("shown");
  });
  vlm::platform::watchEndingSignals([&module] { module.requestShutdown(); });
  if (auto r = module.run(std::move(wo)); !r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
  }
  if (!tasks.drain(std::chrono::seconds(20))) leaveNow(0);
  return 0;
}
