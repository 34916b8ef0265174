/*
 * Runs the exchanges of ServiceConnection against an in-process TestServer and checks the result,
 * the text handed back, the requests that arrived and the connections closed. One table of five
 * exchanges is looped over wherever they must all behave alike; the tests for replies that mean
 * something different to each call the methods directly. A test first sets the server's handler or
 * fault and then runs the exchange, which opens a connection of its own. The tests about opening
 * failures beyond a refused connection do without that server.
 */
#include "connection/service_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "connection/test_service.h"
#include "protocol/markers.h"
#include "rpc/testing/test_server.h"
#include "zelvo/parlen/RpcClient.h"

namespace {

using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::Service::Acknowledging;
using Zelvo::Analytics::Service::ErrorReply;
using Zelvo::Analytics::Service::ExchangeProgress;
using Zelvo::Analytics::Service::ResultFromOpenCode;
using Zelvo::Analytics::Service::ScopedEnv;
using Zelvo::Analytics::Service::ServiceConnection;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::ForeignUserServer;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

// The expected commands and many replies spell this name out as "Foo", so a new value here needs
// those literals changed with it.
const std::wstring kApp = L"Foo";

// One exchange, run on a fresh connection as the session's operations do. *text receives what
// the consent and documents exchanges hand back (and stays as it was otherwise).
struct Exchange {
  const char* name;
  std::wstring command;  // the command text after the handshake
  // A plain function pointer, so the lambdas in the table capture nothing and reach kApp as a
  // namespace-scope constant. Each call makes a temporary ServiceConnection that is destroyed
  // before the result is looked at.
  AnalyticsResult (*run)(std::wstring* text);
  // ServiceUnavailable for the registration alone, because the other exchanges turn every opening
  // failure into GenericError. The access-denied test uses this difference too.
  AnalyticsResult whenNothingListens;
};

const std::vector<Exchange>& Exchanges() {
  static const std::vector<Exchange> exchanges = {
      {"SendRegistration", L"Foo::REGISTER_DATACLASS::{\"name\":\"N\"}",
       [](std::wstring*) {
         return ServiceConnection().SendRegistration(kApp, L"{\"name\":\"N\"}");
       },
       ServiceUnavailable},
      {"SendEventBatch", L"Foo::COLLECT_DATACLASS::{\"events\":[]}",
       [](std::wstring*) { return ServiceConnection().SendEventBatch(kApp, L"{\"events\":[]}"); },
       GenericError},
      {"RequestConsent", L"Foo::GET_CONSENT::",
       [](std::wstring* text) { return ServiceConnection().RequestConsent(kApp, text); },
       GenericError},
      {"SendConsent", L"Foo::SET_CONSENT::{\"p\":1}",
       [](std::wstring*) { return ServiceConnection().SendConsent(kApp, L"{\"p\":1}"); },
       GenericError},
      {"RequestPrivacyDocuments", L"Foo::GET_PRIVACY_DOCUMENTS::",
       [](std::wstring* text) { return ServiceConnection().RequestPrivacyDocuments(kApp, text); },
       GenericError},
  };
  return exchanges;
}

// GoogleTest makes a new object for each TEST_F, so the request list and the connection counts
// start afresh and no handler or fault carries over to the next test.
class ServiceConnectionTest : public ::testing::Test {
 protected:
  // Every connection the server saw opened was closed again.
  void ExpectAllClosed() {
    // An exchange can return before the server has noticed the close, so the count is given up to
    // five seconds to catch up.
    EXPECT_TRUE(
        server_.WaitForConnectionsClosed(server_.ConnectionsOpened(), std::chrono::seconds(5)));
    // Comparing the two counts also catches more closes than opens, and prints both numbers on
    // failure.
    EXPECT_EQ(server_.ConnectionsClosed(), server_.ConnectionsOpened());
  }
  std::vector<std::wstring> Commands() const {
    std::vector<std::wstring> commands;
    for (const Request& r : server_.Requests()) commands.push_back(r.command);
    return commands;
  }

