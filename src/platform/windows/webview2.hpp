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

// An add_ method fills this in to identify the registration, and the matching remove_ method would
// take it back. The remove_ methods are only placeholders here, so a handler cannot be taken off
// through these declarations.
struct EventRegistrationToken {
  __int64 value;
};

// A method the window never calls: it only holds its slot in the table.
#define VLM_WV2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Declared ahead because the handler interfaces and the objects that take them refer to each other
// by pointer.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Stays an incomplete type in this header: a response is only passed by pointer from
// CreateWebResourceResponse to put_Response, so its methods need no table.
struct ICoreWebView2WebResourceResponse;

// IUnknown's three methods fill indexes 0 to 2, so the getter of the first pair is 3 and its
// setter 4, and the last setter here is 20. Dropping or swapping one line would make every later
// call land on another method, with no error from the compiler.
struct ICoreWebView2Settings : IUnknown {
  VLM_WV2_SLOT(get_IsScriptEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  VLM_WV2_SLOT(get_IsWebMessageEnabled);
  // Must stay on for the page's postMessage to reach add_WebMessageReceived's handler and for
  // PostWebMessageAsJson to reach the page.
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

// Strings returned through LPWSTR* in these interfaces are allocated by the runtime; the caller
// releases them with CoTaskMemFree.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that posted the message.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  VLM_WV2_SLOT(get_WebMessageAsJson);
  // Fails when the page posted something other than a string. The bridge's shim runs
  // JSON.stringify on other values first, so messages sent through it arrive as strings.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// Methods after the last one called can be left out, since they shift no earlier index; those
// before it cannot.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
};

// The handler reads the request's address, builds a response through the environment and hands it
// over with put_Response. If none is set, the request goes on to the network as usual.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  VLM_WV2_SLOT(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

// The event comes before the navigation proceeds, so put_Cancel(TRUE) inside Invoke still stops
// it. The four placeholders keep put_Cancel at index 8, after get_Uri at 3.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  VLM_WV2_SLOT(get_IsUserInitiated);
  VLM_WV2_SLOT(get_IsRedirected);
  VLM_WV2_SLOT(get_RequestHeaders);
  VLM_WV2_SLOT(get_Cancel);
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  VLM_WV2_SLOT(put_NewWindow);
  VLM_WV2_SLOT(get_NewWindow);
  // Setting TRUE without supplying a window through put_NewWindow keeps the runtime from opening a
  // popup of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// Event and completion handlers: IUnknown, then Invoke. Each carries its interface id, the one
// (besides IUnknown's) its QueryInterface answers.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // A static member adds neither object data nor a table slot, so Invoke stays at index 3, right
  // after IUnknown's methods. The same holds for the ids below.
  static constexpr GUID iid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  // Check result before using environment: on failure there is no object to use. To keep the
  // pointer beyond this call, the handler must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID iid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  // The controller arrives under the same terms as the environment above: check result first, and
  // AddRef it to keep it after Invoke returns.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr GUID iid = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  static constexpr GUID iid = {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr GUID iid = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr GUID iid = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr GUID iid = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  // The id names the added script for a later removal, whose method is only a placeholder in this
  // header.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// The first object obtained from the runtime; the controller, and through it the view, come from
// here.
struct ICoreWebView2Environment : IUnknown {
  // Returns before the controller exists. The HRESULT only says whether the request was accepted;
  // the outcome comes later through the handler's Invoke, on the thread that made the call, which
  // must therefore keep pumping messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // headers is one string with its lines separated by CRLF, the form in which assetResponse joins
  // them.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                              LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
};

// Ties the view to its parent window: size, visibility, focus and lifetime are handled here, page
// content in ICoreWebView2.
struct ICoreWebView2Controller : IUnknown {
  VLM_WV2_SLOT(get_IsVisible);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  VLM_WV2_SLOT(get_Bounds);
  // The rectangle is in the parent's client coordinates and does not follow the parent by itself,
  // so it has to be set again when the parent is resized.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  VLM_WV2_SLOT(get_ZoomFactor);
  VLM_WV2_SLOT(put_ZoomFactor);
  VLM_WV2_SLOT(add_ZoomFactorChanged);
  VLM_WV2_SLOT(remove_ZoomFactorChanged);
  VLM_WV2_SLOT(SetBoundsAndZoomFactor);
  // reason: COREWEBVIEW2_MOVE_FOCUS_REASON (0: programmatic)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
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
  // To be called when the parent window moves, so that popups and dialogs the view places on
  // screen stay aligned with it.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down; releasing the last reference is not a substitute for calling it
  // explicitly.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Index 25, the last method of the first version. Controller4 continues at 26, so nothing may be
  // added after this line. The returned view carries a reference the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// The controller's fourth version (runtimes from 102 on), reached through QueryInterface: the
// second's and third's methods, then the external-drop switch.
struct ICoreWebView2Controller4 : ICoreWebView2Controller {
  static constexpr GUID iid = {0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
  // Ten placeholders cover the second and third versions (26 to 35), then the external-drop pair
  // takes 36 and 37. A pointer of this type must come from QueryInterface with iid; casting a
  // plain controller would call past its table on an older runtime.
  VLM_WV2_SLOT(get_DefaultBackgroundColor);
  VLM_WV2_SLOT(put_DefaultBackgroundColor);
  VLM_WV2_SLOT(get_RasterizationScale);
  VLM_WV2_SLOT(put_RasterizationScale);
  VLM_WV2_SLOT(get_ShouldDetectMonitorScaleChanges);
  VLM_WV2_SLOT(put_ShouldDetectMonitorScaleChanges);
  VLM_WV2_SLOT(add_RasterizationScaleChanged);
  VLM_WV2_SLOT(remove_RasterizationScaleChanged);
  VLM_WV2_SLOT(get_BoundsMode);
  VLM_WV2_SLOT(put_BoundsMode);
  VLM_WV2_SLOT(get_AllowExternalDrop);
  virtual HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) = 0;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kAllResources = 0;

// Handlers and document-created scripts have to be registered before Navigate, or the first page
// can load without them. The longest table here: it runs from index 3 to 57, with placeholders
// filling each gap between the methods called.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  VLM_WV2_SLOT(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  VLM_WV2_SLOT(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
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
  // The script runs in every document created afterwards, before the page's own scripts, but not
  // in one already loaded. This suits bridgeShimScript, whose objects the page expects to find.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  VLM_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  VLM_WV2_SLOT(ExecuteScript);
  VLM_WV2_SLOT(CapturePreview);
  VLM_WV2_SLOT(Reload);
  // The page receives the parsed value in e.data, which is what the shim needs: it ignores
  // anything that is not an object, so the same text sent as a string message would be dropped.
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
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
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
  // Registering the handler is not enough: the event is raised only for addresses that match a
  // filter added through AddWebResourceRequestedFilter.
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
