// RegisterDataClass, CollectEvent and SendEvents through the public API, against the
// in-process test server.
#include "session/session_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dataclass/event_record.h"
#include "dataclass/test_data_class.h"
#include "json/json.h"
#include "platform/clock.h"
#include "rpc/testing/test_server.h"
#include "service/test_service.h"
#include "session/session_test_peer.h"
#include "zelvo/analytics/Session.h"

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
using Zelvo::Analytics::Session::SendOutcome;
using Zelvo::Analytics::Session::SendQueuedEvents;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

constexpr std::int64_t kNow = 1706723102;
const std::wstring kBatchPrefix = L"Foo::COLLECT_DATACLASS::";

// A batch as the service received it.
struct ReceivedBatch {
  std::wstring sessionId;
  std::wstring version;
  std::vector<std::wstring> records;  // each record's text, in order
};

class SessionEventsTest : public ::testing::Test {
 protected:
  SessionEventsTest() { server_.SetHandler(Acknowledging(L"Foo")); }

  std::wstring Event(int n) { return L"{\"n\":" + std::to_wstring(n) + L",\"s\":\"x\"}"; }

  void Collect(std::initializer_list<int> ns, AnalyticsSession* session = nullptr) {
    for (int n : ns) {
      ASSERT_EQ((session ? session : &session_)->CollectEvent(&dataClass_, Event(n)), Success);
    }
  }

  // The batches the server received, oldest first.
  std::vector<ReceivedBatch> Batches() const {
    std::vector<ReceivedBatch> batches;
    for (const Request& r : server_.Requests()) {
      if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) != 0) continue;
      const Json::JsonObject root = Json::JsonObject::Parse(r.command.substr(kBatchPrefix.size()));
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
    return L"{\"clicks\":{\"n\":" + std::to_wstring(n) +
           L",\"s\":\"x\",\"DT\":\"20240131T174502\",\"V\":\"" + version + L"\"}}";
  }

  FixedClock clock_{kNow};
  ScopedClockOverride pin_{&clock_};
  TestServer server_;
  TestDataClass dataClass_{L"Clicks",
                           L"clicks",
                           L"3",
                           {Field(L"n", L"integer", L"false"), Field(L"s", L"string(8)", L"")}};
  AnalyticsSession session_{L"Foo", L"1.0", L"", L"started"};
};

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

TEST_F(SessionEventsTest, RefusedRegistrationStillSetsTheVersion) {
  server_.SetHandler([](const Request&) {
    return Reply{1, ErrorReply(L"Foo", L"ApplicationNotSigned")};
  });
  EXPECT_EQ(session_.RegisterDataClass(&dataClass_), ApplicationNotSigned);
  EXPECT_EQ(session_.GetAppSession().dataClassVersion, L"3");

  server_.SetFault(Fault::RefuseConnections);
  TestDataClass other(L"Other", L"other", L"4");
  EXPECT_EQ(session_.RegisterDataClass(&other), ServiceUnavailable);
  EXPECT_EQ(session_.GetAppSession().dataClassVersion, L"4");

  // The next records and the next batch carry it.
  server_.SetFault(Fault::None);
  server_.SetHandler(Acknowledging(L"Foo"));
  Collect({1});
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].version, L"4");
  EXPECT_EQ(batches[0].records, std::vector<std::wstring>{RecordOf(1, L"4")});
}

TEST_F(SessionEventsTest, CollectEventQueuesOnlyWhatPasses) {
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L""), EventDataIsEmpty);
  EXPECT_EQ(session_.CollectEvent(nullptr, L""), EventDataIsEmpty);
  EXPECT_EQ(session_.CollectEvent(nullptr, L"{\"n\":1}"), GenericError);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{}"), MalformedJson);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"n\":null}"), RequiredFieldIsMissing);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"n\":\"1\"}"), GenericError);
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"s\":\"123456789\"}"), FieldValueTooLong);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_TRUE(server_.Requests().empty()) << "collecting never talks to the service";
  EXPECT_EQ(session_.CollectEvent(&dataClass_, L"{\"extra\":[1]}"), Success);
  EXPECT_EQ(session_.GetQueuedEvents().back(),
            L"{\"clicks\":{\"extra\":[1],\"DT\":\"20240131T174502\",\"V\":\"\"}}");
}

TEST_F(SessionEventsTest, SendEventsDeliversInOrderAndStartsANewSession) {
  Collect({1, 2, 3});
  const std::wstring batch = Peer::BatchDocument(session_);
  const auto before = session_.GetAppSession();
  ASSERT_EQ(session_.SetEndTime(kNow + 10), Success);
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
  EXPECT_EQ(after.appSessionInitiated, L"started");
}

TEST_F(SessionEventsTest, EmptyQueueStillSendsABatchAndRefreshes) {
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].records.empty());
  EXPECT_NE(session_.GetAppSession().sessionId, sessionId);
}