  TestServer server_;
};

TEST_F(ServiceConnectionTest, EveryExchangeSendsHandshakeThenCommand) {
  // The reply carries no marker at all; with status 0 that is still Success for every exchange,
  // including the two that read text.
  server_.SetHandler(Acknowledging(kApp, Reply{0, L"whatever"}));
  int opened = 0;
  for (const Exchange& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    // Requests pile up over the loop: the first exchange starts at 0, the second at 2, the third
    // at 4.
    const std::size_t before = server_.Requests().size();
    std::wstring text;
    EXPECT_EQ(e.run(&text), Success);
    const std::vector<Request> requests = server_.Requests();
    // An ASSERT, since the lines below index before and before + 1 and would read past the end if
    // a request were absent.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].command, L"Foo::CONNECT_APP::");
    EXPECT_EQ(requests[before + 1].command, e.command);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].tag, L"TA");
      EXPECT_EQ(requests[i].flags, 0u);
    }
    // One more connection per exchange, so the expected count runs from 1 to 5; a reused or second
    // connection would break it.
    EXPECT_EQ(server_.ConnectionsOpened(), ++opened);
  }
  ExpectAllClosed();
}

TEST_F(ServiceConnectionTest, OnlyTheExactAcknowledgementIsAccepted) {
  // Near misses of "Foo::ACK::": something added before or after, other letter case, a colon or
  // the name left out, nothing at all, another application's name, and the right text with status
  // 1. Text and status must both match.
  const Reply kNotAcknowledged[] = {
      {0, L"Foo::ACK:: "}, {0, L"Foo::ACK::x"}, {0, L"foo::ACK::"}, {0, L"FOO::ACK::"},
      {0, L" Foo::ACK::"}, {0, L"Foo::ACK:"},   {0, L"::ACK::"},    {0, L""},
      {1, L"Foo::ACK::"},  {0, L"Bar::ACK::"},
  };
  for (const Reply& handshakeReply : kNotAcknowledged) {
    // Anything after the handshake would be answered with status 0, so an exchange that wrongly
    // went on would return Success and fail the check below. The reply is captured by reference,
    // which holds because the array outlives the loop.
    server_.SetHandler([&](const Request& r) {
      return r.command == L"Foo::CONNECT_APP::" ? handshakeReply : Reply{0, L""};
    });
    for (const Exchange& e : Exchanges()) {
      SCOPED_TRACE(std::string(e.name) + " after status " + std::to_string(handshakeReply.status));
      SCOPED_TRACE(handshakeReply.text);
      const std::size_t before = server_.Requests().size();
      std::wstring text = L"untouched";
      // None of these replies is an error reply either.
      EXPECT_EQ(e.run(&text), GenericError);
      EXPECT_EQ(server_.Requests().size(), before + 1) << "no command after a refusal";
      EXPECT_EQ(text, L"untouched");
    }
  }
  ExpectAllClosed();
}

TEST_F(ServiceConnectionTest, RefusedHandshakeIsReadAsAnErrorReply) {
  // A refusal is recognised with status 0 as well, as its text is not the acknowledgement. The
  // last entry has no "Foo::ERROR::" in front, so the bare JSON document must be readable too.
  const Reply kRefusals[] = {
      {1, ErrorReply(kApp, L"ApplicationIsNotAuthorizedToConnect")},
      {0, ErrorReply(kApp, L"ApplicationIsNotAuthorizedToConnect")},
      {1, L"{\"Results\":[\"ErrorCode:ApplicationIsNotAuthorizedToConnect\"]}"},
  };
  for (const Reply& refusal : kRefusals) {
    server_.SetHandler([&](const Request&) { return refusal; });
    for (const Exchange& e : Exchanges()) {
      SCOPED_TRACE(std::string(e.name) + " status " + std::to_string(refusal.status));
      std::wstring text = L"untouched";
      EXPECT_EQ(e.run(&text), ApplicationIsNotAuthorizedToConnect);
      EXPECT_EQ(text, L"untouched");
    }
  }
  // 3 refusals times 5 exchanges gives 15 handshakes. Commands sent after a refusal would raise
  // the number to 30.
  EXPECT_EQ(server_.Requests().size(), 3u * Exchanges().size());
  ExpectAllClosed();
}

