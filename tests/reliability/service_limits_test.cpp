// zelvo-analyticsd against a hostile application of its own user: memory attacks, costly
// requests, a process that takes every connection, bytes that are no UTF-8, floods of the
// log, and texts that would steer the terminal of whoever reads them with zelvo-analytics.
// Each attack is bounded in time; memory is the service's peak resident size from /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "dataclass/test_data_class.h"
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
namespace Wire = Zelvo::Parlen::Wire;
using Clock = std::chrono::steady_clock;

// Memory figures hold for the service itself; under a sanitizer its shadow memory and
// quarantine are added, so there they are printed, not judged.
#if defined(ZELVO_SANITIZED)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

// A frame header announcing a body of length bytes.
std::string Header(std::uint32_t length) {
  std::string h(Wire::kFrameHeaderSize, '\0');
  Wire::PutUint32(h.data(), length);
  return h;
}

// The start of a request frame whose command is command (tag "TA", flags 0), announced as
// bodyLength bytes of body in all.
std::string RequestStart(std::uint32_t bodyLength, const std::string& command) {
  std::string frame = Header(bodyLength);
  frame += std::string("\x02\x00TA\x00\x00\x00\x00", 8);
  frame += command;
  return frame;
}

// Sends as much of data as the socket takes without blocking; the count sent.
std::size_t SendSome(int fd, const char* data, std::size_t size) {
  const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Each fd gets its frame (a prefix given, then filler bytes up to its length) for as long as
// the service takes bytes, at most for duration.
void Flood(const std::vector<int>& fds, const std::string& prefix, std::size_t frameSize,
           char filler, std::chrono::milliseconds duration) {
  std::vector<std::size_t> sent(fds.size(), 0);
  const std::string chunk(1 << 20, filler);
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    bool progress = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] >= frameSize) continue;
      std::size_t n;
      if (sent[i] < prefix.size()) {
        n = SendSome(fds[i], prefix.data() + sent[i], prefix.size() - sent[i]);
      } else {
        n = SendSome(fds[i], chunk.data(), std::min(chunk.size(), frameSize - sent[i]));
      }
      sent[i] += n;
      progress = progress || n > 0;
    }
    if (!progress) std::this_thread::sleep_for(20ms);
  }
}

