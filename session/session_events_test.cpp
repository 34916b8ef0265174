// RegisterDataClass, CollectEvent and SendEvents through the public API, against the
// in-process test server.
#include "session/session_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/test_service.h"
#include "dataclass/test_data_class.h"
#include "json/json.h"
#include "platform/clock.h"
#include "protocol/batch.h"
#include "rpc/testing/test_server.h"
#include "rpc/wire.h"
#include "session/session_test_peer.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

// The batch command, framed as a request (a 2-byte tag length, the tag, 4 bytes of flags),
// fits a frame with room to spare for a session object that grew after its records were
// collected (a longer data-class version registered since).
static_assert(AnalyticsSession::kMaxBatchCommandBytes + (1u << 20) <=
                  Zelvo::Parlen::Wire::kMaxFrameBody,
              "a full batch must fit one frame of the RPC client");

namespace {

namespace Json = Zelvo::Analytics::Json;
using Peer = AnalyticsSessionTestPeer;
using namespace Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Analytics::Platform::FixedClock;
using Zelvo::Analytics::Platform::ScopedClockOverride;
using Zelvo::Analytics::Service::Acknowledging;
using Zelvo::Analytics::Service::ErrorReply;
using Zelvo::Analytics::Service::ScopedEnv;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

// In UTC this is 2024-01-31 17:45:02, the "DT":"20240131T174502" of the expected records; the two
// must be changed together.
constexpr std::int64_t kNow = 1706723102;
// The application name and the marker that open a batch command. Batches() and IsBatch match it at
// position 0, so a batch sent under another application name would not be counted.
const std::wstring kBatchPrefix = L"Foo::COLLECT_DATACLASS::";

// A batch as the service received it.
struct ReceivedBatch {
  // Read from member "3" of the batch's appsession object. Comparing it between two batches shows
  // whether the identity was renewed between them.
  std::wstring sessionId;
  // Read from member "V" of the appsession object: the session's data-class version when the batch
  // was built, which can differ from the "V" inside a record collected earlier.
  std::wstring version;
  std::vector<std::wstring> records;  // each record's text, in order
};

// The fixture pins the clock, starts a server that acknowledges Foo and builds one session on top
// of them. Tests drive the session through its public calls and then read what the server
// received, through Batches(). A test that needs another answer replaces the handler or sets a
// fault before the call it concerns.
class SessionEventsTest : public ::testing::Test {
 protected:
  SessionEventsTest() { server_.SetHandler(Acknowledging(L"Foo")); }

  // Event(1) is {"n":1,"s":"x"}. RecordOf repeats these members in the same order, so the two
  // texts have to change together.
  std::wstring Event(int n) { return L"{\"n\":" + std::to_wstring(n) + L",\"s\":\"x\"}"; }

  // Queues the events in the order given, on session_ unless another session is passed. A failed
  // ASSERT_EQ leaves this helper but not the test that called it.
  void Collect(std::initializer_list<int> ns, AnalyticsSession* session = nullptr) {
    for (int n : ns) {
      ASSERT_EQ((session ? session : &session_)->CollectEvent(&dataClass_, Event(n)), Success);
    }
  }

  // The batches the server received, oldest first.
  std::vector<ReceivedBatch> Batches() const {
    // Rebuilt from all requests of the server at each call, so batches of earlier steps and
    // refused batches are counted too. Tests that share the server between steps compare with an
    // earlier count or look at the last batch.
    std::vector<ReceivedBatch> batches;
    for (const Request& r : server_.Requests()) {
      if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) != 0) continue;
      const Json::JsonObject root = Json::JsonObject::Parse(r.command.substr(kBatchPrefix.size()));
      // A batch document holds one entry in its "events" array; the records are in that entry's
      // "data" array, and their order there is the order of the queue.
      const Json::JsonObject& entry = root.GetNamedArray(L"events").GetAt(0).GetObject();
      ReceivedBatch batch;
      batch.sessionId = entry.GetNamedObject(L"appsession").GetNamedString(L"3");
      batch.version = entry.GetNamedObject(L"appsession").GetNamedString(L"V");
      for (const Json::JsonValue& record : entry.GetNamedArray(L"data")) {
        batch.records.push_back(record.Stringify());
      }
      batches.push_back(std::move(batch));
    }
    return batches;
  }

  // The record text of Event(n), as collected with dataClass_ under the given version.
  std::wstring RecordOf(int n, const std::wstring& version = L"") {
    // The key "clicks" is the id of dataClass_. "DT" comes from the data class's creationTime and
    // not from the moment of collecting, so it stays the same when a test moves the clock. "V" is
    // the session's version at the time of CollectEvent, not the version of the class passed in.
    return L"{\"clicks\":{\"n\":" + std::to_wstring(n) +
           L",\"s\":\"x\",\"DT\":\"20240131T174502\",\"V\":\"" + version + L"\"}}";
  }

  // The order of these members matters: the clock is pinned before the data class and the session
  // are built, and as destruction runs backwards, the session goes first and the override is
  // lifted before the clock it points to is gone.
  FixedClock clock_{kNow};
  ScopedClockOverride pin_{&clock_};
  TestServer server_;
  // With these fields an "n" of null or of text is refused, and so is an "s" longer than 8
  // characters. CollectEventQueuesOnlyWhatPasses depends on exactly these declarations.
  TestDataClass dataClass_{L"Clicks",
                           L"clicks",
                           L"3",
                           {Field(L"n", L"integer", L"false"), Field(L"s", L"string(8)", L"")}};
  AnalyticsSession session_{L"Foo", L"1.0", L"", L"started"};
};

