/*
 * Checks the bridge from the outside: tests bind operations, feed page messages in as text and
 * compare the exact scripts that come out. PageRecorder stands in for the sink and lets a test
 * wait for a number of scripts, while UiQueue holds script makers back until the test drains them.
 * Gate and atomic flags keep an operation running while more messages arrive. Each test declares
 * its recorder or queue ahead of the bridge, so the bridge's destructor, which stops the worker,
 * runs while the sink's target still exists.
 */
#include "ui/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/records.h"
#include "realm/probe.h"
#include "update/progress.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken bridge waits this long.
constexpr auto kPatience = 20s;

// Collects what the bridge sends to the page, as the UI thread's queue would.
class PageRecorder {
 public:
  // The returned function holds a plain pointer to the recorder, which must therefore outlive the
  // bridge. It is called with the bridge's lock held, so it takes only the recorder's own lock and
  // never calls the bridge.
  ScriptBridge::ScriptSink Sink() {
    return [this](std::string script) {
      std::lock_guard lock(mu_);
      scripts_.push_back(std::move(script));
      changed_.notify_all();
    };
  }

  /// Waits until `count` scripts have arrived and returns all of them.
  std::vector<std::string> WaitFor(size_t count) {
    // On a timeout this returns what has arrived so far, and it may also return more than count;
    // callers therefore assert the size before they index the result.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kPatience, [&] { return scripts_.size() >= count; });
    return scripts_;
  }

  // Does not wait, so it suits checks that nothing has come yet, or that a script was delivered
  // before the last call returned.
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return scripts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
};

// A one-shot gate a test opens to let an operation finish.
class Gate {
 public:
  // The flag is never reset: a Wait that starts after Open returns at once, so it does not matter
  // which thread gets there first.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the patience runs out, so a test fails instead of hanging for good.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

RealmStatus Realm(bool online, std::string host) {
  RealmStatus st;
  st.Online = online;
  st.Host = std::move(host);
  return st;
}

// Empty texts are left out of the JSON form, as the tests below expect: Action(true, "") becomes
// {"ok":true}.
ActionResult Action(bool ok, std::string message, std::string error = "") {
  ActionResult r;
  r.OK = ok;
  r.Message = std::move(message);
  r.Error = std::move(error);
  return r;
}

std::string Resolved(uint64_t id, std::string_view json) {
  return "window.__tqBridge && window.__tqBridge.settle(" + std::to_string(id) + ", true, " +
         std::string(json) + ");";
}

// The launcher hands its progress events to the page's hook as their JSON form.
void PushProgress(ScriptBridge& bridge, const ProgressEvent& event) {
  bridge.PushToHook("__tqProgress", ToJson(event));
}

// Spells the hook call out by hand instead of using the bridge's own helper, so a change to the
// script's form shows up as a failure.
std::string ProgressScript(const ProgressEvent& event) {
  return "window.__tqProgress && window.__tqProgress(" + ToJson(event) + ");";
}

// The prefix ends with the opening quote and the ending checked is three characters long, so the
// size test demands at least one character of error message between the quotes.
bool IsRejectionOf(const std::string& script, uint64_t id) {
  const std::string prefix =
      "window.__tqBridge && window.__tqBridge.settle(" + std::to_string(id) + ", false, \"";
  return script.starts_with(prefix) && script.ends_with("\");") &&
         script.size() > prefix.size() + 3;
}

TEST(ScriptBridge, AnswersCallsOneAtATimeInArrivalOrder) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  Gate firstMayFinish;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  auto track = [&](auto body) {
    // fetch_add returns the value before the increment, so anything but 0 means that another
    // operation was still inside its body.
    if (running.fetch_add(1) != 0) overlaps++;
    body();
    running.fetch_sub(1);
  };
  // This operation blocks the worker until the gate opens, which gives calls 2 and 3 time to
  // overtake it if the bridge let them.
  bridge.Bind("tqSlow", AdaptOperation<>([&](const CancelContext&) {
                track([&] { EXPECT_TRUE(firstMayFinish.Wait()); });
                return Realm(true, "slow");
              }));
  bridge.Bind("tqFast", AdaptOperation<>([&](const CancelContext&) {
                track([] {});
                return Realm(false, "fast");
              }));

