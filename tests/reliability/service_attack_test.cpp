// zelvo-analyticsd under attack and faults, as a process: killed with SIGKILL in the middle of
// batches, loaded by hundreds of clients at once, held by slow clients, starved of
// descriptors, denied its disk, and approached by other users. What it acknowledged must be
// stored exactly once, its database must stay sound, and it must keep serving.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dataclass/test_data_class.h"
#include "rpc/testing/test_server.h"
#include "rpc/wire.h"
#include "tests/reliability/app_tools.h"
#include "tests/reliability/attack_tools.h"
#include "tests/reliability/service_fixture.h"
#include "tests/service_process.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace {

using namespace ZelvoE2E;
using namespace std::chrono_literals;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;
namespace R = Zelvo::Analytics::Emitters;
using Clock = std::chrono::steady_clock;

std::string Narrow(const std::wstring& text) { return Zelvo::Text::EncodeUtf8Replacing(text); }

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

class ServiceAttackTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The library must never raise SIGPIPE in its application: leave the signal deadly.
    // (The test's own raw writes use MSG_NOSIGNAL.)
    std::signal(SIGPIPE, SIG_DFL);
  }
  std::string Integrity() { return Query(service_->Database(), "PRAGMA integrity_check"); }
  std::int64_t EventsOf(const std::wstring& sessionId) {
    return Count(
        service_->Database(),
        ("SELECT count(*) FROM event_list WHERE session_id = '" + Narrow(sessionId) + "'").c_str());
  }
};

// The service is killed at a random moment during each batch, then started again. Every
// batch the library saw acknowledged is stored exactly once; one that was not acknowledged is
// stored whole or not at all, stays queued in the session, and is stored exactly once when
// the session sends it again. The database is sound after every restart.
// ZELVO_KILL_BATCHES sets the number of batches (scripts/soak runs 200).
TEST_F(ServiceAttackTest, KilledDuringBatchesLosesNothingAcknowledged) {
  const int batches = EnvInt("ZELVO_KILL_BATCHES", 20);
  constexpr int kEvents = 40;
  Start();
  std::mt19937 random(12345);
  TestDataClass clicks = Clicks();
  // How long one batch takes here (the sanitizers make it several times slower), so that the
  // kills spread over the whole exchange.
  std::chrono::microseconds typical{0};
  {
    AnalyticsSession session(L"KillApp", L"1.0", L"", L"");
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
    for (int i = 0; i < kEvents; ++i) session.CollectEvent(&clicks, ClickEvent(i));
    const auto start = Clock::now();
    ASSERT_EQ(session.SendEvents(), R::Success);
    typical = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  }
  const long window = std::max<long>(1000, static_cast<long>(typical.count()) * 3 / 2);
  int acknowledged = 0, interrupted = 0, kills = 0;
  for (int b = 0; b < batches; ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    AnalyticsSession session(L"KillApp", L"1.0", L"", L"");
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
    for (int i = 0; i < kEvents; ++i)
      ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(i)), R::Success);
    const std::wstring sessionId = session.GetAppSession().sessionId;

    // The kill lands anywhere from before the connection to after the reply.
    const auto delay = std::chrono::microseconds(random() % window);
    const pid_t pid = service_->Pid();
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    const R::AnalyticsResult result = session.SendEvents();
    killer.join();
    service_->Kill();  // reaps it
    ++kills;
    ASSERT_EQ(Integrity(), "ok\n");

    if (result == R::Success) {
      ++acknowledged;
      EXPECT_TRUE(session.GetQueuedEvents().empty());
      EXPECT_EQ(EventsOf(sessionId), kEvents);
    } else {
      ++interrupted;
      const std::int64_t stored = EventsOf(sessionId);
      EXPECT_TRUE(stored == 0 || stored == kEvents) << stored << " of " << kEvents;
      if (!session.GetQueuedEvents().empty()) {
        // Kept for a retry, under the same identity.
        EXPECT_EQ(session.GetQueuedEvents().size(), static_cast<std::size_t>(kEvents));
        EXPECT_EQ(session.GetAppSession().sessionId, sessionId);
      }
    }

    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    Ready();
    if (!session.GetQueuedEvents().empty()) {
      EXPECT_EQ(session.SendEvents(), R::Success);
      EXPECT_EQ(EventsOf(sessionId), kEvents);  // once, however often it arrived
    }
  }
  std::printf(
      "kill sweep: %d batches (one takes %lld us), %d kills, %d acknowledged before the "
      "kill, %d interrupted\n",
      batches, static_cast<long long>(typical.count()), kills, acknowledged, interrupted);
  EXPECT_EQ(Integrity(), "ok\n");
}

