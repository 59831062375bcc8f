// The launcher's entry point: opens the window, builds the application object, binds
// the page's host functions (the six of the application object, the folder picker and
// the update's Cancel) and runs the window until it is closed, or until an update has
// replaced the launcher's files: then the new launcher starts in its place, watched
// until it has come up. `--version` prints the version and starts nothing; it is what
// a launcher's own update asks of a new one before swapping it in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/launcher_icon.h"
#include "app/page.h"
#include "app/release_keys.h"
#include "base/build_config.h"
#include "base/paths.h"
#include "launcher/app.h"
#include "launcher/config.h"
#include "platform/child_program.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "ui/bridge.h"
#include "ui/webview.h"
#include "update/launcher_swap.h"
#include "update/launcher_update.h"

namespace {

constexpr const char* kFolderPickerTitle = "Choose the Diablo II: LoD (1.14d) folder";

// Asks the player for the game folder in the platform's own picker, which starts in the
// folder typed so far (or the nearest folder above it that exists). The picker belongs
// to the UI thread; the call waits on the bridge's worker for the player's answer, or
// for the launcher's end, which picks nothing.
tq::FolderChoice BrowseForFolder(tq::WebView& window, const std::string& typed,
                                 const tq::CancelContext& stop) {
  std::string start = tq::ExpandHome(typed);
  for (int up = 0; up < 2 && !start.empty() && !tq::fs::IsDir(start); ++up)
    start = tq::ParentPath(start);
  if (!tq::fs::IsDir(start)) start.clear();

  struct Answer {
    std::mutex mu;
    std::condition_variable given;
    std::optional<std::string> folder;
  };
  auto answer = std::make_shared<Answer>();
  window.Dispatch([&window, answer, start] {
    window.PickFolder(kFolderPickerTitle, start, [answer](std::string folder) {
      std::lock_guard lock(answer->mu);
      answer->folder = std::move(folder);
      answer->given.notify_all();
    });
  });
  std::unique_lock lock(answer->mu);
  while (!answer->folder && !stop.Canceled())
    answer->given.wait_for(lock, std::chrono::milliseconds(100));
  return {answer->folder.value_or("")};
}

// What every update run of the window takes: this launcher's own program, whose files a
// newer signed launcher replaces, and the release keys it trusts.
tq::UpdateOptions LauncherUpdates(const std::string& exePath) {
  tq::UpdateOptions updates{.launcherProgram = exePath};
  // Keys that do not read leave the built-in ones, and every run reports them.
  if (auto keys = tq::ParseReleaseKeys(tq::launcherReleaseKeys)) updates.releaseKeys = *keys;
  return updates;
}

// What acts on the update that runs, or on the window while it runs, is served at once,
// beside the queue, since the update keeps the bridge's worker busy:
// - Cancel: the update ends with its own answer, which says that it was cancelled; the
//   parts of large files fetched so far stay for the next run;
// - Pause and Resume: every transfer holds where it is, and goes on from there;
// - the support log's folder, opened in the file manager.
void BindImmediateOperations(tq::ScriptBridge& bridge, tq::LauncherApp& app) {
  using tq::AdaptOperation;
  using tq::CancelContext;
  static constexpr std::string_view kUpdates[] = {"tqCheckAndUpdate", "tqPlay", "tqRepair"};
  bridge.BindImmediate("tqCancelUpdate", AdaptOperation<>([&bridge](const CancelContext&) {
                         if (bridge.CancelCalls(kUpdates))
                           tq::LogEvent("update cancelled by the player");
                       }));
  bridge.BindImmediate("tqPauseUpdate",
                       AdaptOperation<>([&app](const CancelContext&) { (void)app.PauseUpdate(); }));
  bridge.BindImmediate("tqResumeUpdate",
                       AdaptOperation<>([&app](const CancelContext&) { app.ResumeUpdate(); }));
  bridge.BindImmediate("tqOpenLogFolder", AdaptOperation<>([](const CancelContext&) {
                         const std::string folder = tq::SupportLogDir();
                         // A log not written yet has no folder; the player still sees one.
                         (void)tq::fs::MkdirAll(folder, 0755);
                         tq::OpenFolder(folder);
                       }));
}

/// How often the window looks for a new release again while it stays open.
constexpr std::chrono::hours kAnnouncementRefresh{3};

// Once the window is up, and every few hours while it stays open (and at once after
// another channel was chosen), the launcher looks for a new release in the background:
// only its manifest is fetched (never while an update runs), and the page tells of it,
// with its news, when it differs from the folder's. The page's hook is missed when the
// page has not run its script yet; the state it asks for then carries the line.
class Announcer {
 public:
  Announcer(tq::LauncherApp& app, tq::ScriptBridge& bridge)
      : app_(app), bridge_(bridge), thread_([this] { Run(); }) {}
  ~Announcer() {
    {
      std::lock_guard lock(mu_);
      closing_.Cancel();
    }
    wake_.notify_all();
    thread_.join();
  }
  Announcer(const Announcer&) = delete;

