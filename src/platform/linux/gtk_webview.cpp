// The window's web view: the page served from the private scheme, the navigation policy that
// keeps it there, the bridge's script messages, and recovery when the page's process dies or
// stops answering; then the window around it and its teardown.
#include "platform/linux/gtk_window_run.hpp"

namespace vlm::platform::gtkwin {
namespace {

constexpr const char* kScheme = "velmora";
constexpr std::string_view kAppPrefix = "velmora://app/";
constexpr const char* kAppUri = "velmora://app/";
constexpr const char* kMessageHandler = "velmora";
constexpr const char* kContentPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-src https:; "
    "frame-ancestors 'none'";

// A page that stays unresponsive this long is restarted.
constexpr guint kUnresponsiveSeconds = 15;
// Crash recovery reloads the page at most this many times per run.
constexpr int kMaxPageRestarts = 3;


void finishNotFound(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "找不到页面资源：%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view uriView = uri ? uri : "";
  if (!uriView.starts_with(kAppPrefix)) {
    finishNotFound(request, std::string(uriView));
    return;
  }
  GError* parseError = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &parseError);
  if (!parsed) {
    g_error_free(parseError);
    finishNotFound(request, std::string(uriView));
    return;
  }
  // The path comes back percent-decoded; one that decodes to a NUL byte or to invalid UTF-8
  // fails the parse above. Lookups are exact, so "/../" tricks find nothing.
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty() || path == "/") path = "/index.html";

  std::optional<Asset> asset;
  if (run.options.asset) guarded("asset lookup", [&] { asset = run.options.asset(path); });
  if (!asset) {
    finishNotFound(request, path);
    return;
  }
  // The bare type, without parameters ("text/html; charset=utf-8" is "text/html"): the page
  // declares its own encoding and module scripts are UTF-8 by rule.
  std::string mime(asset->mimeType.substr(0, asset->mimeType.find(';')));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  if (mime.empty()) mime = "application/octet-stream";

