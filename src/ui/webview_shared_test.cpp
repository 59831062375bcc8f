/*
 * Checks the queue, the gate and the policy scan without any browser engine or window. The queue
 * tests call Drain by hand where a backend would answer a wake, so the order and the number of
 * wakes can be asserted exactly. The gate tests walk through one object's states in sequence, so
 * their lines depend on the ones before. The policy and header tests compare whole strings.
 */
#include "ui/webview_shared.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tq::detail {
namespace {

using ::testing::ElementsAre;

// The first Push asks for a wake and the next two rely on it. Task 3 then queues task 4 mid-drain,
// which has to ask again and wait for the second drain. The third drain shows that nothing runs
// twice.
TEST(TaskQueue, RunsTasksInOrderAndAsksForOneWakePerDrain) {
  TaskQueue queue;
  std::vector<int> ran;
  EXPECT_TRUE(queue.Push([&] { ran.push_back(1); }));
  EXPECT_FALSE(queue.Push([&] { ran.push_back(2); }));
  EXPECT_FALSE(queue.Push([&] {
    ran.push_back(3);
    // Queued while draining: runs on the next drain, which it asks for.
    EXPECT_TRUE(queue.Push([&] { ran.push_back(4); }));
  }));
  queue.Drain();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  queue.Drain();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 4));
  queue.Drain();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 4));
}

// Order between threads is left open; only each thread's own order is required.
TEST(TaskQueue, KeepsTheOrderOfEveryThreadAndLosesNothing) {
  TaskQueue queue;
  std::vector<std::pair<int, int>> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it while threads run. The list needs no
    // lock, as its tasks run only in the Drain below, after the joins.
    threads.emplace_back([&queue, &ran, t] {
      for (int i = 0; i < 500; ++i) (void)queue.Push([&ran, t, i] { ran.emplace_back(t, i); });
    });
  }
  for (auto& thread : threads) thread.join();
  queue.Drain();
  // Four threads with 500 tasks each.
  ASSERT_EQ(ran.size(), 2000u);
  // Holds the number due next from each thread, so a lost, repeated or swapped task fails the
  // comparison.
  std::vector<int> next(4, 0);
  for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++);
}

// Covers both sides of Close: the task already queued is discarded, and the later one is refused
// without asking for a wake.
TEST(TaskQueue, DropsEverythingOnceClosed) {
  TaskQueue queue;
  int ran = 0;
  EXPECT_TRUE(queue.Push([&] { ++ran; }));
  queue.Close();
  EXPECT_FALSE(queue.Push([&] { ++ran; }));
  queue.Drain();
  EXPECT_EQ(ran, 0);
}

// The three refused addresses do not use up the pass, since ours is still let through after them.
// The upper-case scheme shows that addresses are compared byte for byte, not as equivalent URLs.
TEST(DocumentGate, LetsOnlyTheLoadOfOurDocumentThrough) {
  DocumentGate gate;
  const std::string ours = "https://launcher.tarnquill.invalid/";
  EXPECT_FALSE(gate.AllowNavigation(ours)) << "nothing is expected before a load";
  gate.Expect(ours);
  EXPECT_FALSE(gate.AllowNavigation("https://example.com/"));
  EXPECT_FALSE(gate.AllowNavigation("https://launcher.tarnquill.invalid/other"));
  EXPECT_FALSE(gate.AllowNavigation("HTTPS://launcher.tarnquill.invalid/"));
  EXPECT_TRUE(gate.AllowNavigation(ours));
  EXPECT_FALSE(gate.AllowNavigation(ours)) << "a reload is refused";
  gate.Expect(ours);
  EXPECT_TRUE(gate.AllowNavigation(ours)) << "a new load is let through again";
}

TEST(DocumentGate, DeliversMessagesOnlyFromOurDocument) {
  DocumentGate gate;
  std::vector<std::string> got;
  gate.Deliver("https://launcher.tarnquill.invalid/", "before any handler");
  gate.SetHandler([&](std::string m) { got.push_back(std::move(m)); });
  // No address is set yet, so an empty source equals the stored one; the gate must still refuse
  // it.
  gate.Deliver("", "before any load");
  gate.Expect("https://launcher.tarnquill.invalid/");
  gate.Deliver("https://example.com/", "elsewhere");
  // Even a fragment makes the address a different one.
  gate.Deliver("https://launcher.tarnquill.invalid/#x", "other address");
  gate.Deliver("", "no source");
  gate.Deliver("https://launcher.tarnquill.invalid/", "ours");
  EXPECT_THAT(got, ElementsAre("ours"));
}

// The expected policy contains single quotes, so the double-quoted cases also show that a value
// ends only at its own kind of quote. Text outside a meta tag and a tag that is never closed both
// yield an empty policy.
TEST(DeclaredContentSecurityPolicy, ReadsTheMetaElementOfTheDocument) {
  const std::string policy = "default-src 'none'; script-src 'unsafe-inline'";
  const struct {
    const char* name;
    std::string html;
    std::string want;
  } cases[] = {
      {"as the launcher page writes it",
       "<head><meta charset=\"UTF-8\">\n<meta http-equiv=\"Content-Security-Policy\" content=\"" +
           policy + "\">",
       policy},
      {"any letter case, content first, spaces around =",
       "<META CONTENT = \"" + policy + "\" HTTP-EQUIV=content-security-policy>", policy},
      {"quoted names in any case",
       "<META CONTENT = \"" + policy + "\" HTTP-EQUIV='Content-Security-Policy'>", policy},
      {"a later meta after another http-equiv",
       "<meta http-equiv=\"refresh\" content=\"5\"><meta http-equiv=\"Content-Security-Policy\" "
       "content=\"" +
           policy + "\">",
       policy},
      {"none declared", "<meta charset=\"utf-8\"><p>content=\"x\"</p>", ""},
      {"an unterminated tag", "<meta http-equiv=\"Content-Security-Policy\" content=\"x\"", ""},
      {"an attribute whose name ends like ours",
       "<meta data-http-equiv=\"Content-Security-Policy\" content=\"x\">", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeclaredContentSecurityPolicy(c.html), c.want);
  }
}

// The second document declares no policy, so the headers must end after the cache line with no
// trailing line break.
TEST(DocumentHeaders, ServeHtmlInUtf8UncachedWithThePolicyTheDocumentDeclares) {
  const std::string base = "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store";
  EXPECT_EQ(DocumentHeaders("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                            "'none'\"><p>x</p>"),
            base + "\r\nContent-Security-Policy: default-src 'none'");
  EXPECT_EQ(DocumentHeaders("<p>x</p>"), base) << "no policy line when the document declares none";
}

}  // namespace
}  // namespace tq::detail