// One registration is two requests, the handshake and then the document. The document is compared
// as a whole text because RegisterDataClass also uses it as the key that recognises a class
// registered before: a change in member order would make a second entry.
TEST_F(SessionEventsTest, RegisterDataClassSendsTheRegistrationDocument) {
  EXPECT_EQ(session_.RegisterDataClass(&dataClass_), Success);
  EXPECT_EQ(session_.GetAppSession().dataClassVersion, L"3");
  const std::vector<Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, L"Foo::CONNECT_APP::");
  EXPECT_EQ(
      requests[1].command,
      L"Foo::REGISTER_DATACLASS::{\"name\":\"Clicks\",\"id\":\"clicks\",\"version\":\"3\","
      L"\"fields\":[{\"id\":\"n\",\"name\":\"n\",\"nullable\":\"false\",\"type\":\"integer\"},"
      L"{\"id\":\"s\",\"name\":\"s\",\"nullable\":\"\",\"type\":\"string(8)\"}]}");
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
}

// RegisterDataClass sets the session's version before it sends anything, so neither a refusal nor
// an unreachable service undoes it.
TEST_F(SessionEventsTest, RefusedRegistrationStillSetsTheVersion) {
  server_.SetHandler([](const Request&) {
    return Reply{1, ErrorReply(L"Foo", L"ApplicationNotSigned")};
  });
  EXPECT_EQ(session_.RegisterDataClass(&dataClass_), ApplicationNotSigned);
  EXPECT_EQ(session_.GetAppSession().dataClassVersion, L"3");

  server_.SetFault(Fault::RefuseConnections);
  TestDataClass other(L"Other", L"other", L"4");
  // RegisterDataClass passes ServiceUnavailable on as it is, while SendEvents turns the same
  // failure into GenericError.
  EXPECT_EQ(session_.RegisterDataClass(&other), ServiceUnavailable);
  EXPECT_EQ(session_.GetAppSession().dataClassVersion, L"4");

  // The next records and the next batch carry it.
  server_.SetFault(Fault::None);
  server_.SetHandler(Acknowledging(L"Foo"));
  // The event is collected with dataClass_, whose own version is 3, yet its record carries 4: the
  // version comes from the session, which took it from the class registered last.
  Collect({1});
  // The registration of the other class never reached the service and is still pending, so
  // SendEvents delivers it before the batch.
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].version, L"4");
  EXPECT_EQ(batches[0].records, std::vector<std::wstring>{RecordOf(1, L"4")});
}

// Each refusal leaves the queue as it was, because the record is appended as the last step, after
// the checks have passed.
TEST_F(SessionEventsTest, CollectEventQueuesOnlyWhatPasses) {
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L""), EventDataIsEmpty);
  // The empty text is checked before the null data class, so this call reports the text; the next
  // one, with a text, reports the class.
  EXPECT_EQ(session_.CollectEvent(nullptr, L""), EventDataIsEmpty);
  EXPECT_EQ(session_.CollectEvent(nullptr, L"{\"n\":1}"), GenericError);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{}"), MalformedJson);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"n\":null}"), RequiredFieldIsMissing);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"n\":\"1\"}"), GenericError);
  // Nine characters against the declared string(8).
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"s\":\"123456789\"}"), FieldValueTooLong);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_TRUE(server_.Requests().empty()) << "collecting never talks to the service";
  // A declared field that is absent passes, although an explicit null for it does not, and an
  // undeclared field is carried into the record unchanged.
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"extra\":[1]}"), Success);
  EXPECT_EQ(session_.GetQueuedEvents().back(),
            L"{\"clicks\":{\"extra\":[1],\"DT\":\"20240131T174502\",\"V\":\"\"}}");
}

// Follows one delivery from the queue to the renewed session: the command on the wire, the records
// in order, and then each part of the identity that the refresh replaces or keeps.
TEST_F(SessionEventsTest, SendEventsDeliversInOrderAndStartsANewSession) {
  Collect({1, 2, 3});
  // Taken before the end time is set and compared with the sent command below, so the test also
  // shows that setting an end time does not alter the batch.
  const std::wstring batch = Peer::BatchDocument(session_);
  const auto before = session_.GetAppSession();
  ASSERT_EQ(session_.SetEndTime(kNow + 10), Success);
  // Moved on so that the start time of the renewed session can be told from the old one, which is
  // kNow.
  clock_.Set(kNow + 20);

  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, L"Foo::CONNECT_APP::");
  EXPECT_EQ(requests[1].command, kBatchPrefix + batch);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].sessionId, before.sessionId);
  EXPECT_EQ(batches[0].records, (std::vector<std::wstring>{RecordOf(1), RecordOf(2), RecordOf(3)}));

  const auto& after = session_.GetAppSession();
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_NE(after.sessionId, before.sessionId);
  EXPECT_NE(after.userId, before.userId);  // generated, so renewed
  EXPECT_EQ(after.startTime, kNow + 20);
  EXPECT_EQ(session_.GetEndTime(), 0);
  // The text the session was constructed with survives the refresh, unlike the identifiers and the
  // times.
  EXPECT_EQ(after.appSessionInitiated, L"started");
}

