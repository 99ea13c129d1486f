// The watchdog's view of a device: a loop the watchdog replaced can never mark the fresh loop
// searching, however its last beat and the restart interleave.
#include "cli/mining/device_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantorick {
namespace {

using Clock = DeviceWatch::Clock;
using std::chrono::seconds;

TEST(DeviceWatch, OnlyTheCurrentLoopsBeatsCount) {
  const Clock::time_point t0{};
  DeviceWatch watch;
  const auto first = watch.generation();
  watch.beat(first, true, t0);
  EXPECT_FALSE(watch.hung(seconds(60), t0 + seconds(60)));
  EXPECT_TRUE(watch.hung(seconds(60), t0 + seconds(61)));

  const auto fresh = watch.restart(t0 + seconds(61));
  EXPECT_NE(fresh, first);
  // The replaced loop's last batch lands after the restart: nothing changes.
  watch.beat(first, true, t0 + seconds(62));
  EXPECT_FALSE(watch.searching());
  EXPECT_FALSE(watch.takeMinedSinceFailure(first));
  // The fresh loop builds its dataset for longer than the limit: not hung, it is not searching.
  EXPECT_FALSE(watch.hung(seconds(60), t0 + seconds(600)));
  watch.beat(fresh, true, t0 + seconds(600));
  EXPECT_TRUE(watch.searching());
  EXPECT_TRUE(watch.takeMinedSinceFailure(fresh));
  EXPECT_FALSE(watch.takeMinedSinceFailure(fresh));  // taken
  watch.beat(fresh, false, t0 + seconds(601));
  EXPECT_FALSE(watch.hung(seconds(60), t0 + seconds(9000)));
}

// A replaced loop beating without pause while the watchdog restarts again and again: were the
// generation check and the write two steps, a beat that passed the check before a restart
// would land after it and mark the fresh loop searching. Under ThreadSanitizer this also shows
// the state is never touched outside the lock.
TEST(DeviceWatch, ARestartRacingAReplacedLoopsBeatLeavesTheFreshLoopIdle) {
  DeviceWatch watch;
  std::atomic<std::uint64_t> replaced = watch.generation();
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> beats = 0;
  std::thread oldLoop([&] {
    while (!done) {
      watch.beat(replaced.load(), true);
      ++beats;
    }
  });
  int marked = 0;
  for (int i = 0; i < 2000; ++i) {
    replaced = watch.generation();  // from now on the beating loop is the one being replaced
    watch.restart();
    // The beat under way at the restart has ended, and one more begun after it.
    const auto seen = beats.load();
    while (beats.load() < seen + 2) std::this_thread::yield();
    if (watch.searching()) ++marked;
  }
  done = true;
  oldLoop.join();
  EXPECT_EQ(marked, 0);
}

}  // namespace
}  // namespace vantorick
