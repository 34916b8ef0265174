// End to end, what only the named pipe has: one service per pipe name, the pipe's security,
// who may connect, and the service's Windows options (detaching with a log file, start at
// logon). Where Wine does not do what Windows documents, the test says so and skips.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rpc/transport.h"
#include "tests/e2e_fixture.h"
#include "tests/open_pipe_windows.h"
#include "text/utf8.h"

namespace {

using namespace ZelvoE2E;

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A client handle of the pipe (tests/open_pipe_windows.h).
HANDLE OpenPipe(const std::string& name) {
  return ZelvoE2E::OpenPipe(Zelvo::Text::DecodeUtf8Replacing(name));
}

// Connects and greets as `app`. The fixture's readiness probe is a connection of this
// process too, and the service may not yet have seen it close when a test with a limit of
// one or two connections starts: until it has, a new connection is refused, so this tries
// again for up to 5 s.
bool ConnectGreeted(RawClient& client, const std::string& socketPath, const std::wstring& app) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::int32_t status = -1;
  std::wstring reply;
  do {
    if (client.Connect(socketPath) && client.Exchange(app + L"::CONNECT_APP::", &status, &reply) &&
        status == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Zelvo::Text::EncodeUtf8Replacing(text);
  ::LocalFree(text);
  return out;
}

TEST_F(E2ETest, TheSecondServiceOfAPipeNameRefusesToStart) {
  Start();
  std::vector<std::string> second = {ServiceBinary()};
  for (const auto& a : service_->Arguments()) second.push_back(a);
  // Its own database, so that only the pipe can stop it.
  second[3] = dir_.File("second.db");
  std::string err;
  const int status = RunProcess(second, &err, std::chrono::seconds(3));
  if (status == -1 && UnderWine()) {
    // Still running after 3 s: it got its "first" instance. Windows refuses a second
    // FILE_FLAG_FIRST_PIPE_INSTANCE of a name that is served (ERROR_ACCESS_DENIED); Wine
    // creates it.
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("already serves"), std::string::npos) << err;

  // Ended as a crash ends it, the service leaves nothing behind that stops the next one.
  service_->Kill();
  Start();
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  PrivacyDocuments documents;
  EXPECT_EQ(session.GetDocumentURLs(&documents), R::Success);
}

// A process of this user that creates the service's pipe name before the service: the library
// refuses it before it sends anything (its program is not zelvo-analyticsd.exe), says why, and
// keeps the events; the service refuses to start beside it. Wine runs every process as one
// user, as this test does on Windows too: the refusal rests on the server's program, which
// Wine reports as Windows does.
TEST_F(E2ETest, APipeSquatterIsRefusedByTheLibraryAndByTheService) {
  ServiceProcess service(dir_.Path());  // the pipe name's prefix, for the squatter too
  const std::string countFile = dir_.File("squatter-received.txt");
  std::wstring command = L"\"" + Zelvo::Text::DecodeUtf8Replacing(PIPE_SQUATTER) + L"\" \"" +
                         Zelvo::Text::DecodeUtf8Replacing(countFile) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION squatter{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &squatter));
  ::CloseHandle(squatter.hThread);
  const std::wstring pipe = Zelvo::Text::DecodeUtf8Replacing(service.SocketPath());
  for (int i = 0; i < 200 && !::WaitNamedPipeW(pipe.c_str(), 50); ++i) ::Sleep(50);

  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  TestDataClass clicks = Clicks();
  EXPECT_EQ(session.RegisterDataClass(&clicks), R::AccessDenied);
  EXPECT_EQ(session.LastFailure().transportCode, 5);
  EXPECT_NE(session.LastFailure().message.find(L"is not zelvo-analyticsd.exe"), std::wstring::npos)
      << Narrow(session.LastFailure().message);
  ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(1)), R::Success);
  EXPECT_NE(session.SendEvents(), R::Success);
  EXPECT_EQ(session.LastFailure().transportCode, 5);
  EXPECT_EQ(session.GetQueuedEvents().size(), 1u);

  // (Run in the foreground to its end: ServiceProcess::Start would take the squatter's
  // answer for the service's.)
  std::vector<std::string> argv = {ServiceBinary()};
  for (const auto& a : service.Arguments()) argv.push_back(a);
  std::string error;
  EXPECT_EQ(RunProcess(argv, &error, std::chrono::seconds(10)), 1);
  EXPECT_NE(error.find("another process already serves"), std::string::npos) << error;
  EXPECT_NE(error.find("pipe_squatter.exe"), std::string::npos) << error;

  ::TerminateProcess(squatter.hProcess, 0);
  ::WaitForSingleObject(squatter.hProcess, 10000);
  ::CloseHandle(squatter.hProcess);
  EXPECT_EQ(ReadFile(countFile), "0\n") << "the squatter received bytes";
}

