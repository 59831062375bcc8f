/*
 * Passes closures to the UI thread under one mutex, and decides by address what a window may load
 * and hear. Push says when a wake is due; Drain takes the whole batch under the lock and runs it
 * unlocked. The gate keeps an address and a one-use pass: Expect sets both, AllowNavigation spends
 * the pass, and Deliver goes on comparing senders with the address. The response headers come from
 * a plain text scan of the page, not an HTML parser.
 */
#include "ui/webview_shared.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/strings.h"

namespace tq::detail {

bool TaskQueue::Push(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  if (wakePending_) return false;
  wakePending_ = true;
  return true;
}

void TaskQueue::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that takes the batch, so a Push from here on asks for a new wake
    // and its task is not stranded.
    wakePending_ = false;
    if (closed_) return;
    batch.swap(tasks_);
  }
  // Run without the lock, since a task may itself call Push. Closing the queue midway does not
  // stop the rest of this batch.
  for (auto& task : batch) task();
}

void TaskQueue::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // The tasks' captures are released outside the lock: one of them may own
  // something whose destructor queues again.
}

void DocumentGate::Expect(std::string address) {
  address_ = std::move(address);
  loadPending_ = true;
}

bool DocumentGate::AllowNavigation(std::string_view uri) {
  // The comparison is exact, and a refused address leaves the pass in place for ours.
  if (!loadPending_ || uri != address_) return false;
  loadPending_ = false;
  return true;
}

void DocumentGate::Deliver(std::string_view source, std::string message) const {
  if (handler_ && IsOurs(source)) handler_(std::move(message));
}

void WriteFailureLine(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

namespace {

// The value of attribute `name` in the start tag `tag` (lower-cased for the search,
// the value taken from `original`), quoted with " or ' or unquoted.
std::string AttributeValue(std::string_view tag, std::string_view original, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // Whitespace must come before the name, so data-http-equiv does not match http-equiv.
    const bool startsWord = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
    size_t pos = at + name.size();
    while (pos < tag.size() && std::isspace(static_cast<unsigned char>(tag[pos]))) ++pos;
    if (!startsWord || pos >= tag.size() || tag[pos] != '=') continue;
    ++pos;
    while (pos < tag.size() && std::isspace(static_cast<unsigned char>(tag[pos]))) ++pos;
    if (pos >= tag.size()) return {};
    if (tag[pos] != '"' && tag[pos] != '\'') {
      size_t end = pos;
      while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end]))) ++end;
      return std::string(original.substr(pos, end - pos));
    }
    // Only the same quote ends the value, so a double-quoted policy can contain 'none'.
    const size_t end = tag.find(tag[pos], pos + 1);
    if (end == std::string_view::npos) return {};
    return std::string(original.substr(pos + 1, end - pos - 1));
  }
  return {};
}

}  // namespace

std::string DeclaredContentSecurityPolicy(std::string_view html) {
  // Positions found in the lowered copy also index html, so lowering must keep the length.
  const std::string lower = AsciiLower(html);
  for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 1)) {
    const size_t end = lower.find('>', at);
    if (end == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(at, end - at);
    const std::string_view original = html.substr(at, end - at);
    if (AsciiLower(AttributeValue(tag, original, "http-equiv")) == "content-security-policy")
      return AttributeValue(tag, original, "content");
  }
  return {};
}

std::string DocumentHeaders(std::string_view html) {
  std::string headers = "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store";
  if (std::string policy = DeclaredContentSecurityPolicy(html); !policy.empty())
    headers += "\r\nContent-Security-Policy: " + policy;
  return headers;
}

}  // namespace tq::detail
