// The library against a service that misbehaves: one that closes mid-reply, answers garbage,
// announces a frame of 4 GiB, never answers, or hangs up before the library has written its
// command. Every public operation must come back with a result within the reply timeout, keep
// the events that did not reach the service, and leave the application running (no crash, no
// SIGPIPE); the next exchange with a sound service must work as if nothing had happened.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "capi/stand_in_service.h"
#include "rpc/testing/test_server.h"
#include "tests/reliability/app_tools.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Windows headers after windows.h.
#include <aclapi.h>

#include <memory>

#include "rpc/endpoint.h"
#include "rpc/transport.h"
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rpc/endpoint.h"
#include "rpc/wire.h"
#endif

namespace {

using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kApp[] = L"Hostile";
constexpr int kTimeoutMs = 300;
// Far beyond what one exchange may take with the timeout above (two waits at most: the
// handshake's and the command's), far below a hang.
constexpr auto kBound = std::chrono::milliseconds(2 * kTimeoutMs + 4000);

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// A read into an object of the caller's: one that fails leaves the object as it was.
template <typename Object>
AnalyticsResult ReadInto(AnalyticsSession& session,
                         AnalyticsResult (AnalyticsSession::*read)(Object*),
                         std::wstring Object::*marked) {
  Object object;
  object.*marked = L"unchanged";
  const AnalyticsResult r = (session.*read)(&object);
  if (r != Success) {
    EXPECT_EQ(object.*marked, L"unchanged");
  }
  return r;
}

// One public operation that talks to the service, with what it must give when the exchange
// breaks down, and whether its reply is read when the service says the command was done.
struct Operation {
  const char* name;
  std::function<AnalyticsResult(AnalyticsSession&)> run;
  bool readsReply;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"RegisterDataClass",
       [](AnalyticsSession& s) {
         TestDataClass clicks = ZelvoE2E::Clicks();
         return s.RegisterDataClass(&clicks);
       },
       false},
      {"SendEvents", [](AnalyticsSession& s) { return s.SendEvents(); }, false},
      {"GetConsent",
       [](AnalyticsSession& s) {
         return ReadInto(s, &AnalyticsSession::GetConsent, &ConsentObject::tenant);
       },
       true},
      {"SetConsent", [](AnalyticsSession& s) { return s.SetConsent(ProcessingPermissions()); },
       false},
      {"GetDocumentURLs",
       [](AnalyticsSession& s) {
         return ReadInto(s, &AnalyticsSession::GetDocumentURLs, &PrivacyDocuments::privacyUrl);
       },
       true},
  };
  return ops;
}

bool IsHandshake(const Request& r) { return r.command == ZelvoE2E::Handshake(kApp); }

class HostileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a closed socket must come back as an error, not end the process: make sure
    // SIGPIPE would kill us if the transport let it through.
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_DFL);
#endif
    SetEnv("PARLEN_RPC_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str());
  }
  void TearDown() override { SetEnv("PARLEN_RPC_TIMEOUT_MS", nullptr); }

  // Runs op on a session with one queued event and checks the rules every breakdown obeys.
  AnalyticsResult RunBounded(const Operation& op, AnalyticsSession& session) {
    const auto start = Clock::now();
    const AnalyticsResult result = op.run(session);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kBound) << op.name << " took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
    EXPECT_NE(AnalyticsResultName(result), nullptr) << op.name << " gave " << result;
    return result;
  }

  // After a breakdown, a sound service is served normally by the same session.
  void ExpectRecovers(TestServer& server, AnalyticsSession& session) {
    server.SetFault(Fault::None);
    server.SetHandler(Zelvo::Analytics::Testing::StandInReply);
    const std::wstring sessionId = session.GetAppSession().sessionId;
    EXPECT_EQ(session.SendEvents(), Success);
    EXPECT_TRUE(session.GetQueuedEvents().empty());
    EXPECT_NE(session.GetAppSession().sessionId, sessionId);
  }
};

// A fault of the test server at the handshake's reply or at the command's.
TEST_F(HostileServiceTest, EveryOperationSurvivesEveryFaultAtEveryStep) {
  constexpr Fault kFaults[] = {Fault::CloseMidReply, Fault::NeverAnswer, Fault::OversizeLength,
                               Fault::RefuseConnections};
  constexpr const char* kFaultNames[] = {"close mid-reply", "never answer", "oversize length",
                                         "close without answer"};
  TestServer server;
  TestDataClass clicks = ZelvoE2E::Clicks();
  for (int step = 0; step < 2; ++step) {
    for (std::size_t f = 0; f < std::size(kFaults); ++f) {
      for (const Operation& op : Operations()) {
        SCOPED_TRACE(std::string(op.name) + ", " + kFaultNames[f] + " at the " +
                     (step == 0 ? "handshake" : "command"));
        AnalyticsSession session(kApp, L"1.0", L"", L"");
        ASSERT_EQ(session.CollectEvent(&clicks, ZelvoE2E::ClickEvent(1)), Success);
        const Fault fault = kFaults[f];
        server.SetHandler([step, fault](const Request& r) {
          const bool handshake = IsHandshake(r);
          Reply reply{0, ZelvoE2E::Ack(kApp)};
          if (handshake == (step == 0)) reply.fault = fault;
          return reply;
        });
        const std::wstring sessionId = session.GetAppSession().sessionId;
        EXPECT_EQ(RunBounded(op, session), GenericError);
        // The batch never got an answer: it stays queued under the same identity.
        EXPECT_EQ(session.GetQueuedEvents().size(), 1u);
        EXPECT_EQ(session.GetAppSession().sessionId, sessionId);
        ExpectRecovers(server, session);
      }
    }
  }
}

