// A stand-in for the Microsoft Edge WebView2 runtime's client DLL, for the window
// tests under Wine, where no real runtime runs. Built from the SDK's own header as
// EmbeddedBrowserWebView.dll and installed where the real one would be, it implements
// the environment, controller, web view and settings interfaces far enough to record
// what the backend does and to fire the events a page causes (stand_in_runtime.h).
// It shows nothing and runs no script.
//
// The objects are written against the header's C form of the interfaces: every slot
// of a table starts as a function that answers E_NOTIMPL (on x64 the caller clears
// the arguments, so one function fits every slot), and only the slots the backend
// uses are filled in.
// clang-format off
#define CINTERFACE
#define COBJMACROS
#include "platform/internal/win_preamble.h"
#include <WebView2.h>
// clang-format on

#include "tests/window/stand_in_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A length of -1 makes the count include the terminator, which is then cut off: L"ab" gives n = 3
// and a string of 2 bytes. Null and empty text both give an empty string.
std::string Narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// The length is passed explicitly here, so no terminator is counted and nothing is cut off. Empty
// text returns early because the conversion call treats a length of zero as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// COM callers free returned strings with CoTaskMemFree, so each getter hands out a fresh copy from
// the matching allocator. The extra element carries the terminator; a failed allocation gives
// null.
LPWSTR CoString(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The record. TQ_STAND_IN_LOG names a file that gets every line as well, for a test
// that watches the launcher itself from outside.
std::string g_log;
// The file is opened and closed for each line, so a watching process can read a line as soon as it
// is recorded. Binary mode keeps the line end a single '\n'.
void Record(const std::string& line) {
  g_log += line;
  g_log += '\n';
  if (const std::string path = EnvText("TQ_STAND_IN_LOG"); !path.empty()) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << '\n';
  }
}

// Work the real runtime does later, from the message loop: completions and the
// events of a navigation arrive after the call that caused them has returned.
std::deque<std::function<void()>> g_later;
// A timer repeats until it is killed, so it is stopped first. One call empties the queue,
// including work added meanwhile; timers still pending then find nothing to do.
void CALLBACK RunLater(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  while (!g_later.empty()) {
    // The item is taken off the queue before it runs, because it may queue more work or run a
    // message loop that enters this function again.
    auto work = std::move(g_later.front());
    g_later.pop_front();
    work();
  }
}
// The timer belongs to no window, so its message goes to the calling thread: the work runs only if
// that thread dispatches messages. Work runs in the order it was queued.
void Later(std::function<void()> work) {
  g_later.push_back(std::move(work));
  SetTimer(nullptr, 0, 0, RunLater);
}

// --- Objects ----------------------------------------------------------------------

struct Object;
using Destroy = void (*)(Object*);

// Every object starts with its table pointer, as the interface does.
struct Object {
  // This must stay the first member, and neither Object nor a type derived from it may gain a
  // virtual function: the compiler's own table pointer would then take this place and interface
  // calls would go through the wrong table.
  const void* vtbl;
  LONG refs;
  // Stands in for a virtual destructor; New sets it to a function that knows the full type.
  Destroy destroy;
  // The interface ids, besides IUnknown, that QueryInterface accepts for this object.
  std::vector<const IID*> iids;
};

using Slot = void (*)();
HRESULT STDMETHODCALLTYPE NotImplemented() { return E_NOTIMPL; }