  bridge.OnMessage("1 tqSlow []");
  bridge.OnMessage("2 tqFast []");
  bridge.OnMessage("3 tqFast []");
  // The later calls must wait for the slow one, not overtake it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(page.Snapshot().empty());
  firstMayFinish.Open();

  auto scripts = page.WaitFor(3);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], Resolved(1, ToJson(Realm(true, "slow"))));
  EXPECT_EQ(scripts[1], Resolved(2, ToJson(Realm(false, "fast"))));
  EXPECT_EQ(scripts[2], Resolved(3, ToJson(Realm(false, "fast"))));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ScriptBridge, QueuesTheAnswerBehindTheProgressOfItsCall) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  const ProgressEvent first{"downloading", "TarnquillD2/a.mpq", 5, 10, 50, "Downloading a.mpq"};
  const ProgressEvent last{"ready", "", 10, 10, 100, "Ready."};
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&](const CancelContext&) {
                PushProgress(bridge, first);
                // Both events are pushed from inside the operation, before its answer exists, so
                // they must take the first two places in the sink.
                PushProgress(bridge, last);
                return Action(true, "Updated 1 file(s) to v2.");
              }));

  bridge.OnMessage("7 tqCheckAndUpdate []");
  auto scripts = page.WaitFor(3);
  ASSERT_EQ(scripts.size(), 3u);
  // The first event is compared with literal JSON, which pins the key names and their order; the
  // second goes through ToJson and checks only its place.
  EXPECT_EQ(scripts[0],
            "window.__tqProgress && window.__tqProgress({\"stage\":\"downloading\","
            "\"file\":\"TarnquillD2/a.mpq\",\"downloaded\":5,\"total\":10,\"percent\":50,"
            "\"message\":\"Downloading a.mpq\"});");
  EXPECT_EQ(scripts[1], ProgressScript(last));
  EXPECT_EQ(scripts[2], Resolved(7, "{\"ok\":true,\"message\":\"Updated 1 file(s) to v2.\"}"));
}

// The window's one queue of work for the UI thread, drained when the test says so.
class UiQueue {
 public:
  ScriptBridge::ScriptSink Sink() {
    // A finished script is wrapped in a maker that returns it, so eager and lazy scripts share one
    // queue and keep one order.
    return [this](std::string script) { Lazy()([script] { return script; }); };
  }
  ScriptBridge::LazyScriptSink Lazy() {
    return [this](std::function<std::string()> make) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(make));
    };
  }
  /// Makes the scripts queued so far, in their order, as the UI thread would.
  std::vector<std::string> Drain() {
    std::vector<std::function<std::string()>> taken;
    {
      std::lock_guard lock(mu_);
      // The makers are taken out under the lock and run after it is released, so other threads can
      // go on queueing while scripts are made.
      taken.swap(queue_);
    }
    std::vector<std::string> scripts;
    for (auto& make : taken) scripts.push_back(make());
    return scripts;
  }

 private:
  std::mutex mu_;
  std::vector<std::function<std::string()>> queue_;
};

