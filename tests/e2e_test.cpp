// End to end: zelvo-analyticsd as a process on a temporary endpoint and database, the
// analytics library (and raw protocol where the library sends nothing of the kind) against it,
// and the stored rows checked with SQL. The same on Linux and on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_fixture.h"

namespace {

using namespace ZelvoE2E;

TEST_F(E2ETest, EveryOperationOfTheLibrary) {
  Start(R"({"device": {"serial_number": "SN-E2E", "country_code": "NL", "tenant": "acme"},
            "documents": {"privacyurl": "https://p.example/privacy",
                          "warrantyurl": "https://p.example/warranty",
                          "telemetryurl": "https://p.example/telemetry"}})");
  AnalyticsSession session(L"E2EApp", L"2.5", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  EXPECT_EQ(Query(Db(),
                  "SELECT a.name, d.class_id, d.version, d.name FROM data_classes d "
                  "JOIN applications a ON a.id = d.app_id"),
            "E2EApp|clicks|1|Clicks\n");
  EXPECT_EQ(
      Query(Db(),
            "SELECT position, field_id, type, nullable FROM data_class_fields ORDER BY position"),
      "0|x|integer|false\n1|label|string(8)|true\n");

  for (int i = 1; i <= 3; ++i) ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(i)), R::Success);
  const std::wstring sessionId = session.GetAppSession().sessionId;
  ASSERT_EQ(session.SendEvents(), R::Success);
  EXPECT_NE(session.GetAppSession().sessionId, sessionId);
  EXPECT_TRUE(session.GetQueuedEvents().empty());
  EXPECT_EQ(Query(Db(),
                  "SELECT session_id, position, data_class, data_class_version, "
                  "json_extract(record, '$.clicks.x'), json_extract(record, '$.clicks.V') "
                  "FROM event_list ORDER BY position"),
            Narrow(sessionId) + "|0|clicks|1|1|1\n" + Narrow(sessionId) + "|1|clicks|1|2|1\n" +
                Narrow(sessionId) + "|2|clicks|1|3|1\n");
  // The record's own time text, as the library wrote it.
  EXPECT_EQ(Count(Db(),
                  "SELECT count(*) FROM events WHERE event_time = "
                  "json_extract(record, '$.clicks.DT') AND length(event_time) = 15"),
            3);
  EXPECT_EQ(Query(Db(), "SELECT app_version, environment, records_received FROM sessions"),
            "2.5|Production|3\n");

  // An empty batch is acknowledged and stores nothing, not even its session.
  ASSERT_EQ(session.SendEvents(), R::Success);
  ASSERT_EQ(session.SendEvents(), R::Success);
  EXPECT_EQ(Count(Db(), "SELECT count(*) FROM sessions"), 1);

  ConsentObject consent;
  ASSERT_EQ(session.GetConsent(&consent), R::Success);
  EXPECT_EQ(consent.deviceSerialNumber, L"SN-E2E");
  EXPECT_EQ(consent.countryCode, L"NL");
  EXPECT_EQ(consent.tenant, L"acme");
  EXPECT_TRUE(consent.processData);
  EXPECT_FALSE(consent.managed);
  EXPECT_EQ(consent.consentSource, L"default");
  EXPECT_FALSE(consent.timestamp.empty());
  EXPECT_EQ(consent.processingPermissions.marketing, ProcessingPermissions::Unknown);
  EXPECT_EQ(consent.privacyDocuments.telemetryUrl, L"https://p.example/telemetry");

  ProcessingPermissions permissions;
  permissions.marketing = ProcessingPermissions::Accepted;
  permissions.support = ProcessingPermissions::Rejected;
  ASSERT_EQ(session.SetConsent(permissions), R::Success);
  ASSERT_EQ(session.GetConsent(&consent), R::Success);
  EXPECT_EQ(consent.processingPermissions.marketing, ProcessingPermissions::Accepted);
  EXPECT_EQ(consent.processingPermissions.support, ProcessingPermissions::Rejected);
  EXPECT_EQ(consent.processingPermissions.productEnhancement, ProcessingPermissions::Unknown);
  EXPECT_EQ(consent.consentSource, L"E2EApp");
  EXPECT_EQ(
      Query(Db(), "SELECT marketing, support, product_enhancement, consent_source FROM consent"),
      "Accepted|Rejected|Unknown|E2EApp\n");

  PrivacyDocuments documents;
  ASSERT_EQ(session.GetDocumentURLs(&documents), R::Success);
  EXPECT_EQ(documents.privacyUrl, L"https://p.example/privacy");
  EXPECT_EQ(documents.warrantyUrl, L"https://p.example/warranty");
}