// 256 clients at once, 100 exchanges each, every exchange a batch. Every acknowledged event is
// stored, nobody is told the service is busy, the service's memory does not grow after the
// warm-up, and its descriptors return to where they started.
TEST_F(ServiceAttackTest, ManyClientsAtOnce) {
  const int clients = EnvInt("ZELVO_LOAD_CLIENTS", 256);
  const int exchanges = EnvInt("ZELVO_LOAD_EXCHANGES", 100);
  Start({"--max-connections", "1024", "--max-connections-per-process", "1024"});
  const pid_t pid = service_->Pid();
  // Once the probe's connection is gone.
  std::this_thread::sleep_for(200ms);
  const int fdsAtStart = OpenDescriptors(pid);
  {
    TestDataClass clicks = Clicks();
    AnalyticsSession session(L"LoadApp", L"1.0", L"", L"");
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  }

  std::atomic<long> storedExpected{0};
  std::atomic<int> failures{0};
  std::atomic<int> busy{0};
  auto round = [&](int count) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        TestDataClass clicks = Clicks();
        AnalyticsSession session(L"LoadApp", L"1.0", L"", L"");
        for (int e = 0; e < count; ++e) {
          const int n = 1 + (c + e) % 3;
          for (int i = 0; i < n; ++i) session.CollectEvent(&clicks, ClickEvent(i));
          const R::AnalyticsResult r = session.SendEvents();
          if (r == R::Success) {
            storedExpected += n;
          } else {
            ++failures;
            if (r == R::ServiceUnavailable || r == R::GenericError) ++busy;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  round(std::max(1, exchanges / 10));  // warm-up
  const long rssWarm = ResidentKiB(pid);
  round(exchanges);
  const long rssEnd = ResidentKiB(pid);

  EXPECT_EQ(failures.load(), 0) << busy.load() << " of them busy or broken";
  EXPECT_EQ(
      Count(service_->Database(), "SELECT count(*) FROM event_list WHERE application = 'LoadApp'"),
      storedExpected.load());
  // Flat: ten times the warm-up's traffic adds little. (The allowance grows with the warm-up
  // size for the sanitizers' allocators, which hold freed memory back for a while; a
  // sanitized service, whose allocator keeps far more back per thread, gets a wider share.)
  std::printf("load: %d clients x %d exchanges; RSS after warm-up %ld KiB, at the end %ld KiB\n",
              clients, exchanges, rssWarm, rssEnd);
#ifdef ZELVO_SANITIZED
  EXPECT_LT(rssEnd, rssWarm + 16 * 1024 + rssWarm / 2);
#else
  EXPECT_LT(rssEnd, rssWarm + 16 * 1024 + rssWarm / 8);
#endif
  int fds = -1;
  for (int i = 0; i < 50 && fds != fdsAtStart; ++i) {
    std::this_thread::sleep_for(100ms);
    fds = OpenDescriptors(pid);
  }
  EXPECT_EQ(fds, fdsAtStart);
}

// 1,000 connections that never finish a request: some send nothing, some half a header, some
// one byte every second. Each is closed at the idle timeout, and a normal client is served
// within half of it all the while.
TEST_F(ServiceAttackTest, SlowClientsAreClosedAndHoldUpNobody) {
  const int slow = EnvInt("ZELVO_SLOW_CLIENTS", 1000);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(slow + 256)) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, slow + 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(slow + 64)) {
      GTEST_SKIP() << "the descriptor limit (" << limit.rlim_cur << ") is too low for " << slow
                   << " clients";
    }
  }
  // A sanitized service serves several times slower: its idle timeout is longer, so that a
  // normal client's exchange is still judged against a share of it.
#ifdef ZELVO_SANITIZED
  constexpr auto kIdle = 6000ms;
#else
  constexpr auto kIdle = 2000ms;
