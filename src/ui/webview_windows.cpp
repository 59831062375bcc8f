// The window shell on Win32 and Microsoft Edge WebView2. The runtime is found and
// loaded by webview2_runtime_windows.cpp; everything here talks to it through the
// SDK's COM interfaces only, with the handlers of internal/webview2_com.h.
// Order matters: windows.h and the SDK (through webview2_com.h) before shlwapi.h.
// clang-format off
#include "ui/internal/webview2_com.h"
#include <shlwapi.h>
#include <shobjidl.h>
// clang-format on

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "platform/process.h"
#include "ui/webview.h"
#include "ui/webview2_runtime_windows.h"
#include "ui/webview_shared.h"

namespace tq {
namespace {

using win::Com;
using win::Wide;

constexpr const wchar_t* kWindowClass = L"TarnquillLauncherWindow";
constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT kPickFolderMessage = WM_APP + 2;

// The browser profile goes to %LOCALAPPDATA%\tarnquill-launcher\WebView2, beside the
// support log: the runtime's default, beside the executable, cannot be written when
// the game sits under Program Files, and a folder named after the executable would
// change with a renamed copy of it.
std::wstring ProfileFolder() {
  const std::wstring base = win::KnownFolder(FOLDERID_LocalAppData);
  return base.empty() ? std::wstring() : base + L"\\tarnquill-launcher\\WebView2";
}

// Per-monitor awareness keeps the page sharp on scaled displays; the window's sizes
// are scaled by the monitor's factor instead. The launcher's manifest declares it;
// other programs of this shell (the window tests) declare it here.
void DeclareDpiAwareness() {
  static const bool declared = [] {
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return true;
    // Already declared, by the manifest: that stands.
    if (GetLastError() == ERROR_ACCESS_DENIED) return true;
    return SetProcessDPIAware() != FALSE;
  }();
  (void)declared;
}

int Scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

// A player who double-clicks the launcher has no standard error to read.
bool HasStandardError() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN;
}

constexpr const char* kRuntimeDownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// Offers the download page rather than asking the player to copy its address.
void ShowMissingRuntime(const std::string& title, const Error& error) {
  const std::string text =
      "The launcher needs the Microsoft Edge WebView2 Runtime, which is missing or could not "
      "be started (" +
      error.message() +
      ").\n\nWindows 11 comes with it. On Windows 10, install the Evergreen WebView2 Runtime "
      "from its download page (" +
      std::string(kRuntimeDownloadPage) +
      ") and start the launcher again.\n\nOpen the download page now?";
  const int answer = MessageBoxW(nullptr, Wide(text).c_str(), Wide(title).c_str(),
                                 MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND);
  if (answer == IDYES) OpenURL(kRuntimeDownloadPage);
}

// The shell's folder dialog over `owner`: the folder picked, or empty when the player
// cancelled or no dialog could be shown.
std::string ShowFolderDialog(HWND owner, const std::wstring& title, const std::wstring& start) {
  Com<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()))))
    return "";
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                     FOS_NOCHANGEDIR);
  dialog->SetTitle(title.c_str());
  if (!start.empty()) {
    Com<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(folder.put()))))
      dialog->SetFolder(folder.get());
  }
  // Cancelling answers ERROR_CANCELLED, like any other failure here: nothing picked.
  if (FAILED(dialog->Show(owner))) return "";
  Com<IShellItem> picked;
  if (FAILED(dialog->GetResult(picked.put())) || !picked) return "";
  PWSTR path = nullptr;
  if (FAILED(picked->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return "";
  std::string folder = win::Narrow(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

struct WebView::Impl {
  std::atomic<HWND> window{nullptr};  // Null once the window is gone.
  bool comReady = false;
  bool running = false;  // Inside Run: the window's end ends the loop.
  bool browserClosed = false;
  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  detail::DocumentGate gate;
  std::string html;
  std::wstring headers;  // Of the response that serves html.
  int minWidth = 0;      // Of the client area, in pixels at 96 dpi.
  int minHeight = 0;
  detail::Rgb background;
  HBRUSH backgroundBrush = nullptr;
  std::shared_ptr<detail::TaskQueue> queue = std::make_shared<detail::TaskQueue>();
  struct FolderRequest {
    std::wstring title;
    std::wstring start;
    FolderHandler done;
  };
  std::deque<FolderRequest> folderRequests;
  bool pickingFolder = false;

  ~Impl() {
    queue->Close();
    CloseBrowser();
    view.Reset();
    controller.Reset();
    environment.Reset();
    if (HWND hwnd = window.exchange(nullptr)) DestroyWindow(hwnd);
    if (backgroundBrush) DeleteObject(backgroundBrush);
    if (comReady) CoUninitialize();
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kTaskMessage: self->queue->Drain(); return 0;
      case kPickFolderMessage: self->PickFolders(hwnd); return 0;
      case WM_SIZE: self->FitView(); return 0;
      case WM_GETMINMAXINFO: self->LimitSize(hwnd, reinterpret_cast<MINMAXINFO*>(lp)); return 0;
      case WM_ERASEBKGND: {
        // The page's own colour until the browser has painted, never a white flash.
        RECT area;
        GetClientRect(hwnd, &area);
        FillRect(reinterpret_cast<HDC>(wp), &area, self->backgroundBrush);
        return 1;
      }
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && self->controller)
          self->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_DESTROY:
        // The browser goes with its parent window, not some time later.
        self->CloseBrowser();
        self->window = nullptr;
        if (self->running) PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY: SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); break;
      default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // The dialog runs a message loop of its own, which keeps draining the task queue in
  // order meanwhile: it is shown from the window procedure, never from inside a drain.
  void PickFolders(HWND hwnd) {
    if (pickingFolder) return;  // The dialog's own loop; the one shown picks the rest.
    pickingFolder = true;
    while (!folderRequests.empty()) {
      FolderRequest request = std::move(folderRequests.front());
      folderRequests.pop_front();
      request.done(ShowFolderDialog(hwnd, request.title, request.start));
    }
    pickingFolder = false;
  }

  void CloseBrowser() {
    if (controller && !browserClosed) controller->Close();
    browserClosed = true;
  }

  // The smallest client area the user can size the window to, at the window's dpi.
  void LimitSize(HWND hwnd, MINMAXINFO* info) const {
    if (minWidth <= 0 && minHeight <= 0) return;
    const UINT dpi = GetDpiForWindow(hwnd);
    RECT frame{0, 0, Scaled(minWidth, dpi), Scaled(minHeight, dpi)};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    if (minWidth > 0) info->ptMinTrackSize.x = frame.right - frame.left;
    if (minHeight > 0) info->ptMinTrackSize.y = frame.bottom - frame.top;
  }

  // The browser's own background behind the page, in the same colour.
  void PaintBrowserBackground() {
    auto controller2 =
        win::Query<ICoreWebView2Controller2>(controller.get(), IID_ICoreWebView2Controller2);
    if (!controller2) return;
    controller2->put_DefaultBackgroundColor(
        COREWEBVIEW2_COLOR{255, background.red, background.green, background.blue});
  }

  void FitView() {
    HWND hwnd = window;
    if (!controller || !hwnd) return;
    RECT bounds;
    GetClientRect(hwnd, &bounds);
    controller->put_Bounds(bounds);
  }

  Result<void> OpenWindow(const WindowOptions& options) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The program's icon when its resources have one (resource 1), else the system's.
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = nullptr;  // WM_ERASEBKGND paints the window's own colour.
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return Fail("registering the window class: " + win::ErrorText(GetLastError()));

    minWidth = options.minWidth;
    minHeight = options.minHeight;
    background = detail::SplitRgb(options.background);
    backgroundBrush = CreateSolidBrush(RGB(background.red, background.green, background.blue));
    const UINT dpi = GetDpiForSystem();
    const int width = Scaled(options.width, dpi);
    const int height = Scaled(options.height, dpi);
    int left = CW_USEDEFAULT;
    int top = CW_USEDEFAULT;
    if (options.centre) {
      left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
      top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    }
    HWND hwnd = CreateWindowExW(0, kWindowClass, Wide(options.title).c_str(), WS_OVERLAPPEDWINDOW,
                                left, top, width, height, nullptr, nullptr, instance, this);
    if (!hwnd) return Fail("creating the window: " + win::ErrorText(GetLastError()));
    window = hwnd;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
    return {};
  }

  Result<void> CreateBrowser(win::CreateEnvironmentFn createEnvironment) {
    const std::wstring profile = ProfileFolder();
    TQ_TRY(win::AwaitCreated<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [&](auto* done) {
          return createEnvironment(true, win::kInstalledRuntime,
                                   profile.empty() ? nullptr : profile.c_str(), nullptr, done);
        },
        environment, "creating the browser environment"));
    TQ_TRY(win::AwaitCreated<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&](auto* done) { return environment->CreateCoreWebView2Controller(window, done); },
        controller, "creating the browser control"));

    if (FAILED(controller->get_CoreWebView2(view.put())) || !view)
      return Fail("the browser control has no web view");
    return {};
  }

  // Developer mode off: no context menu, no developer tools, none of the browser's
  // own keys (reload, find, print, ...), no status bar, no zoom, no host objects.
  void LockDown() {
    Com<ICoreWebView2Settings> settings;
    if (FAILED(view->get_Settings(settings.put())) || !settings) return;
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    if (auto keys = win::Query<ICoreWebView2Settings3>(settings.get(), IID_ICoreWebView2Settings3))
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }

  // What the view does on each of its events: it shows only our document, in no
  // frame and no other window, hears only our document's messages and asks no
  // network for anything.
  void Subscribe() {
    using Navigation = ICoreWebView2NavigationStartingEventArgs;
    const win::Event<ICoreWebView2> events[] = {
        {&ICoreWebView2::add_NavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
         [this](ICoreWebView2*, Navigation* args) {
           LPWSTR uri = nullptr;
           args->get_Uri(&uri);
           if (!gate.AllowNavigation(win::TakeString(uri))) args->put_Cancel(TRUE);
           return S_OK;
         }},
        // Our document has no frames of its own; no frame may load anything.
        {&ICoreWebView2::add_FrameNavigationStarting,
         IID_ICoreWebView2NavigationStartingEventHandler,
         [](ICoreWebView2*, Navigation* args) {
           args->put_Cancel(TRUE);
           return S_OK;
         }},
        // Handled without a new window given: the page's window.open returns null.
        {&ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
         [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
           args->put_Handled(TRUE);
           return S_OK;
         }},
        {&ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
         [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
           Receive(args);
           return S_OK;
         }},
        {&ICoreWebView2::add_WebResourceRequested,
         IID_ICoreWebView2WebResourceRequestedEventHandler,
         [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
           Serve(args);
           return S_OK;
         }},
    };
    // Every request is answered by Serve, so nothing the view asks for reaches a network.
    view->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    for (const auto& event : events) event.Subscribe(view.get());
  }

  void Receive(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    LPWSTR text = nullptr;
    if (FAILED(args->get_Source(&source))) source = nullptr;
    const std::string from = win::TakeString(source);
    if (FAILED(args->TryGetWebMessageAsString(&text))) return;
    gate.Deliver(from, win::TakeString(text));
  }

  void Serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    Com<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = E_FAIL;
    if (gate.IsOurs(win::TakeString(uri))) {
      Com<IStream> body(SHCreateMemStream(reinterpret_cast<const BYTE*>(html.data()),
                                          static_cast<UINT>(html.size())));
      hr = environment->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(),
                                                  response.put());
    } else {
      hr = environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
    }
    if (SUCCEEDED(hr) && response) args->put_Response(response.get());
  }
};

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebView::~WebView() = default;