// SendEvents skips only the catch-up of registrations when the queue is empty. The batch still
// goes out with no records, and its answer renews the session.
TEST_F(SessionEventsTest, EmptyQueueStillSendsABatchAndRefreshes) {
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].records.empty());
  EXPECT_NE(session_.GetAppSession().sessionId, sessionId);
}

// Four ways in which a batch gets no answer. In each one the events, the identifiers and the times
// must stay as they were, so that the next SendEvents repeats the batch under the same session id.
TEST_F(SessionEventsTest, UnansweredBatchesKeepEventsAndIdentityUntilDelivered) {
  // Shortens the wait for a reply to 300 ms; otherwise the case that is never answered would hold
  // the test for the whole default timeout.
  ScopedEnv timeout("PARLEN_RPC_TIMEOUT_MS", "300");
  struct Case {
    const char* name;
    Fault fault;  // set on the server, or on the batch's reply only
    // True sets the fault on the server, which then refuses the connection itself; false leaves
    // the handshake to succeed or fail by the handler.
    bool wholeServer;
    AnalyticsResult expected;
  };
  // In the last case the service does answer, but to the handshake. The progress never reaches
  // kCommandAnswered, so the events are kept just as with a broken connection.
  constexpr Case kCases[] = {
      {"service unreachable", Fault::RefuseConnections, true, GenericError},
      {"batch never answered", Fault::NeverAnswer, false, GenericError},
      {"connection closed mid-reply", Fault::CloseMidReply, false, GenericError},
      {"handshake not acknowledged", Fault::None, false, ApplicationIsNotAuthorizedToConnect},
  };
  // Gives each case its own event numbers: 1 to 3 in the first, 4 to 6 in the second, up to 10 to
  // 12 in the last. Records left over from another case would show in the comparison.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AnalyticsSession session(L"Foo", L"1.0", L"", L"");
    Collect({n + 1, n + 2}, &session);
    ASSERT_EQ(session.SetEndTime(kNow + 1), Success);
    const auto before = session.GetAppSession();
    // The server keeps its requests across the cases, so the count has to be taken anew for each.
    const std::size_t batchesBefore = Batches().size();

    if (c.wholeServer) {
      server_.SetFault(c.fault);
    } else if (c.fault != Fault::None) {
      // The handshake is answered normally and the fault sits on the batch's reply alone, so the
      // exchange fails after the command was sent. The handler refers to the loop's variables and
      // is replaced before the case ends.
      server_.SetHandler([&](const Request& r) {
        Reply reply = Acknowledging(L"Foo")(r);
        if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0) reply.fault = c.fault;
        return reply;
      });
    } else {
      server_.SetHandler(Acknowledging(L"Bar"));
    }
    // If the failed call renewed the session by mistake, its start time would become kNow + 30 and
    // the check below would catch it.
    clock_.Set(kNow + 30);
    EXPECT_EQ(session.SendEvents(), c.expected);
    EXPECT_EQ(session.GetQueuedEvents().size(), 2u);
    EXPECT_EQ(session.GetAppSession().sessionId, before.sessionId);
    EXPECT_EQ(session.GetAppSession().userId, before.userId);
    EXPECT_EQ(session.GetAppSession().startTime, before.startTime);
    EXPECT_EQ(session.GetEndTime(), kNow + 1);

    // Collected later, sent behind them; all of it under the same session id.
    Collect({n + 3}, &session);
    server_.SetFault(Fault::None);
    server_.SetHandler(Acknowledging(L"Foo"));
    EXPECT_EQ(session.SendEvents(), Success);
    const std::vector<ReceivedBatch> batches = Batches();
    ASSERT_FALSE(batches.empty());
    // Greater, not one more: depending on where the case failed, the server may have received the
    // first attempt as well as the repeat.
    EXPECT_GT(batches.size(), batchesBefore);
    EXPECT_EQ(batches.back().sessionId, before.sessionId);
    EXPECT_EQ(batches.back().records,
              (std::vector<std::wstring>{RecordOf(n + 1), RecordOf(n + 2), RecordOf(n + 3)}));
    EXPECT_TRUE(session.GetQueuedEvents().empty());
    EXPECT_NE(session.GetAppSession().sessionId, before.sessionId);
    // Back to the common start, so that the next session begins before the kNow + 1 which it sets
    // as its end time.
    clock_.Set(kNow);
    n += 3;
  }
  // A failed exchange must close its connection too; this waits up to five seconds for every
  // connection opened in the test to be closed.
  EXPECT_TRUE(
      server_.WaitForConnectionsClosed(server_.ConnectionsOpened(), std::chrono::seconds(5)));
}