#endif
  Start({"--idle-timeout-ms", std::to_string(kIdle.count()), "--max-connections", "2048",
         "--max-connections-per-process", "2048"});

  std::vector<int> fds;
  for (int i = 0; i < slow; ++i) {
    const int fd = ConnectRaw(service_->SocketPath());
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 3 == 1) ::send(fd, "\x20\x00", 2, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  const auto opened = Clock::now();
  // The tricklers: one byte of a long request every second, never the whole of it.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const char header[] = "\x00\x10\x00\x00";
    for (int t = 0; !stop; ++t) {
      for (std::size_t i = 2; i < fds.size(); i += 3) {
        ::send(fds[i], &header[t % 4], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(100ms);
    }
  });

  // A normal client, served promptly the whole time.
  TestDataClass clicks = Clicks();
  AnalyticsSession session(L"PoliteApp", L"1.0", L"", L"");
  std::vector<long> servedMs;
  while (Clock::now() - opened < kIdle + 1s) {
    session.CollectEvent(&clicks, ClickEvent(1));
    const auto start = Clock::now();
    const R::AnalyticsResult r = session.RegisterDataClass(&clicks);
    servedMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    EXPECT_EQ(r, R::Success);
    std::this_thread::sleep_for(200ms);
  }
  for (long ms : servedMs) EXPECT_LT(ms, kIdle.count() / 2);

  // Closed at the idle timeout: well before twice its length has passed.
  const auto deadline = opened + kIdle * 2 + 1s;
  int closed = 0;
  for (int fd : fds) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (ClosedWithin(fd, std::max(left, 10ms))) ++closed;
  }
  stop = true;
  trickle.join();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(closed, slow);
}

// With a low RLIMIT_NOFILE the service runs out of descriptors under a crowd of clients. It
// neither spins nor dies, and serves again as soon as the crowd leaves.
TEST_F(ServiceAttackTest, RunningOutOfDescriptors) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  service_ = std::make_unique<ServiceProcess>(dir_.Path());
  std::string error;
  const bool started = service_->Start(&error);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(started) << error;
  Ready();
  const pid_t pid = service_->Pid();

  std::vector<int> crowd;
  for (int i = 0; i < 100; ++i) {
    const int fd = ConnectRaw(service_->SocketPath());
    if (fd >= 0) crowd.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(2s);
  const long spent = CpuTicks(pid) - before;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // Spinning would burn the whole two seconds; waiting costs next to nothing.
  EXPECT_LT(spent, ticksPerSecond / 2) << spent << " ticks in 2 s";
  EXPECT_GT(OpenDescriptors(pid), 30);  // it did run out
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the service exited";

  for (int fd : crowd) ::close(fd);
  TestDataClass clicks = Clicks();
  AnalyticsSession session(L"AfterCrowd", L"1.0", L"", L"");
  R::AnalyticsResult result = R::GenericError;
  for (int attempt = 0; attempt < 50 && result != R::Success; ++attempt) {
    result = session.RegisterDataClass(&clicks);
    if (result != R::Success) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(result, R::Success);
  ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(7)), R::Success);
  const std::wstring sessionId = session.GetAppSession().sessionId;
  EXPECT_EQ(session.SendEvents(), R::Success);
  EXPECT_EQ(EventsOf(sessionId), 1);
}

// Sends batches until the storage fails; every batch acknowledged before or after is stored,
// none that was refused is, and the service stays up and answers.
void SendUntilRefused(const std::string& database, ServiceProcess* service,
                      std::vector<std::wstring>* acked, std::vector<std::wstring>* refused) {
  TestDataClass clicks = Clicks();
  for (int b = 0; b < 400 && refused->size() < 5; ++b) {
    AnalyticsSession session(L"DiskApp", L"1.0", L"", L"");
    session.RegisterDataClass(&clicks);
    for (int i = 0; i < 50; ++i) session.CollectEvent(&clicks, ClickEvent(i));
    const std::wstring id = session.GetAppSession().sessionId;
    const R::AnalyticsResult r = session.SendEvents();
    (r == R::Success ? acked : refused)->push_back(id);
    ASSERT_TRUE(service->Running());
  }
  (void)database;
}

