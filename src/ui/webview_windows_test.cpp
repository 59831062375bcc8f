// The Windows window shell against the stand-in WebView2 runtime
// (tests/window/stand_in_runtime.cpp), which the test ui_stand_in_runtime_install
// registers in the Wine prefix where the real runtime would be. The stand-in records what
// the backend asks of the runtime and fires the events a page causes; these tests read
// that record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

// clang-format off
#include "platform/internal/win_utf.h"
#include <dlgs.h>
// clang-format on
#include "tests/window/stand_in_runtime.h"
#include "ui/bridge.h"
#include "ui/webview.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An address of the launcher's own kind: an https origin under .invalid.
constexpr const char* kAddress = "https://launcher.tarnquill.invalid/";
const std::wstring kAddressW = win::Wide(kAddress);
// The page carries this policy in its meta element, and the test of the served page expects the
// same text as a response header.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'";
// The dash is written as its three UTF-8 bytes, so comparing the served body with this string also
// shows that text beyond ASCII arrives unchanged.
const std::string kPage = std::string("<!DOCTYPE html><html><head><meta charset=\"UTF-8\">") +
                          "<meta http-equiv=\"Content-Security-Policy\" content=\"" + kPolicy +
                          "\"></head><body>Tarnquill \xE2\x80\x94 test page</body></html>";

// The stand-in's test controls, found in the loaded runtime.
struct StandIn {
  // The pointers stay null until Find succeeds, so nothing may be called through them before that.
  StandInLogFn log = nullptr;
  StandInServedBodyFn servedBody = nullptr;
  StandInNavigateFn navigate = nullptr;
  StandInNavigateFrameFn navigateFrame = nullptr;
  StandInOpenWindowFn openWindow = nullptr;
  StandInRequestFn request = nullptr;
  StandInPostMessageFn postMessage = nullptr;

  // Looks only among modules already loaded, so a WebView must have been created first. False
  // means that the DLL is absent or lacks one of the exports; the chain stops at the first one
  // missing and leaves the later pointers null.
  bool Find() {
    HMODULE dll = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
    if (!dll) return false;
    // Takes the function type from the field being filled, so each field's declaration must match
    // the export's real signature: the cast checks nothing.
    auto get = [dll](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(GetProcAddress(dll, name)));
      return fn != nullptr;
    };
    return get(log, "StandInLog") && get(servedBody, "StandInServedBody") &&
           get(navigate, "StandInNavigate") && get(navigateFrame, "StandInNavigateFrame") &&
           get(openWindow, "StandInOpenWindow") && get(request, "StandInRequest") &&
           get(postMessage, "StandInPostMessage");
  }
};

// Serves the UI thread's messages until `done` holds; false after `limit`.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds at once,
  // whatever the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // Wakes for a message or after 20 ms. The timeout matters because some conditions are flags
    // set by another thread, which posts nothing to wake this one.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    // Empties the queue before the condition is looked at again, since one wake can stand for
    // several messages.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

class WindowTest : public ::testing::Test {
 protected:
  // The order matters: creating the view loads the runtime, Find then needs it loaded, and the log
  // can be read only after Find. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto created = WebView::Create({.title = "Tarnquill Diablo 2 \u2014 Launcher",
                                    .width = 900,
                                    .height = 590,
                                    .minWidth = 800,
                                    .minHeight = 560,
                                    .background = 0x09080a});
    ASSERT_TRUE(created)
        << created.error().message()
        << " (the stand-in runtime is registered by the test ui_stand_in_runtime_install)";
    window_ = std::move(*created);
    ASSERT_TRUE(runtime_.Find()) << "the runtime loaded is not the stand-in";
    logStart_ = std::string(runtime_.log()).size();
    // Searches by class name alone, so it counts on no other launcher window being open in the
    // session.
    hwnd_ = FindWindowW(L"TarnquillLauncherWindow", nullptr);
    ASSERT_NE(hwnd_, nullptr);
  }

  // What the stand-in recorded since this test's window was made.
  std::string Log() const { return std::string(runtime_.log()).substr(logStart_); }
  // A plain substring search: a short text such as "focus" matches anywhere in the record, so
  // callers add a newline or more text where the exact entry matters.
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  void LoadPage() {
    window_->LoadHtml(kPage, kAddress);
    ASSERT_TRUE(PumpUntil([&] { return Logged("served " + std::string(kAddress)); })) << Log();
  }

  StandIn runtime_;
  std::unique_ptr<WebView> window_;
  size_t logStart_ = 0;
  HWND hwnd_ = nullptr;
};

