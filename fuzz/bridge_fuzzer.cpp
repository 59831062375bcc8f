// A page message as the script bridge receives it: "<id> <name> <JSON arguments>",
// here for the settings call with its one Config argument. Properties: a message gets
// at most one answer, and only when it carries a call id; the operation runs only
// when the arguments decode, and then the answer is its result; every answer is one
// line of script with nothing in it that could end a script element or a literal.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "launcher/records.h"
#include "ui/bridge.h"

namespace {

struct Page {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> scripts;

  void Add(std::string script) {
    std::lock_guard lock(mu);
    scripts.push_back(std::move(script));
    arrived.notify_all();
  }
};

Page& ThePage() {
  static Page page;
  return page;
}

int runs = 0;  // Touched only on the bridge's worker thread, between calls.
tq::Config lastSettings;

tq::ScriptBridge& TheBridge() {
  static tq::ScriptBridge* bridge = [] {
    auto* b = new tq::ScriptBridge([](std::string script) { ThePage().Add(std::move(script)); });
    b->Bind("tqSaveConfig",
            tq::AdaptOperation<tq::Config>([](const tq::CancelContext&, tq::Config c) {
              ++runs;
              lastSettings = c;
              return c;
            }));
    b->Bind("tqPing", tq::AdaptOperation<>([](const tq::CancelContext&) {}));
    return b;
  }();
  return *bridge;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  tq::ScriptBridge& bridge = TheBridge();
  Page& page = ThePage();
  {
    std::lock_guard lock(page.mu);
    page.scripts.clear();
  }
  const int runsBefore = runs;
  bridge.OnMessage(message);
  // Calls are answered in order, so once the ping is answered the message has been.
  static uint64_t pingId = 18000000000000000000u;  // Far from the ids a page uses.
  const std::string ping = std::to_string(++pingId);
  bridge.OnMessage(ping + " tqPing []");
  const std::string pong =
      "window.__tqBridge && window.__tqBridge.settle(" + ping + ", true, null);";
  std::vector<std::string> scripts;
  {
    std::unique_lock lock(page.mu);
    TQ_FUZZ_CHECK(page.arrived.wait_for(lock, std::chrono::seconds(10), [&] {
      return !page.scripts.empty() && page.scripts.back() == pong;
    }));
    scripts = page.scripts;
  }
  scripts.pop_back();
  TQ_FUZZ_CHECK(scripts.size() <= 1);

  // The message as the protocol reads it.
  const size_t idEnd = message.find(' ');
  const std::string_view id = message.substr(0, idEnd);
  const std::string_view rest = idEnd == std::string_view::npos ? "" : message.substr(idEnd + 1);
  const size_t nameEnd = rest.find(' ');
  const bool framed = idEnd != std::string_view::npos && IsDigits(id) &&
                      nameEnd != std::string_view::npos &&
                      id.find_first_not_of('0') != std::string_view::npos;
  // Unframed messages, and ids beyond 64 bits, are dropped unanswered.
  if (!framed) TQ_FUZZ_CHECK(scripts.empty());
  if (scripts.empty()) {
    TQ_FUZZ_CHECK(runs == runsBefore);
    return 0;
  }
  const std::string& answer = scripts[0];
  const std::string head = "window.__tqBridge && window.__tqBridge.settle(" +
                           std::to_string(std::stoull(std::string(id))) + ", ";
  TQ_FUZZ_CHECK(answer.starts_with(head));
  TQ_FUZZ_CHECK(answer.ends_with(");"));
  TQ_FUZZ_CHECK(answer.find_first_of("<\n\r") == std::string::npos);
  TQ_FUZZ_CHECK(answer.find("\xE2\x80\xA8") == std::string::npos);
  TQ_FUZZ_CHECK(answer.find("\xE2\x80\xA9") == std::string::npos);

  const std::string_view name = rest.substr(0, nameEnd);
  const std::string_view arguments = rest.substr(nameEnd + 1);
  tq::Config expected;
  const tq::JsonTarget targets[] = {&expected};
  const bool decodes =
      name == "tqSaveConfig" && tq::DecodeArguments(arguments, targets).has_value();
  TQ_FUZZ_CHECK(runs == runsBefore + (decodes ? 1 : 0));
  if (decodes) {
    TQ_FUZZ_CHECK(lastSettings == expected);
    TQ_FUZZ_CHECK(answer == head + "true, " + tq::ToJson(expected) + ");");
  } else if (name != "tqPing") {
    TQ_FUZZ_CHECK(answer.starts_with(head + "false, \""));
  }
  return 0;
}
