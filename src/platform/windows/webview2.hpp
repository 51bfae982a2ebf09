// The WebView2 interfaces the window uses, declared here from Microsoft's public interface
// reference (no SDK is needed to build): each abstract class lists its interface's methods in
// the reference's order, since a COM interface is its table of methods. Only the methods the
// window calls carry real signatures; the ones before them are placeholders that keep every
// later method at its place in the table. Everything here is called only on real Windows
// with an installed runtime.
#pragma once

#include <windows.h>
#include <objidl.h>

namespace vlm::platform::win::wv2 {

struct EventRegistrationToken {
  __int64 value;
};

// A method the window never calls: it only holds its slot in the table.
#define VLM_WV2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

struct ICoreWebView2Settings : IUnknown {
  VLM_WV2_SLOT(get_IsScriptEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_IsWebMessageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_AreDefaultScriptDialogsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  VLM_WV2_SLOT(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_IsBuiltInErrorPageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  VLM_WV2_SLOT(get_Source);
  VLM_WV2_SLOT(get_WebMessageAsJson);
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  VLM_WV2_SLOT(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

// Event and completion handlers: IUnknown, then Invoke.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                              LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  VLM_WV2_SLOT(get_IsVisible);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  VLM_WV2_SLOT(get_Bounds);
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  VLM_WV2_SLOT(get_ZoomFactor);
  VLM_WV2_SLOT(put_ZoomFactor);
  VLM_WV2_SLOT(add_ZoomFactorChanged);
  VLM_WV2_SLOT(remove_ZoomFactorChanged);
  VLM_WV2_SLOT(SetBoundsAndZoomFactor);
  VLM_WV2_SLOT(MoveFocus);
  VLM_WV2_SLOT(add_MoveFocusRequested);
  VLM_WV2_SLOT(remove_MoveFocusRequested);
  VLM_WV2_SLOT(add_GotFocus);
  VLM_WV2_SLOT(remove_GotFocus);
  VLM_WV2_SLOT(add_LostFocus);
  VLM_WV2_SLOT(remove_LostFocus);
  VLM_WV2_SLOT(add_AcceleratorKeyPressed);
  VLM_WV2_SLOT(remove_AcceleratorKeyPressed);
  VLM_WV2_SLOT(get_ParentWindow);
  VLM_WV2_SLOT(put_ParentWindow);
  VLM_WV2_SLOT(NotifyParentWindowPositionChanged);
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kAllResources = 0;

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  VLM_WV2_SLOT(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  VLM_WV2_SLOT(NavigateToString);
  VLM_WV2_SLOT(add_NavigationStarting);
  VLM_WV2_SLOT(remove_NavigationStarting);
  VLM_WV2_SLOT(add_ContentLoading);
  VLM_WV2_SLOT(remove_ContentLoading);
  VLM_WV2_SLOT(add_SourceChanged);
  VLM_WV2_SLOT(remove_SourceChanged);
  VLM_WV2_SLOT(add_HistoryChanged);
  VLM_WV2_SLOT(remove_HistoryChanged);
  VLM_WV2_SLOT(add_NavigationCompleted);
  VLM_WV2_SLOT(remove_NavigationCompleted);
  VLM_WV2_SLOT(add_FrameNavigationStarting);
  VLM_WV2_SLOT(remove_FrameNavigationStarting);
  VLM_WV2_SLOT(add_FrameNavigationCompleted);
  VLM_WV2_SLOT(remove_FrameNavigationCompleted);
  VLM_WV2_SLOT(add_ScriptDialogOpening);
  VLM_WV2_SLOT(remove_ScriptDialogOpening);
  VLM_WV2_SLOT(add_PermissionRequested);
  VLM_WV2_SLOT(remove_PermissionRequested);
  VLM_WV2_SLOT(add_ProcessFailed);
  VLM_WV2_SLOT(remove_ProcessFailed);
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;
  VLM_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  VLM_WV2_SLOT(ExecuteScript);
  VLM_WV2_SLOT(CapturePreview);
  VLM_WV2_SLOT(Reload);
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  VLM_WV2_SLOT(PostWebMessageAsString);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  VLM_WV2_SLOT(remove_WebMessageReceived);
  VLM_WV2_SLOT(CallDevToolsProtocolMethod);
  VLM_WV2_SLOT(get_BrowserProcessId);
  VLM_WV2_SLOT(get_CanGoBack);
  VLM_WV2_SLOT(get_CanGoForward);
  VLM_WV2_SLOT(GoBack);
  VLM_WV2_SLOT(GoForward);
  VLM_WV2_SLOT(GetDevToolsProtocolEventReceiver);
  VLM_WV2_SLOT(Stop);
  VLM_WV2_SLOT(add_NewWindowRequested);
  VLM_WV2_SLOT(remove_NewWindowRequested);
  VLM_WV2_SLOT(add_DocumentTitleChanged);
  VLM_WV2_SLOT(remove_DocumentTitleChanged);
  VLM_WV2_SLOT(get_DocumentTitle);
  VLM_WV2_SLOT(AddHostObjectToScript);
  VLM_WV2_SLOT(RemoveHostObjectFromScript);
  VLM_WV2_SLOT(OpenDevToolsWindow);
  VLM_WV2_SLOT(add_ContainsFullScreenElementChanged);
  VLM_WV2_SLOT(remove_ContainsFullScreenElementChanged);
  VLM_WV2_SLOT(get_ContainsFullScreenElement);
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  VLM_WV2_SLOT(remove_WebResourceRequested);
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int resourceContext) = 0;
};

#undef VLM_WV2_SLOT

// The runtime's entry that creates an environment (what Microsoft's loader calls once it has
// found the runtime): whether to look for a running browser process of the same folder, the
// kind of runtime (0: the installed one), the user-data folder, options (none) and the
// completion handler.
using CreateEnvironmentEntry = HRESULT(STDMETHODCALLTYPE*)(bool checkRunningInstance, int runtimeKind, LPCWSTR userDataFolder,
                                                            IUnknown* options,
                                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace vlm::platform::win::wv2
