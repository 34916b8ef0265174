/*
 * Runs the RPC client against real endpoints and checks its codes, its reply text and what becomes
 * of the connection. Most tests use the fixture's TestServer, which answers through a handler, can
 * be told to misbehave, and counts requests and connections; RawPeer speaks raw frames for replies
 * the server would not send. A recurring pattern fills the reply with old text before a call that
 * must fail, then sends one more command to see whether the connection survived. Counts taken from
 * the server confirm what really reached it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/endpoint.h"
#include "rpc/testing/test_server.h"
#include "rpc/transport.h"
#include "rpc/wire.h"
#include "zelvo/parlen/RpcClient.h"

namespace Zelvo::Parlen::Client {
namespace {

using Native::RpcClient;
using Testing::Fault;
using Testing::Reply;
using Testing::Request;
using Testing::TestServer;

// Sets an environment variable for the life of a test.
class ScopedEnv {
 public:
  // The old value is read in the initialiser list, before the body overwrites it. OpenConnection
  // is what reads the timeout, so an instance has to exist before the client is opened.
  ScopedEnv(const char* name, const std::string& value)
      : name_(name), previous_(Wire::ReadEnv(name)) {
    Wire::WriteEnv(name_, value);
  }
  ~ScopedEnv() { Wire::WriteEnv(name_, previous_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

Reply Echo(const Request& request) { return Reply{0, L"echo:" + request.command}; }

// GoogleTest builds a new fixture for each test, so every test starts with its own server and its
// counters at zero.
class RpcClientTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros only work in functions that return void. The client is
  // returned even when opening failed.
  std::shared_ptr<RpcClient> OpenClient() {
    auto client = RpcClient::GetClientForEndpoint(server_.EndpointName());
    EXPECT_NE(client, nullptr);
    if (client) {
      EXPECT_EQ(client->OpenConnection(L""), kRpcOk);
    }
    return client;
  }

  TestServer server_;
};

TEST_F(RpcClientTest, CarriesTextBeyondTheBasicPlaneBothWays) {
  server_.SetHandler(Echo);
  auto client = OpenClient();
  // The emoji lies beyond U+FFFF: two units where wchar_t has 16 bits, four bytes in UTF-8.
  const std::wstring tag = L"T\U0001F600";
  const std::wstring command =
      std::wstring(L"App::\u00E9\u4E2D\U0001F600\U0010FFFF::") + std::wstring(L"\0end", 4);
  // Old text shows that the reply is replaced, not appended to.
  std::wstring reply = L"left over from before";
  // The flags have their top bit set, so a signed or narrowed conversion on the way would show up
  // in the comparison below.
  EXPECT_EQ(client->ExecuteCommand(tag, 0xDEADBEEFu, command, reply), kRpcOk);
  EXPECT_EQ(reply, L"echo:" + command);

  const std::vector<Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tag, tag);
  EXPECT_EQ(requests[0].flags, 0xDEADBEEFu);
  EXPECT_EQ(requests[0].command, command);
}

// Negative and positive statuses of the service both come back as they are, next to the reply
// text, without being mapped to a client code.
TEST_F(RpcClientTest, ReturnsTheServiceStatusWithItsReply) {
  server_.SetHandler([](const Request& request) {
    if (request.command == L"refuse") return Reply{-7, L"{\"error\":\"no\"}"};
    return Reply{1722, L"not ours"};
  });
  auto client = OpenClient();
  std::wstring reply;
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"refuse", reply), -7);
  EXPECT_EQ(reply, L"{\"error\":\"no\"}");
  // A refusal is an answer: the connection carries the next command.
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"other", reply), 1722);
  EXPECT_EQ(reply, L"not ours");
}

// Three exchanges of several megabytes share one connection, so a byte left over from one frame
// would spoil the next.
TEST_F(RpcClientTest, CarriesManyCommandsAndLargeTextOnOneConnection) {
  server_.SetHandler([](const Request& request) {
    return Reply{0, std::wstring(2 * 1024 * 1024, L'\u00E9') + request.command};
  });
  auto client = OpenClient();
  std::wstring reply;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The leading index and the growing length make each command different, so a reply belonging
    // to another round cannot match.
    const std::wstring command = std::to_wstring(i) + std::wstring(3 * 1024 * 1024 + i, L'x');
    ASSERT_EQ(client->ExecuteCommand(L"TA", 0, command, reply), kRpcOk);
    EXPECT_EQ(reply, std::wstring(2 * 1024 * 1024, L'\u00E9') + command);
  }
  // Closed explicitly so that the server's count of closed connections can reach one.
  client->CloseConnection();
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.ConnectionsOpened(), 1);
  EXPECT_EQ(server_.ConnectionsClosed(), 1);
}

// A large command is converted in chunks of code units, 16 at a time within them: characters
// of several bytes, and UTF-16 surrogate pairs, arrive whole where the chunks end.
TEST_F(RpcClientTest, CarriesLargeTextWithWideCharactersAtChunkBoundaries) {
  server_.SetHandler([](const Request&) { return Reply{0, L"ok"}; });
  auto client = OpenClient();
  std::wstring command;
  for (int piece = 1; piece <= 4; ++piece) {
    // Odd pieces end two units before a multiple of 65536 and even ones a single unit before. With
    // 16-bit units the pair at 65534 just fits ahead of the boundary, while the pair at 131071 is
    // split by it.
    command.resize(static_cast<std::size_t>(piece) * 64 * 1024 - 1 - (piece % 2), L'\u00E9');
    command += L"\U0001F600";
  }
  command += std::wstring(1000, L'z');
  std::wstring reply;
  ASSERT_EQ(client->ExecuteCommand(L"TA", 0, command, reply), kRpcOk);
  EXPECT_EQ(reply, L"ok");
  client->CloseConnection();
  const std::vector<Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print more than 260000
  // characters.
  EXPECT_TRUE(requests[0].command == command);
}

// Both clients are open at once and used in the reverse order of opening, which shows that each
// has its own connection.
TEST_F(RpcClientTest, GivesANewClientForEachCall) {
  auto a = RpcClient::GetClientForEndpoint(server_.EndpointName());
  auto b = RpcClient::GetClientForEndpoint(server_.EndpointName());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->OpenConnection(L""), kRpcOk);
  EXPECT_EQ(b->OpenConnection(L""), kRpcOk);
  std::wstring reply;
  EXPECT_EQ(b->ExecuteCommand(L"TA", 0, L"b", reply), kRpcOk);
  EXPECT_EQ(a->ExecuteCommand(L"TA", 0, L"a", reply), kRpcOk);
}

// Covers a client that was never opened and one that was closed again. The counts at the end show
// that only the one successful open reached the server and that no command did.
TEST_F(RpcClientTest, RefusesCommandsWhenNotOpenAndClosesIdempotently) {
  auto client = RpcClient::GetClientForEndpoint(server_.EndpointName());
  std::wstring reply = L"stale";
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcNotOpen);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(client->CloseConnection(), kRpcOk);

  ASSERT_EQ(client->OpenConnection(L""), kRpcOk);
  EXPECT_EQ(client->CloseConnection(), kRpcOk);
  EXPECT_EQ(client->CloseConnection(), kRpcOk);
  reply = L"stale";
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcNotOpen);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(server_.ConnectionsOpened(), 1);
  EXPECT_EQ(server_.ConnectionsClosed(), 1);
  EXPECT_TRUE(server_.Requests().empty());
}

// The overlong tag is refused while the frame is being encoded, before anything is written. The
// same connection therefore still carries the next command, and the server sees just that one.
TEST_F(RpcClientTest, RefusesBadArgumentsWithoutSendingAndStaysOpen) {
  auto client = RpcClient::GetClientForEndpoint(server_.EndpointName());
  EXPECT_EQ(client->OpenConnection(L"options"), kRpcBadArgument);
  ASSERT_EQ(client->OpenConnection(L""), kRpcOk);
  std::wstring reply = L"stale";
  EXPECT_EQ(client->ExecuteCommand(std::wstring(70000, L'a'), 0, L"x", reply), kRpcBadArgument);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcOk);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(RpcClientTest, ServiceUnavailableWhenNothingListensOrTheNameIsInvalid) {
  // One character over the limit of 64.
  const std::wstring tooLong(65, L'a');
  const std::wstring names[] = {
      L"NobodyListensHere", L"", L".", L"..", L"../x", L"a/b", L"a b", L"\u00E9", tooLong};
  // Only the first name is valid and simply has no listener; the others fail the name check. The
  // caller gets the same code either way.
  for (const std::wstring& name : names) {
    SCOPED_TRACE(Wire::ToUtf8(name));
    auto client = RpcClient::GetClientForEndpoint(name);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->OpenConnection(L""), kRpcServiceUnavailable);
    std::wstring reply;
    EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcNotOpen);
  }

  // A failed open does not spoil the client: once the server accepts again, the same object
  // connects.
  server_.SetFault(Fault::RefuseConnections);
  auto client = RpcClient::GetClientForEndpoint(server_.EndpointName());
  EXPECT_EQ(client->OpenConnection(L""), kRpcServiceUnavailable);
  server_.SetFault(Fault::None);
  EXPECT_EQ(client->OpenConnection(L""), kRpcOk);
  EXPECT_EQ(server_.ConnectionsOpened(), 1);
}

TEST(RpcClientAccess, DeniedForAServiceOfAnotherUser) {
  if (!Testing::ForeignUserServer::Supported()) {
    GTEST_SKIP() << "needs root on a POSIX system to run a service as another user";
  }
  Testing::ForeignUserServer foreign;
  ASSERT_TRUE(foreign.Running()) << foreign.Error();
  auto client = RpcClient::GetClientForEndpoint(L"ZelvoAnalyticsRpcEndpoint");
  EXPECT_EQ(client->OpenConnection(L""), kRpcAccessDenied);
  std::wstring reply;
  // The denied open left no connection behind, so the command fails locally.
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcNotOpen);
}

// Each fault of the service, in force for a whole connection or for one reply, gives the
// client's own code, an empty reply and a closed connection.
TEST_F(RpcClientTest, ServiceFaultsCloseTheConnection) {
  struct Case {
    Fault fault;
    int code;
  };
  constexpr Case kCases[] = {
      {Fault::CloseMidReply, kRpcConnectionBroken},
      {Fault::NeverAnswer, kRpcTimedOut},
      {Fault::OversizeLength, kRpcBadFrame},
      {Fault::RefuseConnections, kRpcConnectionBroken},  // as a reply: closed unanswered
  };
  // Keeps the NeverAnswer rounds short. Without it each of them would wait for the default of 30
  // seconds.
  ScopedEnv timeout("PARLEN_RPC_TIMEOUT_MS", "300");
  // Running total over all rounds, because the server's counter is never reset: four faults in two
  // forms, less the one skipped, make seven.
  int connections = 0;
  for (const Case& c : kCases) {
    for (const bool wholeConnection : {true, false}) {
      // Set on the server, this fault turns away new connections, which another test covers. Here
      // it only makes sense as the fault of a single reply.
      if (c.fault == Fault::RefuseConnections && wholeConnection) continue;
      SCOPED_TRACE(static_cast<int>(c.fault));
      SCOPED_TRACE(wholeConnection ? "SetFault" : "one reply");
      // The handler refers to this round's variables, so each round installs its own before its
      // client connects.
      server_.SetHandler([&](const Request& request) {
        Reply reply{0, L"a reply long enough to be cut in half"};
        if (!wholeConnection && request.command == L"second") reply.fault = c.fault;
        return reply;
      });
      auto client = OpenClient();
      ++connections;
      std::wstring reply;
      // A clean first exchange proves that the connection worked, so the failure of the second
      // comes from the fault.
      EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"first", reply), kRpcOk);
      if (wholeConnection) server_.SetFault(c.fault);
      reply = L"stale";
      EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"second", reply), c.code);
      EXPECT_TRUE(reply.empty());
      EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"third", reply), kRpcNotOpen);
      // The server notices the close in its own time, hence a wait rather than a direct look at
      // the counter.
      EXPECT_TRUE(server_.WaitForConnectionsClosed(connections, std::chrono::seconds(5)));
      // Cleared so that the next round can open its client and complete its first exchange.
      server_.SetFault(Fault::None);
    }
  }
}

// The caller's reply limit: a reply of exactly the limit is taken, one byte more is a bad
// frame that closes the connection without being read; 0 restores the protocol's limit.
TEST_F(RpcClientTest, ReplyLimitTakesUpToItsBytesAndRefusesLonger) {
  const std::size_t limit = 1000;
  server_.SetHandler([&](const Request& request) {
    // The body is the 4-byte status and the text, so the text has limit - 4 bytes.
    const std::size_t text = limit - 4 + (request.command == L"longer" ? 1 : 0);
    return Reply{0, std::wstring(text, L'x')};
  });
  auto client = OpenClient();
  client->SetReplyLimit(limit);
  std::wstring reply;
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"exact", reply), kRpcOk);
  EXPECT_EQ(reply.size(), limit - 4);
  reply = L"stale";
  // This body has 1001 bytes, one over the limit.
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"longer", reply), kRpcBadFrame);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"exact", reply), kRpcNotOpen);
  // The limit stays with the client for its next connection; 0 lifts it.
  ASSERT_EQ(client->OpenConnection(L""), kRpcOk);
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"longer", reply), kRpcBadFrame);
  ASSERT_EQ(client->OpenConnection(L""), kRpcOk);
  // Set while the connection is already open; the limit is handed over with each reply read, so
  // the next command uses it.
  client->SetReplyLimit(0);
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"longer", reply), kRpcOk);
  // 997 characters of text and the 4-byte status make up the 1001 bytes refused before.
  EXPECT_EQ(reply.size(), limit - 3);
}

// A peer that is no service at all: it reads one request and answers as told.
class RawPeer {
 public:
  enum class Behaviour { CloseAtOnce, ShortReply };

  // The listener exists before the thread starts, so a client can connect as soon as the
  // constructor returns. If creating it fails, no thread is started and the test fails through the
  // EXPECT.
  explicit RawPeer(Behaviour behaviour) {
    std::string error;
    listener_ = Wire::Listener::Create(Wire::EndpointAddress("RawPeer"), {}, &error);
    EXPECT_NE(listener_, nullptr) << error;
    if (!listener_) return;
    thread_ = std::thread([this, behaviour] {
      std::unique_ptr<Wire::Connection> connection = listener_->Accept();
      // Returning destroys the connection, which is how the peer goes away without reading
      // anything.
      if (!connection || behaviour == Behaviour::CloseAtOnce) return;
      std::string body;
      if (connection->ReadFrame(&body, Wire::Deadline::Never()) != Wire::IoStatus::kOk) return;
      // Two bytes cannot hold the 4-byte status.
      connection->WriteAll(std::string_view("\x02\0\0\0ok", 6), Wire::Deadline::Never());
      connection->ReadFrame(&body, Wire::Deadline::Never());  // until the client closes
    });
  }
  // Shutdown comes before join so that a thread still waiting in Accept is released. The join has
  // to finish before listener_ is destroyed, because the thread uses it.
  ~RawPeer() {
    if (thread_.joinable()) {
      listener_->Shutdown();
      thread_.join();
    }
  }

 private:
  std::unique_ptr<Wire::Listener> listener_;
  std::thread thread_;
};

// The frame arrives whole and with a correct length, so reading succeeds and it is the decoding of
// the reply that fails. The client then drops the connection just as it does for a transfer error.
TEST_F(RpcClientTest, MalformedReplyIsABadFrame) {
  RawPeer peer(RawPeer::Behaviour::ShortReply);
  auto client = RpcClient::GetClientForEndpoint(L"RawPeer");
  ASSERT_EQ(client->OpenConnection(L""), kRpcOk);
  std::wstring reply = L"stale";
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcBadFrame);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, L"x", reply), kRpcNotOpen);
}

// Writing to a peer that has gone must give a code, never a signal that ends the process.
TEST_F(RpcClientTest, PeerGoneWhileSendingIsABrokenConnection) {
  RawPeer peer(RawPeer::Behaviour::CloseAtOnce);
  auto client = RpcClient::GetClientForEndpoint(L"RawPeer");
  ASSERT_EQ(client->OpenConnection(L""), kRpcOk);
  std::wstring reply;
  // Eight megabytes, so that the peer's close falls while the client is still sending.
  EXPECT_EQ(client->ExecuteCommand(L"TA", 0, std::wstring(8 * 1024 * 1024, L'x'), reply),
            kRpcConnectionBroken);
  EXPECT_TRUE(reply.empty());
}

// Sixteen threads make twenty exchanges each, every one on a new client and connection: 320 in
// all. The threads only count successes, and the checks run after all of them have been joined.
TEST_F(RpcClientTest, ServesManyClientsAtOnce) {
  server_.SetHandler(Echo);
  constexpr int kThreads = 16;
  constexpr int kExchanges = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kExchanges; ++i) {
        auto client = RpcClient::GetClientForEndpoint(server_.EndpointName());
        // A failed open is not reported here; it leaves good short of the expected total.
        if (client->OpenConnection(L"") != kRpcOk) continue;
        // Thread and call number make each command unique, so a reply delivered to the wrong
        // client would not match.
        const std::wstring command =
            L"client " + std::to_wstring(t) + L" call " + std::to_wstring(i);
        std::wstring reply;
        if (client->ExecuteCommand(L"TA", 0, command, reply) == kRpcOk &&
            reply == L"echo:" + command) {
          ++good;
        }
        client->CloseConnection();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kExchanges);
  // Exactly one request and one connection per exchange: nothing was repeated, lost or left open.
  EXPECT_EQ(server_.Requests().size(), static_cast<std::size_t>(kThreads * kExchanges));
  EXPECT_EQ(server_.ConnectionsOpened(), kThreads * kExchanges);
  EXPECT_EQ(server_.ConnectionsClosed(), kThreads * kExchanges);
}

}  // namespace
}  // namespace Zelvo::Parlen::Client
