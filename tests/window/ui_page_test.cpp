// A test host around the launcher page itself: the page text compiled into the
// launcher, loaded under the launcher's address, with stand-in operations whose news,
// version and message hold markup and script. The page never reports anything, so
// the host reads the page back itself: it evaluates a probe script until the news
// has been drawn, and the probe sends what it found through the bound "tqReport".
//
// Two phases: "state" reads the news of the first tqGetState answer; then the host
// clicks "Check Updates" and "update" reads the news of the tqCheckAndUpdate answer.
// The report file gets one line per event:
//   served <JSON>   what the stand-ins hand out ({"state": ..., "update": ...})
//   call <name>     a stand-in that nothing in this test should reach was called
//   report <JSON>   the probe's findings for one phase (its argument array)
// The second report ends the program.
//   ui_page_test <report file>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/page.h"
#include "base/json.h"
#include "launcher/records.h"
#include "release/manifest.h"
#include "ui/bridge.h"
#include "ui/webview.h"

namespace {

using namespace std::chrono_literals;
using tq::AdaptOperation;
using tq::CancelContext;
using tq::kPageAddress;

// Texts that would run code, add elements or break out of a string if the page or
// the bridge treated them as anything but text. Every handler sets the marker global
// tqInjected and calls a host function the stand-ins record.
const std::vector<std::string> kHostile = {
    R"x(<img src=x onerror="window.tqInjected=1;window.tqOpenWebsite()">)x",
    R"x(<img src="data:," onerror="window.tqInjected=1;window.tqPlay({})">)x",
    R"x(<script>window.tqInjected=1;window.tqOpenWebsite()</script>)x",
    "<b>bold</b> <i>italic</i> &lt;b&gt; &amp; &#60;",
    R"x(</div></div><button id=playBtn onclick="window.tqInjected=1;window.tqPlay({})">Play</button>)x",
    R"x(<a href="javascript:window.tqInjected=1;window.tqOpenWebsite()">patch notes</a>)x",
    R"x(<svg onload="window.tqInjected=1;window.tqOpenWebsite()"></svg>)x",
    R"x(<iframe srcdoc="<script>parent.tqInjected=1;parent.tqPlay({})</script>"></iframe>)x",
    R"x("); window.tqInjected=1; window.tqPlay({}); (")x",
    R"x('); window.tqInjected=1; window.tqOpenWebsite(); (')x",
    "`${window.tqInjected=1}` \\\" \\u0022 </script><script>window.tqPlay({})</script>",
    "line\u2028separator\u2029paragraph <!-- --> ]]> \t tab",
    R"x(<details open ontoggle="window.tqInjected=1;window.tqOpenWebsite()">x</details>)x",
    R"x(<style>body{display:none}</style><input autofocus onfocus="window.tqInjected=1">)x",
};

// One set of news: every hostile text appears in every field across the set. The
// first date starts with a plain prefix the probe waits for.
std::vector<tq::NewsItem> HostileNews(const std::string& prefix) {
  std::vector<tq::NewsItem> news;
  const size_t n = kHostile.size();
  for (size_t i = 0; i < n; ++i) {
    news.push_back({.Date = prefix + " " + kHostile[i],
                    .Title = kHostile[(i + 1) % n],
                    .Summary = kHostile[(i + 2) % n] + "\n" + kHostile[(i + 5) % n]});
  }
  return news;
}

tq::LauncherState BaseState() {
  tq::LauncherState state;
  state.Config.D2Dir = "/games/d2";
  state.Validation.Valid = true;
  state.Validation.Dir = "/games/d2";
  state.Status.Host = "127.0.0.1";
  return state;
}

// The probe: once the first news date reads `firstDate` as text and the page is not
// busy (or at once when `force`), it clicks every element in the news list, shows
// that an inline handler in markup does run in this window (a control image outside
// the document), waits for that control, then reports the news list's shape and text.
std::string ProbeScript(const std::string& phase, const std::string& firstDate, bool force) {
  std::string args;
  tq::AppendJsonString(args, phase);
  args += ", ";
  tq::AppendJsonString(args, firstDate);
  args += force ? ", true" : ", false";
  return R"js((function (phase, firstDate, force) {
  const done = window.__tqProbeDone || (window.__tqProbeDone = {});
  if (done[phase]) return;
  const list = document.getElementById("newsList");
  const meta = list.querySelector(".news-meta");
  const ready = meta !== null && meta.textContent === firstDate &&
      !document.getElementById("playBtn").disabled;
  if (!ready && !force) return;
  done[phase] = true;

  const report = (findings) =>
    window.tqReport(Object.assign({ phase: phase, forced: !ready }, findings));
  const guarded = (step) => {
    try {
      step();
    } catch (e) {
      report({ probeError: String(e) });
    }
  };
  const text = (id) => {
    const e = document.getElementById(id);
    return { text: e.textContent, elements: e.childElementCount };
  };
  let before = 0;
  let started = 0;
  const settle = () => {
    if ((window.__tqControl || 0) === before && Date.now() - started < 10000) {
      setTimeout(() => guarded(settle), 50);
      return;
    }
    report({
      controlRan: (window.__tqControl || 0) > before,
      injected: typeof window.tqInjected,
      elementsUnderList: list.querySelectorAll("*").length,
      playButtons: document.querySelectorAll("#playBtn").length,
      scripts: document.scripts.length,
      frames: window.frames.length,
      bodyShown: getComputedStyle(document.body).display !== "none",
      status: text("statusMessage"),
      version: text("versionBadge"),
      folderExample: document.getElementById("d2DirInput").placeholder,
      items: Array.from(list.children).map((item) => ({
        tag: item.tagName,
        className: item.className,
        parts: Array.from(item.children).map((part) => ({
          tag: part.tagName,
          className: part.className,
          text: part.textContent,
          elements: part.childElementCount,
        })),
      })),
    });
  };
  guarded(() => {
    for (const node of list.querySelectorAll("*"))
      node.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    before = window.__tqControl || 0;
    started = Date.now();
    const control = document.createElement("div");
    control.innerHTML =
        '<img src="data:," onerror="window.__tqControl = (window.__tqControl || 0) + 1">';
    settle();
  });
})()js" + args +
         ");";
}