  /// Looks again now, once the look under way (if any) is over.
  void Again() {
    {
      std::lock_guard lock(mu_);
      again_ = true;
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    std::string told;
    for (;;) {
      const tq::Announcement announced = app_.AnnounceUpdate(closing_);
      if (!announced.Text.empty()) {
        if (announced.Text != told) tq::LogEvent(announced.Text);
        told = announced.Text;
        bridge_.PushToHook("__tqUpdateAvailable", tq::ToJson(announced));
      }
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, kAnnouncementRefresh, [this] { return closing_.Canceled() || again_; });
      if (closing_.Canceled()) return;
      again_ = false;
    }
  }

  tq::LauncherApp& app_;
  tq::ScriptBridge& bridge_;
  tq::CancelContext closing_;  // Ends a look under way when the window goes.
  std::mutex mu_;
  std::condition_variable wake_;
  bool again_ = false;
  std::thread thread_;  // Last: it starts once the rest is made.
};

void BindLauncherOperations(tq::ScriptBridge& bridge, tq::LauncherApp& app, tq::WebView& window,
                            std::atomic<bool>& restarting, std::atomic<bool>& onTrial,
                            Announcer& announcer) {
  using tq::ActionResult;
  using tq::AdaptOperation;
  using tq::CancelContext;
  using tq::Config;
  using tq::FolderChoice;
  // Once an update has replaced the launcher's files, the window ends right after the
  // answer has reached the page, and the new launcher starts in its place.
  auto restartAfter = [&app, &bridge, &window, &restarting](ActionResult r) {
    if (app.RestartPending())
      bridge.AfterAnswer([&window, &restarting] {
        window.Dispatch([&window, &restarting] {
          restarting = true;
          window.Terminate();
        });
      });
    return r;
  };
  // A new launcher on trial has come up once its page asks for its first state: the
  // old files go, and the page tells the player.
  bridge.Bind(
      "tqGetState", AdaptOperation<>([&app, &onTrial](const CancelContext&) {
        if (onTrial.exchange(false))
          if (std::string line = tq::MarkLauncherGood(tq::ExecutableDir(), tq::kLauncherVersion);
              !line.empty())
            app.TellOfLauncher(std::move(line));
        return app.GetState();
      }));
  // The folder field takes a leading "~" for the home folder; the settings get the
  // folder it stands for.
  auto withHome = [](Config cfg) {
    cfg.D2Dir = tq::ExpandHome(cfg.D2Dir);
    return cfg;
  };
  // Another channel chosen has a release of its own to announce.
  bridge.Bind("tqSaveConfig", AdaptOperation<Config>([&app, &announcer, withHome](
                                                         const CancelContext&, Config cfg) {
                const std::string before = app.Channel();
                tq::LauncherState state = app.SaveConfig(withHome(std::move(cfg)));
                if (state.Config.Channel != before) announcer.Again();
                return state;
              }));
  bridge.Bind("tqCheckStatus",
              AdaptOperation<>([&app](const CancelContext&) { return app.CheckStatus(); }));
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&app, restartAfter](const CancelContext& stop) {
                return restartAfter(app.CheckAndUpdate(stop));
              }));
  bridge.Bind("tqRepair", AdaptOperation<>([&app, restartAfter](const CancelContext& stop) {
                return restartAfter(app.Repair(stop));
              }));
  bridge.Bind("tqPlay", AdaptOperation<Config>(
                            [&app, restartAfter, withHome](const CancelContext& stop, Config cfg) {
                              return restartAfter(app.Play(withHome(std::move(cfg)), stop));
                            }));
  bridge.Bind("tqOpenWebsite",
              AdaptOperation<>([](const CancelContext&) { tq::OpenURL(tq::kWebsiteURL); }));
  bridge.Bind("tqBrowseFolder", AdaptOperation<FolderChoice>(
                                    [&window](const CancelContext& stop, FolderChoice typed) {
                                      return BrowseForFolder(window, typed.D2Dir, stop);
                                    }));
  BindImmediateOperations(bridge, app);
}

/// How long the old launcher waits for the new one to come up.
constexpr std::chrono::seconds kComeUpLimit{60};

