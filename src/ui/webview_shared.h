// What every window backend shares, so that a backend only binds its engine: the
// queue of tasks for the UI thread, the rule that the window shows our one document
// and takes messages from nothing else, and the half of making a window that does not
// depend on the engine (its colour, the response that serves the document, and the
// failure report).
//
//   TaskQueue queue;                       // UI thread, per window
//   if (queue.Push(task)) WakeUiThread();  // any thread; the wake then calls Drain
//
//   DocumentGate gate;
//   gate.Expect(address);                  // before loading the document
//   if (!gate.AllowNavigation(uri)) Cancel();
//   gate.Deliver(senderAddress, text);     // reaches the handler only from our page
//
//   return WindowOrFailureLine(WebView::Create(options));  // in WebView::CreateOrReport
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ui/webview.h"

namespace tq::detail {

/// Tasks for the UI thread, run in the order they were queued.
class TaskQueue {
 public:
  /// Queues `task`. Any thread. True when the caller must wake the UI thread so that
  /// it calls Drain; false when a wake is already on its way or the queue is closed
  /// (the task is then dropped).
  [[nodiscard]] bool Push(std::function<void()> task);
  /// Runs every task queued so far, in order. UI thread. Tasks queued meanwhile ask
  /// for a new wake.
  void Drain();
  /// Drops what is queued and every later task. Any thread.
  void Close();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool wakePending_ = false;
  bool closed_ = false;
};

/// The one document a window may show, and the only one whose messages count.
class DocumentGate {
 public:
  void SetHandler(WebView::MessageHandler handler) { handler_ = std::move(handler); }
  /// Our document is about to be loaded from `address`: one navigation to it may go
  /// ahead.
  void Expect(std::string address);
  /// Whether a navigation to `uri` may go ahead: only the one that loads our document.
  /// Anything else, a reload of our own address included, is refused.
  [[nodiscard]] bool AllowNavigation(std::string_view uri);
  /// Hands `message` to the handler when `source`, the address of the document that
  /// sent it, is ours.
  void Deliver(std::string_view source, std::string message) const;
  /// Whether `uri` is the address of our document, once one is expected: the one
  /// request that a backend serving the document itself answers with it.
  [[nodiscard]] bool IsOurs(std::string_view uri) const {
    return !address_.empty() && uri == address_;
  }

 private:
  WebView::MessageHandler handler_;
  std::string address_;
  bool loadPending_ = false;
};

/// Writes `line` (WebView::CreateFailureLine) and a line end to standard error.
void WriteFailureLine(std::string_view line);

/// How WebView::CreateOrReport ends on every backend: the window that `created`
/// holds; else WebView::CreateFailureLine on standard error, then `tellPlayer` with
/// the error (a backend's own word to a player who has no standard error to read; may
/// be empty), and no window.
inline std::unique_ptr<WebView> WindowOrFailureLine(
    Result<std::unique_ptr<WebView>> created,
    const std::function<void(const Error&)>& tellPlayer = {}) {
  if (created) return std::move(*created);
  WriteFailureLine(WebView::CreateFailureLine());
  if (tellPlayer) tellPlayer(created.error());
  return nullptr;
}

/// The red, green and blue parts of a 0xRRGGBB colour (WindowOptions::background).
struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

constexpr Rgb SplitRgb(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
          static_cast<uint8_t>(rgb)};
}

/// The policy that `html` declares in its Content-Security-Policy meta element, for
/// a backend that serves the document itself to send as a response header too.
/// Empty when it declares none.
std::string DeclaredContentSecurityPolicy(std::string_view html);

/// The response headers of a backend that serves the document `html` itself, lines
/// joined by CRLF: HTML in UTF-8, never cached, and the policy the document declares.
std::string DocumentHeaders(std::string_view html);

}  // namespace tq::detail