// Each error the service gives, from the situation that causes it. Registration refusals
// reach an application as GenericError (the library does not read that reply), so their
// names are checked on the wire.
TEST_F(E2ETest, EachErrorFromARealSituation) {
  Start(R"({"applications": [
              {"name": "E2EApp", "dataclasses": ["clicks", "drifting", "ghost", "undated"],
               "daily_event_quota": 5},
              {"name": "Pinned", "executable": ")" +
        JsonEscaped(OtherExecutable()) + R"("},
              {"name": "Self", "executable": ")" +
        JsonEscaped(SelfExecutable()) + R"("},
              {"name": "Reader", "consent_write": false}]})");

  // Not admitted, and pinned to another executable.
  {
    AnalyticsSession stranger(L"Stranger", L"1", L"", L"");
    TestDataClass clicks = Clicks();
    EXPECT_EQ(stranger.RegisterDataClass(&clicks), R::ApplicationIsNotAuthorizedToConnect);
    ConsentObject consent;
    EXPECT_EQ(stranger.GetConsent(&consent), R::ApplicationIsNotAuthorizedToConnect);
    AnalyticsSession pinned(L"Pinned", L"1", L"", L"");
    EXPECT_EQ(pinned.RegisterDataClass(&clicks), R::ApplicationNotSigned);
    AnalyticsSession self(L"Self", L"1", L"", L"");
    EXPECT_EQ(self.RegisterDataClass(&clicks), R::Success);
  }

  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);

  // Registrations the service refuses.
  struct Registration {
    const wchar_t* document;
    const wchar_t* error;
  };
  const Registration kRegistrations[] = {
      {LR"({"name":"S","id":"secret","version":"1","fields":[]})",
       L"DataclassIsNotAuthorizedForThisApplication"},
      {LR"({"name":"Clicks","id":"clicks","version":"1","fields":[]})",
       L"InvalidDataclassRegistration"},
      {LR"({"name":"G","id":"ghost","version":"1"})", L"MalformedDataclass"},
      {LR"({"name":"G","id":"ghost",)", L"MalformedJson"},
  };
  for (const auto& r : kRegistrations) {
    SCOPED_TRACE(Narrow(r.document));
    std::wstring reply;
    EXPECT_NE(
        RawCommand(L"E2EApp", std::wstring(L"E2EApp::REGISTER_DATACLASS::") + r.document, &reply),
        0);
    EXPECT_EQ(ErrorName(reply), r.error);
  }
  // Through the library the changed fields are refused too (as GenericError).
  TestDataClass changed(L"Clicks", L"clicks", L"1", {Field(L"x", L"string(3)", L"true")});
  EXPECT_EQ(session.RegisterDataClass(&changed), R::GenericError);
  EXPECT_EQ(Count(Db(),
                  "SELECT count(*) FROM data_classes d JOIN applications a ON a.id = d.app_id "
                  "WHERE a.name = 'E2EApp' AND class_id = 'clicks'"),
            1);

  // Batches the service refuses, each with a valid record beside the bad one: nothing of a
  // refused batch is stored.
  TestDataClass ghost = Clicks(L"ghost");  // allowed, never registered
  TestDataClass drifting(L"Drifting", L"drifting", L"1", {Field(L"label", L"string(4)", L"true")});
  ASSERT_EQ(session.RegisterDataClass(&drifting), R::Success);
  // The application's copy of the data class changed without a new version: its own check
  // lets through what the registered fields refuse.
  TestDataClass drifted(L"Drifting", L"drifting", L"1", {Field(L"label", L"string(40)", L"true")});
  TestDataClass undated = Clicks(L"undated");
  ASSERT_EQ(session.RegisterDataClass(&undated), R::Success);
  undated.creationTime = 0;  // the record's "DT" would be empty: refused before queueing
  EXPECT_EQ(session.CollectEvent(&undated, ClickEvent(1)), R::DateTimeFieldIsRequired);

  struct Batch {
    const char* what;
    TestDataClass* dataClass;
    std::wstring event;
    R::AnalyticsResult result;
  };
  const Batch kBatches[] = {
      {"unregistered data class", &ghost, ClickEvent(1), R::UnregisteredDataclass},
      {"values break the registered fields", &drifted, L"{\"label\":\"far too long\"}",
       R::DataclassNotFollowRegisteredFormat},
  };
  for (const auto& b : kBatches) {
    SCOPED_TRACE(b.what);
    ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(100)), R::Success);
    ASSERT_EQ(session.CollectEvent(b.dataClass, b.event), R::Success);
    EXPECT_EQ(session.SendEvents(), b.result);
    EXPECT_EQ(Events(), 0);
  }

  // The daily quota is 5: six events are refused whole, five fit, one more does not.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(i)), R::Success);
  EXPECT_EQ(session.SendEvents(), R::QuotaExceeded);
  EXPECT_EQ(Events(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(i)), R::Success);
  EXPECT_EQ(session.SendEvents(), R::Success);
  EXPECT_EQ(Events(), 5);
  ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(6)), R::Success);
  EXPECT_EQ(session.SendEvents(), R::QuotaExceeded);
  EXPECT_EQ(Events(), 5);

  // Consent changes the policy denies.
  AnalyticsSession reader(L"Reader", L"1", L"", L"");
  EXPECT_EQ(reader.SetConsent(ProcessingPermissions()), R::NotRightAccessToWrite);

  // What the library never sends, on the wire.
  struct Raw {
    bool handshake;
    std::wstring command;
    std::int32_t status;
    const wchar_t* error;
  };
  const Raw kRaw[] = {
      {false, L"E2EApp::GET_CONSENT::", R::ApplicationIsNotConnected, L"ApplicationIsNotConnected"},
      {true, L"Other::GET_CONSENT::", R::ApplicationPipeNotMatch, L"ApplicationPipeNotMatch"},
      {true, L"E2EApp::GET_EVERYTHING::", R::MalformedOrUnknownMessage,
       L"MalformedOrUnknownMessage"},
      {true, L"E2EApp::COLLECT_DATACLASS::{\"events\":", R::MalformedJson, L"MalformedJson"},
      {true,
       L"E2EApp::COLLECT_DATACLASS::" +
           RawBatch(L"E2EApp", L"R1", {RawEvent(1), RawEvent(2, L"2024-01-31")}),
       R::InvalidDatetimeFormat, L"InvalidDatetimeFormat"},
      {true,
       L"E2EApp::COLLECT_DATACLASS::" + RawBatch(L"E2EApp", L"R2", {RawEvent(1), RawEvent(2, L"")}),
       R::DateTimeFieldIsRequired, L"DateTimeFieldIsRequired"},
      {true, L"E2EApp::SET_CONSENT::{\"marketing\":\"Yes\"}", R::MalformedJson, L"MalformedJson"},
  };
  for (const auto& r : kRaw) {
    SCOPED_TRACE(Narrow(r.command));
    RawClient client;
    ASSERT_TRUE(client.Connect(service_->SocketPath()));
    std::int32_t status = -1;
    std::wstring reply;
    if (r.handshake) {
      ASSERT_TRUE(client.Exchange(L"E2EApp::CONNECT_APP::", &status, &reply));
      ASSERT_EQ(status, 0);
    }
    ASSERT_TRUE(client.Exchange(r.command, &status, &reply));
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(ErrorName(reply), r.error);
    // The library's reading: everything up to the fourth ':' goes, a JSON object remains.
    std::size_t colons = 0, at = 0;
    while (at < reply.size() && colons < 4) colons += reply[at++] == L':';
    EXPECT_EQ(reply.substr(at, 12), L"{\"Results\":[");
  }
  EXPECT_EQ(Events(), 5);
}