TEST(ScriptBridge, AWaitingHookCallGivesWayToALaterOneOfItsKindOnly) {
  UiQueue ui;
  ScriptBridge bridge(ui.Sink(), ui.Lazy());
  auto checking = [](int i) { return "{\"percent\":" + std::to_string(i) + "}"; };
  auto script = [](std::string_view hook, const std::string& json) {
    return "window." + std::string(hook) + " && window." + std::string(hook) + "(" + json + ");";
  };
  // The first push queues a slot and the other 999 overwrite its value, so a single script with
  // percent 999 remains.
  for (int i = 0; i < 1000; ++i)  // A burst of one kind: one is left.
    bridge.PushLatestToHook("__tqProgress", "checking", checking(i));
  // A different kind gets a slot of its own, and from then on the slot holding 999 is no longer
  // last and can't be overwritten.
  bridge.PushLatestToHook("__tqProgress", "downloading", "{}");
  // The last slot is now of kind "downloading", so 1000 is queued anew behind it and does not
  // replace 999.
  bridge.PushLatestToHook("__tqProgress", "checking", checking(1000));
  bridge.PushLatestToHook("__tqOther", "checking", "1");  // Another hook.
  bridge.PushLatestToHook("__tqProgress", "checking", checking(1001));
  // 1001 was still waiting in the last place, so 1002 replaces it and 1001 never shows up in the
  // drained list.
  bridge.PushLatestToHook("__tqProgress", "checking", checking(1002));
  bridge.PushToHook("__tqHook", "1");  // Nothing later goes before what came before it.
  // The plain push before this reset lastWaiting_, so 1003 gets a new slot behind it although 1002
  // is also still waiting.
  bridge.PushLatestToHook("__tqProgress", "checking", checking(1003));
  EXPECT_EQ(ui.Drain(), (std::vector<std::string>{
                            script("__tqProgress", checking(999)), script("__tqProgress", "{}"),
                            script("__tqProgress", checking(1000)), script("__tqOther", "1"),
                            script("__tqProgress", checking(1002)), script("__tqHook", "1"),
                            script("__tqProgress", checking(1003))}));
  // Once its script is made, a call has reached the page: the next one is queued anew.
  bridge.PushLatestToHook("__tqProgress", "checking", checking(1004));
  EXPECT_EQ(ui.Drain(), std::vector<std::string>{script("__tqProgress", checking(1004))});
}

TEST(ScriptBridge, RunsWhatAnOperationLeavesForAfterItsAnswerOnce) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  const ProgressEvent after{"ready", "", 0, 0, 100, "After the answer."};
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&](const CancelContext&) {
                // The task is registered before the operation returns, yet it must run only after
                // the answer has been sent: the event is expected second, between the two answers.
                bridge.AfterAnswer([&] { PushProgress(bridge, after); });
                return Action(true, "Updated.");
              }));
  bridge.Bind("tqCheckStatus",
              AdaptOperation<>([](const CancelContext&) { return Realm(true, "h"); }));

  bridge.OnMessage("1 tqCheckAndUpdate []");
  // Queued behind the first call, this one shows that the worker runs the leftover task before it
  // takes the next call.
  bridge.OnMessage("2 tqCheckStatus []");
  auto scripts = page.WaitFor(3);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], Resolved(1, "{\"ok\":true,\"message\":\"Updated.\"}"));
  EXPECT_EQ(scripts[1], ProgressScript(after));
  EXPECT_TRUE(scripts[2].starts_with("window.__tqBridge && window.__tqBridge.settle(2, true, "))
      << scripts[2];
}

TEST(ScriptBridge, PushesAValueToANamedHookOfThePage) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  std::string json;
  AppendJsonString(json, "Update available: v1.2.0 </script>");
  bridge.PushToHook("__tqUpdateAvailable", json);
  EXPECT_EQ(page.WaitFor(1),
            std::vector<std::string>{"window.__tqUpdateAvailable && window.__tqUpdateAvailable(" +
                                     json + ");"});
  // Comparing with json alone would pass even without escaping; this shows that the JSON writer
  // leaves no '<' that could close a script element.
  EXPECT_EQ(json.find('<'), std::string::npos);
}

TEST(ScriptBridge, ProgressTextIsSafeInsideAScript) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  // The event holds what can break a script: a closing tag, the line separator U+2028, quotes and
  // a backslash.
  const ProgressEvent ev{"error", "</script>", 0, 0, 0, "a\u2028b \"q\" \\"};
  PushProgress(bridge, ev);
  const std::string script = page.WaitFor(1).at(0);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\"message\":\"a\\u2028b \\\"q\\\" \\\\\"});")) << script;
}