Result<std::unique_ptr<WebView>> WebView::Create(const WindowOptions& options) {
  DeclareDpiAwareness();
  auto impl = std::make_unique<Impl>();
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Fail("starting COM: " + win::HresultText(com));
  impl->comReady = true;

  // The runtime is looked for before any window shows: without one, nothing flashes.
  const auto runtime = TQ_TRY(win::LoadWebView2Runtime());
  TQ_TRY(impl->OpenWindow(options));
  TQ_TRY(impl->CreateBrowser(runtime));

  impl->PaintBrowserBackground();
  impl->LockDown();
  impl->Subscribe();
  impl->FitView();
  impl->controller->put_IsVisible(TRUE);
  impl->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

std::string_view WebView::CreateFailureLine() {
  return "Failed to initialize Microsoft Edge WebView2 runtime.";
}

std::unique_ptr<WebView> WebView::CreateOrReport(const WindowOptions& options) {
  return detail::WindowOrFailureLine(Create(options), [&options](const Error& error) {
    if (!HasStandardError()) ShowMissingRuntime(options.title, error);
  });
}

void WebView::Present() {
  HWND hwnd = impl_->window;
  if (!hwnd) return;
  ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
  // Allowed because the launcher started second granted it (AllowSetForegroundWindow);
  // otherwise Windows only flashes the task bar button. Activation moves the focus
  // into the page.
  SetForegroundWindow(hwnd);
}

void WebView::AddInitScript(const std::string& script) {
  if (!impl_->view) return;
  // Waited for: a document may only start once every init script is in place.
  auto added = std::make_shared<bool>(false);
  auto done = win::MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [added](HRESULT, LPCWSTR) {
        *added = true;
        return S_OK;
      });
  if (SUCCEEDED(impl_->view->AddScriptToExecuteOnDocumentCreated(Wide(script).c_str(), done.get())))
    win::PumpUntil([&added] { return *added; });
}

