/*
 * Drives ProgressView with a clock moved by hand and a settable terminal width, and compares the
 * characters it writes. A Screen holds the text, the time and the width; its view reads the last
 * two through callbacks, so a test sets them before the Show they are meant for. The meter works
 * from those times, which makes the expected speeds and times left plain arithmetic on the events.
 * TimeLeftText and FormatSize are tested by themselves.
 */
#include "tools/progress_view.h"

#include <gtest/gtest.h>

namespace tq::cli {
namespace {

using namespace std::chrono_literals;

// The view's callbacks hold this Screen's address, so the Screen has to outlive the view and stay
// where it is. The clock starts at zero and moves only when a test moves it.
struct Screen {
  std::string text;
  ProgressView::Clock::time_point now{};
  size_t columns = 0;
  ProgressView View(bool terminal) {
    return ProgressView([this](std::string_view s) { text += s; }, terminal, [this] { return now; },
                        [this] { return columns; });
  }
};

// Fills only the file's own counts; the run's BytesDone and BytesToFetch keep their defaults, so
// the meter falls back to the file's.
ProgressEvent Downloading(std::string file, int64_t done, int64_t total, int64_t percent) {
  return {"downloading", file, done, total, percent, "Downloading " + file + "..."};
}

TEST(ProgressView, WritesOneLinePerEventOffTheTerminal) {
  Screen screen;
  ProgressView view = screen.View(false);
  view.Show({"checking", "a.txt", 0, 0, 0, "Checking a.txt..."});
  view.Show(Downloading("a.txt", 0, 2048, 0));
  // A full second is the shortest span that gives a speed: 2048 bytes over 1 s is 2.0 kB/s.
  // Nothing is left to fetch, so no time left follows.
  screen.now += 1s;
  view.Show(Downloading("a.txt", 2048, 2048, 50));
  view.Show({"ready", "", 0, 0, 100, "Tarnquill Diablo 2 v1 is ready to play."});
  view.Finish();
  EXPECT_EQ(screen.text,
            "[  0%] Checking a.txt...\n"
            "[  0%] Downloading a.txt... 0 B of 2.0 kB\n"
            "[ 50%] Downloading a.txt... 2.0 kB of 2.0 kB \u00b7 2.0 kB/s\n"
            "[100%] Tarnquill Diablo 2 v1 is ready to play.\n");
}

TEST(ProgressView, ShowsControlCharactersAsEscapesOnATerminalAndOff) {
  const ProgressEvent hostile{
      "error", "\x1b]0;owned\x07.dll", 0, 0, 0, "reading \x1b]0;owned\x07.dll: \x1b[2Jgone"};
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    Screen screen;
    ProgressView view = screen.View(terminal);
    // The download comes first so that on a terminal the name also passes through the bar, not
    // only through the message line.
    view.Show(Downloading(hostile.File, 1, 2, 50));
    view.Show(hostile);
    EXPECT_EQ(screen.text.find('\x1b'), std::string::npos) << screen.text;
    EXPECT_EQ(screen.text.find('\x07'), std::string::npos) << screen.text;
    EXPECT_NE(screen.text.find("reading \\x1b]0;owned\\x07.dll: \\x1b[2Jgone\n"), std::string::npos)
        << screen.text;
  }
}

TEST(ProgressView, RedrawsOneThrottledBarOnATerminal) {
  Screen screen;
  ProgressView view = screen.View(true);
  view.Show({"checking", "data/a-much-longer-name.mpq", 0, 0, 0, ""});
  view.Show(Downloading("data/a-much-longer-name.mpq", 0, 4 << 20, 0));  // Too soon: not drawn.
  screen.now += 1s;
  // The undrawn event still gave the meter its first sample, so 1,048,576 bytes over 1 s read as
  // 1.0 MB/s and the 3,145,728 left take 3 s. The longer text shrinks the bar to 13 cells, of
  // which 25% fills 3, and the line ends at 79 columns.
  view.Show(Downloading("data/a-much-longer-name.mpq", 1 << 20, 4 << 20, 25));
  screen.now += 10ms;
  view.Show(Downloading("data/a-much-longer-name.mpq", 4 << 20, 4 << 20, 100));  // Last chunk.
  view.Show({"checking", "b", 0, 0, 100, ""});                                   // Too soon.
  view.Show({"ready", "", 0, 0, 100, "Ready."});
  EXPECT_EQ(
      screen.text,
      "\r[........................]   0% data/a-much-longer-name.mpq"
      "\r[###..........]  25% ...-name.mpq  1.0 MB of 4.2 MB \u00b7 1.0 MB/s \u00b7 about 3 s left"
      "\r[########################] 100% ...longer-name.mpq  4.2 MB of 4.2 MB \u00b7 4.2 MB/s"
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
  const std::string first = "\r[........................]   0% ...é" + std::string(28, 'y');
  ASSERT_EQ(screen.text.substr(0, first.size()), first);
  const std::string second = "\r[############............]  50% b";
  // The first line takes 64 columns and the second 33, so 31 spaces cover what is left of the
  // first. Both sizes also count the \r, which cancels out.
  EXPECT_EQ(screen.text.substr(first.size()),
            second + std::string(DisplayWidth(first) - second.size(), ' ') + "\n");
}

TEST(ProgressView, EveryRedrawFitsTheTerminalItIsDrawnOn) {
  const std::string names[] = {"data/global/excel/a-rather-long-file-name.txt",
                               "データ/とても長いファイルの名前です.mpq", "x"};
  for (size_t columns : {60, 40, 24, 12, 200}) {
    Screen screen;
    screen.columns = columns;
    ProgressView view = screen.View(true);
    for (const std::string& name : names) {
      for (int64_t done : {0, 1 << 20, 4 << 20}) {
        // A second per event is past the redraw interval, so no event is skipped. The shift gives
        // 25 percent for 1 << 20 bytes and 100 for 4 << 20.
        screen.now += 1s;
        view.Show(Downloading(name, done, 4 << 20, done * 25 >> 20));
      }
    }
    view.Finish();
    // Each redraw starts with "\r"; none may reach the last column.
    size_t start = 0;
    while ((start = screen.text.find('\r', start)) != std::string::npos) {
      const size_t end = screen.text.find_first_of("\r\n", start + 1);
      const std::string line = screen.text.substr(start + 1, end - start - 1);
      SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
      // Strictly less: a line that filled the last column could wrap on some terminals, and \r
      // would then return to the wrong row.
      EXPECT_LT(DisplayWidth(line), columns);
      EXPECT_FALSE(line.empty());
      start = end;
    }
  }
  EXPECT_EQ(DisplayWidth("aé字😀"), 6u);
}

// Binary units, unlike the decimal ones of the transfer text: 1536 / 1024 is 1.5 KiB.
TEST(FormatSize, PicksAReadableUnit) {
  EXPECT_EQ(FormatSize(0), "0 B");
  EXPECT_EQ(FormatSize(1023), "1023 B");
  EXPECT_EQ(FormatSize(1536), "1.5 KiB");
  EXPECT_EQ(FormatSize(12.0 * 1024 * 1024), "12.0 MiB");
}

// The run's bytes as the window shows them: no speed until a second has passed (a
// first piece that comes at once would read as a speed the link never had), the speed
// over the last five seconds, so that a stall brings it down, the time left, and a run
// that resumes counts only what it moves from its first event on.
TEST(ProgressView, TellsTheRunsBytesSpeedAndTimeLeftAsTheWindowDoes) {
  struct Step {
    std::chrono::milliseconds at;
    int64_t done;
    int64_t total;
    const char* line;  // What follows "[ nn%] Downloading x..." for the event.
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // First piece: 3.0 MB in 2 s is 1.5 MB/s, and the 6.0 MB left take 4 s. Resumed: only the 6.4 MB
  // moved since the first event count, so 3.2 MB/s. Stall: 5.0 MB over 5 s is 1.0 MB/s; by 12 s
  // the window has seen no bytes move, and at 0 B/s there is no time left to tell. Another run:
  // the count falls back to 0, so the old samples go.
  const Case cases[] = {
      {"a first piece at once",
       {{0ms, 0, 9'000'000, "0 B of 9.0 MB"},
        {1ms, 1'000'000, 9'000'000, "1.0 MB of 9.0 MB"},
        {999ms, 1'500'000, 9'000'000, "1.5 MB of 9.0 MB"},
        {2000ms, 3'000'000, 9'000'000, "3.0 MB of 9.0 MB \u00b7 1.5 MB/s \u00b7 about 4 s left"}}},
      {"a resumed run",
       {{0ms, 105'000'000, 210'000'000, "105 MB of 210 MB"},
        {2000ms, 111'400'000, 210'000'000,
         "111 MB of 210 MB \u00b7 3.2 MB/s \u00b7 about 31 s left"}}},
      {"a stall",
       {{0ms, 0, 10'000'000, "0 B of 10 MB"},
        {1000ms, 5'000'000, 10'000'000, "5.0 MB of 10 MB \u00b7 5.0 MB/s \u00b7 about 1 s left"},
        {5000ms, 5'000'000, 10'000'000, "5.0 MB of 10 MB \u00b7 1.0 MB/s \u00b7 about 5 s left"},
        {12000ms, 5'000'000, 10'000'000, "5.0 MB of 10 MB \u00b7 0 B/s"}}},
      {"another run after the first",
       {{0ms, 0, 4'000, "0 B of 4.0 kB"},
        {2000ms, 4'000, 4'000, "4.0 kB of 4.0 kB \u00b7 2.0 kB/s"},
        {2100ms, 0, 9'000, "0 B of 9.0 kB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    ProgressView view = screen.View(false);
    const auto start = screen.now;
    std::string want;
    for (const Step& step : c.steps) {
      screen.now = start + step.at;
      // The file's counts are zero, so the bytes shown can come only from the run's.
      ProgressEvent e = Downloading("x", 0, 0, 50);
      e.BytesDone = step.done;
      e.BytesToFetch = step.total;
      view.Show(e);
      want += "[ 50%] Downloading x... " + std::string(step.line) + "\n";
    }
    EXPECT_EQ(screen.text, want);
  }
}

TEST(ProgressView, AFailureStandsOnItsOwnLineWithoutAPercent) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    Screen screen;
    ProgressView view = screen.View(terminal);
    view.Show({"error", "tq.mpq", 0, 0, 0, "writing tq.mpq: no space left on device"});
    EXPECT_EQ(screen.text, "writing tq.mpq: no space left on device\n");
  }
}

// Rounding can carry into the next unit: 59.6 s becomes 1 min, and 3571 s, or 59.5 min, becomes 1
// h 0 min. The least shown is 1 s, as for 0.2.
TEST(TimeLeftText, RoundsToTheUnitThatReads) {
  const std::pair<double, const char*> cases[] = {
      {0.2, "about 1 s left"},
      {59.4, "about 59 s left"},
      {59.6, "about 1 min left"},
      {150, "about 3 min left"},
      {3569, "about 59 min left"},
      {3571, "about 1 h 0 min left"},
      {7.5 * 3600, "about 7 h 30 min left"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(TimeLeftText(seconds), text) << seconds;
}

}  // namespace
}  // namespace tq::cli