// Decoding of the page's argument arrays, for an operation taking one Config and one
// taking nothing.
TEST(ScriptBridge, DecodesArgumentsIntoFreshRecordsOrRejectsWithoutRunning) {
  // 8 << 20 is 8,388,608 characters, so this argument shows that the bridge passes a message of
  // that size through whole.
  const std::string hugeDir(8 << 20, 'x');
  struct Case {
    const char* what;
    std::string message;
    bool runs;
    std::string expectedDir;
  };
  // Each message uses id 1 on a bridge of its own. With runs true the operation must have run once
  // and seen expectedDir; with runs false the call must be rejected and expectedDir is not looked
  // at.
  const Case cases[] = {
      {"config with keys in any case", R"(1 tqSaveConfig [{"D2DIR":"/g","localserver":true}])",
       true, "/g"},
      {"missing keys stay empty", R"(1 tqSaveConfig [{}])", true, ""},
      {"unknown keys are ignored", R"(1 tqSaveConfig [{"d2Dir":"/g","extra":{"a":[1,2]}}])", true,
       "/g"},
      {"null argument", "1 tqSaveConfig [null]", true, ""},
      {"huge string", "1 tqSaveConfig [{\"d2Dir\":\"" + hugeDir + "\"}]", true, hugeDir},
      {"no argument", "1 tqSaveConfig []", false, ""},
      {"two arguments", "1 tqSaveConfig [{},{}]", false, ""},
      {"wrong type of field", R"(1 tqSaveConfig [{"d2Dir":5}])", false, ""},
      {"wrong type of argument", R"(1 tqSaveConfig ["/g"])", false, ""},
      {"arguments not an array", R"(1 tqSaveConfig {"d2Dir":"/g"})", false, ""},
      {"undecodable text", "1 tqSaveConfig [{\"d2Dir\":", false, ""},
      {"arguments JSON could not express", "1 tqSaveConfig ", false, ""},
      {"deep nesting",
       "1 tqSaveConfig [{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]",
       false, ""},
      {"trailing garbage", R"(1 tqSaveConfig [{}] [])", false, ""},
      {"argument to a function without parameters", "1 tqGetState [1]", false, ""},
      {"function without parameters", "1 tqGetState []", true, ""},
      {"unknown function", "1 tqFormatDisk []", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageRecorder page;
    int runs = 0;
    Config received;
    // A mark that no message contains: it tells a call that never ran from one that ran with an
    // empty record.
    received.D2Dir = "unchanged";
    // Declared after the counter and the record that the operations write to, so the worker has
    // ended before those go out of scope.
    ScriptBridge bridge(page.Sink());
    bridge.Bind("tqSaveConfig", AdaptOperation<Config>([&](const CancelContext&, Config cfg) {
                  ++runs;
                  received = std::move(cfg);
                  return LauncherState{};
                }));
    bridge.Bind("tqGetState", AdaptOperation<>([&](const CancelContext&) {
                  ++runs;
                  // Gives the parameterless case the empty directory that its table row expects,
                  // in place of the mark.
                  received.D2Dir.clear();
                  return LauncherState{};
                }));

    bridge.OnMessage(c.message);
    auto scripts = page.WaitFor(1);
    ASSERT_EQ(scripts.size(), 1u);
    if (c.runs) {
      EXPECT_EQ(scripts[0], Resolved(1, ToJson(LauncherState{})));
      // The plain int can be read here because the operation raised it before its answer passed
      // through the recorder's lock.
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(received.D2Dir.size(), c.expectedDir.size());
      // The sizes are compared first and the contents by a plain bool, so a mismatch does not
      // print megabytes of text.
      EXPECT_TRUE(received.D2Dir == c.expectedDir);
      EXPECT_TRUE(received.ManifestURL.empty());
    } else {
      EXPECT_TRUE(IsRejectionOf(scripts[0], 1)) << scripts[0].substr(0, 200);
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(received.D2Dir, "unchanged");
    }
  }
}

TEST(ScriptBridge, RejectionsKeepTheirPlaceInTheOrder) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  Gate firstMayFinish;
  bridge.Bind("tqPlay", AdaptOperation<Config>([&](const CancelContext&, Config) {
                EXPECT_TRUE(firstMayFinish.Wait());
                return Action(true, "");
              }));
  bridge.OnMessage("1 tqPlay [{}]");
  // Its argument list is one short, so it is refused without running the operation, but only when
  // the worker reaches it: the rejection must wait behind call 1.
  bridge.OnMessage("2 tqPlay []");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(page.Snapshot().empty());
  firstMayFinish.Open();

  auto scripts = page.WaitFor(2);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], Resolved(1, "{\"ok\":true}"));
  EXPECT_TRUE(IsRejectionOf(scripts[1], 2)) << scripts[1];
}