// Reads one reply frame from fd: its status, or -1 when the connection ends first.
std::int64_t ReplyStatus(int fd) {
  std::string in;
  char buffer[65536];
  for (;;) {
    if (in.size() >= 8 && in.size() - 4 >= Wire::GetUint32(in.data())) {
      return static_cast<std::int32_t>(Wire::GetUint32(in.data() + 4));
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends a whole request frame of command (UTF-8 bytes as they are) and reads its reply's
// status; -1 when the connection ends first.
std::int64_t Ask(int fd, const std::string& command) {
  std::string frame;
  if (!Wire::EncodeRequestFrameUtf8("TA", 0, command, &frame)) return -1;
  for (std::size_t at = 0; at < frame.size();) {
    const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    at += static_cast<std::size_t>(n);
  }
  return ReplyStatus(fd);
}

// Starts processes that each try for connections to path, greeting on each and holding what
// they get; returns once every one has tried them all.
std::vector<pid_t> StartSlotHogs(const std::string& path, int processes, int connections) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> hogs;
  for (int h = 0; h < processes; ++h) {
    const pid_t hog = ::fork();
    if (hog == 0) {
      std::vector<int> held;
      for (int i = 0; i < connections; ++i) {
        const int fd = ConnectRaw(path);
        if (fd < 0) continue;
        std::string frame;
        Wire::EncodeRequestFrame(L"TA", 0, L"Hog::CONNECT_APP::", &frame);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        held.push_back(fd);
      }
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    if (hog > 0) hogs.push_back(hog);
  }
  ::close(ready[1]);
  char done = 0;
  for (std::size_t h = 0; h < hogs.size(); ++h) {
    if (::read(ready[0], &done, 1) != 1) break;
  }
  ::close(ready[0]);
  return hogs;
}

void StopSlotHogs(const std::vector<pid_t>& hogs) {
  for (pid_t hog : hogs) ::kill(hog, SIGKILL);
  for (pid_t hog : hogs) ::waitpid(hog, nullptr, 0);
}

class ServiceLimitsTest : public ServiceTest {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (service_) {
      if (service_->Running()) service_->Stop();
      const std::string log = service_->Log();
      EXPECT_EQ(log.find("bad_alloc"), std::string::npos) << log;
    }
    ServiceTest::TearDown();
  }
  // Opens count raw connections (kept until the test ends).
  std::vector<int> Open(int count) {
    std::vector<int> opened;
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectRaw(service_->SocketPath());
      if (fd < 0) break;
      opened.push_back(fd);
      fds_.push_back(fd);
    }
    return opened;
  }
  // A well-behaved application's call, from this process.
  static R::AnalyticsResult ConsentCall() {
    AnalyticsSession session(L"Bystander", L"1.0", L"", L"");
    ConsentObject consent;
    return session.GetConsent(&consent);
  }

  std::vector<int> fds_;
};

// The three memory attacks, each at four times the size that took the service to gigabytes:
//  - 160 connections each sending 64 MiB - 1 bytes of a frame and then stalling;
//  - 80 connections each introducing an application named with 60 MiB and never reading the
//    reply, and, within this budget, 80 more with 4 MiB names;
//  - 4 frames of 60 MiB of {"events":[0,0,0,...]}.
// Pass rule: the service's peak RSS stays under its budget (--max-memory-mb 256) plus
// 64 MiB, it never dies, and another client is served after each attack.
// ZELVO_ATTACK_BUDGET_MB runs it against another budget (the default, 2048, by hand).
TEST_F(ServiceLimitsTest, MemoryAttacksStayWithinTheBudget) {
  const char* budgetText = std::getenv("ZELVO_ATTACK_BUDGET_MB");
  const long budgetMiB = budgetText && *budgetText ? std::atol(budgetText) : 256;
  Start({"--max-memory-mb", std::to_string(budgetMiB), "--max-connections-per-process", "1024"});
  const pid_t pid = service_->Pid();
  const long startKiB = PeakResidentKiB(pid);

  // 1. Stalled frames.
  Flood(Open(160), Header(Wire::kMaxFrameBody - 1), Wire::kMaxFrameBody - 1 + 4, 'x', 3s);
  EXPECT_EQ(ConsentCall(), R::Success);
  const long afterStalled = PeakResidentKiB(pid);

  // 2. Huge names whose acknowledgements are never read.
  for (const std::size_t name : {std::size_t{60} << 20, std::size_t{4} << 20}) {
    const std::string command = "::CONNECT_APP::";
    const std::uint32_t body = static_cast<std::uint32_t>(8 + name + command.size());
    std::vector<int> fds = Open(80);
    // Each frame: the header and fixed fields, the name, then the marker.
    std::vector<std::size_t> sent(fds.size(), 0);
    const std::string head = RequestStart(body, "");
    const std::string chunk(1 << 20, 'n');
    const auto until = Clock::now() + 3s;
    const std::size_t total = 4 + body;
    while (Clock::now() < until) {
      bool progress = false;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        std::size_t& at = sent[i];
        if (at >= total) continue;
        std::size_t n;
        if (at < head.size()) {
          n = SendSome(fds[i], head.data() + at, head.size() - at);
        } else if (at < head.size() + name) {
          n = SendSome(fds[i], chunk.data(), std::min(chunk.size(), head.size() + name - at));
        } else {
          const std::size_t m = at - head.size() - name;
          n = SendSome(fds[i], command.data() + m, command.size() - m);
        }
        at += n;
        progress = progress || n > 0;
      }
      if (!progress) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ConsentCall(), R::Success);
  }
  const long afterNames = PeakResidentKiB(pid);

  // 3. Documents whose parsed form is tens of times their size.
  {
    std::string batch = "{\"events\":[0";
    batch.reserve(60 << 20);
    while (batch.size() < (std::size_t{60} << 20)) batch += ",0";
    batch += "]}";
    const std::string command = "Greedy::COLLECT_DATACLASS::" + batch;
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        const int fd = ConnectRaw(service_->SocketPath());
        if (fd < 0) return;
        // Refused unparsed, or closed while it arrived to make room for another: never taken.
        if (Ask(fd, "Greedy::CONNECT_APP::") == 0 && Ask(fd, command) == 0) ++accepted;
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_EQ(ConsentCall(), R::Success);
  }
  const long afterParsed = PeakResidentKiB(pid);

  std::printf(
      "memory attacks (budget %ld MiB): peak RSS %ld KiB at the start, %ld after the "
      "stalled frames, %ld after the names, %ld after the documents\n",
      budgetMiB, startKiB, afterStalled, afterNames, afterParsed);
  EXPECT_TRUE(service_->Running());
  EXPECT_NE(service_->Log().find("memory budget of " + std::to_string(budgetMiB) + " MiB reached"),
            std::string::npos);
  if (kJudgeMemory) {
    EXPECT_LT(afterParsed, (budgetMiB + 64) * 1024);
  }
}