// Replies that are no error reply and no document, with every kind of status.
TEST_F(HostileServiceTest, GarbageRepliesGiveResultsNotCrashes) {
  std::vector<std::wstring> garbage = {
      L"",
      L"ErrorCode:",
      L"::::::::::::",
      L"Hostile::ACK::Hostile::ACK::",
      L"Hostile::CONSENT_RECORD::",
      L"Hostile::PRIVACY_DOCUMENTS::{\"privacyurl\":1}",
      L"{\"Results\":[\"ErrorCode:",
      L"{\"Results\":{\"ErrorCode\":\"QuotaExceeded\"}}",
      std::wstring(L"\0\0\0\uFFFD\uFFFD", 5),
      std::wstring(1 << 20, L'{'),
      std::wstring(200000, L'[') + std::wstring(200000, L']'),
      L"{\"Results\":[" + std::wstring(100000, L'[') + L"]}",
  };
  constexpr std::int32_t kStatuses[] = {0, 1, -1, 0x7FFFFFFF, 24};
  TestServer server;
  for (const std::wstring& text : garbage) {
    for (std::int32_t status : kStatuses) {
      for (int step = 0; step < 2; ++step) {
        for (const Operation& op : Operations()) {
          SCOPED_TRACE(std::string(op.name) + ", status " + std::to_string(status) +
                       ", garbage of " + std::to_string(text.size()) + " units at the " +
                       (step == 0 ? "handshake" : "command"));
          server.SetHandler([&text, status, step](const Request& r) {
            const bool handshake = IsHandshake(r);
            if (handshake == (step == 0)) return Reply{status, text};
            return Reply{0, ZelvoE2E::Ack(kApp)};
          });
          AnalyticsSession session(kApp, L"1.0", L"", L"");
          const AnalyticsResult result = RunBounded(op, session);
          // Only a command the service reported done (status 0) whose reply is not read can
          // succeed, and only when the reply is no longer than an acknowledgement may be
          // (64 KiB): a longer one is refused unread. An unreadable reply never reads as
          // success.
          const bool longerThanAnAck = text.size() > 60 * 1024;
          if (step == 0 || status != 0 || op.readsReply || longerThanAnAck) {
            EXPECT_NE(result, Success);
          } else {
            EXPECT_EQ(result, Success);
          }
        }
      }
    }
  }
}

#if !defined(_WIN32)

// A peer on the real socket that speaks bytes, not frames: for what the test server cannot
// send (a length of 4 GiB, a cut header, a body too short for a status, no frame at all), and
// for hanging up before the library has written its command.
class RawPeer {
 public:
  // After reading `framesBeforeAction` requests (answering each but the last with the
  // acknowledgement), the peer writes `bytes` and then closes (or, with hold, keeps the
  // connection open until the client closes it).
  RawPeer(int framesBeforeAction, std::string bytes, bool hold)
      : frames_(framesBeforeAction), bytes_(std::move(bytes)), hold_(hold) {
    char pattern[] = "/tmp/zelvo-raw-peer-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    SetEnv("PARLEN_RPC_DIR", dir_.c_str());
    path_ = Zelvo::Parlen::Wire::SocketPath(dir_, "ZelvoAnalyticsRpcEndpoint");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
    SetEnv("PARLEN_RPC_DIR", nullptr);
  }