TEST_F(SessionEventsTest, UnansweredBatchesKeepEventsAndIdentityUntilDelivered) {
  ScopedEnv timeout("PARLEN_RPC_TIMEOUT_MS", "300");
  struct Case {
    const char* name;
    Fault fault;  // set on the server, or on the batch's reply only
    bool wholeServer;
    AnalyticsResult expected;
  };
  constexpr Case kCases[] = {
      {"service unreachable", Fault::RefuseConnections, true, GenericError},
      {"batch never answered", Fault::NeverAnswer, false, GenericError},
      {"connection closed mid-reply", Fault::CloseMidReply, false, GenericError},
      {"handshake not acknowledged", Fault::None, false, ApplicationIsNotAuthorizedToConnect},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AnalyticsSession session(L"Foo", L"1.0", L"", L"");
    Collect({n + 1, n + 2}, &session);
    ASSERT_EQ(session.SetEndTime(kNow + 1), Success);
    const auto before = session.GetAppSession();
    const std::size_t batchesBefore = Batches().size();

    if (c.wholeServer) {
      server_.SetFault(c.fault);
    } else if (c.fault != Fault::None) {
      server_.SetHandler([&](const Request& r) {
        Reply reply = Acknowledging(L"Foo")(r);
        if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0) reply.fault = c.fault;
        return reply;
      });
    } else {
      server_.SetHandler(Acknowledging(L"Bar"));
    }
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
    EXPECT_GT(batches.size(), batchesBefore);
    EXPECT_EQ(batches.back().sessionId, before.sessionId);
    EXPECT_EQ(batches.back().records,
              (std::vector<std::wstring>{RecordOf(n + 1), RecordOf(n + 2), RecordOf(n + 3)}));
    EXPECT_TRUE(session.GetQueuedEvents().empty());
    EXPECT_NE(session.GetAppSession().sessionId, before.sessionId);
    clock_.Set(kNow);
    n += 3;
  }
  EXPECT_TRUE(
      server_.WaitForConnectionsClosed(server_.ConnectionsOpened(), std::chrono::seconds(5)));
}

TEST_F(SessionEventsTest, RefusedBatchIsAnsweredSoTheQueueIsDone) {
  server_.SetHandler(Acknowledging(L"Foo", Reply{1, ErrorReply(L"Foo", L"QuotaExceeded")}));
  Collect({1, 2});
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  EXPECT_EQ(session_.SendEvents(), QuotaExceeded);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_NE(session_.GetAppSession().sessionId, sessionId);

  // An answer that cannot be read is still an answer.
  server_.SetHandler(Acknowledging(L"Foo", Reply{1, L"garbage"}));
  Collect({3});
  EXPECT_EQ(session_.SendEvents(), GenericError);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
}

TEST_F(SessionEventsTest, GivenUserIdSurvivesTheRefresh) {
  const std::wstring user = L"{6f9619ff-8b86-d011-b42d-00c04fc964ff}";
  AnalyticsSession session(L"Foo", L"1.0", user, L"");
  EXPECT_EQ(session.SendEvents(), Success);
  EXPECT_EQ(session.GetAppSession().userId, user);
}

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

// A queue larger than one batch may be is sent as several, in order, under one session
// object; the limit here is small, in place of the RPC client's 64 MiB frame.
class ChunkedSendTest : public SessionEventsTest {
 protected:
  // The budget in which exactly `records` records of Event(n) (n < 10) fit beside the rest
  // of a command.
  std::size_t BudgetFor(std::size_t records) {
    AnalyticsSession probe(session_);
    Peer::Events(probe).clear();
    for (std::size_t i = 0; i < records; ++i) {
      EXPECT_EQ(probe.CollectEvent(&dataClass_, Event(1)), Success);
    }
    // One comma is counted for every record.
    return kBatchPrefix.size() + Peer::BatchDocument(probe).size() + 1;
  }

  std::vector<std::wstring> Records(std::initializer_list<int> ns) {
    std::vector<std::wstring> records;
    for (int n : ns) records.push_back(RecordOf(n));
    return records;
  }

  std::vector<std::size_t> CommandSizes() const {
    std::vector<std::size_t> sizes;
    for (const Request& r : server_.Requests()) {
      if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0) {
        sizes.push_back(r.command.size());
      }
    }
    return sizes;
  }
};