TEST_F(E2ETest, OneServicePerDatabaseWhateverItsPipe) {
  Start();
  const auto previous = Zelvo::Parlen::Wire::ReadEnv("PARLEN_RPC_PIPE_PREFIX");
  Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_PIPE_PREFIX", *previous + "-other");
  std::vector<std::string> second = {ServiceBinary()};
  for (const auto& a : service_->Arguments()) second.push_back(a);
  std::string err;
  const int status = RunProcess(second, &err, std::chrono::seconds(10));
  Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_PIPE_PREFIX", previous);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("another zelvo-analyticsd already uses the database"), std::string::npos)
      << err;
}

TEST_F(E2ETest, ThePipeAdmitsThisUserAndTheSystemOnly) {
  Start();
  const HANDLE pipe = OpenPipe(service_->SocketPath());
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &descriptor);
  ::CloseHandle(pipe);
  if (rc == ERROR_CALL_NOT_IMPLEMENTED || rc == ERROR_NOT_SUPPORTED) {
    GTEST_SKIP() << "the security of a pipe cannot be read here (error " << rc << ")";
  }
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> user(256);
  DWORD size = 0;
  ASSERT_TRUE(
      ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
  ::CloseHandle(token);
  const std::string own = SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  std::vector<std::string> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    trustees.push_back(SidText(reinterpret_cast<PSID>(&ace->SidStart)));
  }
  ::LocalFree(descriptor);
  EXPECT_EQ(trustees, (std::vector<std::string>{"S-1-5-18", own}));
}

TEST_F(E2ETest, ClientsBeyondTheConnectionLimitAreClosed) {
  Start("", {"--max-connections", "2"});
  RawClient first, second, third;
  std::int32_t status = -1;
  std::wstring reply;
  ASSERT_TRUE(ConnectGreeted(first, service_->SocketPath(), L"A"));
  ASSERT_TRUE(ConnectGreeted(second, service_->SocketPath(), L"B"));
  // The pipe takes the third client; the service closes it at once, unread.
  ASSERT_TRUE(third.Connect(service_->SocketPath()));
  EXPECT_TRUE(third.WaitClosed(5s));
  EXPECT_NE(service_->Log().find("already 2 connections"), std::string::npos) << service_->Log();
  // The two it serves are served still.
  EXPECT_TRUE(first.Exchange(L"A::GET_PRIVACY_DOCUMENTS::", &status, &reply));
  EXPECT_EQ(status, 0);
}

TEST_F(E2ETest, OneProcessGetsItsShareOfTheConnectionsOnly) {
  Start("", {"--max-connections-per-process", "1"});
  RawClient first, second;
  std::int32_t status = -1;
  std::wstring reply;
  ASSERT_TRUE(ConnectGreeted(first, service_->SocketPath(), L"A"));
  ASSERT_TRUE(second.Connect(service_->SocketPath()));
  EXPECT_TRUE(second.WaitClosed(5s));
  EXPECT_NE(service_->Log().find("connections already"), std::string::npos) << service_->Log();
  EXPECT_TRUE(first.Exchange(L"A::GET_PRIVACY_DOCUMENTS::", &status, &reply));
  EXPECT_EQ(status, 0);
}

