#include "update/in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(InFlight, ATransferWaitsForRoomWhichArrivedBytesAndEndedTransfersMake) {
  CancelContext ctx;
  InFlight inFlight(2, 1000);
  std::optional<InFlight::Hold> first(inFlight.Enter(ctx, 600));
  std::atomic<bool> entered = false;
  std::thread second([&] {
    auto hold = inFlight.Enter(ctx, 600);
    entered = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered) << "1200 bytes in flight where 1000 may be";
  first->Arrived(300);  // 300 still to come, and 600 fit beside them.
  second.join();
  EXPECT_TRUE(entered);

  // The cap of transfers holds whatever their size, and one larger than the budget goes
  // alone.
  auto a = inFlight.Enter(ctx, 0);
  entered = false;
  std::thread third([&] {
    auto hold = inFlight.Enter(ctx, 5000);
    entered = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered) << "5000 bytes beside another transfer";
  { auto gone = std::move(a); }
  third.join();
  EXPECT_TRUE(entered);

  // An ended run waits for nothing.
  auto held = inFlight.Enter(ctx, 1000);
  ctx.Cancel();
  auto none = inFlight.Enter(ctx, 1000);
}

TEST(InFlight, AFileTakesTheBytesOfItsSmallestFormFromTheBudget) {
  const auto file = [](std::optional<int64_t> size, int64_t frames, int64_t zstd) {
    ManifestFile f{"a.bin", "http://127.0.0.1:1/a.bin", std::string(64, 'a'), size};
    if (frames > 0) f.Frames = {"http://127.0.0.1:1/a.bin.frames", frames};
    if (zstd > 0) f.Zstd = {"http://127.0.0.1:1/a.bin.zst", zstd};
    return f;
  };
  const struct {
    ManifestFile file;
    int64_t bytes;
  } cases[] = {
      {file(1000, 0, 0), 1000},      {file(1000, 300, 0), 300}, {file(1000, 300, 200), 200},
      {file(1000, 0, 1200), 1000},  // A form larger than the file is not what comes.
      {file(std::nullopt, 0, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(BytesToBring(c.file), c.bytes);
  }
}

TEST(InFlight, AnUrgentTransferGoesBeforeTheOthersThatWait) {
  CancelContext ctx;
  InFlight inFlight(3, 1000);
  std::optional<InFlight::Hold> first(inFlight.Enter(ctx, 600));
  std::mutex mu;
  std::vector<std::string> order;
  const auto enter = [&](const char* name, int64_t bytes, Urgency urgency) {
    return std::thread([&, name, bytes, urgency] {
      auto hold = inFlight.Enter(ctx, bytes, urgency);
      std::lock_guard lock(mu);
      order.push_back(name);
    });
  };
  std::thread urgent = enter("pack", 600, Urgency::First);
  std::this_thread::sleep_for(50ms);
  // It would fit beside the first, but the urgent one, which does not yet, waits before
  // it; and it does not fit beside the urgent one, which goes first.
  std::thread inTurn = enter("file", 400, Urgency::InTurn);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{});
  }
  first->Arrived(300);  // Room for the urgent one.
  urgent.join();
  inTurn.join();
  EXPECT_EQ(order, (std::vector<std::string>{"pack", "file"}));
}

}  // namespace
}  // namespace tq