TEST_F(ServiceConnectionTest, NothingListening) {
  // Set for the whole server, so opening itself fails; the same fault put on a single Reply, as in
  // the batch test below, strikes after the connection is open.
  server_.SetFault(Fault::RefuseConnections);
  for (const Exchange& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    std::wstring text = L"untouched";
    EXPECT_EQ(e.run(&text), e.whenNothingListens);
    EXPECT_EQ(text, L"untouched");
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(server_.ConnectionsOpened(), 0);
}

// Needs a server run by another user, hence the skip where that cannot be set up.
TEST(ServiceConnectionOpenTest, AccessDenied) {
  if (!ForeignUserServer::Supported()) GTEST_SKIP() << "needs root on a POSIX system";
  ForeignUserServer foreign;
  ASSERT_TRUE(foreign.Running()) << foreign.Error();
  for (const Exchange& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    std::wstring text = L"untouched";
    // The table has no column for this case: the exchange that reports ServiceUnavailable is the
    // one that passes opening errors on, so it gives AccessDenied and the others GenericError.
    EXPECT_EQ(e.run(&text),
              e.whenNothingListens == ServiceUnavailable ? AccessDenied : GenericError);
    EXPECT_EQ(text, L"untouched");
  }
}

// Only the three listed codes have a meaning of their own; neighbours, negative values and the
// client's own timeout and failure codes all fall to GenericError.
TEST(ServiceConnectionOpenTest, OpenCodes) {
  struct Case {
    int code;
    AnalyticsResult expected;
  };
  constexpr Case kCases[] = {
      {0, Success},
      {1722, ServiceUnavailable},
      {5, AccessDenied},
      {7, GenericError},
      {1, GenericError},
      {-1, GenericError},
      {Zelvo::Parlen::Client::kRpcTimedOut, GenericError},
      {Zelvo::Parlen::Client::kRpcFailed, GenericError},
  };
  for (const Case& c : kCases) EXPECT_EQ(ResultFromOpenCode(c.code), c.expected) << c.code;
}

#if !defined(_WIN32)
// The directory alone has 5 + 200 = 205 characters, while a Unix socket address on Linux holds
// 108. Even the registration, which passes on the two named opening errors, gives GenericError
// here.
TEST(ServiceConnectionOpenTest, OtherOpenFailureGivesGenericErrorEverywhere) {
  // A socket path longer than the platform allows: neither 1722 nor 5.
  ScopedEnv dir("PARLEN_RPC_DIR", ("/tmp/" + std::string(200, 'd')).c_str());
  for (const Exchange& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    std::wstring text = L"untouched";
    EXPECT_EQ(e.run(&text), GenericError);
    EXPECT_EQ(text, L"untouched");
  }
}
#endif

// The status alone decides for a registration: the same QuotaExceeded text gives GenericError with
// status 1 and Success with status 0. A batch refused with that text returns QuotaExceeded
// instead.
TEST_F(ServiceConnectionTest, FailedRegistrationCommandIsGenericErrorWhateverTheReply) {
  server_.SetHandler(Acknowledging(kApp, Reply{1, ErrorReply(kApp, L"QuotaExceeded")}));
  EXPECT_EQ(ServiceConnection().SendRegistration(kApp, L"{}"), GenericError);
  server_.SetHandler(Acknowledging(kApp, Reply{0, ErrorReply(kApp, L"QuotaExceeded")}));
  EXPECT_EQ(ServiceConnection().SendRegistration(kApp, L"{}"), Success);
  ExpectAllClosed();
}

TEST_F(ServiceConnectionTest, RefusedCommandsAreReadAsErrorReplies) {
  struct Case {
    Reply reply;
    AnalyticsResult expected;
  };
  const Case kCases[] = {
      {{1, ErrorReply(kApp, L"QuotaExceeded")}, QuotaExceeded},
      {{2, ErrorReply(kApp, L"UnregisteredDataclass")}, UnregisteredDataclass},
      {{1, L"Foo::ERROR::not json"}, GenericError},
      {{1, L""}, GenericError},
      {{0, ErrorReply(kApp, L"QuotaExceeded")}, Success},  // a successful reply is not read
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply.text);
    server_.SetHandler(Acknowledging(kApp, c.reply));
    // Starts at a value the check does not expect, so a progress that was never written fails the
    // test.
    ExchangeProgress progress = ExchangeProgress::kNotOpened;
    EXPECT_EQ(ServiceConnection().SendEventBatch(kApp, L"{}", &progress), c.expected);
    EXPECT_EQ(progress, ExchangeProgress::kCommandAnswered);
    EXPECT_EQ(ServiceConnection().SendConsent(kApp, L"{}"), c.expected);
    // With status 0 these two exchanges succeed and overwrite the text, so they are only run for
    // the refused replies.
    if (c.reply.status != 0) {
      std::wstring text = L"untouched";
      EXPECT_EQ(ServiceConnection().RequestConsent(kApp, &text), c.expected);
      EXPECT_EQ(ServiceConnection().RequestPrivacyDocuments(kApp, &text), c.expected);
      EXPECT_EQ(text, L"untouched");
    }
  }
  ExpectAllClosed();
}