// Pass rule: 100 processes each trying for 64 connections (17 of them once took all 1,024
// slots and kept every other process out) cannot keep a new client out: it is greeted within
// 1 s in 10 of 10 tries.
TEST_F(E2ETest, ProcessesHoldingEverySlotCannotStarveANewOne) {
  Start();
  constexpr int kHogs = 100;
  std::vector<PROCESS_INFORMATION> hogs;
  for (int i = 0; i < kHogs; ++i) {
    std::wstring command = L"\"" + Zelvo::Text::DecodeUtf8Replacing(ZELVO_SLOT_HOG) + L"\" \"" +
                           Zelvo::Text::DecodeUtf8Replacing(service_->SocketPath()) + L"\" 64 \"" +
                           Zelvo::Text::DecodeUtf8Replacing(dir_.File("hog" + std::to_string(i))) +
                           L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info));
    ::CloseHandle(info.hThread);
    hogs.push_back(info);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < kHogs; ++i) {
    const std::wstring ready =
        Zelvo::Text::DecodeUtf8Replacing(dir_.File("hog" + std::to_string(i)));
    while (::GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int served = 0;
  long long slowestMs = 0;
  for (int i = 0; i < 10; ++i) {
    RawClient client;
    std::int32_t status = -1;
    std::wstring reply;
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        client.Connect(service_->SocketPath()) &&
        client.Exchange(L"Newcomer::CONNECT_APP::", &status, &reply, std::chrono::seconds(1)) &&
        status == 0;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (ok && ms <= 1000) ++served;
    slowestMs = std::max(slowestMs, ms);
  }
  for (const PROCESS_INFORMATION& hog : hogs) {
    ::TerminateProcess(hog.hProcess, 0);
    ::WaitForSingleObject(hog.hProcess, 5000);
    ::CloseHandle(hog.hProcess);
  }
  std::printf(
      "slots: %d of 10 new clients served within 1 s (slowest %lld ms) while %d "
      "processes each tried for 64 connections\n",
      served, slowestMs, kHogs);
  EXPECT_EQ(served, 10);
  EXPECT_NE(service_->Log().find("connections taken: closing"), std::string::npos)
      << service_->Log().substr(0, 2000);
}

// The most the service's process has held in memory at once (its peak working set), or 0
// when that cannot be read.
std::size_t PeakMemory(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  PROCESS_MEMORY_COUNTERS counters{};
  const BOOL ok = ::GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  return ok ? counters.PeakWorkingSetSize : 0;
}

TEST_F(E2ETest, TheMemoryBudgetHoldsOnThePipe) {
  // The smallest budget, 64 MiB: large requests and reads may use 48 MiB of it.
  Start("", {"--max-memory-mb", "64"});
  const std::size_t before = PeakMemory(static_cast<DWORD>(service_->Pid()));
  std::int32_t status = -1;
  std::wstring reply;
  RawClient other;
  ASSERT_TRUE(other.Connect(service_->SocketPath()));
  ASSERT_TRUE(other.Exchange(L"A::CONNECT_APP::", &status, &reply));

  // A request of 8 MiB would take about 56 MiB to serve, more than the whole budget: it is
  // refused for good (GenericError; sent again it would be refused again), and its connection
  // goes on.
  RawClient large;
  ASSERT_TRUE(large.Connect(service_->SocketPath()));
  ASSERT_TRUE(
      large.Exchange(L"B::CONNECT_APP::" + std::wstring(8 << 20, L'x'), &status, &reply, 30s));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ErrorName(reply), L"GenericError") << reply.substr(0, 200);
  EXPECT_NE(service_->Log().find("more than the memory budget of 64 MiB"), std::string::npos)
      << service_->Log();
  EXPECT_TRUE(other.Exchange(L"A::GET_PRIVACY_DOCUMENTS::", &status, &reply));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(large.Exchange(L"B::CONNECT_APP::", &status, &reply));
  EXPECT_EQ(status, 0);

  // Two clients announce frames of 40 MiB each (within the budget) and send half of them,
  // never the rest: both cannot be held, so the first, holding the most, is closed.
  const std::string header("\x00\x00\x80\x02", 4);  // 40 MiB
  const std::string half(20 << 20, 'y');
  RawClient first, second;
  ASSERT_TRUE(first.Connect(service_->SocketPath()));
  ASSERT_TRUE(first.SendBytes(header + half));
  ASSERT_TRUE(second.Connect(service_->SocketPath()));
  ASSERT_TRUE(second.SendBytes(header + half));
  EXPECT_TRUE(first.WaitClosed(10s));
  EXPECT_NE(service_->Log().find("memory budget of 64 MiB reached"), std::string::npos)
      << service_->Log();
  // Small requests are served all the while.
  EXPECT_TRUE(other.Exchange(L"A::GET_PRIVACY_DOCUMENTS::", &status, &reply));
  EXPECT_EQ(status, 0);
  const std::size_t after = PeakMemory(static_cast<DWORD>(service_->Pid()));
  if (before != 0 && after != 0) {
    EXPECT_LT(after - std::min(after, before), std::size_t{64} << 20)
        << "peak working set " << before << " -> " << after;
  }
}