TEST_F(E2ETest, AManagedDeviceKeepsItsConsent) {
  Start(R"({"device": {"managed": true, "tenant": "corp"}})");
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  ProcessingPermissions permissions;
  permissions.marketing = ProcessingPermissions::Accepted;
  EXPECT_EQ(session.SetConsent(permissions), R::UnableToSetConsentForManagedDevice);
  ConsentObject consent;
  ASSERT_EQ(session.GetConsent(&consent), R::Success);
  EXPECT_TRUE(consent.managed);
  EXPECT_EQ(consent.tenant, L"corp");
  EXPECT_EQ(consent.processingPermissions.marketing, ProcessingPermissions::Unknown);
}

TEST_F(E2ETest, EventsWithoutConsentAreAcknowledgedButNotStored) {
  Start(R"({"purposes": {"promo": "marketing", "clicks": "product_enhancement"}})");
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  TestDataClass promo = Clicks(L"promo");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&promo), R::Success);
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  ProcessingPermissions permissions;
  permissions.marketing = ProcessingPermissions::Rejected;
  ASSERT_EQ(session.SetConsent(permissions), R::Success);
  ASSERT_EQ(session.CollectEvent(&promo, ClickEvent(1)), R::Success);
  ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(2)), R::Success);
  ASSERT_EQ(session.SendEvents(), R::Success);
  EXPECT_EQ(Query(Db(), "SELECT data_class FROM event_list"), "clicks\n");
  EXPECT_NE(service_->Log().find("1 acknowledged but not stored for want of consent"),
            std::string::npos)
      << service_->Log();
}

