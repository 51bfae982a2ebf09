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

#include "platform/windows/webview2.hpp"
#include "platform/windows/webview2_bridge.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/window_host.hpp"

namespace vlm::platform::win {
namespace {

constexpr UINT kRunTask = WM_APP + 1;  // lParam: a heap std::function<void()> to run here
constexpr UINT kTrayMessage = WM_APP + 2;

// A completion or event handler: counts its references and runs `f` on Invoke. Windows' own
// marshalling interfaces are refused, so calls stay on the window's thread.
template <typename Iface, typename F>
class Handler : public Iface {
 public:
  explicit Handler(F f) : f_(std::move(f)) {}
  virtual ~Handler() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    static const GUID kRefused[] = {
        {0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},  // IMarshal
        {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}},  // IAgileObject
        {0xecc8691b, 0xc1db, 0x4dc0, {0x85, 0x5e, 0x65, 0xf6, 0xc5, 0x51, 0xaf, 0x49}},  // INoMarshal
    };
    for (const auto& g : kRefused) {
      if (IsEqualGUID(iid, g)) {
        *out = nullptr;
        return E_NOINTERFACE;
      }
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
struct MessageReceived final : Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, F> {
  using Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, F>::Handler;
  HRESULT STDMETHODCALLTYPE Invoke(wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* a) override {
    return this->f_(a);
  }
};
template <typename F>
struct ResourceRequested final : Handler<wv2::ICoreWebView2WebResourceRequestedEventHandler, F> {
  using Handler<wv2::ICoreWebView2WebResourceRequestedEventHandler, F>::Handler;
  HRESULT STDMETHODCALLTYPE Invoke(wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* a) override {
    return this->f_(a);
  }
};

struct Run {
  WindowOptions options;
  HWND hwnd = nullptr;
  wv2::ICoreWebView2Environment* env = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  bool started = false;
  bool trayAdded = false;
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

SIZE outerSize(int width, int height) {
  RECT r{0, 0, width, height};
  AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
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
    return {r.right - r.left, r.bottom - r.top};
  }
  void setSize(int width, int height) override {
    SIZE s = outerSize(width, height);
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
      n.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(hwnd_, GCLP_HICON));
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
    run.view->AddScriptToExecuteOnDocumentCreated(wide(bridgeShimScript()).c_str(), nullptr);
    wv2::EventRegistrationToken token{};
    auto onMessage = [&run](wv2::ICoreWebView2WebMessageReceivedEventArgs* a) -> HRESULT {
      LPWSTR text = nullptr;
      if (FAILED(a->TryGetWebMessageAsString(&text)) || !text) return S_OK;
      std::string request = narrow(text);
      CoTaskMemFree(text);
      if (run.options.onMessage) {
        run.options.onMessage(std::move(request), [](std::string reply) {
          std::wstring message = wide(replyMessage(reply));
          post([message] {
            std::lock_guard lock(gMu);
            if (gRun && gRun->view) gRun->view->PostWebMessageAsJson(message.c_str());
          });
        });
      }
      return S_OK;
    };
    run.view->add_WebMessageReceived(new MessageReceived<decltype(onMessage)>(onMessage), &token);
    auto onResource = [&run](wv2::ICoreWebView2WebResourceRequestedEventArgs* a) -> HRESULT {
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
    run.view->add_WebResourceRequested(new ResourceRequested<decltype(onResource)>(onResource), &token);
    RECT bounds{};
    GetClientRect(run.hwnd, &bounds);
    c->put_Bounds(bounds);
    c->put_IsVisible(TRUE);
    run.view->Navigate((wide(kPageOrigin) + L"/index.html").c_str());
    if (run.options.hooks.startup) run.options.hooks.startup(*gShell);
    run.started = true;
    return S_OK;
  };
  auto onEnvironment = [&run, failed, onController](HRESULT hr, wv2::ICoreWebView2Environment* e) -> HRESULT {
    if (FAILED(hr) || !e) return failed("WebView2 环境无法创建", hr);
    e->AddRef();
    run.env = e;
    HRESULT c = e->CreateCoreWebView2Controller(run.hwnd, new ControllerDone<decltype(onController)>(onController));
    if (FAILED(c)) return failed("WebView2 视图无法创建", c);
    return S_OK;
  };
  std::wstring folder = wide(run.options.webDataDir);
  HRESULT hr = entry(true, 0, folder.empty() ? nullptr : folder.c_str(), nullptr,
                     new EnvironmentDone<decltype(onEnvironment)>(onEnvironment));
  if (FAILED(hr)) failed("WebView2 环境无法创建", hr);
}

void endRun(Run& run, bool askHook) {
  if (askHook && run.started && run.options.hooks.shutdown) run.options.hooks.shutdown(*gShell);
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
        SIZE s = outerSize(run->options.minWidth, run->options.minHeight);
        reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{s.cx, s.cy};
      }
      return 0;
    case WM_SIZE:
      if (run && run->controller) {
        RECT bounds{};
        GetClientRect(hwnd, &bounds);
        run->controller->put_Bounds(bounds);
      }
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
  wc.hbrBackground = CreateSolidBrush(RGB(run.options.bgRed, run.options.bgGreen, run.options.bgBlue));
  if (!RegisterClassExW(&wc)) return fail(errorText("无法注册窗口类"));
  SIZE s = outerSize(run.options.width, run.options.height);
  HWND hwnd = CreateWindowExW(0, cls.c_str(), wide(run.options.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              s.cx, s.cy, nullptr, nullptr, instance, &run);
  if (!hwnd) return fail(errorText("无法创建窗口"));
  Shell shell(hwnd);
  {
    std::lock_guard lock(gMu);
    run.hwnd = hwnd;
    gRun = &run;
    gShell = &shell;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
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