// The three memory attacks at once, at the default budget (three eighths of the address
// space: 1535 MiB for the large-address-aware 32-bit service on 64-bit Windows and under Wine,
// 2048 MiB for the 64-bit one): budget/64 + 4 connections each sending 64 MiB - 1 bytes of a
// frame and stalling (27 at 1535 MiB), budget/120 + 4 introducing applications named with
// 60 MiB and never reading the reply (16), and 4 frames of 60 MiB of {"events":[0,0,...]}.
// Pass rule: the budget acts, no connection is closed for running out of memory, another
// client is served after, and the service's peak working set stays within the budget plus
// 64 MiB (the program, its heap's own overhead and SQLite; docs/security.md).
// ZELVO_ATTACK_BUDGET_MB runs it against another budget.
TEST_F(E2ETest, TheCombinedMemoryAttackStaysWithinTheDefaultBudget) {
  const char* budget = std::getenv("ZELVO_ATTACK_BUDGET_MB");
  Start("", budget != nullptr ? std::vector<std::string>{"--max-memory-mb", budget}
                              : std::vector<std::string>{});
  const std::string log = service_->Log();
  const auto budgetAt = log.find("memory budget ");
  const std::size_t budgetMiB =
      budgetAt == std::string::npos ? 0 : std::stoul(log.substr(budgetAt + 14));
  ASSERT_GT(budgetMiB, 0u) << log;
  auto frame = [](std::uint32_t body, const std::string& start, char fill) {
    std::string bytes(4, '\0');
    Zelvo::Parlen::Wire::PutUint32(bytes.data(), body);
    bytes += start;
    bytes.resize(4 + (body - 1), fill);  // all but the last byte: it never ends
    return bytes;
  };
  const std::string stalled = frame(Zelvo::Parlen::Wire::kMaxFrameBody - 1, "", 'x');
  std::string named;
  ASSERT_TRUE(Zelvo::Parlen::Wire::EncodeRequestFrameUtf8(
      "TA", 0, std::string(60 << 20, 'n') + "::CONNECT_APP::", &named));
  std::string events = "A::COLLECT_DATACLASS::{\"events\":[";
  while (events.size() < (60u << 20)) events += "0,";
  events += "0]}";
  std::string parsed;
  ASSERT_TRUE(Zelvo::Parlen::Wire::EncodeRequestFrameUtf8("TA", 0, events, &parsed));
  events.clear();
  events.shrink_to_fit();

  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::thread> attackers;
  auto attack = [&](const std::string& bytes, int connections) {
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<RawClient>());
      RawClient* client = clients.back().get();
      if (!client->Connect(service_->SocketPath())) continue;
      // In pieces of 8 MiB, each given the client's 5 s: the attack goes on for as long as
      // the service reads, and stalls once it does not.
      attackers.emplace_back([client, &bytes] {
        constexpr std::size_t kPiece = 8 << 20;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
          if (!client->SendBytes(bytes.substr(at, kPiece))) return;
        }
      });
    }
  };
  // Sized to the budget: the stalled frames alone ask for more than all of it.
  attack(stalled, static_cast<int>(budgetMiB / 64 + 4));
  attack(named, static_cast<int>(budgetMiB / 120 + 4));
  attack(parsed, 4);
  for (auto& t : attackers) t.join();
  std::int32_t status = -1;
  std::wstring reply;
  RawClient other;
  ASSERT_TRUE(other.Connect(service_->SocketPath()));
  EXPECT_TRUE(other.Exchange(L"Bystander::CONNECT_APP::", &status, &reply, 30s));
  EXPECT_EQ(status, 0);
  const std::size_t peak = PeakMemory(static_cast<DWORD>(service_->Pid()));
  clients.clear();
  const std::string after = service_->Log();
  std::printf("combined memory attack (budget %zu MiB): peak working set %zu MiB\n", budgetMiB,
              peak >> 20);
  EXPECT_EQ(after.find("out of memory while serving"), std::string::npos);
  EXPECT_LE(peak >> 20, budgetMiB + 64);
  // The budget acted: requests above it refused, or connections closed or waiting for room.
  EXPECT_NE(after.find("memory budget of " + std::to_string(budgetMiB) + " MiB"),
            std::string::npos);
}