// One pointer serves every accepted id. That works because a later version of an interface, such
// as Settings3, begins with the slots of the earlier ones. The caller receives a reference of its
// own and must release it.
HRESULT STDMETHODCALLTYPE ObjectQueryInterface(Object* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool known = IsEqualIID(riid, IID_IUnknown);
  for (const IID* iid : self->iids) known = known || IsEqualIID(riid, *iid);
  if (!known) return E_NOINTERFACE;
  InterlockedIncrement(&self->refs);
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE ObjectAddRef(Object* self) {
  return static_cast<ULONG>(InterlockedIncrement(&self->refs));
}
// The count is returned from a local variable because the object may be gone after destroy.
ULONG STDMETHODCALLTYPE ObjectRelease(Object* self) {
  const LONG left = InterlockedDecrement(&self->refs);
  if (left == 0) self->destroy(self);
  return static_cast<ULONG>(left);
}

// A table whose every slot answers E_NOTIMPL, with IUnknown filled in.
template <class Vtbl>
Vtbl BaseTable() {
  // The table is filled as if it were an array of function pointers, one per slot. IUnknown's
  // three slots are overwritten afterwards, so this order matters.
  Vtbl table;
  auto* slots = reinterpret_cast<Slot*>(&table);
  for (size_t i = 0; i < sizeof(Vtbl) / sizeof(Slot); ++i)
    slots[i] = reinterpret_cast<Slot>(&NotImplemented);
  table.QueryInterface = reinterpret_cast<decltype(table.QueryInterface)>(&ObjectQueryInterface);
  table.AddRef = reinterpret_cast<decltype(table.AddRef)>(&ObjectAddRef);
  table.Release = reinterpret_cast<decltype(table.Release)>(&ObjectRelease);
  return table;
}

// The new object starts with one reference, which belongs to the caller of New: it must be
// released, or handed on without another AddRef. The lambda deletes through T, so T's destructor
// runs and releases what the object holds.
template <class T>
T* New(const void* vtbl, std::vector<const IID*> iids) {
  T* object = new T();
  object->vtbl = vtbl;
  object->refs = 1;
  object->destroy = [](Object* o) { delete static_cast<T*>(o); };
  object->iids = std::move(iids);
  return object;
}

// Turns an interface pointer back into the object behind it. Nothing is checked: the pointer must
// come from New with this very T, or the fields read are not there.
template <class T, class I>
T* Self(I* iface) {
  return static_cast<T*>(reinterpret_cast<Object*>(iface));
}

// Only changes the pointer's type. No reference is added, so code that hands the result to a
// caller to keep must call ObjectAddRef itself.
template <class I>
I* As(Object* object) {
  return reinterpret_cast<I*>(object);
}

// --- Settings ---------------------------------------------------------------------

struct Settings : Object {};

// Makes a setter that records the setting's name and value and keeps nothing. Switching
// AreDevToolsEnabled off, for example, records "setting AreDevToolsEnabled=0". The matching
// getters still answer E_NOTIMPL.
#define TQ_SETTING(Name)                                                  \
  table.put_##Name = [](ICoreWebView2Settings3*, BOOL value) -> HRESULT { \
    Record(std::string("setting " #Name "=") + (value ? "1" : "0"));      \
    return S_OK;                                                          \
  };
// The lambda builds the table once, when the DLL is loaded, and every settings object shares it.
// The Settings3 table also serves callers that hold the older Settings or Settings2 interface.
const ICoreWebView2Settings3Vtbl kSettingsTable = [] {
  auto table = BaseTable<ICoreWebView2Settings3Vtbl>();
  TQ_SETTING(IsScriptEnabled)
  TQ_SETTING(IsWebMessageEnabled)
  TQ_SETTING(AreDefaultScriptDialogsEnabled)
  TQ_SETTING(IsStatusBarEnabled)
  TQ_SETTING(AreDevToolsEnabled)
  TQ_SETTING(AreDefaultContextMenusEnabled)
  TQ_SETTING(AreHostObjectsAllowed)
  TQ_SETTING(IsZoomControlEnabled)
  TQ_SETTING(IsBuiltInErrorPageEnabled)
  TQ_SETTING(AreBrowserAcceleratorKeysEnabled)
  return table;
}();
#undef TQ_SETTING

// --- Resources --------------------------------------------------------------------

struct Request : Object {
  std::wstring uri;
};
const ICoreWebView2WebResourceRequestVtbl kRequestTable = [] {
  auto table = BaseTable<ICoreWebView2WebResourceRequestVtbl>();
  table.get_Uri = [](ICoreWebView2WebResourceRequest* self, LPWSTR* uri) -> HRESULT {
    *uri = CoString(Self<Request>(self)->uri);
    return S_OK;
  };
  // The method is GET for every request, whatever caused it.
  table.get_Method = [](ICoreWebView2WebResourceRequest*, LPWSTR* method) -> HRESULT {
    *method = CoString(L"GET");
    return S_OK;
  };
  return table;
}();

struct Response : Object {
  // Holds a reference that CreateWebResourceResponse adds and the destructor releases; null for a
  // response without a body.
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
  ~Response() {
    if (content) IStream_Release(content);
  }
};
// Only IUnknown works on a response. FireRequest reads the fields of Response directly and needs
// no getters.
const ICoreWebView2WebResourceResponseVtbl kResponseTable =
    BaseTable<ICoreWebView2WebResourceResponseVtbl>();

// Owns one reference to the request and one to the response. Both go with the arguments, unless a
// handler has added references of its own.
struct ResourceArgs : Object {
  Request* request = nullptr;
  Response* response = nullptr;
  ~ResourceArgs() {
    if (request) ObjectRelease(request);
    if (response) ObjectRelease(response);
  }
};
const ICoreWebView2WebResourceRequestedEventArgsVtbl kResourceArgsTable = [] {
  auto table = BaseTable<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
  table.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                         ICoreWebView2WebResourceRequest** out) -> HRESULT {
    auto* args = Self<ResourceArgs>(self);
    // The caller releases what a getter gives it, so it needs a reference besides the one held by
    // the arguments.
    ObjectAddRef(args->request);
    *out = As<ICoreWebView2WebResourceRequest>(args->request);
    return S_OK;
  };
  table.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                          ICoreWebView2WebResourceResponse* response) -> HRESULT {
    auto* args = Self<ResourceArgs>(self);
    // A response set earlier is dropped, so the last one given counts. The arguments add their own
    // reference, which lets the handler release its pointer before it returns.
    if (args->response) ObjectRelease(args->response);
    args->response = Self<Response>(response);
    ObjectAddRef(args->response);
    return S_OK;
  };
  // Every request is presented as a document load, including those made through StandInRequest.
  table.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs*,
                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) -> HRESULT {
    *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  };
  return table;
}();

