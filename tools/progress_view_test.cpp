/*
 * Drives ProgressView with a string in place of the terminal and a clock that moves only when a
 * test moves it, so redraws, speeds and widths come out exactly. A test takes a view from a
 * Screen, shows events, advances `now` between them and compares the collected text.
 */
#include "tools/progress_view.h"

#include <gtest/gtest.h>

namespace tq::cli {
namespace {

using namespace std::chrono_literals;

struct Screen {
  std::string text;
  ProgressView::Clock::time_point now{};
  // With 0 the view assumes 80 columns and uses 79 of them.
  size_t columns = 0;
  // The callbacks hold `this`, so the Screen must outlive the view and stay where it is.
  ProgressView View(bool terminal) {
    return ProgressView([this](std::string_view s) { text += s; }, terminal, [this] { return now; },
                        [this] { return columns; });
  }
};

// `percent` is given apart from the byte counts because it covers the whole run: a finished file
// may come with 50.
ProgressEvent Downloading(std::string file, int64_t done, int64_t total, int64_t percent) {
  return {"downloading", file, done, total, percent, "Downloading " + file + "..."};
}

TEST(ProgressView, WritesOneLinePerEventOffTheTerminal) {
  Screen screen;
  ProgressView view = screen.View(false);
  view.Show({"checking", "a.txt", 0, 0, 0, "Checking a.txt..."});
  view.Show(Downloading("a.txt", 0, 2048, 0));
  // The event above only started the speed measurement and so printed no speed; 2048 bytes in this
  // second give 2.0 KiB/s.
  screen.now += 1s;
  view.Show(Downloading("a.txt", 2048, 2048, 50));
  view.Show({"ready", "", 0, 0, 100, "Tarnquill Diablo 2 v1 is ready to play."});
  view.Finish();
  EXPECT_EQ(screen.text,
            "[  0%] Checking a.txt...\n"
            "[  0%] Downloading a.txt... 0 B of 2.0 KiB\n"
            "[ 50%] Downloading a.txt... 2.0 KiB of 2.0 KiB, 2.0 KiB/s\n"
            "[100%] Tarnquill Diablo 2 v1 is ready to play.\n");
}

TEST(ProgressView, ShowsControlCharactersAsEscapesOnATerminalAndOff) {
  const ProgressEvent hostile{
      "error", "\x1b]0;owned\x07.dll", 0, 0, 0, "reading \x1b]0;owned\x07.dll: \x1b[2Jgone"};
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    Screen screen;
    ProgressView view = screen.View(terminal);
    view.Show(Downloading(hostile.File, 1, 2, 50));
    view.Show(hostile);
    EXPECT_EQ(screen.text.find('\x1b'), std::string::npos) << screen.text;
    EXPECT_EQ(screen.text.find('\x07'), std::string::npos) << screen.text;
    // The text is searched for, not compared whole: off the terminal "[  0%] " precedes it, on the
    // terminal it follows the closed bar line.
    EXPECT_NE(screen.text.find("reading \\x1b]0;owned\\x07.dll: \\x1b[2Jgone\n"), std::string::npos)
        << screen.text;
  }
}

TEST(ProgressView, RedrawsOneThrottledBarOnATerminal) {
  Screen screen;
  ProgressView view = screen.View(true);
  view.Show({"checking", "data/a-much-longer-name.mpq", 0, 0, 0, ""});
  // Though not drawn, this event starts the speed measurement, which runs before the redraw check.
  // So 1 MiB after 0.5 s gives 2.0 MiB/s, and 4 MiB after 0.51 s gives 7.8 MiB/s.
  view.Show(Downloading("data/a-much-longer-name.mpq", 0, 4 << 20, 0));  // Too soon: not drawn.
  screen.now += 500ms;
  view.Show(Downloading("data/a-much-longer-name.mpq", 1 << 20, 4 << 20, 25));
  screen.now += 10ms;
  view.Show(Downloading("data/a-much-longer-name.mpq", 4 << 20, 4 << 20, 100));  // Last chunk.
  view.Show({"checking", "b", 0, 0, 100, ""});                                   // Too soon.
  view.Show({"ready", "", 0, 0, 100, "Ready."});
  EXPECT_EQ(screen.text,
            "\r[........................]   0% data/a-much-longer-name.mpq"
            "\r[######..................]  25% data/a-much-longer-name.mpq  2.0 MiB/s"
            "\r[########################] 100% data/a-much-longer-name.mpq  7.8 MiB/s"
            "\nReady.\n");
  view.Finish();  // Nothing left open.
  EXPECT_TRUE(screen.text.ends_with("Ready.\n"));
}

TEST(ProgressView, BlanksOutTheRestOfALongerLineAndShortensLongNames) {
  Screen screen;
  ProgressView view = screen.View(true);
  // The cut falls inside the "é", which must not be split.
  view.Show(
      {"checking", "folder/" + std::string(40, 'x') + "é" + std::string(28, 'y'), 0, 0, 0, ""});
  screen.now += 1s;
  view.Show({"checking", "b", 0, 0, 50, ""});
  view.Finish();
  // A name gets at most 32 columns: "..." takes 3, and "é" with the 28 "y" fills the other 29.
  const std::string first = "\r[........................]   0% ...é" + std::string(28, 'y');
  ASSERT_EQ(screen.text.substr(0, first.size()), first);
  // Both strings start with "\r", which DisplayWidth counts as one column, so it cancels out in
  // the difference. This one is plain ASCII, so its size equals its width.
  const std::string second = "\r[############............]  50% b";
  EXPECT_EQ(screen.text.substr(first.size()),
            second + std::string(DisplayWidth(first) - second.size(), ' ') + "\n");
}

TEST(ProgressView, EveryRedrawFitsTheTerminalItIsDrawnOn) {
  const std::string names[] = {"data/global/excel/a-rather-long-file-name.txt",
                               "データ/とても長いファイルの名前です.mpq", "x"};
  // At 24 columns the bar shrinks to 12 cells and 3 columns remain for the name, enough for "x"
  // but not for a shortened name. At 12 columns the line is cut inside the bar itself.
  for (size_t columns : {60, 40, 24, 12, 200}) {
    Screen screen;
    screen.columns = columns;
    ProgressView view = screen.View(true);
    for (const std::string& name : names) {
      for (int64_t done : {0, 1 << 20, 4 << 20}) {
        // A second is longer than the redraw interval, so each event is drawn.
        screen.now += 1s;
        // The product is taken before the shift: 1 MiB gives 25 percent, 4 MiB gives 100.
        view.Show(Downloading(name, done, 4 << 20, done * 25 >> 20));
      }
    }
    view.Finish();
    // Each redraw starts with "\r"; none may reach the last column.
    size_t start = 0;
    while ((start = screen.text.find('\r', start)) != std::string::npos) {
      // A line ends at the next redraw's "\r" or, for the last one, at the newline from Finish.
      const size_t end = screen.text.find_first_of("\r\n", start + 1);
      const std::string line = screen.text.substr(start + 1, end - start - 1);
      SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
      EXPECT_LT(DisplayWidth(line), columns);
      EXPECT_FALSE(line.empty());
      start = end;
    }
  }
  // Columns, not bytes: 1 + 1 + 2 + 2.
  EXPECT_EQ(DisplayWidth("aé字😀"), 6u);
}

TEST(FormatSize, PicksAReadableUnit) {
  EXPECT_EQ(FormatSize(0), "0 B");
  EXPECT_EQ(FormatSize(1023), "1023 B");
  EXPECT_EQ(FormatSize(1536), "1.5 KiB");
  EXPECT_EQ(FormatSize(12.0 * 1024 * 1024), "12.0 MiB");
}

TEST(FormatRate, PicksAReadableUnit) {
  EXPECT_EQ(FormatRate(0), "0 B/s");
  EXPECT_EQ(FormatRate(1023), "1023 B/s");
  EXPECT_EQ(FormatRate(1536), "1.5 KiB/s");
  EXPECT_EQ(FormatRate(12.0 * 1024 * 1024), "12.0 MiB/s");
  // The factor 3.0 makes the product a double; in int it would overflow.
  EXPECT_EQ(FormatRate(3.0 * 1024 * 1024 * 1024), "3.0 GiB/s");
}

}  // namespace
}  // namespace tq::cli