// A registration of more fields than the stated limit is refused before its fields are
// read; one of exactly the limit is taken, and its batches cost what a small class's do.
// Pass rule: while 12 clients send 60 MiB batches, another application's GetConsent is
// answered within 1 s, every time (under a sanitizer, with 12 MiB batches, within 10 s).
TEST_F(ServiceLimitsTest, CostlyRequestsDoNotHoldUpOthers) {
  Start({"--max-connections-per-process", "1024"});
  {
    std::list<Zelvo::Analytics::DataClass::DataClassFieldInfo> fields;
    for (int i = 0; i < 10001; ++i) {
      fields.push_back(Field(L"f" + std::to_wstring(i), L"string", L"true"));
    }
    TestDataClass tooMany(L"Wide", L"wide", L"1", fields);
    fields.pop_back();
    TestDataClass atLimit(L"Wide", L"wide", L"2", fields);
    AnalyticsSession session(L"Wide", L"1.0", L"", L"");
    EXPECT_EQ(session.RegisterDataClass(&tooMany), R::GenericError);
    RawClient raw;
    ASSERT_TRUE(raw.Connect(service_->SocketPath()));
    std::int32_t status = 0;
    std::wstring reply;
    ASSERT_TRUE(raw.Exchange(L"Wide::CONNECT_APP::", &status, &reply));
    std::wstring document = L"{\"name\":\"W\",\"id\":\"w\",\"version\":\"1\",\"fields\":[";
    for (int i = 0; i < 10001; ++i) {
      document += (i ? L",{\"id\":\"f" : L"{\"id\":\"f") + std::to_wstring(i) +
                  L"\",\"name\":\"n\",\"nullable\":\"true\",\"type\":\"string\"}";
    }
    document += L"]}";
    ASSERT_TRUE(raw.Exchange(L"Wide::REGISTER_DATACLASS::" + document, &status, &reply));
    EXPECT_EQ(ErrorName(reply), L"MalformedDataclass")
        << Zelvo::Text::EncodeUtf8Replacing(reply.substr(0, 200));
    EXPECT_EQ(session.RegisterDataClass(&atLimit), R::Success);

    // A small batch naming the wide class, and one naming a one-field class.
    TestDataClass clicks = Clicks();
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
    double ms[2] = {0, 0};
    for (int round = 0; round < 20; ++round) {
      for (int which = 0; which < 2; ++which) {
        TestDataClass& dc = which == 0 ? atLimit : clicks;
        ASSERT_EQ(session.RegisterDataClass(&dc), R::Success);
        session.CollectEvent(&dc, which == 0 ? L"{}" : L"{\"x\":1}");
        const auto start = Clock::now();
        ASSERT_EQ(session.SendEvents(), R::Success);
        ms[which] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    std::printf(
        "a one-event batch: %.2f ms naming a class of 10,000 fields, %.2f ms naming one "
        "of 1 field\n",
        ms[0] / 20, ms[1] / 20);
  }

  // Twelve clients, each sending batches of about 60 MiB (12 MiB under a sanitizer) for a
  // few seconds, on raw connections that share one batch document.
  const std::size_t batchBytes = std::size_t{kJudgeMemory ? 60 : 12} << 20;
  std::string batch =
      "{\"events\":[{\"appsession\":{\"V\":\"1\",\"DT\":\"20240101T000000\",\"1\":\"Bulk\","
      "\"2\":\"1.0\",\"3\":\"S\",\"4\":1,\"5\":\"u\",\"6\":\"os\",\"7\":\"Production\"},"
      "\"data\":[";
  const std::string record =
      "{\"clicks\":{\"x\":1,\"DT\":\"20240101T000000\",\"V\":\"1\",\"pad\":\"" +
      std::string(60000, 'p') + "\"}}";
  while (batch.size() + record.size() < batchBytes) batch += record + ",";
  batch += record + "]}]}";
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < 12; ++c) {
    senders.emplace_back([&, c] {
      const std::string app = "Bulk" + std::to_string(c);
      const std::string prefix = app + "::COLLECT_DATACLASS::";
      while (!stop) {
        const int fd = ConnectRaw(service_->SocketPath());
        if (fd < 0) return;
        if (Ask(fd, app + "::CONNECT_APP::") == 0 &&
            Ask(fd, app + "::REGISTER_DATACLASS::{\"name\":\"C\",\"id\":\"clicks\",\"version\":"
                          "\"1\",\"fields\":[{\"id\":\"x\",\"name\":\"x\",\"nullable\":\"false\","
                          "\"type\":\"integer\"}]}") == 0) {
          while (!stop) {
            const std::string head =
                RequestStart(static_cast<std::uint32_t>(8 + prefix.size() + batch.size()), prefix);
            bool sent = true;
            for (const std::string* part : {&head, static_cast<const std::string*>(&batch)}) {
              for (std::size_t at = 0; sent && at < part->size();) {
                const ssize_t n = ::send(fd, part->data() + at, part->size() - at, MSG_NOSIGNAL);
                if (n <= 0) sent = false;
                at += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
              }
            }
            const std::int64_t status = sent ? ReplyStatus(fd) : -1;
            if (status < 0) break;  // closed, to make room: connect again
            if (status == 0) ++batches;
          }
        }
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the batches are on their way
  std::vector<double> answeredMs;
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    const R::AnalyticsResult result = ConsentCall();
    if (result != R::Success) {
      const std::string log = service_->Log();
      ADD_FAILURE() << "GetConsent: " << result << "; the log ends with "
                    << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
    answeredMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : senders) t.join();
  const double slowest = *std::max_element(answeredMs.begin(), answeredMs.end());
  std::printf(
      "GetConsent during 12 clients' %zu MiB batches: %zu calls, slowest %.0f ms; %d "
      "batches stored meanwhile\n",
      batchBytes >> 20, answeredMs.size(), slowest, batches.load());
  // Under a sanitizer everything runs many times slower; the bound there is 10 s.
  EXPECT_LT(slowest, kJudgeMemory ? 1000.0 : 10000.0);
}

// Pass rule: one process holding its connection limit (and trying for 1,024) cannot make
// another process's call fail: 35 of 35 GetConsent calls succeed.
TEST_F(ServiceLimitsTest, OneProcessAtItsSlotLimitCannotStarveAnother) {
  Start({"--max-connections-per-process", "64"});
  const std::vector<pid_t> hogs = StartSlotHogs(service_->SocketPath(), 1, 1024);
  ASSERT_EQ(hogs.size(), 1u);
  int ok = 0;
  for (int i = 0; i < 35; ++i) ok += ConsentCall() == R::Success;
  StopSlotHogs(hogs);
  std::printf("slots: %d of 35 calls served while one process held its limit of 64\n", ok);
  EXPECT_EQ(ok, 35);
  EXPECT_NE(service_->Log().find("holds its 64 connections"), std::string::npos);
}

// Pass rule: 100 processes each trying for 64 connections (holding what they get, greeted)
// cannot keep a new process out: it is served within 1 s in 10 of 10 tries.
TEST_F(ServiceLimitsTest, ManyProcessesHoldingEverySlotCannotStarveANewOne) {
  Start();
  constexpr int kHogs = 100;
  const std::vector<pid_t> hogs = StartSlotHogs(service_->SocketPath(), kHogs, 64);
  ASSERT_EQ(hogs.size(), static_cast<std::size_t>(kHogs));
  // Each try is a process of its own, new to the service: its greeting's answer within 1 s.
  int served = 0;
  long slowestMs = 0;
  for (int i = 0; i < 10; ++i) {
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t newcomer = ::fork();
    if (newcomer == 0) {
      const auto start = Clock::now();
      const int fd = ConnectRaw(service_->SocketPath());
      timeval timeout{5, 0};
      if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const bool ok = fd >= 0 && Ask(fd, "Newcomer::CONNECT_APP::") == 0;
      const long ms = ok ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::now() - start)
                                                 .count())
                         : -1;
      if (::write(result[1], &ms, sizeof ms) != sizeof ms) ::_exit(1);
      ::_exit(0);
    }
    ::close(result[1]);
    long ms = -1;
    if (::read(result[0], &ms, sizeof ms) != sizeof ms) ms = -1;
    ::close(result[0]);
    ::waitpid(newcomer, nullptr, 0);
    if (ms >= 0 && ms <= 1000) ++served;
    slowestMs = std::max(slowestMs, ms);
  }
  StopSlotHogs(hogs);
  std::printf(
      "slots: %d of 10 new processes served within 1 s (slowest %ld ms) while %d "
      "processes each tried for 64 connections\n",
      served, slowestMs, kHogs);
  EXPECT_EQ(served, 10);
  EXPECT_NE(service_->Log().find("connections taken: closing"), std::string::npos);
}

// Pass rule: a request whose UTF-8 is not well-formed is refused (MalformedOrUnknownMessage)
// and nothing of it is stored, so two byte strings that a repairing decoder would make one
// name never meet; well-formed text beyond the basic plane is taken as it is.
TEST_F(ServiceLimitsTest, InvalidUtf8IsRefusedNotRepaired) {
  Start();
  const std::string kBad[] = {"Ap\xFFp", "Ap\xFEp", "Ap\xC0\xAFp", "Ap\xED\xA0\x80p", "Ap\xE2\x82"};
  for (const std::string& name : kBad) {
    SCOPED_TRACE(name);
    const int fd = ConnectRaw(service_->SocketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Ask(fd, name + "::CONNECT_APP::"), R::MalformedOrUnknownMessage);
    // The connection stays usable.
    EXPECT_EQ(Ask(fd, "Ap\xC3\xA9p::CONNECT_APP::"), 0);
    EXPECT_EQ(Ask(fd,
                  "Ap\xC3\xA9p::REGISTER_DATACLASS::{\"name\":\"C\",\"id\":\"c\",\"version\":"
                  "\"1\",\"fields\":[{\"id\":\"\xFF\",\"name\":\"n\",\"nullable\":\"true\","
                  "\"type\":\"string\"}]}"),
              R::MalformedOrUnknownMessage);
    ::close(fd);
  }
  AnalyticsSession beyond(L"App\U0001F600", L"1.0", L"", L"");
  TestDataClass clicks = Clicks();
  EXPECT_EQ(beyond.RegisterDataClass(&clicks), R::Success);
  // Only the well-formed names were ever stored (none made by repairing bytes).
  EXPECT_EQ(Query(service_->Database(),
                  "SELECT name FROM applications WHERE name LIKE 'Ap%' ORDER BY name"),
            "App\xF0\x9F\x98\x80\n");
  EXPECT_EQ(Count(service_->Database(), "SELECT count(*) FROM data_class_fields"), 1);
}

// Pass rule: 200,000 tiny refused requests from one process write a bounded log (the burst and
// ten lines a second, each with its suppressed-count line: well under 1 MB rather than tens of
// MB), with a line saying how many were suppressed; another process's lines still appear.
// Under a sanitizer, which makes each request many times slower, 20,000 requests.
TEST_F(ServiceLimitsTest, LogIsRateLimitedPerProcess) {
  const int kRequests = kJudgeMemory ? 200000 : 20000;
  constexpr int kConnections = 8;
  Start({"--log-level", "debug"});
  const long long logBefore = FileSize(service_->LogPath());
  std::string frame;
  ASSERT_TRUE(Wire::EncodeRequestFrame(L"TA", 0, L"Flood::GET_CONSENT::", &frame));
  std::vector<std::thread> threads;
  std::atomic<long> replies{0};
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&] {
      const int fd = ConnectRaw(service_->SocketPath());
      if (fd < 0) return;
      const int perConnection = kRequests / kConnections;
      std::thread writer([&] {
        std::string many;
        for (int i = 0; i < 1000; ++i) many += frame;
        // Exactly perConnection requests, a thousand at a time.
        for (int sent = 0; sent < perConnection; sent += 1000) {
          const std::size_t bytes =
              static_cast<std::size_t>(std::min(1000, perConnection - sent)) * frame.size();
          for (std::size_t at = 0; at < bytes;) {
            const ssize_t n = ::send(fd, many.data() + at, bytes - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
          }
        }
      });
      // Every reply is an error reply of the same length; count frames.
      std::string in;
      char buffer[65536];
      long frames = 0;
      while (frames < perConnection) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        while (in.size() - at >= 4 && in.size() - at - 4 >= Wire::GetUint32(in.data() + at)) {
          at += 4 + Wire::GetUint32(in.data() + at);
          ++frames;
        }
        in.erase(0, at);
      }
      replies += frames;
      writer.join();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Another process's refusal is logged all the same.
  const pid_t other = ::fork();
  if (other == 0) {
    RawClient raw;
    std::int32_t status = 0;
    std::wstring reply;
    ::_exit(raw.Connect(service_->SocketPath()) &&
                    raw.Exchange(L"Other::GET_CONSENT::", &status, &reply)
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::this_thread::sleep_for(200ms);
  const long long written = FileSize(service_->LogPath()) - logBefore;
  std::printf("log: %ld replies to %d requests in %.1f s; %lld bytes of log\n", replies.load(),
              kRequests, seconds, written);
  EXPECT_EQ(replies.load(), kRequests);
  // Lines of at most 300 bytes: the burst, then per second ten and their suppressed counts.
  EXPECT_LT(written, static_cast<long long>((50 + 10 * (seconds + 1)) * 2 * 300));
  EXPECT_LT(written, 1000000);
  const std::string log = service_->Log();
  EXPECT_NE(log.find("log line(s) suppressed"), std::string::npos);
  EXPECT_NE(log.find("(pid " + std::to_string(other) + ")"), std::string::npos);
}

// Pass rule: 300 processes, each with 200 refused requests, write a log bounded by the budget
// all processes share (its burst, then 20 lines a second, each with its held-back line) where
// each one's own allowance would let 50 lines through (15,000 lines, about 2 MiB); a line says
// how many were held back.
TEST_F(ServiceLimitsTest, LogBudgetIsSharedAcrossProcesses) {
  constexpr int kProcesses = 300;
  constexpr int kRequests = 200;
  Start();
  const long long logBefore = FileSize(service_->LogPath());
  std::string frames;
  {
    std::string frame;
    ASSERT_TRUE(Wire::EncodeRequestFrame(L"TA", 0, L"Flood::GET_CONSENT::", &frame));
    for (int i = 0; i < kRequests; ++i) frames += frame;  // 6 KB: one write, no reader needed
  }
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ConnectRaw(service_->SocketPath());
      if (fd < 0 || ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(frames.size())) {
        ::_exit(1);
      }
      // Every reply is an error reply of the same length: wait for all of them.
      char buffer[65536];
      std::size_t got = 0, replyBytes = 0;
      while (replyBytes == 0 || got < replyBytes * kRequests) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) ::_exit(1);
        if (got == 0) replyBytes = 4 + Wire::GetUint32(buffer);
        got += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  int served = 0;
  for (const pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++served;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(200ms);
  const long long written = FileSize(service_->LogPath()) - logBefore;
  std::printf("log: %d processes x %d refused requests in %.1f s; %lld bytes of log\n", served,
              kRequests, seconds, written);
  EXPECT_EQ(served, kProcesses);
  EXPECT_LT(written, static_cast<long long>((200 + 20 * (seconds + 1)) * 2 * 300));
  // One more refused line lets the held-back count out.
  RawClient raw;
  std::int32_t status = 0;
  std::wstring reply;
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(raw.Connect(service_->SocketPath()));
  ASSERT_TRUE(raw.Exchange(L"Last::GET_CONSENT::", &status, &reply));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(service_->Log().find("log line(s) about client processes held back"),
            std::string::npos);
}

// Pass rule: texts that another application put in the service (its name as the consent's
// source, the events it sent) reach no terminal raw through zelvo-analytics, in any command
// or column: no ESC, no C1 control, no bidirectional control in the output. (A name with a
// control character is refused at the introduction; bidirectional controls are no control
// characters and pass there.)
TEST_F(ServiceLimitsTest, CliOutputCarriesNoControlsFromPeers) {
  Start();
  const std::wstring name = L"Evil\x202Egnp.exe\x2066";
  TestDataClass clicks(L"C\x1b[1m", L"cls\x202E", L"1\x85", {Field(L"x\x1b", L"string", L"true")});
  {
    AnalyticsSession session(name, L"1.0", L"", L"");
    ProcessingPermissions permissions;
    ASSERT_EQ(session.SetConsent(permissions), R::Success);
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
    ASSERT_EQ(session.CollectEvent(&clicks, L"{\"x\\u001b\":\"\\u001b[2J\\u202e\\u009b\"}"),
              R::Success);
    ASSERT_EQ(session.SendEvents(), R::Success);
  }
  const std::vector<std::vector<std::string>> commands = {
      {"consent", "get"},
      {"documents"},
      {"events", "--db", service_->Database()},
      {"events", "--all", "--json", "--db", service_->Database()},
      {"events", "--summary", "--db", service_->Database()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const std::string out = dir_.File("out.txt");
    std::string shell = std::string(ZELVO_ANALYTICS_CLI);
    for (const std::string& a : args) shell += " '" + a + "'";
    shell += " --endpoint-dir '" + service_->EndpointDir() + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(shell.c_str()), 0);
    const std::string text = ReadFile(out);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    for (const char* forbidden : {"\xC2\x9B", "\xC2\x85", "\xE2\x80\xAE", "\xE2\x81\xA6"}) {
      EXPECT_EQ(text.find(forbidden), std::string::npos) << text;
    }
  }
}

}  // namespace
