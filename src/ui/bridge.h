// The script bridge between the launcher page and the host: named host functions that
// the page calls as promise-returning functions, and the page's hooks (its progress
// hook among them) that the host calls with a JSON value.
//
// The page sends each call as one text message "<id> <name> <JSON array of arguments>".
// Calls run on the bridge's one worker thread, one at a time, in the order they came
// in, so the window stays responsive while an operation runs. Everything that goes
// back to the page (progress events and the script that settles a call's promise)
// leaves through one ordered sink, which the host drains on its UI thread: the
// answer of a call is queued behind every progress event its operation raised.
//
// Nothing here knows the window, nor the records that go through it: the host hands in
// the sink and forwards messages, and the operations turn their records into JSON.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tq {

class ScriptBridge {
 public:
  /// Runs one call: `arguments` is the page's JSON array; the answer is the JSON text
  /// the promise resolves with, an error rejects it. `stop` is cancelled when the host
  /// shuts down.
  using Operation =
      std::function<Result<std::string>(std::string_view arguments, const CancelContext& stop)>;
  /// Queues one script for evaluation in the page. Called from any thread; the scripts
  /// must be evaluated in the order of the calls.
  using ScriptSink = std::function<void(std::string script)>;
  /// Queues a script that is made only when its turn comes, in the one order of the
  /// ScriptSink's scripts. Called from any thread.
  using LazyScriptSink = std::function<void(std::function<std::string()> make)>;

  /// With `lazyToPage`, a call of PushLatestToHook still waiting in the queue, last in
  /// it, gives way to a later one of the same hook and kind: the progress of a run of
  /// 100,000 files checked in a moment reaches the page as a few events, however slowly
  /// it draws them, and the queue stays short.
  explicit ScriptBridge(ScriptSink toPage, LazyScriptSink lazyToPage = {});
  ~ScriptBridge();

  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  /// Binds `name` as a page function. All bindings are made before the first message.
  void Bind(std::string name, Operation operation);

  /// Binds `name` as a page function served at once, on the thread that delivers its
  /// message, even while the worker runs another call: for what must not wait in the
  /// queue, such as cancelling the call that runs. Its answer may come before those of
  /// calls made earlier. `operation` gets a stop context that ends with the bridge.
  void BindImmediate(std::string name, Operation operation);

  /// Cancels the stop context of the running call and of every waiting one that is a
  /// call of one of `names`: each ends early, or starts already cancelled. Any thread.
  /// Returns whether there was such a call.
  bool CancelCalls(std::span<const std::string_view> names);

  /// The script to run at the creation of every document: it defines the bound
  /// functions on `window` and the resolver the host's answers call.
  /// `postExpression` is a script expression whose value is a function that sends one
  /// text message to the host (it differs between browser engines).
  std::string InitScript(std::string_view postExpression) const;

  /// Accepts one message of the page. Any thread; returns at once. Messages that do
  /// not carry a call id are dropped, since there is no promise to answer.
  void OnMessage(std::string_view message);

  /// Queues a call of the page's function `window.<hook>`, if the page has one, with
  /// the JSON value `json`. Any thread.
  void PushToHook(std::string_view hook, std::string_view json);

  /// PushToHook of a value of which only the latest matters, of its `kind` (a progress
  /// event of a stage): with `lazyToPage` (see the constructor), it takes the place of
  /// the call of the same hook and kind still waiting last in the queue. Any thread.
  void PushLatestToHook(std::string_view hook, std::string_view kind, std::string json);

  /// Runs `task` on the worker once the answer of the call now running has gone to the
  /// sink, so that whatever `task` queues comes after that answer. From inside an
  /// operation only; dropped when the bridge stops first.
  void AfterAnswer(std::function<void()> task);

  /// Cancels the running call, drops the waiting ones and ends the worker. Nothing
  /// reaches the sink afterwards. Safe to call more than once.
  void Stop();

 private:
  struct Call {
    uint64_t id = 0;
    std::string name;
    std::string arguments;
    /// Ends with the bridge, or when the call is cancelled on its own.
    std::shared_ptr<CancelContext> stop;
  };
  struct Binding {
    std::string name;
    Operation operation;
    bool immediate = false;
  };

  /// A hook call that is queued and whose script is not made yet.
  struct WaitingCall {
    std::mutex mu;
    std::string hook;
    std::string kind;
    std::optional<std::string> json;  // Empty once its script is made.
  };

  void Add(Binding binding);
  void Work();
  void Answer(const Call& call);
  void Emit(std::string script);

  const ScriptSink toPage_;
  const LazyScriptSink lazyToPage_;
  // The hook call last queued by PushLatestToHook, while nothing was queued behind it.
  std::shared_ptr<WaitingCall> lastWaiting_;
  std::vector<Binding> bindings_;  // In the order bound.
  CancelContext stop_;

  std::mutex mu_;  // Guards calls_, running_ and stopping_; held while handing a script to
                   // the sink.
  std::condition_variable wake_;
  std::deque<Call> calls_;
  std::optional<Call> running_;  // The call the worker runs.
  bool stopping_ = false;
  std::vector<std::function<void()>> afterAnswer_;  // The worker's own.
  std::thread worker_;
};

/// Turns `fn(stop, Params...)` into an operation: element i of the argument array is
/// decoded into a fresh, zero-valued Params[i]; a different number of arguments or an
/// argument that does not decode rejects the call without running `fn`. The result
/// record is sent back in its JSON form; a `fn` without a result answers null.
template <class... Params, class Fn>
ScriptBridge::Operation AdaptOperation(Fn fn) {
  return [fn = std::move(fn)](std::string_view arguments,
                              const CancelContext& stop) -> Result<std::string> {
    std::tuple<Params...> records{};
    auto targets = std::apply(
        [](auto&... r) { return std::array<JsonTarget, sizeof...(Params)>{JsonTarget(&r)...}; },
        records);
    TQ_TRY_WRAP("bad arguments", DecodeArguments(arguments, targets));

    auto run = [&] {
      return std::apply([&](auto&... r) { return fn(stop, std::move(r)...); }, records);
    };
    if constexpr (std::is_void_v<decltype(run())>) {
      run();
      return std::string("null");
    } else {
      return ToJson(run());
    }
  };
}

}  // namespace tq