// --- Event arguments --------------------------------------------------------------

struct NavigationArgs : Object {
  std::wstring uri;
  // Stays FALSE unless a handler sets it, so a navigation that no handler objects to is allowed.
  BOOL cancel = FALSE;
};
const ICoreWebView2NavigationStartingEventArgsVtbl kNavigationArgsTable = [] {
  auto table = BaseTable<ICoreWebView2NavigationStartingEventArgsVtbl>();
  table.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri) -> HRESULT {
    *uri = CoString(Self<NavigationArgs>(self)->uri);
    return S_OK;
  };
  // Navigations always count as started by the user, also those that the backend's own Navigate
  // call causes.
  table.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* user) -> HRESULT {
    *user = TRUE;
    return S_OK;
  };
  table.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel) -> HRESULT {
    Self<NavigationArgs>(self)->cancel = cancel;
    return S_OK;
  };
  table.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL* cancel) -> HRESULT {
    *cancel = Self<NavigationArgs>(self)->cancel;
    return S_OK;
  };
  return table;
}();

struct NewWindowArgs : Object {
  std::wstring uri;
  BOOL handled = FALSE;
  // Kept apart from `handled`, because a handler can mark the request handled by supplying a
  // window, which is no refusal.
  bool windowGiven = false;
};
const ICoreWebView2NewWindowRequestedEventArgsVtbl kNewWindowArgsTable = [] {
  auto table = BaseTable<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
  table.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri) -> HRESULT {
    *uri = CoString(Self<NewWindowArgs>(self)->uri);
    return S_OK;
  };
  table.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled) -> HRESULT {
    Self<NewWindowArgs>(self)->handled = handled;
    return S_OK;
  };
  // Only the fact that a window was supplied is noted; the pointer itself is not kept.
  table.put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs* self,
                           ICoreWebView2*) -> HRESULT {
    Self<NewWindowArgs>(self)->windowGiven = true;
    return S_OK;
  };
  return table;
}();