// A refusal is an answer: repeating the batch would bring the same one, so SendEvents empties the
// queue and renews the session although it returns an error.
TEST_F(SessionEventsTest, RefusedBatchIsAnsweredSoTheQueueIsDone) {
  server_.SetHandler(Acknowledging(L"Foo", Reply{1, ErrorReply(L"Foo", L"QuotaExceeded")}));
  Collect({1, 2});
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  // This QuotaExceeded is the service's reply to the batch. CollectEvent returns the same value
  // for a full queue, but there nothing is sent and the queue is kept.
  EXPECT_EQ(session_.SendEvents(), QuotaExceeded);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_NE(session_.GetAppSession().sessionId, sessionId);

  // An answer that cannot be read is still an answer.
  server_.SetHandler(Acknowledging(L"Foo", Reply{1, L"garbage"}));
  Collect({3});
  EXPECT_EQ(session_.SendEvents(), GenericError);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
}

// Only a generated user id is renewed by the refresh; one given at construction belongs to the
// application and stays.
TEST_F(SessionEventsTest, GivenUserIdSurvivesTheRefresh) {
  const std::wstring user = L"{6f9619ff-8b86-d011-b42d-00c04fc964ff}";
  AnalyticsSession session(L"Foo", L"1.0", user, L"");
  EXPECT_EQ(session.SendEvents(), Success);
  EXPECT_EQ(session.GetAppSession().userId, user);
}

// The copy takes the queued event and the session id with it. Sending from the copy clears and
// renews the copy alone, so event 1 arrives twice, in two batches that carry the same session id.
TEST_F(SessionEventsTest, CopiesSendIndependently) {
  Collect({1});
  AnalyticsSession copy(session_);
  Collect({2}, &copy);
  EXPECT_EQ(copy.SendEvents(), Success);
  EXPECT_TRUE(copy.GetQueuedEvents().empty());
  ASSERT_EQ(session_.GetQueuedEvents().size(), 1u);
  EXPECT_EQ(session_.SendEvents(), Success);

  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].records, (std::vector<std::wstring>{RecordOf(1), RecordOf(2)}));
  EXPECT_EQ(batches[1].records, std::vector<std::wstring>{RecordOf(1)});
  EXPECT_EQ(batches[0].sessionId, batches[1].sessionId);
}

// Registration catches up, and what the service could not store stays queued.
class CatchUpTest : public SessionEventsTest {
 protected:
  // Searches for the marker anywhere in the command, so it holds for any application name, whereas
  // IsBatch is tied to Foo.
  static bool IsRegistration(const Request& r) {
    return r.command.find(L"::REGISTER_DATACLASS::") != std::wstring::npos;
  }
  static bool IsBatch(const Request& r) {
    return r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0;
  }
  // The commands after each handshake, as "R" (registration) and "B" (batch), in order.
  std::wstring Commands() const {
    // Handshakes are left out, and so are attempts that never reached the server. The string grows
    // over the whole test: later checks repeat the earlier letters.
    std::wstring kinds;
    for (const Request& r : server_.Requests()) {
      if (IsRegistration(r)) kinds += L'R';
      if (IsBatch(r)) kinds += L'B';
    }
    return kinds;
  }
  // A service that acknowledges Foo and answers registrations with registration, batches with
  // batches[i] for the i-th batch (the last one from then on).
  void Answer(Reply registration, std::vector<Reply> batches = {Reply{0, L"Foo::ACK::"}}) {
    // Held by pointer because the handler's captures are constant and the handler may be copied:
    // the copies then share one count. Calling Answer again starts from batches[0].
    auto count = std::make_shared<std::size_t>(0);
    server_.SetHandler([=](const Request& r) {
      if (IsRegistration(r)) return registration;
      // With two replies the indexes run 0, 1, 1 and so on; the bound keeps the last reply in use.
      // The list must not be empty, as size() - 1 would then wrap round.
      if (IsBatch(r)) return batches[std::min((*count)++, batches.size() - 1)];
      return Acknowledging(L"Foo")(r);
    });
  }
  const Reply kAck{0, L"Foo::ACK::"};
};

// Registration and collecting both happen before the service can be reached. SendEvents must then
// bring the class first, since the service refuses records of a class it does not know.
TEST_F(CatchUpTest, AnOfflineStartDeliversEverythingOnceTheServiceIsUp) {
  server_.SetFault(Fault::RefuseConnections);
  EXPECT_EQ(session_.RegisterDataClass(&dataClass_), ServiceUnavailable);
  Collect({1, 2, 3});
  // The pending registration is tried first and fails, so no batch is attempted;
  // catchUpRegistrations turns its ServiceUnavailable into GenericError.
  EXPECT_EQ(session_.SendEvents(), GenericError);
  EXPECT_EQ(session_.LastFailure().transportCode, 1722);
  EXPECT_EQ(session_.GetQueuedEvents().size(), 3u);
  // Taken after the failed SendEvents: that call returned before the refresh, so the later batch
  // must still carry this id.
  const std::wstring sessionId = session_.GetAppSession().sessionId;

  server_.SetFault(Fault::None);
  Answer(kAck);
  EXPECT_EQ(session_.SendEvents(), Success);
  EXPECT_EQ(Commands(), L"RB") << "the registration first, then the batch";
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0].sessionId, sessionId);
  EXPECT_EQ(Batches()[0].records.size(), 3u);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());

  // Acknowledged now: the next batch goes alone.
  Collect({4});
  EXPECT_EQ(session_.SendEvents(), Success);
  EXPECT_EQ(Commands(), L"RBB");
}

