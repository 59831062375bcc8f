#include "update/in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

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

}  // namespace
}  // namespace tq
