// Entry of the client: options, build settings, the single-instance lock, then either the
// desktop window or serve mode around the same bound objects.
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core_build.hpp"
#include "app/app.hpp"
#include "app/patterns.hpp"
#include "app/session.hpp"
#include "legacy/integrity.hpp"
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
  bool quit = false;
  std::string installCore;  // a staged core to check and put in place (run elevated)
  int port = -1;
  std::string settingsFile;
};

int usage(const char* msg) {
  if (msg) vlm::platform::printLine(true, fmt::format("velmora: {}", msg));
  vlm::platform::printLine(true, "usage: velmora [--serve [--port N]] [--settings FILE]\n       velmora --quit [--settings FILE]");
  return 2;
}

// A bound call that outlived the drain time (a download, a slow feed) still uses the objects
// that normal exit would destroy under it: leave without destructors, shutdown having run.
// What answers a later start and what ends the program, for the mode that runs now. They
// outlive main: the threads that call them are not joined before the process ends.
std::mutex modeMu;
std::function<std::string(vlm::platform::InstanceRequest)> answerStart;
std::function<void()> endNow;

void runMode(std::function<std::string(vlm::platform::InstanceRequest)> answer, std::function<void()> end) {
  std::lock_guard guard(modeMu);
  answerStart = std::move(answer);
  endNow = std::move(end);
}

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
    } else if (a == "--quit") {
      // The running copy (of the same data folder) disconnects, restores the system proxy and
      // ends; this start waits for that. The installer ends a running client this way.
      opt.quit = true;
    } else if (a == "--install-core" && i + 1 < argc) {
      // The repair's elevated step: see InstallStagedCore.
      opt.installCore = argv[++i];
    } else if (a == "--settings" && i + 1 < argc) {
      opt.settingsFile = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage(nullptr);
      return 0;
    } else {
      return usage(fmt::format("unknown option {}", a).c_str());
    }
  }
  // A start that fails says why where the user will see it: a program started from the
  // desktop for its window has no console; serve mode and --quit are run from one.
  auto startFailed = [&opt](const std::string& text) {
    if (opt.serve || opt.quit || !opt.installCore.empty()) {
      vlm::platform::printLine(true, text);
    } else {
      vlm::platform::reportStartFailure(text);
    }
  };
  if (opt.port >= 0 && !opt.serve) return usage("--port belongs to --serve");
  if (opt.quit && opt.serve) return usage("--quit ends the running copy and starts none");

  // The elevated repair step trusts only what an administrator controls: the build's digest
  // and the settings beside the program, never a settings file named by whoever started it.
  if (!opt.installCore.empty() && (opt.serve || opt.quit || !opt.settingsFile.empty())) {
    return usage("--install-core takes no other option");
  }
  vlm::Paths paths = vlm::systemPaths();
  vlm::Settings built = vlm::defaultSettings();
  built.coreSha256 = vlm::build::kShippedCoreSha256;
  built.coreMinSize = vlm::build::kShippedCoreMinSize;
  auto settings = vlm::loadSettings(paths.baseDir, opt.settingsFile, built);
  if (!settings) {
    startFailed(settings.error().text);
    return 2;
  }

  if (!opt.installCore.empty()) {
    if (auto r = vlm::InstallStagedCore(paths, *settings, opt.installCore); !r) {
      vlm::platform::printLine(true, r.error().text);
      return 1;
    }
    return 0;
  }

  auto instance = vlm::platform::acquireInstance(
      paths.dataDir, kInstanceID, opt.quit ? vlm::platform::InstanceRequest::quit : vlm::platform::InstanceRequest::activate);
  if (!instance) {
    startFailed(instance.error().text);
    return 1;
  }
  if (auto* second = std::get_if<vlm::platform::SecondStart>(&*instance)) {
    if (opt.quit) {
      if (second->ended && !second->forced) return 0;
      if (second->ended) {
        vlm::platform::printLine(true, "velmora: the running copy did not end by itself and was ended");
        return 3;
      }
      vlm::platform::printLine(true, second->reply.empty() ? "velmora: the running copy did not answer"
                                                           : "velmora: the running copy did not end in time");
      return 1;
    }
    // Another copy runs for this user: it has been asked to come forward.
    if (!second->reply.empty() && second->reply.starts_with("http")) vlm::platform::printLine(false, second->reply);
    return 0;
  }
  if (opt.quit) return 0;  // nothing runs: nothing to end
  auto& lock = std::get<std::unique_ptr<vlm::platform::InstanceLock>>(*instance);
  // Later starts and ending requests are heard once, from here on, and answered by whichever
  // mode runs now (the window, or serve mode when the window could not start).
  lock->listen([](vlm::platform::InstanceRequest request) {
    std::function<std::string(vlm::platform::InstanceRequest)> answer;
    {
      std::lock_guard guard(modeMu);
      answer = answerStart;
    }
    return answer ? answer(request) : std::string();
  });
  vlm::platform::watchEndingSignals([] {
    std::function<void()> end;
    {
      std::lock_guard guard(modeMu);
      end = endNow;
    }
    if (end) end();
  });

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
  hooks.shutdown = [&](vlm::platform::ShellContext& ctx) {
    app->shutdown(ctx);
    vlm::platform::endingFinished();
  };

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
      startFailed(port.error().text);
      return 1;
    }
    vlm::platform::printLine(false, server.url());
    if (inBrowser) {
      if (auto opened = vlm::platform::openURL(server.url()); !opened) {
        vlm::platform::printLine(true, fmt::format("velmora: {}; open the address above in a browser", opened.error().text));
      }
    }
    runMode(
        [&server, inBrowser](vlm::platform::InstanceRequest request) {
          if (request == vlm::platform::InstanceRequest::quit) {
            server.requestShutdown();
            return std::string(vlm::platform::kQuitting);
          }
          if (inBrowser) (void)vlm::platform::openURL(server.url());
          return server.url();
        },
        [&server] { server.requestShutdown(); });
    bool drained = server.run();
    runMode(nullptr, nullptr);  // the server goes with this scope
    if (!drained) leaveNow(0);
    return 0;
  };
  if (opt.serve) return serve(false);

  auto window = vlm::platform::loadWindowModule(paths.baseDir);
  if (!window) {
    vlm::platform::printLine(true, fmt::format("velmora: {}; the page opens in your browser instead", window.error().text));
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
  runMode(
      [&module](vlm::platform::InstanceRequest request) {
        if (request == vlm::platform::InstanceRequest::quit) {
          module.requestShutdown();
          return std::string(vlm::platform::kQuitting);
        }
        module.present();
        return std::string("shown");
      },
      [&module] { module.requestShutdown(); });
  if (auto r = module.run(std::move(wo)); !r) {
    // The view could not start (the runtime refused its folder, say): the page still opens,
    // in the browser, as without a runtime. Start-up had not run, so nothing is connected.
    if (!registry.isOpen()) {
      vlm::platform::printLine(true, fmt::format("velmora: {}; the page opens in your browser instead", r.error().text));
      return serve(true);
    }
    vlm::platform::printLine(true, r.error().text);
  }
  if (!tasks.drain(std::chrono::seconds(20))) leaveNow(0);
  return 0;
}