// Runs sendRegistration through its outcomes. No answer, NotStored and
// ErrorIODataclassRegistration leave the entry pending; an acknowledgement or another refusal
// settles it, and SendEvents then sends the batch alone.
TEST_F(CatchUpTest, OnlyARegistrationTheServiceDidNotTakeIsSentAgain) {
  ScopedEnv timeout("PARLEN_RPC_TIMEOUT_MS", "300");
  struct Case {
    const char* name;
    Reply registration;
    bool sentAgain;
  };
  const Case kCases[] = {
      {"acknowledged", kAck, false},
      {"never answered", Reply{0, L"", Fault::NeverAnswer}, true},
      {"not stored", Reply{1, ErrorReply(L"Foo", L"NotStored")}, true},
      {"database not written", Reply{25, ErrorReply(L"Foo", L"ErrorIODataclassRegistration")},
       true},
      {"refused for its fields", Reply{13, ErrorReply(L"Foo", L"InvalidDataclassRegistration")},
       false},
      {"malformed", Reply{14, ErrorReply(L"Foo", L"MalformedDataclass")}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AnalyticsSession session(L"Foo", L"1.0", L"", L"");
    Answer(c.registration);
    session.RegisterDataClass(&dataClass_);
    // Registering the same class again keeps one entry.
    session.RegisterDataClass(&dataClass_);
    Answer(kAck);
    Collect({1}, &session);
    // The two registrations above are already among the server's requests; only what SendEvents
    // adds after this point is compared.
    const std::size_t before = server_.Requests().size();
    EXPECT_EQ(session.SendEvents(), Success);
    std::wstring after;
    const std::vector<Request> requests = server_.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (IsRegistration(requests[i])) after += L'R';
      if (IsBatch(requests[i])) after += L'B';
    }
    // Both calls of RegisterDataClass sent the same document. Had they left two entries, the cases
    // sent again would give RRB.
    EXPECT_EQ(after, c.sentAgain ? L"RB" : L"B");
  }
}

// UnregisteredDataclass is the one refusal that SendEvents acts on itself: it marks the
// registrations as pending, sends them and repeats the batch once.
TEST_F(CatchUpTest, AServiceThatLostTheClassGetsItAgainAndTheBatchOnceMore) {
  Answer(kAck, {Reply{16, ErrorReply(L"Foo", L"UnregisteredDataclass")}, kAck});
  ASSERT_EQ(session_.RegisterDataClass(&dataClass_), Success);
  Collect({1, 2});
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  EXPECT_EQ(session_.SendEvents(), Success);
  // The first R is RegisterDataClass, the first B the refused batch, and the second R and B are
  // the repair within the same SendEvents.
  EXPECT_EQ(Commands(), L"RBRB");
  ASSERT_EQ(Batches().size(), 2u);
  // The refresh comes after the final answer, so both attempts carry one session id and the same
  // records.
  EXPECT_EQ(Batches()[1].sessionId, sessionId);
  EXPECT_EQ(Batches()[1].records, Batches()[0].records);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());

  // Once only: a second refusal is the answer, and the queue is done with.
  Answer(kAck, {Reply{16, ErrorReply(L"Foo", L"UnregisteredDataclass")}});
  Collect({3});
  EXPECT_EQ(session_.SendEvents(), UnregisteredDataclass);
  // The first four letters are from before; this call added BRB. The second refusal is taken as
  // the answer instead of starting another round.
  EXPECT_EQ(Commands(), L"RBRBBRB");
  EXPECT_TRUE(session_.GetQueuedEvents().empty());

  // A registration the service refused is not sent again; its records are refused.
  AnalyticsSession refused(L"Foo", L"1.0", L"", L"");
  Answer(Reply{13, ErrorReply(L"Foo", L"InvalidDataclassRegistration")},
         {Reply{16, ErrorReply(L"Foo", L"UnregisteredDataclass")}});
  refused.RegisterDataClass(&dataClass_);
  Collect({4}, &refused);
  const std::size_t before = server_.Requests().size();
  // PendAgain passes over refused entries and finds nothing to send, so the batch is not repeated
  // and its first answer is the result.
  EXPECT_EQ(refused.SendEvents(), UnregisteredDataclass);
  EXPECT_EQ(server_.Requests().size(), before + 2) << "one handshake, one batch";
  EXPECT_TRUE(refused.GetQueuedEvents().empty());
}