TEST_F(E2ETest, TwoApplicationsAtOnce) {
  Start();
  constexpr int kBatches = 20, kPerBatch = 10;
  auto run = [](const wchar_t* app, std::atomic<int>* failures) {
    AnalyticsSession session(app, L"1", L"", L"");
    TestDataClass clicks = Clicks();
    if (session.RegisterDataClass(&clicks) != R::Success) ++*failures;
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kPerBatch; ++i) {
        if (session.CollectEvent(&clicks, ClickEvent(b * kPerBatch + i)) != R::Success) ++*failures;
      }
      if (session.SendEvents() != R::Success) ++*failures;
    }
  };
  std::atomic<int> failures{0};
  std::thread alpha(run, L"Alpha", &failures);
  std::thread beta(run, L"Beta", &failures);
  alpha.join();
  beta.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Query(Db(),
                  "SELECT application, count(*), count(DISTINCT session_id), "
                  "sum(json_extract(record, '$.clicks.x')) FROM event_list "
                  "GROUP BY application ORDER BY application"),
            "Alpha|200|20|19900\nBeta|200|20|19900\n");
  // Each application has its own data class of the same id.
  EXPECT_EQ(Count(Db(), "SELECT count(*) FROM data_classes WHERE class_id = 'clicks'"), 2);
}

TEST_F(E2ETest, WhatWasAcknowledgedSurvivesRestartAndCrash) {
  Start();
  {
    AnalyticsSession session(L"E2EApp", L"1", L"", L"");
    TestDataClass clicks = Clicks();
    ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
    ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(1)), R::Success);
    ASSERT_EQ(session.SendEvents(), R::Success);
    ProcessingPermissions permissions;
    permissions.support = ProcessingPermissions::Accepted;
    ASSERT_EQ(session.SetConsent(permissions), R::Success);
  }
  EXPECT_EQ(service_->Stop(), 0);
  Start();
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  TestDataClass clicks = Clicks();
  // The data class is still registered: events go in without registering again.
  ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(2)), R::Success);
  ASSERT_EQ(session.SendEvents(), R::Success);
  ConsentObject consent;
  ASSERT_EQ(session.GetConsent(&consent), R::Success);
  EXPECT_EQ(consent.processingPermissions.support, ProcessingPermissions::Accepted);

  // A crash right after the acknowledgement loses nothing either.
  service_->Kill();
  Start();
  EXPECT_EQ(Query(Db(), "SELECT json_extract(record, '$.clicks.x') FROM events ORDER BY id"),
            "1\n2\n");
}