TEST_F(ServiceConnectionTest, BatchWithoutAnAnswerIsToldApart) {
  // Keeps the cases that never answer short. It must stand before the connections are made, and
  // the old value returns when the test ends.
  ScopedEnv timeout("PARLEN_RPC_TIMEOUT_MS", "300");
  struct Case {
    const char* name;
    Fault handshakeFault;
    Fault batchFault;
    ExchangeProgress expected;
  };
  // The result is GenericError in all six cases, so only the progress tells a lost batch reply
  // from a lost handshake.
  constexpr Case kCases[] = {
      {"batch never answered", Fault::None, Fault::NeverAnswer,
       ExchangeProgress::kCommandUnanswered},
      {"closed mid-reply", Fault::None, Fault::CloseMidReply, ExchangeProgress::kCommandUnanswered},
      {"oversize reply", Fault::None, Fault::OversizeLength, ExchangeProgress::kCommandUnanswered},
      {"closed without reply", Fault::None, Fault::RefuseConnections,
       ExchangeProgress::kCommandUnanswered},
      {"handshake never answered", Fault::NeverAnswer, Fault::None,
       ExchangeProgress::kNotAcknowledged},
      {"handshake closed mid-reply", Fault::CloseMidReply, Fault::None,
       ExchangeProgress::kNotAcknowledged},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const Request& r) {
      // Both replies are good in themselves; the fault attached to one of them is what breaks the
      // exchange at that step.
      Reply reply = r.command == L"Foo::CONNECT_APP::" ? Reply{0, L"Foo::ACK::"} : Reply{0, L""};
      reply.fault = r.command == L"Foo::CONNECT_APP::" ? c.handshakeFault : c.batchFault;
      return reply;
    });
    ExchangeProgress progress = ExchangeProgress::kCommandAnswered;
    EXPECT_EQ(ServiceConnection().SendEventBatch(kApp, L"{\"events\":[]}", &progress),
              GenericError);
    EXPECT_EQ(progress, c.expected);
  }
  ExpectAllClosed();
}

TEST_F(ServiceConnectionTest, ConsentReplyForms) {
  struct Case {
    const wchar_t* reply;
    const wchar_t* text;
  };
  // Everything up to and including the first marker goes, so the leading "x" is lost while a
  // second marker stays as text. An empty reply is a Success that empties the string.
  constexpr Case kCases[] = {
      {L"Foo::CONSENT_RECORD::{\"a\":1}", L"{\"a\":1}"},
      {L"{\"a\":1}", L"{\"a\":1}"},
      {L"x::CONSENT_RECORD::y::CONSENT_RECORD::z", L"y::CONSENT_RECORD::z"},
      {L"", L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    server_.SetHandler(Acknowledging(kApp, Reply{0, c.reply}));
    std::wstring text = L"untouched";
    EXPECT_EQ(ServiceConnection().RequestConsent(kApp, &text), Success);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ServiceConnectionTest, PrivacyDocumentsReplyForms) {
  struct Case {
    const wchar_t* reply;
    const wchar_t* text;
  };
  // Unlike the consent marker, this one counts only with the application's name, and only its own
  // characters are cut out: "ab " before it is kept, giving "ab cd". The marker behind "Bar" is
  // left alone.
  constexpr Case kCases[] = {
      {L"Foo::PRIVACY_DOCUMENTS::{\"a\":1}", L"{\"a\":1}"},
      {L"{\"a\":1}", L"{\"a\":1}"},
      {L"Foo::PRIVACY_DOCUMENTS::Foo::PRIVACY_DOCUMENTS::x", L"Foo::PRIVACY_DOCUMENTS::x"},
      {L"ab Foo::PRIVACY_DOCUMENTS::cd", L"ab cd"},
      {L"Bar::PRIVACY_DOCUMENTS::x", L"Bar::PRIVACY_DOCUMENTS::x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    server_.SetHandler(Acknowledging(kApp, Reply{0, c.reply}));
    std::wstring text = L"untouched";
    EXPECT_EQ(ServiceConnection().RequestPrivacyDocuments(kApp, &text), Success);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