// NotStored is the exception to the rule that an answered batch is done with: the service had a
// reason of its own, so the queue and the identity are kept for a repeat.
TEST_F(CatchUpTest, ABatchTheServiceCouldNotStoreStaysQueued) {
  Answer(kAck, {Reply{1,
                      L"ZelvoAnalytics::ERROR::{\"Results\":[\"ErrorCode:NotStored\"],"
                      L"\"Message\":\"the disk is full\"}"},
                kAck});
  Collect({1, 2});
  const auto before = session_.GetAppSession();
  EXPECT_EQ(session_.SendEvents(), GenericError);
  EXPECT_EQ(session_.LastFailure().serviceError, L"NotStored");
  EXPECT_EQ(session_.LastFailure().message, L"the disk is full");
  EXPECT_EQ(session_.GetQueuedEvents().size(), 2u);
  EXPECT_EQ(session_.GetAppSession().sessionId, before.sessionId);

  // Appended behind the two kept events; the repeated batch therefore holds three records in the
  // order they were collected.
  Collect({3});
  EXPECT_EQ(session_.SendEvents(), Success);
  ASSERT_EQ(Batches().size(), 2u);
  EXPECT_EQ(Batches()[1].sessionId, before.sessionId);
  EXPECT_EQ(Batches()[1].records,
            (std::vector<std::wstring>{RecordOf(1), RecordOf(2), RecordOf(3)}));
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
}

// The queue is bounded so that its batch always fits one command: CollectEvent refuses past
// the bound, and one SendEvents sends the whole queue.
class BoundedQueueTest : public SessionEventsTest {
 protected:
  // Fills the session's (exact) count of queued bytes so that exactly `room` bytes are left
  // beside the batch's frame (the real records stay few).
  void LeaveRoom(AnalyticsSession& session, std::size_t room) {
    // With the count marked as exact, CollectEvent trusts the number set below. Otherwise it would
    // count the few real records near the bound and overwrite it.
    Peer::QueuedBytesExact(session) = true;
    Peer::QueuedBytes(session) =
        AnalyticsSession::kMaxBatchCommandBytes -
        Zelvo::Analytics::Session::BatchFrameBytes(session.GetAppSession()) - room;
  }
  // The record's UTF-8 length and one byte for its comma. RecordOf(2) is 56 ASCII characters,
  // which makes 57.
  std::size_t BytesOf(int n) { return Zelvo::Analytics::Session::QueuedRecordBytes(RecordOf(n)); }
};

// The bound is inclusive: a record that fills the last byte is taken, and the next is refused
// without changing the queue or its count.
TEST_F(BoundedQueueTest, CollectEventRefusesPastTheBoundAndQueuesNothing) {
  Collect({1});
  // Events 2 and 3 have numbers of one digit and so records of equal size: the room left for one
  // takes the first and not the second.
  const std::size_t one = BytesOf(2);
  LeaveRoom(session_, one);
  const std::size_t full = Peer::QueuedBytes(session_) + one;
  Collect({2});  // exactly fills it
  EXPECT_EQ(Peer::QueuedBytes(session_), full);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, Event(3)), QuotaExceeded);
  EXPECT_EQ(session_.GetQueuedEvents().size(), 2u);
  EXPECT_EQ(Peer::QueuedBytes(session_), full);
  EXPECT_TRUE(server_.Requests().empty());

  // Sending makes room; the refused event then goes in, in a batch of its own.
  EXPECT_EQ(session_.SendEvents(), Success);
  // An answered batch resets the count along with the queue, including the bytes that LeaveRoom
  // had only pretended were there.
  EXPECT_EQ(Peer::QueuedBytes(session_), 0u);
  Collect({3});
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].records, (std::vector<std::wstring>{RecordOf(1), RecordOf(2)}));
  EXPECT_EQ(batches[1].records, std::vector<std::wstring>{RecordOf(3)});
}

// While the service is away, a full queue stays as it is: refused events do not push out older
// ones, and failed sends erase nothing.
TEST_F(BoundedQueueTest, AFullQueueWaitsForTheServiceWithoutBuildingBatches) {
  server_.SetFault(Fault::RefuseConnections);
  Collect({1, 2});
  LeaveRoom(session_, 0);
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  // Repeated to show that neither refusal changes the state: the third round gives the same
  // results as the first.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(session_.CollectEvent(&dataClass_, Event(3)), QuotaExceeded);
    EXPECT_EQ(session_.SendEvents(), GenericError);
  }
  EXPECT_EQ(session_.GetQueuedEvents().size(), 2u) << "nothing is erased but by an answer";
  EXPECT_EQ(session_.GetAppSession().sessionId, sessionId);

  server_.SetFault(Fault::None);
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  // The three failed sends never reached the server, so it sees one batch, under the session id
  // from before the outage.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].sessionId, sessionId);
  EXPECT_EQ(batches[0].records, (std::vector<std::wstring>{RecordOf(1), RecordOf(2)}));
}

