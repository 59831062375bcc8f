// A test host: the launcher's window shell and script bridge around a test page
// instead of the launcher page, with stand-in operations whose timing the page can
// observe. The page reports what it saw through the bound function "tqReport"; each
// report (its JSON argument array) is appended to the report file as one line, and
// the first report ends the program.
//   ui_host_test <page.html> <report file>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "app/page.h"
#include "launcher/records.h"
#include "realm/probe.h"
#include "ui/bridge.h"
#include "ui/webview.h"
#include "update/progress.h"

namespace {

using namespace std::chrono_literals;
using tq::AdaptOperation;
using tq::CancelContext;

// Sleeps for `span` unless the host shuts down first.
void Pause(const CancelContext& stop, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!stop.Canceled() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
}

tq::ProgressEvent Progress(const char* stage, int64_t percent) {
  tq::ProgressEvent ev;
  ev.Stage = stage;
  ev.Percent = percent;
  ev.Message = std::string(stage) + " " + std::to_string(percent);
  return ev;
}

void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ui_host_test <page.html> <report file>\n");
    return 2;
  }
  std::ifstream pageFile(argv[1], std::ios::binary);
  const std::string page((std::istreambuf_iterator<char>(pageFile)), {});
  const std::string reportPath = argv[2];

  auto created =
      tq::WebView::CreateOrReport({.title = "Tarnquill host test", .width = 600, .height = 400});
  if (!created) return 1;
  tq::WebView& window = *created;
  tq::ScriptBridge bridge(
      [&window](std::string script) { window.EvaluateLater(std::move(script)); });

  bridge.Bind("tqBegin",
              AdaptOperation<>([&](const CancelContext&) { AppendLine(reportPath, "begin"); }));
  bridge.Bind("tqGetState", AdaptOperation<>([](const CancelContext&) {
                tq::LauncherState state;
                state.Version = "host-test";
                return state;
              }));
  bridge.Bind("tqSaveConfig", AdaptOperation<tq::Config>([](const CancelContext&, tq::Config cfg) {
                tq::LauncherState state;
                state.Config = std::move(cfg);
                return state;
              }));
  bridge.Bind("tqCheckStatus", AdaptOperation<>([](const CancelContext& stop) {
                Pause(stop, 500ms);
                tq::RealmStatus status;
                status.Host = "slow";
                return status;
              }));
  bridge.Bind("tqCheckAndUpdate", AdaptOperation<>([&](const CancelContext& stop) {
                bridge.PushToHook("__tqProgress", tq::ToJson(Progress("downloading", 10)));
                Pause(stop, 1500ms);
                bridge.PushToHook("__tqProgress", tq::ToJson(Progress("ready", 100)));
                tq::ActionResult result;
                result.OK = true;
                result.Message = "done";
                return result;
              }));
  bridge.Bind("tqReport", [&](std::string_view arguments, const CancelContext&) {
    AppendLine(reportPath, std::string(arguments));
    window.Dispatch([&window] { window.Terminate(); });
    return tq::Result<std::string>("null");
  });

  window.AddInitScript(bridge.InitScript(window.PostFunctionExpression()));
  window.OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  window.LoadHtml(page, tq::kPageAddress);
  window.Run();
  bridge.Stop();
  return 0;
}
