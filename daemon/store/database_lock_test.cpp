/*
 * Tests the lock at two levels. The fixture's tests take and probe real lock files in a temporary
 * directory, first one service against another, then repeated starts against two probing threads.
 * The last test runs TakeServiceLock alone on scripted answers, which reach it through the global
 * fake, so that each outcome can be forced without a second process.
 */
#include "daemon/store/database_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Zelvo::Analytics::Daemon {
namespace {

namespace fs = std::filesystem;

// A database path in a directory of its own, removed with the fixture.
class DatabaseLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelvo-database-lock-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    database_ = (dir_ / "analytics.db").string();
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::string database_;
};

TEST_F(DatabaseLockTest, ASecondServiceIsRefusedAndTheProbeNamesTheFirst) {
  EXPECT_FALSE(DatabaseLock::Holder(database_)) << "no lock file yet";
  std::string error;
  std::unique_ptr<DatabaseLock> first = DatabaseLock::Acquire(database_, &error);
  ASSERT_TRUE(first) << error;
  // The lock belongs to the opened file, not to the process, so Holder and the second Acquire,
  // which open it anew, meet the first lock as another process would.
  const std::optional<DatabaseHolder> holder = DatabaseLock::Holder(database_);
  ASSERT_TRUE(holder);
  EXPECT_GT(holder->pid, 0);

  EXPECT_FALSE(DatabaseLock::Acquire(database_, &error));
  EXPECT_EQ(error, "another zelvo-analyticsd already uses the database " + database_ + " (" +
                       database_ + ".lock is locked)");

  // Destroying the lock closes its file, which releases the lock but does not delete the file.
  first.reset();
  EXPECT_FALSE(DatabaseLock::Holder(database_)) << "the lock file stays, unlocked";
  EXPECT_TRUE(DatabaseLock::Acquire(database_, &error)) << error;
}

// `zelvo-analytics status` and the device view ask who holds the lock while a service may be
// starting: a service never fails to start for it.
TEST_F(DatabaseLockTest, AServiceStartsWhileProbesAskWhoHoldsTheLock) {
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0};
  const auto probe = [&] {
    while (!stop) {
      DatabaseLock::Holder(database_);
      ++probes;
    }
  };
  std::string error;
  // The returned lock is a temporary that dies with this statement, so it is free again before the
  // threads and the loop start.
  ASSERT_TRUE(DatabaseLock::Acquire(database_, &error)) << error;  // the lock file exists
  std::thread one(probe), two(probe);
  int refused = 0;
  for (int start = 0; start < 300; ++start) {
    // Released at the end of each round, so the next start competes with the probes only.
    std::unique_ptr<DatabaseLock> lock = DatabaseLock::Acquire(database_, &error);
    if (!lock) {
      ++refused;
      ADD_FAILURE() << "start " << start << ": " << error;
      // Leaves the loop rather than the test: the threads must still be joined, since destroying a
      // joinable std::thread ends the program.
      if (refused == 3) break;
    }
  }
  stop = true;
  one.join();
  two.join();
  EXPECT_GT(probes.load(), 0);
}

// A lock file as the wait sees it: the answers of its exclusive and its shared attempts, in
// turn (the last one repeats), and how many shared locks were taken and not released.
struct FakeLockFile {
  std::vector<LockTry> exclusive;
  std::vector<LockTry> shared;
  std::size_t exclusiveTries = 0;
  std::size_t sharedTries = 0;
  int sharedHeld = 0;
};
// LockCalls holds plain function pointers, which cannot capture, so the fakes find the current
// case here; it must be set before TakeServiceLock runs.
FakeLockFile* fake = nullptr;

LockTry FakeAttempt(std::intptr_t, bool exclusive, int* osError) {
  const std::vector<LockTry>& answers = exclusive ? fake->exclusive : fake->shared;
  std::size_t& tries = exclusive ? fake->exclusiveTries : fake->sharedTries;
  // With answers busy, busy, busy, taken, tries 0 to 3 give them in turn and try 4 stays at index
  // 3. A list needs at least one answer, as size() - 1 wraps on an empty one.
  const LockTry answer = answers[std::min(tries++, answers.size() - 1)];
  if (answer == LockTry::kFailed) *osError = 13;
  if (!exclusive && answer == LockTry::kTaken) ++fake->sharedHeld;
  return answer;
}
void FakeRelease(std::intptr_t) { --fake->sharedHeld; }

TEST(TakeServiceLockTest, WaitsOutReadersOnlyAndForABoundedTime) {
  constexpr LockTry kTaken = LockTry::kTaken, kBusy = LockTry::kBusy, kFailed = LockTry::kFailed;
  struct Case {
    const char* name;
    FakeLockFile file;
    LockOutcome outcome;
  };
  // In "a reader, then a service", round one is busy but can be had shared, so it waits; round two
  // is busy both ways, which means a service. The last case runs on the real clock and takes about
  // kReaderWaitMs.
  const Case cases[] = {
      {"free", {{kTaken}, {kFailed}}, LockOutcome::kTaken},
      {"another service", {{kBusy}, {kBusy}}, LockOutcome::kHeldByService},
      {"readers that let go", {{kBusy, kBusy, kBusy, kTaken}, {kTaken}}, LockOutcome::kTaken},
      {"a reader, then a service", {{kBusy, kBusy}, {kTaken, kBusy}}, LockOutcome::kHeldByService},
      {"the exclusive attempt fails", {{kFailed}, {kTaken}}, LockOutcome::kFailed},
      {"the shared attempt fails", {{kBusy}, {kFailed}}, LockOutcome::kFailed},
      {"a reader that never lets go", {{kBusy}, {kTaken}}, LockOutcome::kHeldByReader},
  };
  // A copy, because the fakes change the counters and cases is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    fake = &c.file;
    int osError = 0;
    EXPECT_EQ(TakeServiceLock(0, {FakeAttempt, FakeRelease}, &osError), c.outcome);
    if (c.outcome == LockOutcome::kFailed) {
      EXPECT_EQ(osError, 13) << "the OS's error";
    }
    EXPECT_EQ(c.file.sharedHeld, 0);
    fake = nullptr;
  }
  EXPECT_EQ(LockRefusalText(LockOutcome::kHeldByReader, "a.db", "a.db.lock"),
            "cannot lock a.db.lock: another process has held it shared for 2 s");
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