TEST_F(ServiceAttackTest, FullDiskIsNeverAcknowledged) {
  // A file size limit makes every write past it fail as a full disk would (EFBIG); SIGXFSZ is
  // ignored so that the write fails instead of the process, as on a full file system.
  Start();  // creates the database
  service_->Stop();
  struct stat st {};
  ASSERT_EQ(::stat(service_->Database().c_str(), &st), 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(st.st_size) + 64 * 1024;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool started = service_->Start(&error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(started) << error;
  Ready();

  std::vector<std::wstring> acked, refused;
  SendUntilRefused(service_->Database(), service_.get(), &acked, &refused);
  EXPECT_FALSE(refused.empty()) << "the disk never filled";
  // Still up: a handshake and a read are answered.
  ConsentObject consent;
  AnalyticsSession reader(L"DiskApp", L"1.0", L"", L"");
  EXPECT_NE(reader.GetConsent(&consent), R::ServiceUnavailable);
  EXPECT_TRUE(service_->Running());

  service_->Stop();
  Start();
  EXPECT_EQ(Integrity(), "ok\n");
  for (const auto& id : acked) EXPECT_EQ(EventsOf(id), 50) << Narrow(id);
  for (const auto& id : refused) EXPECT_EQ(EventsOf(id), 0) << Narrow(id);
  std::printf("full disk: %zu batches acknowledged, %zu refused\n", acked.size(), refused.size());
}

// A database that cannot be written (a read-only file system where this process may mount
// one, as root; otherwise file modes, which do not bind root): the service says so and does
// not start, rather than serve and acknowledge what it cannot store. What was stored before
// is intact once the database is writable again. (An open database whose file system turns
// read-only under it is what the full-disk test covers: every write fails.)
TEST_F(ServiceAttackTest, ReadOnlyDatabaseIsNeverAcknowledged) {
  const bool root = ::geteuid() == 0;
  const std::string mountPoint = dir_.File("ro");
  ::mkdir(mountPoint.c_str(), 0700);
  if (root &&
      RunProcess({"/bin/mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", mountPoint}) != 0) {
    GTEST_SKIP() << "running as root without the right to mount";
  }
  // Unmounted however the test ends (lazily, should the service still hold it).
  struct Unmount {
    std::string path;
    bool mounted;
    ~Unmount() {
      if (mounted) RunProcess({"/bin/umount", "-l", path});
    }
  } unmount{mountPoint, root};
  // Only the database lives there; the endpoint and the log stay writable.
  const std::string serviceDir = mountPoint + "/service";
  ::mkdir(serviceDir.c_str(), 0700);
  const std::string db = serviceDir + "/analytics.db";
  service_ =
      std::make_unique<ServiceProcess>(dir_.Path(), "", std::vector<std::string>{"--db", db});
  std::string error;
  ASSERT_TRUE(service_->Start(&error)) << error;
  Ready();
  TestDataClass clicks = Clicks();
  std::wstring before;
  {
    AnalyticsSession session(L"RoApp", L"1.0", L"", L"");
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
    session.CollectEvent(&clicks, ClickEvent(1));
    before = session.GetAppSession().sessionId;
    ASSERT_EQ(session.SendEvents(), R::Success);
  }
  service_->Stop();
  if (root) {
    ASSERT_EQ(RunProcess({"/bin/mount", "-o", "remount,ro", mountPoint}), 0);
  } else {
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db + suffix).c_str(), 0444);
    ::chmod(serviceDir.c_str(), 0500);
  }
  // Run in the foreground until it gives up: it must exit with an error naming the database.
  std::vector<std::string> argv = {ZELVO_ANALYTICSD};
  for (const std::string& a : service_->Arguments()) argv.push_back(a);
  std::string output;
  EXPECT_NE(RunProcess(argv, &output), 0);
  EXPECT_NE(output.find(db + ": "), std::string::npos) << output;
  {
    AnalyticsSession session(L"RoApp", L"1.0", L"", L"");
    session.CollectEvent(&clicks, ClickEvent(2));
    EXPECT_NE(session.SendEvents(), R::Success);
    EXPECT_EQ(session.GetQueuedEvents().size(), 1u);
  }
  if (root) {
    EXPECT_EQ(RunProcess({"/bin/mount", "-o", "remount,rw", mountPoint}), 0);
  } else {
    ::chmod(serviceDir.c_str(), 0700);
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db + suffix).c_str(), 0600);
  }
  ASSERT_TRUE(service_->Start(&error)) << error;
  Ready();
  EXPECT_EQ(Query(db, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(
      Count(
          db,
          ("SELECT count(*) FROM event_list WHERE session_id = '" + Narrow(before) + "'").c_str()),
      1);
  service_->Stop();
  service_.reset();
}

// A client of another user reaches the socket (its directory opened up for the test) and is
// closed before anything it sends is read: no reply, nothing stored, the refusal logged.
TEST_F(ServiceAttackTest, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Start();
  // Open the way to the socket for the other user; the service checked its directory when
  // it started, and must now refuse by the client's credentials alone.
  ::chmod(dir_.Path().c_str(), 0711);
  ::chmod(service_->EndpointDir().c_str(), 0711);
  ::chmod(service_->SocketPath().c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ConnectRaw(service_->SocketPath());
    if (fd < 0) ::_exit(11);
    std::string frame;
    Zelvo::Parlen::Wire::EncodeRequestFrame(L"TA", 0, L"Intruder::CONNECT_APP::", &frame);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::_exit(n <= 0 ? 0 : 12);  // closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(service_->EndpointDir().c_str(), 0700);
  ::chmod(dir_.Path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(service_->Log().find("refused a client of uid 65534"), std::string::npos)
      << service_->Log();
  EXPECT_EQ(
      Count(service_->Database(), "SELECT count(*) FROM applications WHERE name = 'Intruder'"), 0);
}

// A socket at our path served by another user's process: the library refuses it before
// sending anything.
TEST_F(ServiceAttackTest, ServiceOfAnotherUserIsRefusedByTheLibrary) {
  if (!Zelvo::Parlen::Testing::ForeignUserServer::Supported()) {
    GTEST_SKIP() << "needs root to run a service as another user";
  }
  Zelvo::Parlen::Testing::ForeignUserServer foreign;
  ASSERT_TRUE(foreign.Running()) << foreign.Error();
  TestDataClass clicks = Clicks();
  AnalyticsSession session(L"Careful", L"1.0", L"", L"");
  EXPECT_EQ(session.RegisterDataClass(&clicks), R::AccessDenied);
  ConsentObject consent;
  EXPECT_EQ(session.GetConsent(&consent), R::GenericError);
  ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(1)), R::Success);
  EXPECT_NE(session.SendEvents(), R::Success);
  EXPECT_EQ(session.GetQueuedEvents().size(), 1u);
}

// The endpoint directory: created owner-only; an existing one that others may enter, or that
// belongs to another user, makes the service refuse to start.
TEST_F(ServiceAttackTest, EndpointDirectoryMustBeOwnerOnly) {
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(service_->EndpointDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(service_->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  service_->Stop();

  ::chmod(service_->EndpointDir().c_str(), 0755);
  std::string error;
  EXPECT_FALSE(service_->Start(&error));
  EXPECT_NE(error.find("mode"), std::string::npos) << error;

  if (::geteuid() == 0) {
    ::chmod(service_->EndpointDir().c_str(), 0700);
    ASSERT_EQ(::chown(service_->EndpointDir().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(service_->Start(&error));
    EXPECT_NE(error.find("belongs to uid 65534"), std::string::npos) << error;
    ::chown(service_->EndpointDir().c_str(), 0, 0);
  }
  ::chmod(service_->EndpointDir().c_str(), 0700);
  service_.reset();
}

// Texts from the peer reach SQL only as bound values and the log only escaped: names made to
// break a statement are stored and logged as the plain texts they are; names made to forge log
// lines (control characters) are refused at the introduction and logged escaped.
TEST_F(ServiceAttackTest, PeerTextsAreDataNotSqlOrLogLines) {
  Start({"--log-level", "debug"});
  const std::vector<std::wstring> names = {
      L"x'); DROP TABLE events; --",
      L"a\"b' OR '1'='1",
  };
  for (const wchar_t* name : {L"line\nERROR: forged line", L"esc\x1b[31mred\x1b[0m"}) {
    AnalyticsSession session(name, L"1.0", L"", L"");
    TestDataClass clicks = Clicks();
    EXPECT_EQ(session.RegisterDataClass(&clicks), R::MalformedOrUnknownMessage);
  }
  for (const std::wstring& name : names) {
    SCOPED_TRACE(Narrow(name));
    TestDataClass clicks(L"N'; DELETE FROM sessions; --", L"id'); DROP TABLE data_classes;--", L"1",
                         {Field(L"x'--", L"integer", L"false")});
    AnalyticsSession session(name, L"1.0", L"", L"");
    EXPECT_EQ(session.RegisterDataClass(&clicks), R::Success);
    ASSERT_EQ(session.CollectEvent(&clicks, L"{\"x'--\":3}"), R::Success);
    EXPECT_EQ(session.SendEvents(), R::Success);
  }
  EXPECT_EQ(Integrity(), "ok\n");
  for (const std::wstring& name : names) {
    std::string quoted;
    for (char c : Narrow(name)) {
      if (c == '\'') quoted += '\'';
      quoted += c;
    }
    EXPECT_EQ(Count(service_->Database(),
                    ("SELECT count(*) FROM event_list WHERE application = '" + quoted +
                     "' AND data_class = 'id''); DROP TABLE data_classes;--'")
                        .c_str()),
              1)
        << quoted;
  }
  const std::string log = service_->Log();
  EXPECT_EQ(log.find("\nERROR: forged line"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

}  // namespace
