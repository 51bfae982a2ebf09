// The desktop window on Windows: a top-level window of the program's class holding one WebView2
// view that shows the embedded page from kPageOrigin, with the shell context the back end calls.
// Everything of the view runs on the window's thread (the one that called run); other threads
// hand work to it as window messages. Only real Windows with a WebView2 runtime runs this file.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>
#include <mutex>

#include "platform/ending_signals.hpp"
#include "platform/launcher.hpp"
#include "platform/windows/webview2.hpp"
#include "platform/windows/webview2_bridge.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/window_host.hpp"

namespace vlm::platform::win {
namespace {

constexpr UINT kRunTask = WM_APP + 1;  // lParam: a heap std::function<void()> to run here
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kRetryView = WM_APP + 3;
// What Windows shows while sign-out or shutdown waits for the restore.
constexpr wchar_t kEndingReason[] = L"Velmora 正在断开连接并恢复系统代理设置";

// A completion or event handler: counts its references and runs `f` on Invoke. It answers
// QueryInterface for IUnknown and its own interface only, as COM requires; anything else
// (marshalling among them) is refused, so calls stay on the window's thread.
template <typename Iface, typename F>
class Handler : public Iface {
 public:
  explicit Handler(F f) : f_(std::move(f)) {}
  virtual ~Handler() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    static constexpr GUID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    if (!IsEqualGUID(iid, kUnknown) && !IsEqualGUID(iid, Iface::iid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Iface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  F f_;

 private:
  std::atomic<ULONG> refs_{1};
};

template <typename F>
struct EnvironmentDone final : Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, F> {
  using Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, F>::Handler;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT r, wv2::ICoreWebView2Environment* e) override { return this->f_(r, e); }
};
template <typename F>
struct ControllerDone final : Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, F> {
  using Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, F>::Handler;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT r, wv2::ICoreWebView2Controller* c) override { return this->f_(r, c); }
};
template <typename F>
struct ScriptAdded final : Handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, F> {
  using Handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, F>::Handler;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT r, LPCWSTR) override { return this->f_(r); }
};
// The view's events: sender, then the event's arguments.
template <typename Iface, typename Args, typename F>
struct ViewEvent final : Handler<Iface, F> {
  using Handler<Iface, F>::Handler;
  HRESULT STDMETHODCALLTYPE Invoke(wv2::ICoreWebView2*, Args* a) override { return this->f_(a); }
};

// Hands a new handler to `give` (which takes its own reference, as COM callees do) and drops
// the one it was made with.
template <typename H, typename F, typename Give>
HRESULT handOver(F f, Give give) {
  auto* h = new H(std::move(f));
  HRESULT r = give(h);
  h->Release();
  return r;
}

struct Run {
  WindowOptions options;
  HWND hwnd = nullptr;
  wv2::ICoreWebView2Environment* env = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  bool started = false;
  bool shutDown = false;  // the shutdown hook has run: it runs once, however the end came
  bool closing = false;   // from here on, late completions and events do nothing
  bool trayAdded = false;
  bool environmentRetried = false;
  std::wstring runtimeLibrary;
  std::string error;  // why the view could not start
};

std::mutex gMu;
Run* gRun = nullptr;

// Runs `task` on the window's thread; false when no window runs.
bool post(std::function<void()> task) {
  std::lock_guard lock(gMu);
  if (!gRun || !gRun->hwnd) return false;
  auto* t = new std::function<void()>(std::move(task));
  if (!PostMessageW(gRun->hwnd, kRunTask, 0, reinterpret_cast<LPARAM>(t))) {
    delete t;
    return false;
  }
  return true;
}

// The program is per-monitor DPI aware (its manifest says so): the window is sized in pixels
// of its monitor, the page in CSS pixels. Sizes the program names are CSS pixels.
UINT dpiOf(HWND hwnd) {
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}
int toPixels(int css, UINT dpi) { return MulDiv(css, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }
int toCss(int pixels, UINT dpi) { return MulDiv(pixels, USER_DEFAULT_SCREEN_DPI, static_cast<int>(dpi)); }

SIZE outerSize(int width, int height, UINT dpi) {
  RECT r{0, 0, toPixels(width, dpi), toPixels(height, dpi)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

class Shell final : public ShellContext {
 public:
  explicit Shell(HWND hwnd) : hwnd_(hwnd) {}
  void minimise() override { ShowWindowAsync(hwnd_, SW_MINIMIZE); }
  bool isMinimised() override { return IsIconic(hwnd_) || !IsWindowVisible(hwnd_); }
  std::pair<int, int> size() override {
    RECT r{};
    GetClientRect(hwnd_, &r);
    UINT dpi = dpiOf(hwnd_);
    return {toCss(r.right - r.left, dpi), toCss(r.bottom - r.top, dpi)};
  }
  void setSize(int width, int height) override {
    SIZE s = outerSize(width, height, dpiOf(hwnd_));
    SetWindowPos(hwnd_, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
  }
  void quit() override { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }
  Result<> setClipboardText(const std::string& text) override {
    std::wstring w = wide(text);
    bool open = false;
    for (int i = 0; i < 10 && !(open = OpenClipboard(hwnd_)); ++i) Sleep(20);  // another program may hold it
    if (!open) return fail(errorText("剪贴板被其他程序占用"));
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    bool ok = mem != nullptr;
    if (ok) {
      std::memcpy(GlobalLock(mem), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
      GlobalUnlock(mem);
      ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, mem);
      if (!ok) GlobalFree(mem);
    }
    CloseClipboard();
    if (!ok) return fail(errorText("无法写入剪贴板"));
    return {};
  }
  Result<std::string> saveFileDialog(const SaveDialogOptions& o) override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::wstring filters;
    for (const auto& [name, pattern] : o.filters) filters += wide(name) + L'\0' + wide(pattern) + L'\0';
    filters += L'\0';
    std::wstring file = wide(o.defaultFilename);
    file.resize(std::max<size_t>(file.size() + 1, 32768), L'\0');
    std::wstring title = wide(o.title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = o.filters.empty() ? nullptr : filters.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_EXPLORER;
    if (!GetSaveFileNameW(&ofn)) {
      DWORD e = CommDlgExtendedError();
      if (e == 0) return std::string();  // cancelled
      return fail(errorText("保存对话框无法打开", e));
    }
    return portablePath(file.c_str());
  }
  void emit(const std::string& name, const nlohmann::json& data) override {
    std::wstring message = wide(eventMessage(name, data));
    post([message] {
      std::lock_guard lock(gMu);
      if (gRun && gRun->view) gRun->view->PostWebMessageAsJson(message.c_str());
    });
  }
  void requestAttention(bool on) override {
    if (on && GetForegroundWindow() == hwnd_) return;
    FLASHWINFO f{sizeof f, hwnd_, on ? DWORD(FLASHW_ALL | FLASHW_TIMERNOFG) : DWORD(FLASHW_STOP), 0, 0};
    FlashWindowEx(&f);
  }
  void showNotification(const std::string& title, const std::string& body) override {
    std::wstring t = wide(title), b = wide(body);
    post([this, t, b] {
      std::lock_guard lock(gMu);
      if (!gRun) return;
      NOTIFYICONDATAW n{};
      n.cbSize = sizeof n;
      n.hWnd = hwnd_;
      n.uID = 1;
      n.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_INFO;
      n.uCallbackMessage = kTrayMessage;
      n.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(hwnd_, GCLP_HICONSM));
      if (!n.hIcon) n.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(hwnd_, GCLP_HICON));
      wcsncpy(n.szTip, wide(gRun->options.title).c_str(), std::size(n.szTip) - 1);
      wcsncpy(n.szInfoTitle, t.c_str(), std::size(n.szInfoTitle) - 1);
      wcsncpy(n.szInfo, b.c_str(), std::size(n.szInfo) - 1);
      n.dwInfoFlags = NIIF_INFO;
      gRun->trayAdded = Shell_NotifyIconW(gRun->trayAdded ? NIM_MODIFY : NIM_ADD, &n) || gRun->trayAdded;
    });
  }

 private:
  HWND hwnd_;
};

Shell* gShell = nullptr;

// The bridge is in the page only once its script is registered, so the page is navigated to
// from that registration's completion; until then nothing of the page is shown.
HRESULT showPage(Run& run) {
  auto onScript = [&run](HRESULT hr) -> HRESULT {
    if (run.closing) return S_OK;
    if (FAILED(hr)) {
      run.error = errorText("WebView2 视图无法创建", static_cast<DWORD>(hr));
      PostMessageW(run.hwnd, WM_CLOSE, 1, 0);
      return S_OK;
    }
    RECT bounds{};
    GetClientRect(run.hwnd, &bounds);
    run.controller->put_Bounds(bounds);
    run.controller->put_IsVisible(TRUE);
    run.view->Navigate((wide(kPageOrigin) + L"/index.html").c_str());
    if (run.options.hooks.startup) run.options.hooks.startup(*gShell);
    run.started = true;
    return S_OK;
  };
  return handOver<ScriptAdded<decltype(onScript)>>(onScript, [&run](auto* h) {
    return run.view->AddScriptToExecuteOnDocumentCreated(wide(bridgeShimScript()).c_str(), h);
  });
}

// The view shows our own page only, and only our own page reaches the bridge.
void guardView(Run& run) {
  wv2::EventRegistrationToken token{};
  auto onNavigation = [&run](wv2::ICoreWebView2NavigationStartingEventArgs* a) -> HRESULT {
    LPWSTR uri = nullptr;
    std::string target;
    if (SUCCEEDED(a->get_Uri(&uri)) && uri) target = narrow(uri);
    CoTaskMemFree(uri);
    if (run.closing || navigationAction(target, false) != NavigationAction::show) a->put_Cancel(TRUE);
    return S_OK;
  };
  handOver<ViewEvent<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2NavigationStartingEventArgs,
                     decltype(onNavigation)>>(onNavigation,
                                              [&](auto* h) { return run.view->add_NavigationStarting(h, &token); });
  auto onNewWindow = [&run](wv2::ICoreWebView2NewWindowRequestedEventArgs* a) -> HRESULT {
    // Handled: the view opens no window of its own, whatever happens below.
    a->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    std::string target;
    if (SUCCEEDED(a->get_Uri(&uri)) && uri) target = narrow(uri);
    CoTaskMemFree(uri);
    if (!run.closing && navigationAction(target, true) == NavigationAction::openInBrowser) (void)openURL(target);
    return S_OK;
  };
  handOver<ViewEvent<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2NewWindowRequestedEventArgs,
                     decltype(onNewWindow)>>(onNewWindow, [&](auto* h) { return run.view->add_NewWindowRequested(h, &token); });
  // A file or link dropped on the window would navigate the view; older runtimes without the
  // switch still have the navigation guard above.
  wv2::ICoreWebView2Controller4* c4 = nullptr;
  if (SUCCEEDED(run.controller->QueryInterface(wv2::ICoreWebView2Controller4::iid, reinterpret_cast<void**>(&c4))) && c4) {
    c4->put_AllowExternalDrop(FALSE);
    c4->Release();
  }
}

void startView(Run& run, const std::wstring& library) {
  HMODULE dll = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto entry = dll ? reinterpret_cast<wv2::CreateEnvironmentEntry>(
                         reinterpret_cast<void*>(GetProcAddress(dll, "CreateWebViewEnvironmentWithOptionsInternal")))
                   : nullptr;
  if (!entry) {
    run.error = errorText("WebView2 运行时无法加载");
    PostMessageW(run.hwnd, WM_CLOSE, 1, 0);
    return;
  }
  auto failed = [&run](const char* what, HRESULT hr) {
    run.error = errorText(what, static_cast<DWORD>(hr));
    PostMessageW(run.hwnd, WM_CLOSE, 1, 0);
    return S_OK;
  };
  auto onController = [&run, failed](HRESULT hr, wv2::ICoreWebView2Controller* c) -> HRESULT {
    if (run.closing) return S_OK;
    if (FAILED(hr) || !c) return failed("WebView2 视图无法创建", hr);
    c->AddRef();
    run.controller = c;
    if (FAILED(c->get_CoreWebView2(&run.view)) || !run.view) return failed("WebView2 视图无法创建", E_FAIL);
    wv2::ICoreWebView2Settings* s = nullptr;
    if (SUCCEEDED(run.view->get_Settings(&s)) && s) {
      s->put_IsWebMessageEnabled(TRUE);
      s->put_AreDevToolsEnabled(FALSE);
      s->put_IsStatusBarEnabled(FALSE);
      s->put_AreHostObjectsAllowed(FALSE);
      s->put_IsZoomControlEnabled(FALSE);
      s->Release();
    }
    guardView(run);
    wv2::EventRegistrationToken token{};
    auto onMessage = [&run](wv2::ICoreWebView2WebMessageReceivedEventArgs* a) -> HRESULT {
      if (run.closing) return S_OK;
      LPWSTR source = nullptr;
      bool own = SUCCEEDED(a->get_Source(&source)) && source && isOwnPage(narrow(source));
      CoTaskMemFree(source);
      if (!own) return S_OK;
      LPWSTR text = nullptr;
      if (FAILED(a->TryGetWebMessageAsString(&text)) || !text) return S_OK;
      std::string request = narrow(text);
      CoTaskMemFree(text);
      if (run.options.onMessage) {
        run.options.onMessage(std::move(request), [](std::string reply) {
          std::wstring message = wide(replyMessage(reply));
          post([message] {
            std::lock_guard lock(gMu);
            if (gRun && gRun->view && !gRun->closing) gRun->view->PostWebMessageAsJson(message.c_str());
          });
        });
      }
      return S_OK;
    };
    handOver<ViewEvent<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2WebMessageReceivedEventArgs,
                       decltype(onMessage)>>(onMessage, [&](auto* h) { return run.view->add_WebMessageReceived(h, &token); });
    auto onResource = [&run](wv2::ICoreWebView2WebResourceRequestedEventArgs* a) -> HRESULT {
      if (run.closing) return S_OK;
      wv2::ICoreWebView2WebResourceRequest* req = nullptr;
      LPWSTR uri = nullptr;
      if (FAILED(a->get_Request(&req)) || !req) return S_OK;
      req->get_Uri(&uri);
      req->Release();
      AssetResponse r = assetResponse(uri ? narrow(uri) : std::string(), run.options.asset);
      CoTaskMemFree(uri);
      IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
      wv2::ICoreWebView2WebResourceResponse* response = nullptr;
      if (SUCCEEDED(run.env->CreateWebResourceResponse(body, r.status, wide(r.reason).c_str(), wide(r.headers).c_str(), &response)) &&
          response) {
        a->put_Response(response);
        reinterpret_cast<IUnknown*>(response)->Release();
      }
      if (body) body->Release();
      return S_OK;
    };
    run.view->AddWebResourceRequestedFilter((wide(kPageOrigin) + L"/*").c_str(), wv2::kAllResources);
    handOver<ViewEvent<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2WebResourceRequestedEventArgs,
                       decltype(onResource)>>(onResource, [&](auto* h) { return run.view->add_WebResourceRequested(h, &token); });
    if (HRESULT shown = showPage(run); FAILED(shown)) return failed("WebView2 视图无法创建", shown);
    return S_OK;
  };
  // The runtime may refuse once what it takes a moment later (a browser process of the same
  // folder still ending, an update of the runtime finishing): one more try before giving up.
  auto environmentFailed = [&run, failed](HRESULT hr) {
    if (run.environmentRetried) return failed("WebView2 环境无法创建", hr);
    run.environmentRetried = true;
    SetTimer(run.hwnd, kRetryView, 1000, nullptr);
    return S_OK;
  };
  auto onEnvironment = [&run, environmentFailed, failed, onController](HRESULT hr, wv2::ICoreWebView2Environment* e) -> HRESULT {
    if (run.closing) return S_OK;
    if (FAILED(hr) || !e) return environmentFailed(hr);
    e->AddRef();
    run.env = e;
    HRESULT c = handOver<ControllerDone<decltype(onController)>>(
        onController, [&](auto* h) { return e->CreateCoreWebView2Controller(run.hwnd, h); });
    if (FAILED(c)) return failed("WebView2 视图无法创建", c);
    return S_OK;
  };
  std::wstring folder = wide(run.options.webDataDir);
  HRESULT hr = handOver<EnvironmentDone<decltype(onEnvironment)>>(onEnvironment, [&](auto* h) {
    return entry(true, 0, folder.empty() ? nullptr : folder.c_str(), nullptr, h);
  });
  if (FAILED(hr)) environmentFailed(hr);
}

// The shutdown hook (core stopped, proxy restored) runs once, whichever end comes first.
void shutDownOnce(Run& run) {
  if (run.shutDown || !run.started) return;
  run.shutDown = true;
  if (run.options.hooks.shutdown) run.options.hooks.shutdown(*gShell);
}

void endRun(Run& run, bool askHook) {
  if (askHook) shutDownOnce(run);
  run.closing = true;
  DestroyWindow(run.hwnd);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Run* run = reinterpret_cast<Run*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
      break;
    case kRunTask: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
      (*task)();
      return 0;
    }
    case WM_GETMINMAXINFO:
      if (run) {
        SIZE s = outerSize(run->options.minWidth, run->options.minHeight, dpiOf(hwnd));
        reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{s.cx, s.cy};
      }
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: take the size Windows suggests for it.
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (run && run->controller) {
        RECT bounds{};
        GetClientRect(hwnd, &bounds);
        run->controller->put_Bounds(bounds);
      }
      return 0;
    // The view draws its own pop-ups (menus, pickers) where it last heard the window was, and
    // takes the keyboard only when told.
    case WM_MOVE:
    case WM_MOVING:
      if (run && run->controller) run->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (run && run->controller) run->controller->MoveFocus(0);
      break;
    // A GUI program hears of sign-out, restart and shutdown only here. The proxy must be back
    // before WM_ENDSESSION returns: Windows may end the process at any moment after that.
    case WM_QUERYENDSESSION:
      if (run && run->started && !run->shutDown) ShutdownBlockReasonCreate(hwnd, kEndingReason);
      return TRUE;
    case WM_ENDSESSION:
      if (run && wp) {
        shutDownOnce(*run);
        endingFinished();
        PostMessageW(hwnd, WM_CLOSE, 1, 0);  // nothing left to shut down
      }
      ShutdownBlockReasonDestroy(hwnd);
      return 0;
    case WM_CLOSE:
      if (!run) break;
      // wp 0: the user or quit (the before-close hook decides); 1: the view could not start
      // (nothing started, nothing to shut down); 2: an ending request (shut down unasked).
      if (wp == 0 && run->started && run->options.hooks.beforeClose && run->options.hooks.beforeClose(*gShell)) return 0;
      endRun(*run, wp != 1);
      return 0;
    case WM_DESTROY:
      if (run) {
        if (run->trayAdded) {
          NOTIFYICONDATAW n{};
          n.cbSize = sizeof n;
          n.hWnd = hwnd;
          n.uID = 1;
          Shell_NotifyIconW(NIM_DELETE, &n);
        }
        if (run->controller) run->controller->Close();
      }
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      if (wp == kRetryView && run) {
        KillTimer(hwnd, kRetryView);
        if (!run->closing) startView(*run, run->runtimeLibrary);
        return 0;
      }
      break;
    case kTrayMessage:
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == NIN_BALLOONUSERCLICK) {
        ShowWindow(hwnd, SW_RESTORE);
        SetForegroundWindow(hwnd);
      }
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Result<> runWindowHost(WindowOptions options, const std::wstring& runtimeLibrary) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Run run;
  run.options = std::move(options);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::wstring cls = wide(run.options.windowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = cls.c_str();
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  // The title bar and the notification area want the small size drawn for it, not a shrunk one.
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  wc.hbrBackground = CreateSolidBrush(RGB(run.options.bgRed, run.options.bgGreen, run.options.bgBlue));
  if (!RegisterClassExW(&wc)) return fail(errorText("无法注册窗口类"));
  SIZE s = outerSize(run.options.width, run.options.height, dpiOf(nullptr));
  HWND hwnd = CreateWindowExW(0, cls.c_str(), wide(run.options.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              s.cx, s.cy, nullptr, nullptr, instance, &run);
  if (!hwnd) return fail(errorText("无法创建窗口"));
  // The monitor it opened on may have another scale than the primary one.
  if (UINT dpi = dpiOf(hwnd); dpi != dpiOf(nullptr)) {
    s = outerSize(run.options.width, run.options.height, dpi);
    SetWindowPos(hwnd, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  Shell shell(hwnd);
  {
    std::lock_guard lock(gMu);
    run.hwnd = hwnd;
    gRun = &run;
    gShell = &shell;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  run.runtimeLibrary = runtimeLibrary;
  startView(run, runtimeLibrary);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  {
    std::lock_guard lock(gMu);
    gRun = nullptr;
    gShell = nullptr;
  }
  // Tasks that arrived after the window went are dropped.
  while (PeekMessageW(&msg, nullptr, kRunTask, kRunTask, PM_REMOVE)) delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  if (run.view) run.view->Release();
  if (run.controller) run.controller->Release();
  if (run.env) run.env->Release();
  if (!run.error.empty()) return fail(run.error);
  return {};
}

void requestWindowHostShutdown() {
  post([] {
    std::lock_guard lock(gMu);
    if (gRun) PostMessageW(gRun->hwnd, WM_CLOSE, 2, 0);
  });
}

void presentWindowHost() {
  post([] {
    std::lock_guard lock(gMu);
    if (!gRun) return;
    ShowWindow(gRun->hwnd, SW_RESTORE);
    SetForegroundWindow(gRun->hwnd);
  });
}

}  // namespace vlm::platform::win