// The launcher's files hold a new version now. The window goes first, with its browser,
// whose profile the new launcher's takes over; then the new launcher starts in the same
// folder and environment, and finds the player's settings where they were. This one
// waits until the new one has come up; when it ends before, the old files go back and
// the old launcher starts again, and tells the player.
int StartNewLauncher(std::unique_ptr<tq::WebView> window, const std::string& exePath) {
  window.reset();
  const std::string folder = tq::fs::CurrentDir().value_or("");
  for (const char* which : {"new", "old"}) {
    auto started = tq::ChildProgram::Start(exePath, {}, folder, tq::ChildProgram::Output::Discard);
    if (!started) {
      tq::LogEvent("starting the " + std::string(which) +
                   " launcher failed: " + started.error().message());
      tq::StopSupportLog(1);
      return 1;
    }
    tq::LogEvent("started the " + std::string(which) + " launcher " + exePath);
    if (std::string_view(which) == "old" ||
        !tq::RolledBackAfterStart(tq::ParentPath(exePath), **started, kComeUpLimit))
      break;
  }
  tq::StopSupportLog(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    // Printed from the mark, which keeps the mark in the program's file.
    std::printf("%s\n", tq::kLauncherVersionMark + std::string_view(tq::kVersionMarkPrefix).size());
    return 0;
  }
  // Taken first: once an update has replaced the launcher's file, the system may name
  // it otherwise.
  const std::string exePath = tq::ExecutablePath();
  const std::string exeDir = tq::ExecutableDir();

  // A second start brings the running launcher forward instead of opening a window
  // that would update the same folder. The window comes after the claim, and the
  // claim is given up before the window goes.
  std::atomic<tq::WebView*> shown{nullptr};
  auto instance = tq::SingleInstance::Claim("tarnquill-launcher", [&shown] {
    if (tq::WebView* window = shown.load()) window->Dispatch([window] { window->Present(); });
  });
  if (instance && !*instance) return 0;
  // What this start finds of a swap of the launcher's files. When this program's file
  // went back to the old launcher, that one starts instead.
  tq::SwapAtStart swap;
  const bool swapped = tq::fs::IsDir(tq::JoinPath({exeDir, tq::kLauncherStagingName}));
  if (swapped) {
    tq::StartSupportLog("tarnquill-launcher");
    swap = tq::ResumeLauncherSwap(exePath, tq::kLauncherVersion, tq::Starter::Window);
    if (swap.restart) {
      if (instance) instance->reset();
      if (auto started = tq::LaunchGameProcess(exePath, tq::fs::CurrentDir().value_or(""), {});
          !started)
        tq::LogEvent("starting the old launcher failed: " + started.error().message());
      tq::StopSupportLog(0);
      return 0;
    }
  }
  std::atomic<bool> onTrial{swap.onTrial};

  auto created = tq::WebView::CreateOrReport({.title = "Tarnquill Diablo 2 \u2014 Launcher",
                                              .width = 900,
                                              .height = 590,
                                              .centre = true,
                                              .minWidth = tq::kPageMinWidth,
                                              .minHeight = tq::kPageMinHeight,
                                              .background = tq::kPageBackground,
                                              .iconName = tq::launcherIconName,
                                              .iconImages = tq::launcherIconImages});
  if (!created) return 1;
  tq::WebView& window = *created;
  shown = &window;
  if (!swapped) tq::StartSupportLog("tarnquill-launcher");

  // Answers and progress leave the worker through the window's one task queue, so
  // they reach the page in the order they were raised.
  tq::ScriptBridge bridge(
      [&window](std::string script) { window.EvaluateLater(std::move(script)); },
      [&window](std::function<std::string()> make) {
        window.Dispatch([&window, make = std::move(make)] { window.Evaluate(make()); });
      });
  auto app = tq::NewLauncherApp(
      exeDir,
      [&bridge](tq::ProgressEvent ev) {
        bridge.PushLatestToHook("__tqProgress", ev.Stage, tq::ToJson(ev));
      },
      LauncherUpdates(exePath));
  if (!swap.notice.empty()) app->TellOfLauncher(swap.notice);

  std::atomic<bool> restarting{false};
  std::optional<Announcer> announcer;
  announcer.emplace(*app, bridge);
  BindLauncherOperations(bridge, *app, window, restarting, onTrial, *announcer);
  window.AddInitScript(bridge.InitScript(window.PostFunctionExpression()));
  window.OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  window.LoadHtml(std::string(tq::launcherPage), tq::kPageAddress);
  window.Run();

  // A run still under way is cancelled; it removes its temporary file on the way out.
  announcer.reset();
  bridge.Stop();
  if (instance) instance->reset();
  if (restarting) return StartNewLauncher(std::move(created), exePath);
  tq::StopSupportLog(0);
  return 0;
}