TEST_F(ChunkedSendTest, QueueIsSentAsSeveralBatchesInOrder) {
  Collect({1, 2, 3, 4, 5});
  const std::size_t budget = BudgetFor(2);
  const std::wstring sessionId = session_.GetAppSession().sessionId;

  const SendOutcome outcome =
      SendQueuedEvents(session_.GetAppSession(), Peer::Events(session_), budget);
  EXPECT_EQ(outcome.result, Success);
  EXPECT_TRUE(outcome.allAnswered);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());

  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].records, Records({1, 2}));
  EXPECT_EQ(batches[1].records, Records({3, 4}));
  EXPECT_EQ(batches[2].records, Records({5}));
  for (const ReceivedBatch& batch : batches) EXPECT_EQ(batch.sessionId, sessionId);
  for (std::size_t size : CommandSizes()) EXPECT_LE(size, budget);  // ASCII: units are bytes
}

TEST_F(ChunkedSendTest, FirstUnansweredBatchStopsAndKeepsTheRestForTheRepeat) {
  ScopedEnv timeout("PARLEN_RPC_TIMEOUT_MS", "300");
  Collect({1, 2, 3, 4, 5});
  const std::wstring sessionId = session_.GetAppSession().sessionId;
  int batchesSeen = 0;
  server_.SetHandler([&](const Request& r) {
    Reply reply = Acknowledging(L"Foo")(r);
    if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0 && ++batchesSeen == 2) {
      reply.fault = Fault::CloseMidReply;
    }
    return reply;
  });

  const SendOutcome outcome =
      SendQueuedEvents(session_.GetAppSession(), Peer::Events(session_), BudgetFor(2));
  EXPECT_EQ(outcome.result, GenericError);
  EXPECT_FALSE(outcome.allAnswered);
  EXPECT_EQ(batchesSeen, 2) << "nothing is sent after the unanswered batch";
  EXPECT_EQ(std::vector<std::wstring>(session_.GetQueuedEvents().begin(),
                                      session_.GetQueuedEvents().end()),
            Records({3, 4, 5}));

  // SendEvents then delivers the rest under the same session id and only then starts anew.
  server_.SetHandler(Acknowledging(L"Foo"));
  EXPECT_EQ(session_.SendEvents(), Success);
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].records, Records({3, 4, 5}));
  EXPECT_EQ(batches[2].sessionId, sessionId);
  EXPECT_NE(session_.GetAppSession().sessionId, sessionId);
}

TEST_F(ChunkedSendTest, ARefusedBatchIsDoneWithAndItsResultReported) {
  Collect({1, 2, 3, 4});
  int batchesSeen = 0;
  server_.SetHandler([&](const Request& r) {
    Reply reply = Acknowledging(L"Foo")(r);
    if (r.command.compare(0, kBatchPrefix.size(), kBatchPrefix) == 0 && ++batchesSeen == 1) {
      reply = Reply{24, ErrorReply(L"Foo", L"QuotaExceeded")};
    }
    return reply;
  });
  const SendOutcome outcome =
      SendQueuedEvents(session_.GetAppSession(), Peer::Events(session_), BudgetFor(2));
  EXPECT_EQ(outcome.result, QuotaExceeded);
  EXPECT_TRUE(outcome.allAnswered);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  EXPECT_EQ(Batches().size(), 2u);
}

TEST_F(ChunkedSendTest, ARecordThatFitsNoBatchIsDroppedNotKeptForever) {
  Collect({1});
  ASSERT_EQ(session_.CollectEvent(
                &dataClass_, L"{\"n\":2,\"s\":\"x\",\"pad\":\"" + std::wstring(400, L'p') + L"\"}"),
            Success);
  Collect({3});
  const SendOutcome outcome =
      SendQueuedEvents(session_.GetAppSession(), Peer::Events(session_), BudgetFor(2));
  EXPECT_EQ(outcome.result, GenericError);
  EXPECT_TRUE(outcome.allAnswered);
  EXPECT_TRUE(session_.GetQueuedEvents().empty());
  const std::vector<ReceivedBatch> batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].records, Records({1}));
  EXPECT_EQ(batches[1].records, Records({3}));
}

TEST_F(ChunkedSendTest, CharactersBeyondAsciiCountAsTheirUtf8Bytes) {
  // Each record is 7 code units longer than Event(1)'s but 15 bytes longer in UTF-8: two fit
  // the budget by code units, only one by bytes.
  const std::wstring wide(8, L'\u00e9');
  for (int n : {1, 2, 3}) {
    ASSERT_EQ(session_.CollectEvent(&dataClass_,
                                    L"{\"n\":" + std::to_wstring(n) + L",\"s\":\"" + wide + L"\"}"),
              Success);
  }
  const std::size_t budget = BudgetFor(2) + 16;
  const SendOutcome outcome =
      SendQueuedEvents(session_.GetAppSession(), Peer::Events(session_), budget);
  EXPECT_EQ(outcome.result, Success);
  EXPECT_EQ(Batches().size(), 3u);
  for (const Request& r : server_.Requests()) {
    EXPECT_LE(Zelvo::Analytics::DataClass::Utf8LengthBound(r.command), budget);
  }
}

}  // namespace