TEST(ScriptBridge, AnOperationWithoutResultResolvesWithNull) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  int opened = 0;
  // The lambda returns void, which takes the branch of AdaptOperation that answers null.
  bridge.Bind("tqOpenWebsite", AdaptOperation<>([&](const CancelContext&) { ++opened; }));
  bridge.OnMessage("3 tqOpenWebsite []");
  auto scripts = page.WaitFor(1);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], Resolved(3, "null"));
  EXPECT_EQ(opened, 1);
}

TEST(ScriptBridge, DropsMessagesWithoutACallIdAndEscapesHostileNames) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  bridge.Bind("tqGetState", AdaptOperation<>([](const CancelContext&) { return LauncherState{}; }));
  // In order: no space at all, an empty id, two ids that are not numbers, the id zero, a negative
  // one, one beyond 64 bits, and two messages that lack a separating space. The last shows that
  // the space after the name is required even when no arguments follow.
  for (const char* message :
       {"", " ", "tqGetState []", "x tqGetState []", "0 tqGetState []", "-1 tqGetState []",
        "99999999999999999999999 tqGetState []", "4", "4 tqGetState"}) {
    bridge.OnMessage(message);
  }
  // The name itself holds quotes and parentheses that would end the string and run code if they
  // went into the rejection unescaped.
  bridge.OnMessage("5 \");alert(1);(\" []");
  bridge.OnMessage("6 tqGetState []");
  // Queued calls are answered in arrival order, so an answer to any of the messages above would
  // have come before those of 5 and 6.
  auto scripts = page.WaitFor(2);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_TRUE(IsRejectionOf(scripts[0], 5)) << scripts[0];
  EXPECT_NE(scripts[0].find(R"(\");alert(1);(\")"), std::string::npos) << scripts[0];
  EXPECT_EQ(scripts[1], Resolved(6, ToJson(LauncherState{})));
}

TEST(ScriptBridge, StopCancelsTheRunningCallAndSilencesTheRest) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  Gate started;
  std::atomic<bool> sawCancel{false};
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&](const CancelContext& stop) {
                started.Open();
                while (!stop.Canceled()) std::this_thread::sleep_for(1ms);
                sawCancel = true;
                // Stop sets its flag before it cancels, so by the time the operation sees the
                // cancel this event is already too late to reach the page.
                PushProgress(bridge, ProgressEvent{"error", "", 0, 0, 0, ""});
                return Action(false, "", "context canceled");
              }));
  bridge.OnMessage("1 tqCheckAndUpdate []");
  bridge.OnMessage("2 tqCheckAndUpdate []");
  // Without this wait Stop could clear call 1 from the queue before it ran, and no operation would
  // see the cancel.
  ASSERT_TRUE(started.Wait());

  // Stop joins the worker, so the operation has returned when the next line reads the flag, and
  // call 2 was dropped from the queue unrun.
  bridge.Stop();
  EXPECT_TRUE(sawCancel.load());
  bridge.OnMessage("3 tqCheckAndUpdate []");
  PushProgress(bridge, ProgressEvent{});
  // The worker was joined the first time and is no longer joinable, so a second Stop has nothing
  // to wait for.
  bridge.Stop();
  EXPECT_TRUE(page.Snapshot().empty());
}