// The pipe's storage commands are served as the socket's: a command that is no UTF-8 is
// refused, not repaired; a record is stored as the bytes it arrived as; and a second without
// commands empties the database's write-ahead log.
TEST_F(E2ETest, CommandsAreReadAndStoredAsOnLinux) {
  Start();
  RawClient client;
  ASSERT_TRUE(client.Connect(service_->SocketPath()));
  std::int32_t status = -1;
  std::wstring reply;
  ASSERT_TRUE(client.ExchangeBytes("Ap\xFFp::CONNECT_APP::", &status, &reply));
  EXPECT_EQ(ErrorName(reply), L"MalformedOrUnknownMessage") << Narrow(reply);
  ASSERT_TRUE(client.Exchange(L"App::CONNECT_APP::", &status, &reply));
  ASSERT_EQ(status, 0) << Narrow(reply);
  ASSERT_TRUE(client.Exchange(
      LR"(App::REGISTER_DATACLASS::{"name":"C","id":"clicks","version":"1","fields":[)"
      LR"({"id":"x","name":"X","nullable":"false","type":"integer"}]})",
      &status, &reply));
  ASSERT_EQ(status, 0) << Narrow(reply);
  const std::string record =
      "{ \"x\" : 1 , \"note\":\"\xC3\xA9t\\u00e9\",\"DT\":\"20240131T174502\",\"V\":\"1\"}";
  const std::string batch =
      R"({"events":[{"appsession":{"V":"1","DT":"20240131T174500","1":"App","2":"1.0",)"
      R"("3":"S1","4":0,"5":"U","6":"Windows 10.0","7":"Production"},"data":[{"clicks":)" +
      record + "}]}]}";
  ASSERT_TRUE(client.ExchangeBytes("App::COLLECT_DATACLASS::" + batch, &status, &reply));
  ASSERT_EQ(status, 0) << Narrow(reply);
  EXPECT_EQ(Query(service_->Database(), "SELECT record FROM events"),
            "{\"clicks\":" + record + "}\n");

  const std::string wal = service_->Database() + "-wal";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  bool emptied = false;
  while (!emptied && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    emptied = ::GetFileAttributesExA(wal.c_str(), GetFileExInfoStandard, &data) &&
              data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
  }
  EXPECT_TRUE(emptied) << wal;
}

TEST_F(E2ETest, AClientOfAnotherUserIsRefusedBeforeAnythingIsRead) {
  // The service reads the client's token (ImpersonateNamedPipeClient) and refuses any user
  // but its own and LocalSystem. A client of another user needs that user's logon, which a
  // test cannot have; under Wine every process runs as the same user anyway.
  GTEST_SKIP() << (UnderWine() ? "Wine runs every process as one user"
                               : "a second user's logon is not available to the test");
}

