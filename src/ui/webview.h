// The window shell: one resizable top-level window whose whole client area is a web
// view. The default context menu and the developer tools are off, keyboard focus
// moves into the page whenever the window becomes active, navigation away from the
// loaded document and new windows are refused, and page messages are delivered only
// while the view shows the document loaded with LoadHtml.
//
// Every member except Dispatch must be called on the UI thread (the thread that
// called Create). One backend per platform implements this header
// (webview_gtk.cpp: GTK 3 and WebKitGTK 4.1; webview_windows.cpp: Win32 and Microsoft
// Edge WebView2), over what they share in webview_shared.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq {

struct WindowOptions {
  std::string title;
  int width = 0;  // The window's outer size when it is created.
  int height = 0;
  bool centre = true;  // Placed in the middle of the primary screen.
  /// The smallest size of the area that shows the page (the client area, without
  /// the frame) that the user can resize the window to; 0 leaves it to the system.
  int minWidth = 0;
  int minHeight = 0;
  /// The colour of the window and of the web view behind the page, as 0xRRGGBB:
  /// what shows from the first frame until the page has painted.
  uint32_t background = 0xffffff;
  /// The window's icon where the desktop draws it from an icon theme: the theme's name
  /// for it, else these PNG images of it in several sizes. The Windows backend shows
  /// the program's own icon resource instead.
  std::string_view iconName = {};
  std::span<const std::string_view> iconImages = {};
};

class WebView {
 public:
  /// Receives the text of one message that the page posted, on the UI thread.
  using MessageHandler = std::function<void(std::string message)>;

  /// Creates and shows the window. Fails when no window can be made, for instance
  /// without a display or without the WebView2 runtime. The browser profile goes into
  /// the platform's per-user data and cache folders, in a folder named after the
  /// executable's file name (Windows: %LOCALAPPDATA%\tarnquill-launcher\WebView2).
  static Result<std::unique_ptr<WebView>> Create(const WindowOptions& options);
  /// The one line the program writes to standard error when Create fails.
  static std::string_view CreateFailureLine();
  /// Create, or else that line on standard error and no window. A Windows program
  /// without a standard error (started from Explorer) also says so in a message box.
  static std::unique_ptr<WebView> CreateOrReport(const WindowOptions& options);
  ~WebView();

  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  /// Brings the window to the front, restored if it was minimised, and asks for the
  /// keyboard focus (the window manager may only mark it as wanting attention).
  void Present();

  /// Adds a script that runs at the creation of every document, before the
  /// document's own scripts, in the page's own world.
  void AddInitScript(const std::string& script);
  /// A script expression whose value is a function that sends one text message to
  /// `OnMessage`. Evaluate it in an init script, before the page can tamper with
  /// what it refers to.
  std::string PostFunctionExpression() const;
  void OnMessage(MessageHandler handler);

  /// Loads `html` as the window's one document. `baseUri` names it, an https address
  /// (WebView2 serves the document there itself, with the Content-Security-Policy
  /// that `html` declares as a response header too); messages are delivered only
  /// from that address.
  void LoadHtml(const std::string& html, const std::string& baseUri);
  /// Evaluates `script` in the page, without waiting and ignoring its outcome.
  void Evaluate(const std::string& script);

  /// Hands the folder that the player picks to `done`, on the UI thread.
  using FolderHandler = std::function<void(std::string folder)>;
  /// Opens the platform's own folder picker over the window, titled `title` and showing
  /// `start` first when that is a folder, and returns at once. `done` gets the folder
  /// picked, or an empty text when the player cancelled or no picker could be shown.
  void PickFolder(const std::string& title, const std::string& start, FolderHandler done);

  /// Queues `task` to run on the UI thread. Any thread; tasks run in the order they
  /// were queued. Tasks still queued when the window is destroyed are dropped.
  void Dispatch(std::function<void()> task);
  /// Evaluate from any thread: queued with Dispatch, so scripts reach the page in the
  /// order they were handed in.
  void EvaluateLater(std::string script);

  /// Runs the message loop until the window is closed or Terminate is called.
  void Run();
  /// Ends Run without closing the window. For the test hosts, which end a run
  /// themselves; the launcher's run ends with its window.
  void Terminate();

 private:
  struct Impl;
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline void WebView::EvaluateLater(std::string script) {
  Dispatch([this, script = std::move(script)] { Evaluate(script); });
}

}  // namespace tq