// The requested 900 x 590 is the outer size, frame included, scaled from 96 dpi: at 144 dpi the
// window should measure 1350 x 885.
TEST_F(WindowTest, HasItsTitleAndSizeIsCentredAndFocusesThePageOnActivation) {
  wchar_t title[128] = {};
  GetWindowTextW(hwnd_, title, 128);
  EXPECT_EQ(win::Narrow(title), "Tarnquill Diablo 2 \u2014 Launcher");
  EXPECT_NE(GetWindowLongW(hwnd_, GWL_STYLE) & WS_THICKFRAME, 0) << "resizable";
  EXPECT_TRUE(IsWindowVisible(hwnd_));

  RECT outer;
  GetWindowRect(hwnd_, &outer);
  const int dpi = static_cast<int>(GetDpiForSystem());
  const int width = MulDiv(900, dpi, 96);
  const int height = MulDiv(590, dpi, 96);
  EXPECT_EQ(outer.right - outer.left, width);
  EXPECT_EQ(outer.bottom - outer.top, height);
  // Centred on the primary screen: at 96 dpi on a 1920 x 1080 screen, left is (1920 - 900) / 2 =
  // 510 and top is (1080 - 590) / 2 = 245.
  EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);

  RECT client;
  // A client rectangle starts at 0,0, so right and bottom are its width and height.
  GetClientRect(hwnd_, &client);
  const std::string clientSize = std::to_string(client.right) + "x" + std::to_string(client.bottom);
  // The controller was made before this test's record starts: its first bounds and
  // focus are in the whole record.
  const std::string whole = runtime_.log();
  EXPECT_THAT(whole, HasSubstr("bounds " + clientSize));
  EXPECT_THAT(whole, HasSubstr("visible 1"));

  // The user resizes the window.
  SetWindowPos(hwnd_, nullptr, 0, 0, MulDiv(1000, dpi, 96), MulDiv(650, dpi, 96),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // SetWindowPos on a window of this thread delivers the size messages before it returns, so the
  // record can be read without pumping.
  GetClientRect(hwnd_, &client);
  EXPECT_TRUE(
      Logged("bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom)))
      << "the view follows the window's size: " << Log();

  // Without this check, an earlier focus entry could satisfy the one after the activation.
  ASSERT_FALSE(Logged("focus"));
  SendMessageW(hwnd_, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_TRUE(Logged("focus"));
}

TEST_F(WindowTest, KeepsItsSmallestSizeAndShowsItsOwnColourBeforeThePage) {
  // The browser's background, set before anything could paint.
  EXPECT_THAT(std::string(runtime_.log()), HasSubstr("background #09080a/255"));

  // The window's own area, until the browser covers it.
  HDC screen = GetDC(hwnd_);
  // The erase is drawn into a small off-screen bitmap, so the result doesn't depend on what covers
  // the window. The bitmap is made from the window's DC because one made from a new memory DC
  // would be monochrome.
  HDC canvas = CreateCompatibleDC(screen);
  HBITMAP pixels = CreateCompatibleBitmap(screen, 8, 8);
  ReleaseDC(hwnd_, screen);
  HGDIOBJ old = SelectObject(canvas, pixels);
  // A non-zero answer to WM_ERASEBKGND means that the window has erased the background itself.
  EXPECT_NE(SendMessageW(hwnd_, WM_ERASEBKGND, reinterpret_cast<WPARAM>(canvas), 0), 0);
  // The colour is configured as 0x09080a, red first, while a COLORREF keeps red in the lowest
  // byte; RGB() puts the parts in the right places.
  EXPECT_EQ(GetPixel(canvas, 1, 1), RGB(0x09, 0x08, 0x0a));
  // A bitmap can't be deleted while it is selected into a DC, so the old one goes back first.
  SelectObject(canvas, old);
  DeleteObject(pixels);
  DeleteDC(canvas);

  // The smallest outer size that leaves the page 800 x 560 at this dpi.
  const UINT dpi = GetDpiForWindow(hwnd_);
  RECT frame{0, 0, MulDiv(800, static_cast<int>(dpi), 96), MulDiv(560, static_cast<int>(dpi), 96)};
  // Grows the client area by the frame, which can make left and top negative; the outer size is
  // therefore always taken as a difference.
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  MINMAXINFO limits{};
  SendMessageW(hwnd_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, frame.right - frame.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, frame.bottom - frame.top);
  // A resize below it is held there.
  SetWindowPos(hwnd_, nullptr, 0, 0, MulDiv(400, static_cast<int>(dpi), 96),
               MulDiv(300, static_cast<int>(dpi), 96), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT outer;
  // 400 x 300 was asked for, below the 800 x 560 page minimum, so the window should have exactly
  // the minimum outer size.
  GetWindowRect(hwnd_, &outer);
  EXPECT_EQ(outer.right - outer.left, frame.right - frame.left);
  EXPECT_EQ(outer.bottom - outer.top, frame.bottom - frame.top);
}

TEST_F(WindowTest, PresentRestoresAMinimisedWindowAndFocusesThePage) {
  ShowWindow(hwnd_, SW_MINIMIZE);
  ASSERT_TRUE(PumpUntil([&] { return IsIconic(hwnd_) != FALSE; }));
  window_->Present();
  // Waits for both effects, so the order in which restoring and focusing happen doesn't matter.
  ASSERT_TRUE(PumpUntil([&] { return !IsIconic(hwnd_) && Logged("focus"); })) << Log();
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  EXPECT_EQ(GetForegroundWindow(), hwnd_);
}

TEST_F(WindowTest, AddsTheInitScriptBeforeThePageAndServesThePageWithItsPolicy) {
  window_->AddInitScript("window.tqMarker = 1;");
  LoadPage();
  const std::string log = Log();
  const size_t script = log.find("init-script window.tqMarker = 1;");
  const size_t navigate = log.find(std::string("navigate ") + kAddress);
  const size_t served = log.find(std::string("served ") + kAddress + " 200");
  // These checks must come before the comparisons: npos is the largest size_t, so a missing later
  // entry would pass EXPECT_LT.
  ASSERT_NE(script, std::string::npos) << log;
  ASSERT_NE(navigate, std::string::npos) << log;
  ASSERT_NE(served, std::string::npos) << log;
  EXPECT_LT(script, navigate);
  EXPECT_LT(navigate, served);
  EXPECT_THAT(log, HasSubstr(std::string("header Content-Security-Policy: ") + kPolicy + "\n"));
  EXPECT_THAT(log, HasSubstr("header Content-Type: text/html; charset=utf-8\n"));
  EXPECT_EQ(std::string(runtime_.servedBody()), kPage);

  // Nothing else is served, and no request goes past the backend to a network.
  EXPECT_THAT(std::string(runtime_.log()), HasSubstr("filter *"));
  // One address under our own origin, one on another host and one on the local machine: only the
  // exact page address is served, not everything below it.
  for (const std::wstring& other : {kAddressW + L"other.js", std::wstring(L"https://example.com/"),
                                    std::wstring(L"http://127.0.0.1:9/x.png")}) {
    SCOPED_TRACE(win::Narrow(other));
    EXPECT_EQ(runtime_.request(other.c_str()), 404);
  }
}

TEST_F(WindowTest, TakesMessagesOnlyFromOurPageAndAnswersThroughTheBridge) {
  ScriptBridge bridge([this](std::string script) { window_->EvaluateLater(std::move(script)); });
  // Returns the argument array as it came, so the answer shows both which call was handled and how
  // its text was converted.
  bridge.Bind("tqEcho",
              [](std::string_view arguments, const CancelContext&) -> Result<std::string> {
                return std::string(arguments);
              });
  window_->AddInitScript(bridge.InitScript(window_->PostFunctionExpression()));
  // The window keeps a reference to a local bridge, so no message may be delivered once the test
  // body has ended.
  window_->OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  LoadPage();

  // Calls are answered in order: had any of the first three reached the bridge, its
  // answer would come before the fourth's.
  runtime_.postMessage(L"https://example.com/", L"1 tqEcho [\"elsewhere\"]");
  // Shares our origin but not our exact address, so a check of the origin alone would let it
  // through.
  runtime_.postMessage((kAddressW + L"frame").c_str(), L"2 tqEcho [\"frame\"]");
  runtime_.postMessage(L"", L"3 tqEcho [\"nowhere\"]");
  // A message is the call's number, the function's name and a JSON array of arguments. The
  // accented letter goes in as UTF-16 and is expected back as the UTF-8 bytes C3 A9.
  runtime_.postMessage(kAddressW.c_str(), L"4 tqEcho [\"ours \u00e9\"]");
  const std::string answer =
      "execute window.__tqBridge && window.__tqBridge.settle(4, true, "
      "[\"ours \xC3\xA9\"]);";
  ASSERT_TRUE(PumpUntil([&] { return Logged(answer); })) << Log();
  EXPECT_FALSE(Logged("settle(1")) << Log();
  EXPECT_FALSE(Logged("settle(2")) << Log();
  EXPECT_FALSE(Logged("settle(3")) << Log();
  EXPECT_THAT(Log(), HasSubstr("window.chrome.webview"));
  bridge.Stop();
}

TEST_F(WindowTest, RefusesOtherDocumentsAndNewWindowsWithTheBrowsersOwnToolsOff) {
  LoadPage();
  EXPECT_TRUE(runtime_.navigate(L"https://example.com/")) << "a link elsewhere";
  // Even the page's own address is refused here, so the address alone is not what lets the
  // launcher's first load through.
  EXPECT_TRUE(runtime_.navigate(kAddressW.c_str())) << "a reload of our own page";
  EXPECT_TRUE(runtime_.navigateFrame(kAddressW.c_str())) << "a frame";
  EXPECT_TRUE(runtime_.openWindow(L"https://example.com/")) << "window.open";
  EXPECT_TRUE(runtime_.openWindow(kAddressW.c_str())) << "window.open of our own page";

  // The settings and the environment may be recorded while the window is being created, before
  // logStart_, so the whole log is searched.
  const std::string whole = runtime_.log();
  for (const char* setting : {"AreDefaultContextMenusEnabled=0", "AreDevToolsEnabled=0",
                              "AreBrowserAcceleratorKeysEnabled=0", "IsStatusBarEnabled=0",
                              "AreHostObjectsAllowed=0", "IsZoomControlEnabled=0"}) {
    SCOPED_TRACE(setting);
    // The newline ends the match at the value, so an entry such as "=01" would not count.
    EXPECT_THAT(whole, HasSubstr(std::string("setting ") + setting + "\n"));
  }

  // The profile in the launcher's own folder under %LOCALAPPDATA%, whatever the
  // executable is called; the installed (Evergreen) runtime asked for.
  wchar_t local[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
  EXPECT_THAT(whole, HasSubstr("environment profile=" + win::Narrow(local) +
                               "\\tarnquill-launcher\\WebView2 runtime=0 "));
}

// The dialog that `owner` owns, once one shows; null after 30 seconds.
HWND AwaitOwnedDialog(HWND owner) {
  // 300 tries 100 ms apart make the 30 seconds.
  for (int tries = 0; tries < 300; ++tries) {
    HWND found = nullptr;
    // Steps through the top-level windows of the system's dialog class, each search continuing
    // after the previous hit. Checking the owner passes over dialogs of other windows.
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w && !found;
         w = FindWindowExW(nullptr, w, L"#32770", nullptr))
      if (GetWindow(w, GW_OWNER) == owner && IsWindowVisible(w)) found = w;
    if (found) return found;
    Sleep(100);
  }
  return nullptr;
}

TEST_F(WindowTest, PickFolderShowsTheFolderDialogOverTheWindowAndHandsOverThePick) {
  // Wine's own dialog stands in for the shell's. A thread plays the player: it waits for
  // the dialog over the launcher's window, reads its title, and cancels or types a
  // folder into its file name box and presses Open. A dialog that does not close is
  // cancelled after a while, so that the test fails instead of waiting for ever.
  wchar_t windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const std::string start = win::Narrow(windows);
  const std::string system = start + "\\system32";
  struct Case {
    const char* name;
    std::string typed;  // Empty: Cancel.
    std::string picked;
  } cases[] = {{"cancelled", "", ""}, {"a folder picked", system, system}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on the UI thread by the callback and read by the player thread, hence atomic.
    std::atomic<bool> answered = false;
    // The starting value differs from the empty string that a cancelled dialog hands over.
    std::string title, picked = "(none)";
    // Started before PickFolder so that the dialog gets its answer even if that call were to last
    // until it closes. The thread uses this loop's locals by reference, so it must be joined
    // before they go.
    std::thread player([&] {
      HWND dialog = AwaitOwnedDialog(hwnd_);
      if (!dialog) return;
      Sleep(500);  // A dialog just shown may still be filling itself in.
      wchar_t text[256] = {};
      // Asking from another thread sends a message to the dialog's thread, so the title arrives
      // only while that thread serves messages.
      GetWindowTextW(dialog, text, 256);
      title = win::Narrow(text);
      if (c.typed.empty()) {
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      } else {
        // This waits until the box has taken the text, so the Open command posted next finds the
        // folder already typed.
        SetDlgItemTextW(dialog, edt1, win::Wide(c.typed).c_str());
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
      }
      // Up to 10 seconds for the callback, after which the dialog is cancelled.
      for (int waited = 0; waited < 100 && !answered; ++waited) Sleep(100);
      if (!answered) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    window_->PickFolder("Choose the test folder", start, [&](std::string folder) {
      picked = std::move(folder);
      answered = true;
    });
    // The result is kept and tested only after the join: an ASSERT returns from the test, and
    // destroying a thread still joinable ends the process. Joining also makes `title` safe to read
    // here.
    const bool done = PumpUntil([&] { return answered.load(); }, 40s);
    player.join();
    ASSERT_TRUE(done) << "the dialog was not answered";
    EXPECT_EQ(title, "Choose the test folder");
    EXPECT_EQ(picked, c.picked);
  }
}

TEST_F(WindowTest, ACancelFromThePageIsServedWhileTheUpdateRunsAndStopsIt) {
  std::atomic<bool> started = false;
  ScriptBridge bridge([this](std::string script) { window_->EvaluateLater(std::move(script)); });
  // Runs until cancelled, or for 30 seconds at most, so a cancel that never arrives gives "ran
  // out" instead of a hang. The results are JSON text, hence the inner quotes.
  bridge.Bind("tqCheckAndUpdate",
              [&](std::string_view, const CancelContext& stop) -> Result<std::string> {
                started = true;
                const auto until = std::chrono::steady_clock::now() + 30s;
                while (!stop.Canceled() && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(5ms);
                return std::string(stop.Canceled() ? "\"cancelled\"" : "\"ran out\"");
              });
  constexpr std::string_view kUpdates[] = {"tqCheckAndUpdate"};
  // Bound as immediate because it has to run while the update is still busy; queued behind it, it
  // could act only after the update had ended.
  bridge.BindImmediate("tqCancelUpdate",
                       [&](std::string_view, const CancelContext&) -> Result<std::string> {
                         return std::string(bridge.CancelCalls(kUpdates) ? "true" : "false");
                       });
  window_->AddInitScript(bridge.InitScript(window_->PostFunctionExpression()));
  window_->OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  LoadPage();
  runtime_.postMessage(kAddressW.c_str(), L"1 tqCheckAndUpdate []");
  // The cancel must meet a running call, not one still waiting to start.
  ASSERT_TRUE(PumpUntil([&] { return started.load(); }));

  runtime_.postMessage(kAddressW.c_str(), L"2 tqCancelUpdate []");
  const std::string cancelAnswer = "settle(2, true, true);";
  const std::string updateAnswer = "settle(1, true, \"cancelled\");";
  // 10 seconds is well under the update's own 30, so only a cancelled update can answer in time.
  ASSERT_TRUE(PumpUntil([&] { return Logged(updateAnswer); }, 10s)) << Log();
  const std::string log = Log();
  ASSERT_NE(log.find(cancelAnswer), std::string::npos) << log;
  // The cancel's own answer has to be recorded before that of the call it stopped.
  EXPECT_LT(log.find(cancelAnswer), log.find(updateAnswer)) << "the cancel waited in the queue";
  EXPECT_TRUE(IsWindow(hwnd_));
  bridge.Stop();
}

TEST_F(WindowTest, ClosingWhileAnOperationRunsEndsCleanly) {
  std::atomic<bool> started = false;
  std::atomic<bool> sawCancel = false;
  ScriptBridge bridge([this](std::string script) { window_->EvaluateLater(std::move(script)); });
  bridge.Bind("tqSlow", [&](std::string_view, const CancelContext& stop) -> Result<std::string> {
    started = true;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop.Canceled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    sawCancel = stop.Canceled();
    return std::string("null");
  });
  window_->OnMessage([&bridge](std::string message) { bridge.OnMessage(message); });
  LoadPage();
  runtime_.postMessage(kAddressW.c_str(), L"1 tqSlow []");
  ASSERT_TRUE(PumpUntil([&] { return started.load(); }));

  // Posted, not sent, so that the close is handled inside Run, as it is when a user closes the
  // window while a call is busy.
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  const auto closing = std::chrono::steady_clock::now();
  window_->Run();
  // The check of sawCancel counts on the handler having finished by the time Stop returns.
  bridge.Stop();
  EXPECT_TRUE(sawCancel);
  // The handler would go on for 30 seconds by itself, so ending within 10 shows that closing cut
  // it short.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
  EXPECT_FALSE(IsWindow(hwnd_));
  // The WebView object still exists here although its window is gone; a task given to it now must
  // be dropped, not run.
  window_->Dispatch([] { ADD_FAILURE() << "a task ran after the window had gone"; });
  // Destroyed here instead of with the fixture, so that the record read next also covers the
  // destructor.
  window_.reset();
  EXPECT_TRUE(Logged("close\n")) << "the browser control is closed with the window";
  EXPECT_FALSE(Logged("settle(1")) << "no answer reaches a closed window";
}

}  // namespace
}  // namespace tq