TEST_F(BoundedQueueTest, BatchIsBuiltOnlyAfterTheApplicationIsAcknowledged) {
  // The refused handshake is answered, but the batch command never goes out.
  server_.SetHandler(Acknowledging(L"Bar"));
  Collect({1});
  // The handshake's refusal becomes the result. The function that builds the command is called
  // only after an acknowledgement, so no batch text exists at this point.
  EXPECT_EQ(session_.SendEvents(), ApplicationIsNotAuthorizedToConnect);
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(session_.GetQueuedEvents().size(), 1u);
}

// Nothing was registered in this session, so PendAgain has no entry to mark and there is no second
// attempt, unlike in the test of a service that lost the class.
TEST_F(BoundedQueueTest, TheServicesAnswerToTheOneBatchIsTheResult) {
  Collect({1, 2, 3});
  server_.SetHandler(Acknowledging(L"Foo", Reply{1, ErrorReply(L"Foo", L"UnregisteredDataclass")}));
  EXPECT_EQ(session_.SendEvents(), UnregisteredDataclass);
  ASSERT_EQ(Batches().size(), 1u) << "one SendEvents, one batch";
  EXPECT_EQ(Batches()[0].records.size(), 3u);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
}

TEST_F(BoundedQueueTest, FarFromTheBoundTheCountIsAtMostNearItExact) {
  using Zelvo::Analytics::Session::QueuedRecordBytesAtMost;
  // Characters of one, two and three UTF-8 bytes: the record's count at most is above its
  // real one.
  const std::wstring wide = L"{\"n\":1,\"s\":\"a\u00e9\u20ac\"}";
  ASSERT_EQ(session_.CollectEvent(&dataClass_, wide), Success);
  const std::wstring record = session_.GetQueuedEvents().back();
  const std::size_t exact = Zelvo::Analytics::Session::QueuedRecordBytes(record);
  // Far from the bound CollectEvent adds the cheap count: 3 or 4 bytes for each wchar_t, depending
  // on its size, and one for the comma.
  EXPECT_EQ(Peer::QueuedBytes(session_), QueuedRecordBytesAtMost(record));
  EXPECT_GT(QueuedRecordBytesAtMost(record), exact);
  EXPECT_FALSE(Peer::QueuedBytesExact(session_));

  // Queued counts so high that the next record fits only by its real size: the queue is then
  // counted again exactly (its one real record), and the record goes in.
  Peer::QueuedBytes(session_) =
      AnalyticsSession::kMaxBatchCommandBytes -
      Zelvo::Analytics::Session::BatchFrameBytes(session_.GetAppSession()) -
      QueuedRecordBytesAtMost(record) + 1;
  // The count set above plus this record at its most is one byte over the limit. That miss makes
  // CollectEvent count the real queue before it decides.
  ASSERT_EQ(session_.CollectEvent(&dataClass_, wide), Success);
  EXPECT_TRUE(Peer::QueuedBytesExact(session_));
  // The number set by the test is gone: the recount found one real record, and the new one, of the
  // same text, was added at its exact size.
  EXPECT_EQ(Peer::QueuedBytes(session_), 2 * exact);
  // An answered batch starts the count anew.
  EXPECT_EQ(session_.SendEvents(), Success);
  EXPECT_EQ(Peer::QueuedBytes(session_), 0u);
  EXPECT_FALSE(Peer::QueuedBytesExact(session_));
}

// FitsInBatch compares by subtracting from the limit, one part at a time, so no sum can overflow.
// The cases cover the exact fit, one byte over, and values near the largest size_t.
TEST(BatchBoundTest, FitsInBatch) {
  constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  struct Case {
    std::size_t queued, record, frame, limit;
    bool fits;
  };
  // For 6, 5, 90 and 100, the limit leaves 100 - 90 - 5 = 5 bytes, less than the 6 queued. For
  // kMax, 1, 1 and 100, a plain sum would wrap round to 1 and seem to fit. In the last case kMax -
  // 1 - 1 is exactly the kMax - 2 queued.
  constexpr Case kCases[] = {
      {0, 10, 90, 100, true},       {0, 11, 90, 100, false},  {5, 5, 90, 100, true},
      {6, 5, 90, 100, false},       {0, 0, 101, 100, false},  {0, 101, 0, 100, false},
      {kMax, 1, 1, 100, false},     {1, kMax, 1, 100, false}, {0, 1, kMax, 100, false},
      {kMax - 2, 1, 1, kMax, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.queued << " + " << c.record << " + " << c.frame << " <= " << c.limit);
    EXPECT_EQ(Zelvo::Analytics::Session::FitsInBatch(c.queued, c.record, c.frame, c.limit), c.fits);
  }
}