 private:
  static bool ReadFrame(int fd) {
    char header[4];
    std::size_t got = 0;
    while (got < 4) {
      const ssize_t n = ::recv(fd, header + got, 4 - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    std::uint32_t length = Zelvo::Parlen::Wire::GetUint32(header);
    char chunk[65536];
    while (length > 0) {
      const ssize_t n = ::recv(fd, chunk, std::min<std::size_t>(length, sizeof chunk), 0);
      if (n <= 0) return false;
      length -= static_cast<std::uint32_t>(n);
    }
    return true;
  }
  static void SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      bool ok = true;
      for (int i = 0; ok && i < frames_; ++i) {
        ok = ReadFrame(c);
        if (ok && i + 1 < frames_) {
          std::string ack;
          Zelvo::Parlen::Wire::EncodeReplyFrame(0, ZelvoE2E::Ack(kApp), &ack);
          SendAll(c, ack);
        }
      }
      if (ok) SendAll(c, bytes_);
      if (hold_) {
        char sink[4096];
        while (::recv(c, sink, sizeof sink, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  int frames_;
  std::string bytes_;
  bool hold_;
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(HostileServiceTest, RawBytesOnTheSocket) {
  struct Case {
    const char* name;
    std::string bytes;
    bool hold;
  };
  const std::vector<Case> cases = {
      {"a length of 4 GiB, then silence", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'}), true},
      {"a length of 4 GiB, then close", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"a length just above the limit", Bytes({0x01, 0x00, 0x00, 0x04}), true},
      {"half a header, then close", Bytes({0x10, 0x00}), false},
      {"half a header, then silence", Bytes({0x10, 0x00}), true},
      {"a body too short for a status", Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00}), false},
      {"an empty body", Bytes({0x00, 0x00, 0x00, 0x00}), true},
      {"a body longer than what follows", Bytes({0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 'a'}), true},
      {"no frame at all", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
      {"nothing, close at once", "", false},
  };
  TestDataClass clicks = ZelvoE2E::Clicks();
  for (const Case& c : cases) {
    for (int frames = 1; frames <= 2; ++frames) {
      for (const Operation& op : Operations()) {
        SCOPED_TRACE(std::string(op.name) + ": " + c.name + " after " + std::to_string(frames) +
                     " request(s)");
        RawPeer peer(frames, c.bytes, c.hold);
        AnalyticsSession session(kApp, L"1.0", L"", L"");
        ASSERT_EQ(session.CollectEvent(&clicks, ZelvoE2E::ClickEvent(1)), Success);
        EXPECT_EQ(RunBounded(op, session), GenericError);
        EXPECT_EQ(session.GetQueuedEvents().size(), 1u);
      }
    }
  }
}

// The service acknowledges the application and hangs up at once; the library then writes a
// large command into a socket nobody reads. That must be an error, not SIGPIPE.
TEST_F(HostileServiceTest, HangUpBeforeTheCommandIsWritten) {
  TestDataClass clicks = ZelvoE2E::Clicks();
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    std::string ack;
    Zelvo::Parlen::Wire::EncodeReplyFrame(0, ZelvoE2E::Ack(kApp), &ack);
    RawPeer peer(1, ack, false);
    AnalyticsSession session(kApp, L"1.0", L"", L"");
    // Enough events that the batch is far larger than a socket buffer.
    for (int i = 0; i < 20000; ++i)
      ASSERT_EQ(session.CollectEvent(&clicks, ZelvoE2E::ClickEvent(1)), Success);
    const std::size_t queued = session.GetQueuedEvents().size();
    const AnalyticsResult result = RunBounded(op, session);
    if (std::string(op.name) == "SendEvents") {
      EXPECT_EQ(result, GenericError);
      EXPECT_EQ(session.GetQueuedEvents().size(), queued);
    } else {
      EXPECT_NE(result, Success);
    }
  }
}

#endif  // !_WIN32

#if defined(_WIN32)

// The pipe of a service for its own user admits only that user and the system, and its name
// cannot be taken over: a second server of the same name fails to start.
TEST(ServicePipe, AdmitsOnlyThisUserAndTheSystemAndCannotBeShared) {
  namespace Wire = Zelvo::Parlen::Wire;
  const std::string name = Wire::PipeNameFrom(
      "zelvo-reliability-" + std::to_string(::GetCurrentProcessId()), "ZelvoAnalyticsRpcEndpoint");
  std::string error;
  std::unique_ptr<Wire::Listener> listener = Wire::Listener::Create(name, {}, &error);
  ASSERT_TRUE(listener) << error;
  // Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE; Windows does.
  const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    EXPECT_FALSE(Wire::Listener::Create(name, {}, &error)) << "a second server took the name";
  }

  const std::wstring wide(name.begin(), name.end());
  HANDLE pipe = ::CreateFileW(wide.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor);
  ::CloseHandle(pipe);
  if (got == ERROR_CALL_NOT_IMPLEMENTED || got == ERROR_NOT_SUPPORTED) {
    GTEST_SKIP() << "this Windows cannot report a pipe's security";
  }
  ASSERT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open the pipe";

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  PSID own = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  int allowed = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    EXPECT_TRUE(::EqualSid(sid, own) || ::IsWellKnownSid(sid, WinLocalSystemSid))
        << "an entry admits someone else";
    ++allowed;
  }
  EXPECT_EQ(allowed, 2);
  ::LocalFree(descriptor);
}

#endif  // _WIN32

}  // namespace