struct MessageArgs : Object {
  std::wstring source;
  std::wstring text;
};
const ICoreWebView2WebMessageReceivedEventArgsVtbl kMessageArgsTable = [] {
  auto table = BaseTable<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
  table.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source) -> HRESULT {
    *source = CoString(Self<MessageArgs>(self)->source);
    return S_OK;
  };
  table.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* self,
                                      LPWSTR* text) -> HRESULT {
    *text = CoString(Self<MessageArgs>(self)->text);
    return S_OK;
  };
  return table;
}();

// --- The web view -----------------------------------------------------------------

template <class HandlerT>
struct Handlers {
  std::vector<HandlerT*> list;
  // Takes a reference, held until the view is destroyed, since the slots for removing handlers are
  // not filled in. The token is the handler's position counted from 1: the first gets 1, the
  // second 2.
  void Add(HandlerT* handler, EventRegistrationToken* token) {
    handler->lpVtbl->AddRef(handler);
    list.push_back(handler);
    if (token) token->value = static_cast<INT64>(list.size());
  }
  ~Handlers() {
    for (HandlerT* h : list) h->lpVtbl->Release(h);
  }
};

struct Environment;

struct WebView : Object {
  Environment* environment = nullptr;
  Settings* settings = nullptr;
  std::wstring source;
  // Patterns in the order they were added; FireRequest passes on only addresses that match one of
  // them.
  std::vector<std::wstring> filters;
  // The body of the last answered request. A request that is unfiltered or unanswered leaves the
  // earlier body in place.
  std::string servedBody;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigationStarting;
  Handlers<ICoreWebView2NavigationStartingEventHandler> frameNavigationStarting;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> newWindow;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources;
  ~WebView() {
    if (settings) ObjectRelease(settings);
  }
};

// Holds no reference. Creating a controller sets it and closing that controller clears it; without
// a view, the exported controls do nothing and return false, 0 or empty text.
WebView* g_view = nullptr;  // The one web view, for the test controls.
HWND g_parent = nullptr;

ICoreWebView2* AsView(WebView* view) { return As<ICoreWebView2>(view); }

// All handlers get the same arguments object, so the value set last decides. Returns true when the
// navigation was cancelled. Used for both the main document and frames, which differ only in the
// list passed in.
bool FireNavigation(WebView* view, Handlers<ICoreWebView2NavigationStartingEventHandler>& handlers,
                    const std::wstring& uri) {
  auto* args =
      New<NavigationArgs>(&kNavigationArgsTable, {&IID_ICoreWebView2NavigationStartingEventArgs});
  args->uri = uri;
  for (auto* h : handlers.list)
    h->lpVtbl->Invoke(h, AsView(view), As<ICoreWebView2NavigationStartingEventArgs>(args));
  // Read before the release, which may free the arguments.
  const bool cancelled = args->cancel;
  ObjectRelease(args);
  return cancelled;
}

