/*
 * Carries calls from a web page to host functions and sends scripts back. OnMessage parses a
 * message and either queues the call for the worker thread or, for an immediate binding, answers
 * it on the calling thread. Work takes queued calls one by one through Answer, which runs the
 * operation and passes a settling script to Emit. One mutex covers the queue, the running call,
 * the stop flag and the hand-over to the sinks, so scripts enter them in one order and none
 * follows once the stop flag is set.
 */
#include "ui/bridge.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tq {
namespace {

// The page-side half. It keeps the pending promises by call id in a closure the page
// cannot reach, and exposes only the resolver, on a property the page cannot replace.
// Arguments that JSON cannot express (cycles, BigInt) are sent as an empty text, so
// the host rejects the call in its turn and the answers keep the page's order.
constexpr std::string_view kInitScriptTemplate = R"js((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__tqBridge")) return;
  const post = @POST@;
  const pending = new Map();
  let nextId = 1;
  function call(name, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      let text = "";
      try {
        text = JSON.stringify(args);
      } catch (e) {
        text = "";
      }
      post(id + " " + name + " " + text);
    });
  }
  function settle(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(new Error(value));
  }
  Object.defineProperty(window, "__tqBridge", {
    value: Object.freeze({ settle: settle }),
    writable: false, enumerable: false, configurable: false,
  });
  for (const name of @NAMES@) {
    window[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  }
})();
)js";

// The marker must be present: with npos as the position, replace throws std::out_of_range.
void ReplaceOnce(std::string& text, std::string_view marker, std::string_view value) {
  text.replace(text.find(marker), marker.size(), value);
}

// "<id> <name> <arguments>"; the arguments may be empty or malformed, the id may not.
bool ParseMessage(std::string_view message, uint64_t& id, std::string& name,
                  std::string& arguments) {
  // For "7 tqPlay [{}]" idEnd is 1, rest is "tqPlay [{}]", nameEnd is 6 and the arguments are
  // "[{}]". Only the first two spaces split, so spaces inside the arguments survive.
  const size_t idEnd = message.find(' ');
  if (idEnd == std::string_view::npos || idEnd == 0) return false;
  const char* first = message.data();
  const char* last = message.data() + idEnd;
  auto [ptr, ec] = std::from_chars(first, last, id);
  // For an unsigned type from_chars accepts no minus sign and reports overflow through ec; ptr
  // stops short of last when something other than a digit follows, as in "7x".
  if (ec != std::errc() || ptr != last || id == 0) return false;
  const std::string_view rest = message.substr(idEnd + 1);
  const size_t nameEnd = rest.find(' ');
  if (nameEnd == std::string_view::npos) return false;
  name.assign(rest.substr(0, nameEnd));
  arguments.assign(rest.substr(nameEnd + 1));
  return true;
}

// The payload is inserted as it is, so it must already be JSON text: id 7 with payload null ends
// in settle(7, true, null);
std::string SettleScript(uint64_t id, bool ok, std::string_view payload) {
  std::string script = "window.__tqBridge && window.__tqBridge.settle(";
  script += std::to_string(id);
  script += ok ? ", true, " : ", false, ";
  script += payload;
  script += ");";
  return script;
}

std::string HookScript(std::string_view hook, std::string_view json) {
  const std::string call = "window." + std::string(hook);
  return call + " && " + call + "(" + std::string(json) + ");";
}

}  // namespace

// worker_ is the last member, so its thread starts when the mutex, queue and flag it reads already
// exist.
ScriptBridge::ScriptBridge(ScriptSink toPage, LazyScriptSink lazyToPage)
    : toPage_(std::move(toPage)), lazyToPage_(std::move(lazyToPage)), worker_([this] { Work(); }) {}

ScriptBridge::~ScriptBridge() { Stop(); }

void ScriptBridge::Bind(std::string name, Operation operation) {
  Add({std::move(name), std::move(operation), false});
}

void ScriptBridge::BindImmediate(std::string name, Operation operation) {
  Add({std::move(name), std::move(operation), true});
}

void ScriptBridge::Add(Binding binding) {
  std::lock_guard lock(mu_);
  for (Binding& bound : bindings_) {
    // A name bound again keeps its place and takes the new operation, so InitScript lists no name
    // twice.
    if (bound.name == binding.name) {
      bound = std::move(binding);
      return;
    }
  }
  bindings_.push_back(std::move(binding));
}

bool ScriptBridge::CancelCalls(std::span<const std::string_view> names) {
  auto named = [names](const Call& call) {
    return std::find(names.begin(), names.end(), call.name) != names.end();
  };
  bool found = false;
  std::lock_guard lock(mu_);
  if (running_ && named(*running_)) {
    running_->stop->Cancel();
    found = true;
  }
  for (const Call& waiting : calls_) {
    if (named(waiting)) {
      // The call stays in the queue and still gets its turn, so its promise is settled.
      waiting.stop->Cancel();
      found = true;
    }
  }
  return found;
}