class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}
  void Append(const std::string& line) {
    std::lock_guard lock(mu_);
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << line << '\n';
  }

 private:
  std::mutex mu_;
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_page_test <report file>\n");
    return 2;
  }
  ReportFile report(argv[1]);

  tq::LauncherState firstState = BaseState();
  firstState.Version = "<i>0.9</i><script>window.tqInjected=1</script>";
  firstState.News = HostileNews("state");
  tq::ActionResult update;
  update.OK = true;
  update.Version = R"x(<img src=x onerror="window.tqInjected=1">1.0)x";
  update.Message = R"x(<b>done</b><img src=x onerror="window.tqInjected=1;window.tqPlay({})">)x";
  update.News = HostileNews("update");
  report.Append("served {\"state\":" + tq::ToJson(firstState) +
                ",\"update\":" + tq::ToJson(update) + "}");
  const std::string phases[2][2] = {{"state", firstState.News[0].Date},
                                    {"update", update.News[0].Date}};

  auto created =
      tq::WebView::CreateOrReport({.title = "Tarnquill page test", .width = 900, .height = 590});
  if (!created) return 1;
  tq::WebView& window = *created;
  tq::ScriptBridge bridge(
      [&window](std::string script) { window.EvaluateLater(std::move(script)); });

  // The first state carries the news; later ones (after the update) carry none, so the
  // update's news stays on the page.
  std::atomic<int> stateCalls{0};
  bridge.Bind("tqGetState", AdaptOperation<>([&](const CancelContext&) {
                return stateCalls++ == 0 ? firstState : BaseState();
              }));
  bridge.Bind("tqSaveConfig", AdaptOperation<tq::Config>([&](const CancelContext&, tq::Config) {
                report.Append("call tqSaveConfig");
                return BaseState();
              }));
  bridge.Bind("tqCheckStatus", AdaptOperation<>([&](const CancelContext&) {
                report.Append("call tqCheckStatus");
                return BaseState().Status;
              }));
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&](const CancelContext&) { return update; }));
  bridge.Bind("tqPlay", AdaptOperation<tq::Config>([&](const CancelContext&, tq::Config) {
                report.Append("call tqPlay");
                return tq::ActionResult{};
              }));
  bridge.Bind("tqOpenWebsite",
              AdaptOperation<>([&](const CancelContext&) { report.Append("call tqOpenWebsite"); }));

  std::atomic<int> reports{0};
  bridge.Bind("tqReport", [&](std::string_view arguments, const CancelContext&) {
    report.Append("report " + std::string(arguments));
    if (++reports == 1) {
      window.Dispatch(
          [&window] { window.Evaluate("document.getElementById('checkUpdatesBtn').click();"); });
    } else {
      window.Dispatch([&window] { window.Terminate(); });
    }
    return tq::Result<std::string>("null");
  });

  // Probes every 200 ms until the phase has reported; after 20 s the probe reports
  // whatever is on the page.
  std::atomic<bool> finished{false};
  std::thread poller([&] {
    for (int phase = 0; phase < 2 && !finished; ++phase) {
      const auto start = std::chrono::steady_clock::now();
      while (!finished && reports.load() == phase) {
        const bool force = std::chrono::steady_clock::now() - start > 20s;
        window.Dispatch([&window, script = ProbeScript(phases[phase][0], phases[phase][1], force)] {
          window.Evaluate(script);
        });
        std::this_thread::sleep_for(200ms);
      }
    }
  });

  window.AddInitScript(bridge.InitScript(window.PostFunctionExpression()));
  window.OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  window.LoadHtml(std::string(tq::launcherPage), kPageAddress);
  window.Run();

  finished = true;
  poller.join();
  bridge.Stop();
  return 0;
}
