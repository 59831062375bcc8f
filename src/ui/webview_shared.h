// What every window backend shares, so that a backend only binds its engine: the
// queue of tasks for the UI thread, and the rule that the window shows our one
// document and takes messages from nothing else.
//
//   TaskQueue queue;                       // UI thread, per window
//   if (queue.Push(task)) WakeUiThread();  // any thread; the wake then calls Drain
//
//   DocumentGate gate;
//   gate.Expect(address);                  // before loading the document
//   if (!gate.AllowNavigation(uri)) Cancel();
//   gate.Deliver(senderAddress, text);     // reaches the handler only from our page
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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
  const std::string& Address() const { return address_; }

 private:
  WebView::MessageHandler handler_;
  std::string address_;
  bool loadPending_ = false;
};

/// Writes `line` (WebView::CreateFailureLine) and a line end to standard error.
void WriteFailureLine(std::string_view line);

/// The policy that `html` declares in its Content-Security-Policy meta element, for
/// a backend that serves the document itself to send as a response header too.
/// Empty when it declares none.
std::string DeclaredContentSecurityPolicy(std::string_view html);

}  // namespace tq::detail