// Killed (SIGKILL, TerminateProcess) while applications send batches, the service has kept
// every batch it acknowledged, each event once.
TEST_F(E2ETest, AKillDuringBatchesLosesNothingAcknowledged) {
  Start();
  constexpr int kSenders = 4;
  constexpr int kMaxBatches = 2000;  // a bound; the kill comes long before
  std::vector<std::vector<int>> acknowledged(kSenders);
  std::atomic<int> batches{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      AnalyticsSession session(L"Sender" + std::to_wstring(s), L"1", L"", L"");
      TestDataClass clicks = Clicks();
      if (session.RegisterDataClass(&clicks) != R::Success) return;
      for (int n = 0; n < kMaxBatches; ++n) {
        const int x = s * 100000 + n;
        if (session.CollectEvent(&clicks, ClickEvent(x)) != R::Success) return;
        if (session.SendEvents() != R::Success) return;  // the service is gone
        acknowledged[s].push_back(x);
        ++batches;
      }
    });
  }
  while (batches.load() < 40) std::this_thread::sleep_for(5ms);
  service_->Kill();
  for (auto& t : senders) t.join();

  Start();
  // "\nx|count\n" for each stored x.
  const std::string stored = "\n" + Query(Db(),
                                          "SELECT json_extract(record, '$.clicks.x'), count(*) "
                                          "FROM events GROUP BY 1");
  for (const auto& list : acknowledged) {
    for (int x : list) {
      EXPECT_NE(stored.find("\n" + std::to_string(x) + "|1\n"), std::string::npos)
          << x << " was acknowledged but is not stored once";
    }
  }
  EXPECT_EQ(stored.find("|2\n"), std::string::npos) << "an event stored twice";
}

TEST_F(E2ETest, ARepeatedBatchIsNotStoredTwice) {
  Start();
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(session.RegisterDataClass(&clicks), R::Success);
  const std::wstring first = RawBatch(L"E2EApp", L"S-1", {RawEvent(1), RawEvent(2)});
  EXPECT_EQ(RawCommand(L"E2EApp", L"E2EApp::COLLECT_DATACLASS::" + first), 0);
  // The answer was lost: the same batch again, and then with one more event collected since.
  EXPECT_EQ(RawCommand(L"E2EApp", L"E2EApp::COLLECT_DATACLASS::" + first), 0);
  EXPECT_EQ(Events(), 2);
  const std::wstring more = RawBatch(L"E2EApp", L"S-1", {RawEvent(1), RawEvent(2), RawEvent(3)});
  EXPECT_EQ(RawCommand(L"E2EApp", L"E2EApp::COLLECT_DATACLASS::" + more), 0);
  EXPECT_EQ(
      Query(Db(), "SELECT position, json_extract(record, '$.clicks.x') FROM events ORDER BY id"),
      "0|1\n1|2\n2|3\n");
  // A known session id with other records is a copy's: stored, not refused (below).
  const std::wstring other =
      RawBatch(L"E2EApp", L"S-1", {RawEvent(7), RawEvent(8), RawEvent(9), RawEvent(10)});
  EXPECT_EQ(RawCommand(L"E2EApp", L"E2EApp::COLLECT_DATACLASS::" + other), 0);
  EXPECT_EQ(Events(), 7);
}

// Pass rule: an application that starts while the service is away (its registration does
// not reach it, three events collected, a SendEvents that fails) has all three stored once the
// service is up: one SendEvents registers the class first, the queue is then empty, and the
// database holds one registration.
TEST_F(E2ETest, AnApplicationStartedBeforeTheServiceLosesNothing) {
  service_ = std::make_unique<ServiceProcess>(dir_.Path());  // the endpoint, nobody serving it
  AnalyticsSession session(L"E2EApp", L"1", L"", L"");
  TestDataClass clicks = Clicks();
  EXPECT_EQ(session.RegisterDataClass(&clicks), R::ServiceUnavailable);
  for (int x = 1; x <= 3; ++x) ASSERT_EQ(session.CollectEvent(&clicks, ClickEvent(x)), R::Success);
  EXPECT_EQ(session.SendEvents(), R::GenericError);
  EXPECT_EQ(session.GetQueuedEvents().size(), 3u);

  std::string error;
  ASSERT_TRUE(service_->Start(&error)) << error;
  EXPECT_EQ(session.SendEvents(), R::Success);
  EXPECT_TRUE(session.GetQueuedEvents().empty());
  EXPECT_EQ(Query(Db(), "SELECT json_extract(record, '$.clicks.x') FROM events ORDER BY id"),
            "1\n2\n3\n");
  EXPECT_EQ(Count(Db(), "SELECT count(*) FROM data_classes"), 1);
}