// CollectEvent relies on BatchFrameBytes never being too small, or a full queue could outgrow its
// command. This compares it with a real command whose texts are costly to write.
TEST_F(BoundedQueueTest, FrameBytesBoundTheCommandOfAnEmptyQueue) {
  // Texts that the JSON writer escapes, and characters of every UTF-8 length.
  const std::wstring odd = std::wstring(L"a\"\\/\n\x01\u00e9\u20ac") + L"\U0001F600";
  // The application name counts twice in the command: as it is before the marker, and escaped
  // inside the session object. There \x01 alone becomes six bytes, the most that the bound allows
  // for one code unit.
  AnalyticsSession session(L"Foo" + odd, L"1.0" + odd, L"", L"");
  // Set directly on the session's record, so that no registration has to be sent for it.
  Peer::Record(session).dataClassVersion = odd + odd;
  const std::wstring command =
      Peer::Record(session).appName + L"::COLLECT_DATACLASS::" + Peer::BatchDocument(session);
  EXPECT_LE(Zelvo::Text::Utf8LengthBound(command),
            Zelvo::Analytics::Session::BatchFrameBytes(session.GetAppSession()));
}

// A record the service cannot read would cost the whole batch, so CollectEvent checks depth and
// time before queuing. Both limits are tried from the refused side, and the depth from the
// accepted side too.
TEST_F(SessionEventsTest, CollectEventRefusesWhatTheServiceWouldRefuse) {
  // Nesting: the deepest event that the batch document can carry, and one level more.
  auto nested = [](int depth) {
    // nested(1) is {"a":1} and nested(2) is {"a":{"a":1}}: the loop opens depth - 1 outer objects,
    // and as many braces close them.
    std::wstring text;
    for (int i = 1; i < depth; ++i) text += L"{\"a\":";
    text += L"{\"a\":1}";
    text.append(static_cast<std::size_t>(depth - 1), L'}');
    return text;
  };
  auto nestedArrays = [](int depth) {
    // The object is one level and the arrays are the rest, so nestedArrays(2) is {"a":[]}. Depth
    // must be at least 2, as 1 would leave the member without a value.
    return L"{\"a\":" + std::wstring(static_cast<std::size_t>(depth - 1), L'[') +
           std::wstring(static_cast<std::size_t>(depth - 1), L']') + L"}";
  };
  EXPECT_EQ(session_.CollectEvent(&dataClass_, nested(AnalyticsSession::kMaxEventDepth + 1)),
            MalformedJson);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, nestedArrays(AnalyticsSession::kMaxEventDepth + 1)),
            MalformedJson);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_EQ(session_.CollectEvent(&dataClass_, nested(AnalyticsSession::kMaxEventDepth)), Success);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, nestedArrays(AnalyticsSession::kMaxEventDepth)),
            Success);
  Json::JsonObject batch;
  EXPECT_TRUE(Json::JsonObject::TryParse(Peer::BatchDocument(session_), &batch))
      << "the deepest events still leave a batch the JSON layer reads";

  // Event times: none before 1970, none past the year 9999.
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01 00:00:00 UTC
  // Zero is refused along with the negative time. The last value lies two days past the start of
  // the year 10000, more than a time zone's offset could take back.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, kYear10000 + 86400 * 2}) {
    SCOPED_TRACE(t);
    TestDataClass timed(L"Clicks", L"clicks", L"3");
    // CollectEvent reads the event's time from this member, so the pinned clock has no part in
    // these cases.
    timed.creationTime = t;
    EXPECT_EQ(session_.CollectEvent(&timed, Event(1)), DateTimeFieldIsRequired);
  }
  // The two are the deepest events accepted above; none of the events with a refused time was
  // queued.
  EXPECT_EQ(session_.GetQueuedEvents().size(), 2u);
}

// A moved-from session is known by its empty application name. Each operation must refuse before
// it opens a connection or changes the queue.
TEST_F(SessionEventsTest, AMovedFromSessionRefusesEveryOperationAtOnce) {
  AnalyticsSession moved(std::move(session_));
  AnalyticsSession& from = session_;  // NOLINT(bugprone-use-after-move)
  ConsentObject consent;
  PrivacyDocuments documents;
  EXPECT_EQ(from.RegisterDataClass(&dataClass_), GenericError);
  EXPECT_EQ(from.CollectEvent(&dataClass_, Event(1)), GenericError);
  // For a live session an empty text gives EventDataIsEmpty; here the check for a moved-from
  // session comes first and gives GenericError.
  EXPECT_EQ(from.CollectEvent(&dataClass_, L""), GenericError);
  EXPECT_TRUE(from.GetQueuedEvents().empty());
  EXPECT_EQ(from.SendEvents(), GenericError);
  EXPECT_EQ(from.GetConsent(&consent), GenericError);
  EXPECT_EQ(from.SetConsent(ProcessingPermissions()), GenericError);
  EXPECT_EQ(from.GetDocumentURLs(&documents), GenericError);
  EXPECT_EQ(from.SetStartTime(kNow - 1), GenericError);
  EXPECT_EQ(from.SetEndTime(kNow + 1), GenericError);
  EXPECT_EQ(server_.ConnectionsOpened(), 0) << "no connection for a moved-from session";

  // Given a session again, it works again.
  from = std::move(moved);
  // Move assignment brings back the application name that IsMovedFrom looks at, so collecting and
  // sending work again on the same object.
  Collect({1}, &from);
  EXPECT_EQ(from.SendEvents(), Success);
  EXPECT_EQ(Batches().size(), 1u);
}

}  // namespace