TEST(ScriptBridge, ACancelServedAtOnceStopsTheNamedCallsRunningOrWaitingAndNoLaterOne) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  constexpr std::string_view kUpdates[] = {"tqCheckAndUpdate", "tqPlay"};
  std::mutex mu;
  std::vector<std::pair<std::string, bool>>
      ended;  // Each call's name and whether it was cancelled.
  Gate started;
  std::atomic<bool> mayFinish{false};
  auto op = [&](std::string name) {
    return AdaptOperation<>([&, name](const CancelContext& stop) {
      started.Open();
      const auto until = std::chrono::steady_clock::now() + kPatience;
      // tqGetState ends at once; the others run until they are cancelled, released or out of time,
      // so a cancel that goes missing fails the checks below instead of hanging the test.
      while (name != "tqGetState" && !stop.Canceled() && !mayFinish &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      ended.emplace_back(name, stop.Canceled());
      return Action(!stop.Canceled(), "", stop.Canceled() ? "context canceled" : "");
    });
  };
  for (const char* name : {"tqCheckAndUpdate", "tqPlay", "tqGetState"}) bridge.Bind(name, op(name));
  bridge.BindImmediate("tqCancelUpdate", AdaptOperation<>([&](const CancelContext&) {
                         EXPECT_TRUE(bridge.CancelCalls(kUpdates));
                       }));
  EXPECT_FALSE(bridge.CancelCalls(kUpdates));  // Nothing runs yet.

  bridge.OnMessage("1 tqCheckAndUpdate []");
  // The gate opens inside the operation, so from here call 1 is the running one and the cancel has
  // to reach it there, not in the queue.
  ASSERT_TRUE(started.Wait());
  bridge.OnMessage("2 tqGetState []");
  bridge.OnMessage("3 tqPlay []");
  // Answered while the update still runs, ahead of every call made before it.
  bridge.OnMessage("4 tqCancelUpdate []");
  // An immediate call is served inside OnMessage on this thread, so its answer is recorded when
  // OnMessage returns and no wait is needed.
  ASSERT_FALSE(page.Snapshot().empty());
  EXPECT_EQ(page.Snapshot()[0], Resolved(4, "null"));

  const std::string canceled = ToJson(Action(false, "", "context canceled"));
  auto scripts = page.WaitFor(4);
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[1], Resolved(1, canceled));
  EXPECT_EQ(scripts[2], Resolved(2, ToJson(Action(true, ""))));
  // Call 3 was still waiting when it was cancelled: it starts with its context already cancelled
  // and leaves its loop at once. Call 2 stood before it in the queue, but its name is not in
  // kUpdates, so it ends normally.
  EXPECT_EQ(scripts[3], Resolved(3, canceled));

  // The cancel is over once it has been served: the next update runs to its end.
  mayFinish = true;
  // Same name as the cancelled call 1, but a new context made on arrival, so the earlier cancel
  // does not carry over.
  bridge.OnMessage("5 tqCheckAndUpdate []");
  scripts = page.WaitFor(5);
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts[4], Resolved(5, ToJson(Action(true, ""))));
  std::lock_guard lock(mu);
  // An operation adds its entry before its answer is sent, so after the fifth script the four
  // queued calls are all listed, in the order they ran. The immediate call adds none.
  EXPECT_EQ(ended, (std::vector<std::pair<std::string, bool>>{{"tqCheckAndUpdate", true},
                                                              {"tqGetState", false},
                                                              {"tqPlay", true},
                                                              {"tqCheckAndUpdate", false}}));
}

TEST(ScriptBridge, InitScriptDefinesTheBoundFunctionsInBindingOrder) {
  PageRecorder page;
  ScriptBridge bridge(page.Sink());
  const char* names[] = {"tqGetState",       "tqSaveConfig", "tqCheckStatus",
                         "tqCheckAndUpdate", "tqPlay",       "tqOpenWebsite"};
  for (const char* name : names) bridge.Bind(name, AdaptOperation<>([](const CancelContext&) {}));
  const std::string script = bridge.InitScript("window.__post");
  // The post expression must stand in the script as code, without quotes, while the names below
  // appear as a JSON array of strings.
  EXPECT_NE(script.find("const post = window.__post;"), std::string::npos);
  EXPECT_NE(script.find(R"(["tqGetState", "tqSaveConfig", "tqCheckStatus", )"
                        R"("tqCheckAndUpdate", "tqPlay", "tqOpenWebsite"])"),
            std::string::npos)
      << script;
}

}  // namespace
}  // namespace tq