// Pass rule: after a session is copied, the original and the copy each collect three records
// of their own; all six are stored, each once, the copy's as a session of its own that names
// the original; a batch of either sent again (a copy of the session taken just before its
// SendEvents sends exactly that batch under the same id) stores nothing more.
TEST_F(E2ETest, ACopyOfASessionHasItsRecordsStoredAsASessionOfItsOwn) {
  Start();
  AnalyticsSession original(L"E2EApp", L"1", L"", L"");
  TestDataClass clicks = Clicks();
  ASSERT_EQ(original.RegisterDataClass(&clicks), R::Success);
  AnalyticsSession copy(original);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(original.CollectEvent(&clicks, ClickEvent(i)), R::Success);
    ASSERT_EQ(copy.CollectEvent(&clicks, ClickEvent(10 + i)), R::Success);
  }
  AnalyticsSession originalAgain(original);
  AnalyticsSession copyAgain(copy);
  EXPECT_EQ(original.SendEvents(), R::Success);
  EXPECT_EQ(copy.SendEvents(), R::Success);
  EXPECT_EQ(originalAgain.SendEvents(), R::Success);
  EXPECT_EQ(copyAgain.SendEvents(), R::Success);
  EXPECT_EQ(Events(), 6);
  EXPECT_EQ(Query(Db(),
                  "SELECT s.session_id = o.session_id || '.copy1', "
                  "group_concat(json_extract(e.record, '$.clicks.x')) FROM sessions s "
                  "LEFT JOIN sessions o ON o.id = s.copied_from JOIN events e ON e.session_id = "
                  "s.id GROUP BY s.id ORDER BY s.id"),
            "NULL|0,1,2\n1|10,11,12\n");
  EXPECT_EQ(Count(Db(), "SELECT count(DISTINCT session_id || position) FROM events"), 6);
}

TEST_F(E2ETest, ManyClientsAtOnceSlowAndOversizedOnesHoldUpNobody) {
  // Every client is this process: its connection slots are raised for them.
  Start("", {"--idle-timeout-ms", "2000", "--max-connections-per-process", "1024"});
  RawClient slow;
  ASSERT_TRUE(slow.Connect(service_->SocketPath()));
  ASSERT_TRUE(slow.SendBytes(std::string("\x40\x00\x00\x00\x02\x00TA", 8)));  // and no more

  constexpr int kClients = 256;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->Connect(service_->SocketPath())) << i;
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      const std::wstring app = L"App" + std::to_wstring(i);
      std::int32_t status = -1;
      std::wstring reply;
      if (!clients[i]->Exchange(app + L"::CONNECT_APP::", &status, &reply) || status != 0) return;
      if (!clients[i]->Exchange(app + L"::GET_CONSENT::", &status, &reply) || status != 0) return;
      if (reply.rfind(app + L"::CONSENT_RECORD::{", 0) == 0) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);

  // A frame longer than the protocol allows closes its connection, before its body.
  RawClient oversized;
  ASSERT_TRUE(oversized.Connect(service_->SocketPath()));
  ASSERT_TRUE(oversized.SendBytes(std::string("\x01\x00\x00\x04", 4)));  // 64 MiB + 1
  EXPECT_TRUE(oversized.WaitClosed(5s));
  // The slow client, idle since, is closed by the idle timeout.
  EXPECT_TRUE(slow.WaitClosed(10s));
}

TEST_F(E2ETest, PeerTextReachesTheLogEscaped) {
  Start(R"({"applications": [{"name": "E2EApp"}]})");
  AnalyticsSession session(L"Evil\nforged line", L"1", L"", L"");
  PrivacyDocuments documents;
  // A control character in a name is refused at the introduction, and logged escaped.
  EXPECT_EQ(session.GetDocumentURLs(&documents), R::MalformedOrUnknownMessage);
  const std::string log = service_->Log();
  EXPECT_NE(log.find("\"Evil\\nforged line\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged line"), std::string::npos) << log;
}

}  // namespace
