// End to end on a file system that fills: the service's database on a tmpfs of a few MiB that
// each test mounts and removes (skipped, saying so, where this process may not mount). What
// the service could not store stays with the application and is stored, once, when space
// returns; a service restarted on a full disk stays quiet.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using namespace ZelvoE2E;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FullDiskTest : public ::testing::Test {
 protected:
  void Mount(const char* size) {
    disk_ = dir_.File("disk");
    ASSERT_EQ(::mkdir(disk_.c_str(), 0700), 0);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs on " << disk_ << " (" << std::strerror(errno)
                   << "): the full-disk tests need a process that may mount (root)";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (service_ && service_->Running()) service_->Stop();
    if (service_) {
      const std::string log = service_->Log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }
    service_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  std::string Db() const { return disk_ + "/analytics.db"; }
  // The service with its database on the small disk (its endpoint and log beside the test).
  void Start() {
    if (!service_) {
      service_ =
          std::make_unique<ServiceProcess>(dir_.Path(), "", std::vector<std::string>{"--db", Db()});
    }
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }
  // The disk mounted, the service started on it and the data class registered; false when
  // the disk cannot be mounted (the test is skipped).
  bool Ready(const char* size) {
    Mount(size);
    if (!mounted_) return false;
    Start();
    EXPECT_EQ(session_.RegisterDataClass(&clicks_), R::Success);
    return !HasFatalFailure();
  }
  std::size_t FreeBytes() const {
    struct statvfs fs {};
    if (::statvfs(disk_.c_str(), &fs) != 0) return 0;
    return static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
  }
  // A file of its own on the disk, grown until at most `leave` bytes are left.
  void Fill(const std::string& name, std::size_t leave = 0) {
    const int fd = ::open((disk_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'b');
    while (FreeBytes() > leave && ::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void Unfill(const std::string& name) { ASSERT_EQ(::unlink((disk_ + "/" + name).c_str()), 0); }
  static int Lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }
  // The CPU time the service has used (user and system).
  std::chrono::milliseconds ServiceCpu() const {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(service_->Pid()) + "/stat"));
    std::string field;
    long long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

  TempDir dir_;
  AnalyticsSession session_{L"FullDisk", L"1", L"", L""};
  TestDataClass clicks_ = Clicks();
  std::string disk_;
  bool mounted_ = false;
  std::unique_ptr<ServiceProcess> service_;
};

// Pass rule: 60,000 events sent in batches of 100 while the database's file system fills,
// then space freed: at the end every event is stored exactly once (counted in SQL), every
// SendEvents that said Success had its events stored, and what was not stored stayed queued
// (no event left the queue without being stored).
TEST_F(FullDiskTest, WhatCouldNotBeStoredIsStoredOnceWhenSpaceReturns) {
  if (!Ready("16m")) return;
  // About 3 MiB left: the disk fills about a third of the way through.
  Fill("ballast", 3 * 1024 * 1024);
  constexpr int kEvents = 60000;
  int kept = 0, other = 0, firstKept = -1;
  std::size_t mostQueued = 0;
  bool freed = false;
  for (int x = 0; x < kEvents; ++x) {
    ASSERT_EQ(session_.CollectEvent(&clicks_, ClickEvent(x)), R::Success);
    if ((x + 1) % 100 != 0) continue;
    mostQueued = std::max(mostQueued, session_.GetQueuedEvents().size());
    const R::AnalyticsResult sent = session_.SendEvents();
    if (sent == R::Success) {
      ASSERT_TRUE(session_.GetQueuedEvents().empty());
      continue;
    }
    if (session_.LastFailure().serviceError == L"NotStored") {
      ++kept;
      if (firstKept < 0) firstKept = x;
      EXPECT_FALSE(session_.GetQueuedEvents().empty());
    } else {
      ++other;
    }
    // Space comes back once the service has been full for a while.
    if (!freed && kept >= 20) {
      Unfill("ballast");
      freed = true;
    }
  }
  const auto deadline = Clock::now() + 20s;
  while (session_.SendEvents() != R::Success && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_TRUE(freed) << "the disk never filled";
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Query(Db(),
                  "SELECT count(*), count(DISTINCT json_extract(record, '$.clicks.x')), "
                  "min(json_extract(record, '$.clicks.x')), "
                  "max(json_extract(record, '$.clicks.x')) FROM events"),
            "60000|60000|0|59999\n");
  std::cout << "[ figures  ] first kept at event " << firstKept << ", " << kept
            << " SendEvents answered NotStored, at most " << mostQueued << " events queued\n";
}

// Pass rule: restarted on a full disk, with an application sending every 100 ms, over 10 s
// the service uses under 5% of a core and writes under 100 log lines; the lock file says
// "cannot write (the disk is full) since ...", which `zelvo-analytics status` shows.
TEST_F(FullDiskTest, AServiceRestartedOnAFullDiskIsQuiet) {
  if (!Ready("2m")) return;
  int x = 0;
  for (int batch = 0; batch < 1000; ++batch) {
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(session_.CollectEvent(&clicks_, ClickEvent(x++)), R::Success);
    if (session_.SendEvents() != R::Success) break;
  }
  ASSERT_EQ(session_.LastFailure().serviceError, L"NotStored") << "the disk never filled";
  service_->Stop();
  Fill("ballast");
  Start();
  const int linesBefore = Lines(service_->Log());
  const std::chrono::milliseconds cpuBefore = ServiceCpu();
  const auto end = Clock::now() + 10s;
  int sends = 0;
  while (Clock::now() < end) {
    EXPECT_NE(session_.SendEvents(), R::Success);
    ++sends;
    std::this_thread::sleep_for(100ms);
  }
  const std::chrono::milliseconds cpu = ServiceCpu() - cpuBefore;
  const int lines = Lines(service_->Log()) - linesBefore;
  EXPECT_LT(cpu.count(), 500) << "ms of CPU in 10 s";
  EXPECT_LT(lines, 100) << service_->Log();
  EXPECT_NE(ReadFile(Db() + ".lock").find("cannot write (the disk is full) since "),
            std::string::npos);
  EXPECT_EQ(session_.LastFailure().serviceError, L"NotStored");
  std::cout << "[ figures  ] restarted on a full disk: " << sends << " SendEvents in 10 s, "
            << cpu.count() << " ms of the service's CPU, " << lines << " log lines\n";
}

}  // namespace