std::string WebView::PostFunctionExpression() const {
  return "(function (w) { var post = w.postMessage.bind(w);"
         " return function (m) { post(String(m)); }; })(window.chrome.webview)";
}

void WebView::OnMessage(MessageHandler handler) { impl_->gate.SetHandler(std::move(handler)); }

void WebView::LoadHtml(const std::string& html, const std::string& baseUri) {
  if (!impl_->view) return;
  impl_->html = html;
  impl_->headers = Wide(detail::DocumentHeaders(html));
  impl_->gate.Expect(baseUri);
  impl_->view->Navigate(Wide(baseUri).c_str());
}

void WebView::Evaluate(const std::string& script) {
  if (!impl_->view) return;
  auto ignored = win::MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
  impl_->view->ExecuteScript(Wide(script).c_str(), ignored.get());
}

void WebView::PickFolder(const std::string& title, const std::string& start, FolderHandler done) {
  HWND hwnd = impl_->window;
  if (!hwnd) {
    done("");
    return;
  }
  impl_->folderRequests.push_back({Wide(title), Wide(start), std::move(done)});
  PostMessageW(hwnd, kPickFolderMessage, 0, 0);
}

void WebView::Dispatch(std::function<void()> task) {
  if (impl_->queue->Push(std::move(task))) {
    if (HWND hwnd = impl_->window) PostMessageW(hwnd, kTaskMessage, 0, 0);
  }
}

void WebView::Run() {
  if (!impl_->window) return;
  impl_->running = true;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  impl_->running = false;
}

void WebView::Terminate() { PostQuitMessage(0); }

}  // namespace tq