std::string ReadAll(IStream* stream) {
  std::string body;
  if (!stream) return body;
  LARGE_INTEGER zero{};
  // Whoever filled the stream may have left its position at the end, so reading starts with a
  // rewind.
  IStream_Seek(stream, zero, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  // The end shows as zero bytes read, not as a failure code. A body of 5000 bytes comes as 4096,
  // then 904, then 0.
  while (SUCCEEDED(IStream_Read(stream, buffer, sizeof buffer, &got)) && got > 0)
    body.append(buffer, got);
  return body;
}

// A star counts as a wildcard only at the end of a filter; elsewhere it is an ordinary character.
// The filter "abc*" compares three characters, so it accepts "abcdef" and rejects "ab". With no
// filters added, nothing matches.
bool Filtered(const WebView* view, const std::wstring& uri) {
  for (const std::wstring& filter : view->filters) {
    if (filter == L"*") return true;
    if (!filter.empty() && filter.back() == L'*' &&
        uri.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0)
      return true;
    if (filter == uri) return true;
  }
  return false;
}

// Asks the backend for `uri`; the status it answered with, 0 for none.
int FireRequest(WebView* view, const std::wstring& uri) {
  // Handlers hear only of addresses they registered a filter for. The record tells a missing
  // filter ("unfiltered") from a handler that gave no response ("unanswered"), though both return
  // 0.
  if (!Filtered(view, uri)) {
    Record("unfiltered " + Narrow(uri.c_str()));
    return 0;
  }
  auto* args =
      New<ResourceArgs>(&kResourceArgsTable, {&IID_ICoreWebView2WebResourceRequestedEventArgs});
  // The arguments take over the reference that New returns, so none is added here.
  args->request = New<Request>(&kRequestTable, {&IID_ICoreWebView2WebResourceRequest});
  args->request->uri = uri;
  for (auto* h : view->resources.list)
    h->lpVtbl->Invoke(h, AsView(view), As<ICoreWebView2WebResourceRequestedEventArgs>(args));
  int status = 0;
  if (Response* response = args->response) {
    status = response->status;
    Record("served " + Narrow(uri.c_str()) + " " + std::to_string(status));
    const std::string headers = Narrow(response->headers.c_str());
    // Splits the header block into one record per line. "A: 1\r\nB: 2" gives a line from 0 to 4
    // and one from 6 to 10; the last needs no line end, and empty lines are skipped.
    size_t start = 0;
    while (start < headers.size()) {
      size_t end = headers.find("\r\n", start);
      if (end == std::string::npos) end = headers.size();
      if (end > start) Record("header " + headers.substr(start, end - start));
      start = end + 2;
    }
    // The body must be read before the arguments are released below, as that may free the response
    // and its stream.
    view->servedBody = ReadAll(response->content);
  } else {
    Record("unanswered " + Narrow(uri.c_str()));
  }
  ObjectRelease(args);
  return status;
}

// The source is whatever the caller passes and is not compared with the view's current address, so
// a message can appear to come from any page. Handlers have run by the time this returns.
void PostWebMessage(WebView* view, const std::wstring& source, const std::wstring& text) {
  auto* args =
      New<MessageArgs>(&kMessageArgsTable, {&IID_ICoreWebView2WebMessageReceivedEventArgs});
  args->source = source;
  args->text = text;
  for (auto* h : view->messages.list)
    h->lpVtbl->Invoke(h, AsView(view), As<ICoreWebView2WebMessageReceivedEventArgs>(args));
  ObjectRelease(args);
}

// A navigation: asked for, then (when allowed) the document requested and shown.
// TQ_STAND_IN_AFTER_LOAD is a message that the loaded document then posts.
bool Load(WebView* view, const std::wstring& uri) {
  // The result tells only whether the navigation was cancelled: an allowed one whose document was
  // not served also returns false.
  const bool cancelled = FireNavigation(view, view->navigationStarting, uri);
  Record("navigation " + Narrow(uri.c_str()) + (cancelled ? " cancelled" : " allowed"));
  if (cancelled) return true;
  // Only status 200 counts as loaded. With any other status the source stays at the previous
  // address and no message is posted.
  if (FireRequest(view, uri) == 200) {
    view->source = uri;
    if (const std::string message = EnvText("TQ_STAND_IN_AFTER_LOAD"); !message.empty())
      PostWebMessage(view, uri, Wide(message));
  }
  return false;
}

const ICoreWebView2Vtbl kWebViewTable = [] {
  auto table = BaseTable<ICoreWebView2Vtbl>();
  // Returned as the oldest settings interface; asking it for Settings2 or Settings3 gives the same
  // object.
  table.get_Settings = [](ICoreWebView2* self, ICoreWebView2Settings** out) -> HRESULT {
    auto* view = Self<WebView>(self);
    ObjectAddRef(view->settings);
    *out = As<ICoreWebView2Settings>(view->settings);
    return S_OK;
  };
  table.get_Source = [](ICoreWebView2* self, LPWSTR* uri) -> HRESULT {
    *uri = CoString(Self<WebView>(self)->source);
    return S_OK;
  };
  table.Navigate = [](ICoreWebView2* self, LPCWSTR uri) -> HRESULT {
    Record("navigate " + Narrow(uri));
    auto* view = Self<WebView>(self);
    // Keeps the view alive until the queued work has run, even if the backend releases it in the
    // meantime. The address is copied too, as the caller's string need not outlive this call.
    ObjectAddRef(view);
    Later([view, target = std::wstring(uri)] {
      Load(view, target);
      ObjectRelease(view);
    });
    return S_OK;
  };
  table.add_NavigationStarting = [](ICoreWebView2* self,
                                    ICoreWebView2NavigationStartingEventHandler* handler,
                                    EventRegistrationToken* token) -> HRESULT {
    Self<WebView>(self)->navigationStarting.Add(handler, token);
    return S_OK;
  };
  table.add_FrameNavigationStarting = [](ICoreWebView2* self,
                                         ICoreWebView2NavigationStartingEventHandler* handler,
                                         EventRegistrationToken* token) -> HRESULT {
    Self<WebView>(self)->frameNavigationStarting.Add(handler, token);
    return S_OK;
  };
  table.add_NewWindowRequested = [](ICoreWebView2* self,
                                    ICoreWebView2NewWindowRequestedEventHandler* handler,
                                    EventRegistrationToken* token) -> HRESULT {
    Self<WebView>(self)->newWindow.Add(handler, token);
    return S_OK;
  };
  table.add_WebMessageReceived = [](ICoreWebView2* self,
                                    ICoreWebView2WebMessageReceivedEventHandler* handler,
                                    EventRegistrationToken* token) -> HRESULT {
    Self<WebView>(self)->messages.Add(handler, token);
    return S_OK;
  };
  table.add_WebResourceRequested = [](ICoreWebView2* self,
                                      ICoreWebView2WebResourceRequestedEventHandler* handler,
                                      EventRegistrationToken* token) -> HRESULT {
    Self<WebView>(self)->resources.Add(handler, token);
    return S_OK;
  };
  // The resource context is ignored: a filter applies to requests of every kind.
  table.AddWebResourceRequestedFilter = [](ICoreWebView2* self, LPCWSTR uri,
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
    Record("filter " + Narrow(uri));
    Self<WebView>(self)->filters.emplace_back(uri);
    return S_OK;
  };
  // The script is recorded but never run. Each one gets the same id, "script-1".
  table.AddScriptToExecuteOnDocumentCreated =
      [](ICoreWebView2*, LPCWSTR script,
         ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
    Record("init-script " + Narrow(script));
    if (handler) {
      // The caller may release its handler as soon as this call returns, so a reference is held
      // until the completion has been delivered.
      handler->lpVtbl->AddRef(handler);
      Later([handler] {
        handler->lpVtbl->Invoke(handler, S_OK, L"script-1");
        handler->lpVtbl->Release(handler);
      });
    }
    return S_OK;
  };
  // TQ_STAND_IN_CLOSE_ON: once a script containing this text is run, the window is
  // asked to close, as a player would.
  table.ExecuteScript = [](ICoreWebView2*, LPCWSTR script,
                           ICoreWebView2ExecuteScriptCompletedHandler* handler) -> HRESULT {
    const std::string text = Narrow(script);
    Record("execute " + text);
    // The close message is posted, not sent, so the window handles it from its message loop after
    // this call has returned. An unset or empty variable turns this off.
    if (const std::string marker = EnvText("TQ_STAND_IN_CLOSE_ON");
        !marker.empty() && text.find(marker) != std::string::npos && g_parent)
      PostMessageW(g_parent, WM_CLOSE, 0, 0);
    if (handler) {
      handler->lpVtbl->AddRef(handler);
      Later([handler] {
        // The completion always reports success with the JSON text "null", as for a script that
        // yields no value.
        handler->lpVtbl->Invoke(handler, S_OK, L"null");
        handler->lpVtbl->Release(handler);
      });
    }
    return S_OK;
  };
  return table;
}();

// --- Controller and environment ---------------------------------------------------

struct Controller : Object {
  // Takes over the reference from New. The view lives on after the controller if the backend still
  // holds a reference to it.
  WebView* view = nullptr;
  ~Controller() {
    if (view) ObjectRelease(view);
  }
};
const ICoreWebView2Controller2Vtbl kControllerTable = [] {
  auto table = BaseTable<ICoreWebView2Controller2Vtbl>();
  table.put_DefaultBackgroundColor = [](ICoreWebView2Controller2*,
                                        COREWEBVIEW2_COLOR colour) -> HRESULT {
    char text[16];
    // The longest result, such as "#ffffff/255" for opaque white, takes 11 characters and a
    // terminator, so 16 are enough.
    std::snprintf(text, sizeof text, "#%02x%02x%02x/%u", colour.R, colour.G, colour.B, colour.A);
    Record(std::string("background ") + text);
    return S_OK;
  };
  table.put_IsVisible = [](ICoreWebView2Controller2*, BOOL visible) -> HRESULT {
    Record(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
  };
  table.put_Bounds = [](ICoreWebView2Controller2*, RECT bounds) -> HRESULT {
    // Only the size is recorded, not the position: left 10 and right 810 give a width of 800.
    Record("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
           std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  };
  table.MoveFocus = [](ICoreWebView2Controller2*, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
    Record("focus");
    return S_OK;
  };
  table.get_CoreWebView2 = [](ICoreWebView2Controller2* self, ICoreWebView2** out) -> HRESULT {
    auto* controller = Self<Controller>(self);
    ObjectAddRef(controller->view);
    *out = AsView(controller->view);
    return S_OK;
  };
  // Ends the test controls' access to the view but frees nothing; the objects go when their
  // references do. The comparison keeps the close of an older controller from clearing a newer
  // view.
  table.Close = [](ICoreWebView2Controller2* self) -> HRESULT {
    Record("close");
    if (g_view == Self<Controller>(self)->view) {
      g_view = nullptr;
      g_parent = nullptr;
    }
    return S_OK;
  };
  return table;
}();

struct Environment : Object {};
const ICoreWebView2EnvironmentVtbl kEnvironmentTable = [] {
  auto table = BaseTable<ICoreWebView2EnvironmentVtbl>();
  table.CreateCoreWebView2Controller =
      [](ICoreWebView2Environment* self, HWND parent,
         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
    // Records whether the handle names an existing window, since the handle's value would differ
    // from run to run.
    Record("controller parent=" + std::string(IsWindow(parent) ? "window" : "none"));
    auto* controller = New<Controller>(
        &kControllerTable, {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2});
    controller->view = New<WebView>(&kWebViewTable, {&IID_ICoreWebView2});
    controller->view->environment = Self<Environment>(self);
    controller->view->settings = New<Settings>(
        &kSettingsTable,
        {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3});
    // Set before the completion is queued, so the exported controls can reach the view before the
    // backend has received its controller.
    g_view = controller->view;
    g_parent = parent;
    handler->lpVtbl->AddRef(handler);
    // The queue holds the controller's first reference and gives it up after the call. A handler
    // that wants to keep the controller must add its own reference during Invoke.
    Later([handler, controller] {
      handler->lpVtbl->Invoke(handler, S_OK, As<ICoreWebView2Controller>(controller));
      handler->lpVtbl->Release(handler);
      ObjectRelease(controller);
    });
    return S_OK;
  };
  table.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                       LPCWSTR reason, LPCWSTR headers,
                                       ICoreWebView2WebResourceResponse** out) -> HRESULT {
    auto* response = New<Response>(&kResponseTable, {&IID_ICoreWebView2WebResourceResponse});
    // The response releases the stream in its destructor, so it needs a reference besides the
    // caller's. The new response's first reference passes to the caller through `out`.
    if (content) IStream_AddRef(content);
    response->content = content;
    response->status = status;
    // Both texts may be null; they are stored as empty strings, because a wstring cannot be
    // assigned a null pointer.
    response->reason = reason ? reason : L"";
    response->headers = headers ? headers : L"";
    *out = As<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  };
  return table;
}();

}  // namespace

// --- Exports ----------------------------------------------------------------------

extern "C" {

// The runtime's own entry point, as the installed runtime exports it.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Recorded before the handler is checked, so a call refused with E_POINTER still leaves a line.
  Record("environment profile=" + Narrow(userDataFolder) +
         " runtime=" + std::to_string(runtimeType) +
         " check=" + (checkRunningInstance ? "1" : "0") + " options=" + (options ? "1" : "0"));
  if (!handler) return E_POINTER;
  auto* environment = New<Environment>(&kEnvironmentTable, {&IID_ICoreWebView2Environment});
  handler->lpVtbl->AddRef(handler);
  // As with the controller, the backend gets its object later from the message loop and must add a
  // reference to keep it.
  Later([handler, environment] {
    handler->lpVtbl->Invoke(handler, S_OK, As<ICoreWebView2Environment>(environment));
    handler->lpVtbl->Release(handler);
    ObjectRelease(environment);
  });
  return S_OK;
}

// The pointer is into the growing log, so it holds only until the next line is recorded; callers
// that need the text longer must copy it.
__declspec(dllexport) const char* StandInLog() { return g_log.c_str(); }

// The text ends at the first zero byte for a caller that reads it as a C string. The pointer goes
// stale once another request is served or the view is freed.
__declspec(dllexport) const char* StandInServedBody() {
  static std::string none;
  return g_view ? g_view->servedBody.c_str() : none.c_str();
}

// Runs the whole navigation before returning, unlike the interface's Navigate, which queues it.
// True means cancelled; false means allowed, or that there is no view.
__declspec(dllexport) bool StandInNavigate(const wchar_t* uri) {
  return g_view ? Load(g_view, uri) : false;
}

// Asks only the frame handlers. No document is requested, and the view's source stays as it is.
__declspec(dllexport) bool StandInNavigateFrame(const wchar_t* uri) {
  if (!g_view) return false;
  const bool cancelled = FireNavigation(g_view, g_view->frameNavigationStarting, uri);
  Record("frame-navigation " + Narrow(uri) + (cancelled ? " cancelled" : " allowed"));
  return cancelled;
}

__declspec(dllexport) bool StandInOpenWindow(const wchar_t* uri) {
  if (!g_view) return false;
  auto* args =
      New<NewWindowArgs>(&kNewWindowArgsTable, {&IID_ICoreWebView2NewWindowRequestedEventArgs});
  args->uri = uri;
  for (auto* h : g_view->newWindow.list)
    h->lpVtbl->Invoke(h, AsView(g_view), As<ICoreWebView2NewWindowRequestedEventArgs>(args));
  // Refused means handled without a window being supplied. Left unhandled, or handled with a
  // window, the request counts as opened.
  const bool refused = args->handled && !args->windowGiven;
  Record("new-window " + Narrow(uri) + (refused ? " refused" : " opened"));
  ObjectRelease(args);
  return refused;
}

// Requests a resource without any navigation event, as for an image or script of a page. The
// result is 0 when there is no view, no matching filter or no response.
__declspec(dllexport) int StandInRequest(const wchar_t* uri) {
  return g_view ? FireRequest(g_view, uri) : 0;
}

// Delivers the message at once, without going through the queue; nothing happens when no view
// exists.
__declspec(dllexport) void StandInPostMessage(const wchar_t* source, const wchar_t* text) {
  if (g_view) PostWebMessage(g_view, source, text);
}
}