TEST_F(E2ETest, DetachedTheServiceLogsToItsFileAndReportsAFailedStart) {
  // Detached, the command returns once the service serves, and the service logs to its file.
  const std::string prefix = "e2e-detached-" + std::to_string(::GetCurrentProcessId());
  const auto previous = Zelvo::Parlen::Wire::ReadEnv("PARLEN_RPC_PIPE_PREFIX");
  ASSERT_TRUE(Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_PIPE_PREFIX", prefix));
  const std::string log = dir_.File("detached.log");
  std::string err;
  ASSERT_EQ(RunProcess({ServiceBinary(), "--db", dir_.File("d.db"), "--log-file", log}, &err), 0)
      << err;
  {
    AnalyticsSession session(L"Detached", L"1", L"", L"");
    PrivacyDocuments documents;
    EXPECT_EQ(session.GetDocumentURLs(&documents), R::Success);
  }
  EXPECT_NE(ReadFile(log).find("serving \\\\.\\pipe\\" + prefix + ".ZelvoAnalyticsRpcEndpoint"),
            std::string::npos)
      << ReadFile(log);
  // Ends it: the process whose image is the service and that serves our pipe.
  const HANDLE pipe = OpenPipe("\\\\.\\pipe\\" + prefix + ".ZelvoAnalyticsRpcEndpoint");
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  ULONG pid = 0;
  ASSERT_TRUE(::GetNamedPipeServerProcessId(pipe, &pid));
  ::CloseHandle(pipe);
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 0);
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);

  // A start that fails is reported by the command that detached, with the reason.
  WriteFile(dir_.File("bad-policy.json"), "{");
  EXPECT_EQ(RunProcess({ServiceBinary(), "--db", dir_.File("d.db"), "--log-file", log, "--policy",
                        dir_.File("bad-policy.json")},
                       &err),
            1);
  EXPECT_NE(err.find("policy"), std::string::npos) << err;
  Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_PIPE_PREFIX", previous);
}

TEST_F(E2ETest, AutostartIsTheRunKeyOfThisUser) {
  constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  auto runValue = [&]() -> std::wstring {
    wchar_t value[4096] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, kRun, L"ZelvoAnalyticsService", RRF_RT_REG_SZ, nullptr,
                       value, &size) != ERROR_SUCCESS) {
      return L"";
    }
    return value;
  };
  const std::wstring before = runValue();
  std::string err;
  ASSERT_EQ(
      RunProcess({ServiceBinary(), "--install-autostart", "--db", "C:\\data dir\\a.db"}, &err), 0)
      << err;
  const std::wstring value = runValue();
  EXPECT_NE(value.find(L"zelvo-analyticsd.exe"), std::wstring::npos);
  EXPECT_NE(value.find(L"--db \"C:\\data dir\\a.db\""), std::wstring::npos);
  EXPECT_EQ(value.find(L"--install-autostart"), std::wstring::npos);
  ASSERT_EQ(RunProcess({ServiceBinary(), "--uninstall-autostart"}, &err), 0) << err;
  EXPECT_EQ(runValue(), L"");
  // What could not start at logon is refused, and nothing is written.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--policy", "C:\\no such folder\\policy.json"},
        std::vector<std::string>{"--db", "relative.db"}}) {
    std::vector<std::string> argv = {ServiceBinary(), "--install-autostart"};
    argv.insert(argv.end(), refused.begin(), refused.end());
    EXPECT_EQ(RunProcess(argv, &err), 2) << refused[1];
    EXPECT_NE(err.find(refused[1]), std::string::npos) << err;
    EXPECT_EQ(runValue(), L"");
  }
  if (!before.empty()) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kRun, L"ZelvoAnalyticsService", REG_SZ, before.c_str(),
                      static_cast<DWORD>((before.size() + 1) * sizeof(wchar_t)));
  }
}

}  // namespace
