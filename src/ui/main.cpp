// The launcher's entry point: opens the window, builds the application object, binds
// the page's six host functions and runs the window until it is closed.
#include <atomic>
#include <string>

#include "base/build_config.h"
#include "launcher/app.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "ui/bridge.h"
#include "ui/page.h"
#include "ui/webview.h"

namespace {

void BindLauncherOperations(tq::ScriptBridge& bridge, tq::LauncherApp& app) {
  using tq::AdaptOperation;
  using tq::CancelContext;
  using tq::Config;
  bridge.Bind("tqGetState",
              AdaptOperation<>([&app](const CancelContext&) { return app.GetState(); }));
  bridge.Bind("tqSaveConfig", AdaptOperation<Config>([&app](const CancelContext&, Config cfg) {
                return app.SaveConfig(std::move(cfg));
              }));
  bridge.Bind("tqCheckStatus",
              AdaptOperation<>([&app](const CancelContext&) { return app.CheckStatus(); }));
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&app](const CancelContext& stop) {
                return app.CheckAndUpdate(stop);
              }));
  bridge.Bind("tqPlay", AdaptOperation<Config>([&app](const CancelContext& stop, Config cfg) {
                return app.Play(std::move(cfg), stop);
              }));
  bridge.Bind("tqOpenWebsite",
              AdaptOperation<>([](const CancelContext&) { tq::OpenURL(tq::kWebsiteURL); }));
}

}  // namespace

int main() {
  const std::string exeDir = tq::ExecutableDir();

  // A second start brings the running launcher forward instead of opening a window
  // that would update the same folder. The window comes after the claim, and the
  // claim is given up before the window goes.
  std::atomic<tq::WebView*> shown{nullptr};
  auto instance = tq::SingleInstance::Claim("tarnquill-launcher", [&shown] {
    if (tq::WebView* window = shown.load()) window->Dispatch([window] { window->Present(); });
  });
  if (instance && !*instance) return 0;

  auto created = tq::WebView::CreateOrReport(
      {.title = "Tarnquill Diablo 2 \u2014 Launcher", .width = 900, .height = 590, .centre = true});
  if (!created) return 1;
  tq::WebView& window = *created;
  shown = &window;

  // Answers and progress leave the worker through the window's one task queue, so
  // they reach the page in the order they were raised.
  tq::ScriptBridge bridge(
      [&window](std::string script) { window.EvaluateLater(std::move(script)); });
  auto app =
      tq::NewLauncherApp(exeDir, [&bridge](tq::ProgressEvent ev) { bridge.PushProgress(ev); });

  BindLauncherOperations(bridge, *app);
  window.AddInitScript(bridge.InitScript(window.PostFunctionExpression()));
  window.OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  window.LoadHtml(std::string(tq::launcherPage), tq::kPageAddress);
  window.Run();

  // A run still under way is cancelled; it removes its temporary file on the way out.
  bridge.Stop();
  if (instance) instance->reset();
  return 0;
}