  // A copy: nothing promises the asset's bytes outlive this request.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (mime == "text/html") {
    // The page is built to need nothing but its own files; anything injected into it (an
    // inline script, a remote source) is refused by the view.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

bool isAppUri(const char* uri) {
  return uri && std::string_view(uri).starts_with(kAppPrefix);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (isAppUri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Links to the web are the back end's business (it opens the browser when asked);
        // inside this view only our own page may ever load.
        logLine(fmt::format("refused navigation to {}", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Whatever the view cannot show would become a download: refuse it.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (!run.view || !isAppUri(webkit_web_view_get_uri(run.view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  } else if (jsc_value_is_object(value)) {
    // The page sends JSON text; a plain object is accepted by serialising it the same way.
    gchar* s = jsc_value_to_json(value, 0);
    text = s ? s : "";
    g_free(s);
  }
  if (text.empty() || !run.options.onMessage) return;

  // Replies belong to the page that asked: after a reload the new page reuses request ids, so
  // a reply for the old one must not reach it.
  std::uint64_t generation = run.pageGeneration;
  std::weak_ptr<Run> weak = currentRun();
  auto reply = [weak, generation](std::string replyText) {
    auto target = weak.lock();
    if (!target) return;
    if (!nlohmann::json::accept(replyText)) {
      logLine("dropped a bridge reply that is not JSON");
      return;
    }
    // Pages that predate __velmoraReply take (id, reply) through __velmoraResolve.
    std::string script =
        "(function(r){var w=window;"
        "if(typeof w.__velmoraReply===\"function\")w.__velmoraReply(r);"
        "else if(typeof w.__velmoraResolve===\"function\"&&r&&typeof r===\"object\")w.__velmoraResolve(r.id,r);"
        "})(" + replyText + ");";
    Run* raw = target.get();
    post(*target, [raw, generation, script = std::move(script)] {
      if (raw->pageGeneration == generation && !raw->closing.load()) evaluate(*raw, script);
    });
  };
  guarded("bridge message", [&] { run.options.onMessage(std::move(text), std::move(reply)); });
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) ++run.pageGeneration;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  logLine(fmt::format("page {} failed to load: {}", uri ? uri : "", error ? error->message : ""));
  return FALSE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (run.closing.load()) return;
  logLine(fmt::format("page process ended (reason {})", static_cast<int>(reason)));
  if (run.pageRestarts >= kMaxPageRestarts) {
    logLine("page process keeps ending; not restarting it again");
    return;
  }
  ++run.pageRestarts;
  webkit_web_view_load_uri(view, kAppUri);
}

void onResponsiveChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (run.unresponsiveTimer) g_source_remove(run.unresponsiveTimer);
    run.unresponsiveTimer = 0;
    return;
  }
  if (run.unresponsiveTimer) return;
  run.unresponsiveTimer = g_timeout_add_seconds(
      kUnresponsiveSeconds,
      [](gpointer p) -> gboolean {
        auto& r = *static_cast<Run*>(p);
        r.unresponsiveTimer = 0;
        if (r.view && !r.closing.load() && !webkit_web_view_get_is_web_process_responsive(r.view)) {
          logLine("page stopped responding; restarting it");
          webkit_web_view_terminate_web_process(r.view);  // web-process-terminated reloads it
        }
        return G_SOURCE_REMOVE;
      },
      &run);
}

}  // namespace

Result<> buildWindow(Run& run) {
  const WindowOptions& o = run.options;

  WebKitWebsiteDataManager* data = nullptr;
  if (o.webDataDir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string dataDir = o.webDataDir + "/data";
    std::string cacheDir = o.webDataDir + "/cache";
    for (const std::string& dir : {dataDir, cacheDir}) {
      if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        return fail(fmt::format("无法创建网页数据目录：{}：{}", dir, g_strerror(errno)));
      }
    }
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(), "base-cache-directory",
                                           cacheDir.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serveScheme, &run, nullptr);
  // Secure: the page gets a secure context (storage, crypto). CORS-enabled: module scripts,
  // which are always fetched in CORS mode, may load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before registering so no early message is missed.
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(onScriptMessage), &run);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
    g_object_unref(content);
    g_object_unref(context);
    return fail("无法注册页面消息通道");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  GtkWidget* viewWidget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);  // the view keeps what it needs
  run.view = WEBKIT_WEB_VIEW(viewWidget);

  // The caller's alpha is on its own scale (it may pass 1 of 255 on purpose); the page paints
  // its own body, so this only shows before the first paint and around the page.
  GdkRGBA background{o.bgRed / 255.0, o.bgGreen / 255.0, o.bgBlue / 255.0, o.bgAlpha / 255.0};
  webkit_web_view_set_background_color(run.view, &background);

  g_signal_connect(viewWidget, "decide-policy", G_CALLBACK(decidePolicy), &run);
  g_signal_connect(viewWidget, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(viewWidget, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(viewWidget, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(viewWidget, "load-changed", G_CALLBACK(onLoadChanged), &run);
  g_signal_connect(viewWidget, "load-failed", G_CALLBACK(onLoadFailed), &run);
  g_signal_connect(viewWidget, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &run);
  g_signal_connect(viewWidget, "notify::is-web-process-responsive", G_CALLBACK(onResponsiveChanged), &run);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  run.window = window;
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width > 0 ? o.width : 1024, o.height > 0 ? o.height : 768);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (o.minWidth > 0 || o.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = o.minWidth > 0 ? o.minWidth : 1;
    hints.min_height = o.minHeight > 0 ? o.minHeight : 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), viewWidget);

  // The window is never destroyed by GTK: closing hides it and the run tears it down.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     requestClose(*static_cast<Run*>(p));
                     return TRUE;
                   }),
                   &run);
  // The attention mark lasts until the user comes to the window.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     rememberSize(*static_cast<Run*>(p));
                     return FALSE;
                   }),
                   &run);

  webkit_web_view_load_uri(run.view, kAppUri);
  gtk_widget_show_all(window);
  rememberSize(run);
  return {};
}

void teardown(Run& run) {
  stopAccepting(run);
  closeDialogs(run);
  if (run.unresponsiveTimer) g_source_remove(run.unresponsiveTimer);
  run.unresponsiveTimer = 0;
  if (run.window) {
    rememberSize(run);
    gtk_widget_destroy(run.window);
  }
  run.window = nullptr;
  run.view = nullptr;
  // Let the view's processes hear that it is gone (storage is flushed by the network process
  // when its page goes away); bounded, since the end of the run must not hang.
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until && g_main_context_pending(nullptr)) {
    g_main_context_iteration(nullptr, FALSE);
  }
  if (run.loop) g_main_loop_unref(run.loop);
  run.loop = nullptr;
}

std::string displayDetail() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  const char* x11 = g_getenv("DISPLAY");
  if ((!wayland || !*wayland) && (!x11 || !*x11)) return "没有设置 DISPLAY 或 WAYLAND_DISPLAY";
  std::string detail;
  if (wayland && *wayland) detail += fmt::format("WAYLAND_DISPLAY={}", wayland);
  if (x11 && *x11) detail += fmt::format("{}DISPLAY={}", detail.empty() ? "" : "，", x11);
  return detail + " 无法连接";
}

}  // namespace vlm::platform::gtkwin