std::string ScriptBridge::InitScript(std::string_view postExpression) const {
  std::string names = "[";
  for (const Binding& bound : bindings_) {
    if (names.size() > 1) names += ", ";
    AppendJsonString(names, bound.name);
  }
  names += "]";
  std::string script(kInitScriptTemplate);
  ReplaceOnce(script, "@POST@", postExpression);
  ReplaceOnce(script, "@NAMES@", names);
  return script;
}

void ScriptBridge::OnMessage(std::string_view message) {
  Call call;
  if (!ParseMessage(message, call.id, call.name, call.arguments)) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // An unbound name counts as not immediate, so it is queued and rejected in its turn.
    const bool immediate = std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) {
      return b.immediate && b.name == call.name;
    });
    if (!immediate) {
      call.stop = std::make_shared<CancelContext>(&stop_);
      calls_.push_back(std::move(call));
      wake_.notify_one();
      return;
    }
  }
  // Served here, outside the lock: the operation may call back into the bridge.
  Answer(call);
}

void ScriptBridge::PushToHook(std::string_view hook, std::string_view json) {
  Emit(HookScript(hook, json));
}

void ScriptBridge::PushLatestToHook(std::string_view hook, std::string_view kind,
                                    std::string json) {
  if (!lazyToPage_) return PushToHook(hook, json);
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (lastWaiting_) {
    std::lock_guard waiting(lastWaiting_->mu);
    // An empty json means the script has been made, and a value stored now would never be sent; a
    // fresh slot is queued instead.
    if (lastWaiting_->json && lastWaiting_->hook == hook && lastWaiting_->kind == kind) {
      lastWaiting_->json = std::move(json);
      return;
    }
  }
  lastWaiting_ = std::make_shared<WaitingCall>();
  lastWaiting_->hook = hook;
  lastWaiting_->kind = kind;
  lastWaiting_->json = std::move(json);
  // The lambda shares ownership of the slot, so the slot outlives a reset of lastWaiting_, and it
  // locks only the slot's mutex, not mu_.
  lazyToPage_([slot = lastWaiting_] {
    std::lock_guard waiting(slot->mu);
    const std::string script = HookScript(slot->hook, *slot->json);
    slot->json.reset();
    return script;
  });
}

void ScriptBridge::AfterAnswer(std::function<void()> task) {
  afterAnswer_.push_back(std::move(task));
}

void ScriptBridge::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the cancel below, so whatever an operation emits on seeing that cancel is dropped
    // by Emit.
    stopping_ = true;
    calls_.clear();
  }
  stop_.Cancel();
  wake_.notify_all();
  // A thread cannot join itself, so a Stop called from inside a queued operation returns without
  // waiting.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ScriptBridge::Work() {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      call = std::move(calls_.front());
      calls_.pop_front();
      // The copy shares the stop context with call, which lets CancelCalls reach the operation
      // that Answer is running.
      running_ = call;
    }
    Answer(call);
    {
      std::lock_guard lock(mu_);
      running_.reset();
    }
    // The list is swapped out first, so a task that calls AfterAnswer adds to a new list and not
    // to the one being walked.
    for (auto& task : std::exchange(afterAnswer_, {})) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      task();
    }
  }
}

void ScriptBridge::Answer(const Call& call) {
  const Operation* operation = nullptr;
  {
    std::lock_guard lock(mu_);
    // The pointer is used after the lock is released, which relies on bindings_ no longer
    // changing: a later Bind could move or replace the entry.
    for (const Binding& bound : bindings_)
      if (bound.name == call.name) operation = &bound.operation;
  }
  std::string payload;
  if (!operation) {
    payload.clear();
    AppendJsonString(payload, "no host function named " + call.name);
    Emit(SettleScript(call.id, false, payload));
    return;
  }
  // An immediate call has no context of its own and gets stop_, which CancelCalls does not touch.
  Result<std::string> answer = (*operation)(call.arguments, call.stop ? *call.stop : stop_);
  if (answer) {
    Emit(SettleScript(call.id, true, *answer));
  } else {
    AppendJsonString(payload, call.name + ": " + answer.error().message());
    Emit(SettleScript(call.id, false, payload));
  }
}

void ScriptBridge::Emit(std::string script) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // A later call goes behind this script, never in the place of one before it.
  lastWaiting_.reset();
  // The sink runs with mu_ held, which keeps the order, so it must not call back into the bridge
  // on this thread.
  toPage_(std::move(script));
}

}  // namespace tq
