// Sending in batches against an in-process service that refuses what the tests tell it to:
// which lines are reported, which are stored, when the sending stops.
#include "cli/send.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/schema.h"
#include "rpc/testing/test_server.h"
#include "rpc/transport.h"

namespace Zelvo {
namespace Cli {
namespace {

namespace Results = Zelvo::Analytics::Emitters;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

constexpr wchar_t kApp[] = L"SendTest";

// For QuotaExceeded this gives SendTest::ERROR::{"Results":["ErrorCode:QuotaExceeded"]}, the
// header and the JSON body that an error reply consists of.
std::wstring ErrorReply(const wchar_t* name) {
  return std::wstring(kApp) + L"::ERROR::{\"Results\":[\"ErrorCode:" + name + L"\"]}";
}

// The search resumes one character after each hit, so overlapping occurrences would count as well.
std::size_t Count(const std::wstring& text, const std::wstring& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A service that acknowledges the application, refuses a batch holding an event whose page is
// "bad", keeps a daily quota, or never answers batches, as the test sets it.
class FakeService {
 public:
  // The handler captures this and reads the switches below at each request, so a test sets them
  // before it calls Send.
  FakeService() {
    server_.SetHandler([this](const Request& request) { return Answer(request); });
  }

  // The quota counts events over the whole life of the service, not per batch.
  std::size_t quota = 1000;
  bool neverAnswerBatches = false;
  bool refuseApplication = false;
  bool diskFull = false;

  // Lists the batch commands received, whatever became of them: refused and unanswered ones are
  // included, so sending a batch again shows up as another entry.
  std::vector<std::wstring> Batches() {
    std::vector<std::wstring> batches;
    for (const Request& r : server_.Requests()) {
      if (r.command.find(L"::COLLECT_DATACLASS::") != std::wstring::npos) {
        batches.push_back(r.command);
      }
    }
    return batches;
  }
  std::size_t Stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
  }

 private:
  // The first matching case decides. The handshake comes first, so a test that blocks or refuses
  // batches still gets an acknowledged application and reaches the batch step.
  Reply Answer(const Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::wstring& command = request.command;
    if (command.find(L"::CONNECT_APP::") != std::wstring::npos) {
      if (refuseApplication) return {1, ErrorReply(L"ApplicationIsNotAuthorizedToConnect")};
      return {0, std::wstring(kApp) + L"::ACK::"};
    }
    if (neverAnswerBatches) return {0, L"", Fault::NeverAnswer};
    if (diskFull) {
      // This refusal concerns no single event. It carries a "Message" text, which the sender is
      // expected to quote in its own report.
      return {1,
              L"ZelvoAnalytics::ERROR::{\"Results\":[\"ErrorCode:NotStored\"],"
              L"\"Message\":\"the disk is full\"}"};
    }
    // One bad event refuses the whole command before anything is added to stored_, so nothing of a
    // refused batch counts as stored.
    if (command.find(L"\"page\":\"bad\"") != std::wstring::npos) {
      return {1, ErrorReply(L"DataclassNotFollowRegisteredFormat")};
    }
    // Each event in a batch appears under its own data class key, so the number of keys is the
    // number of events. With a quota of 3 and 2 stored, a batch of two is refused (4 > 3) while a
    // single event still fits.
    const std::size_t records = Count(command, L"\"PageView\":");
    if (stored_ + records > quota) return {1, ErrorReply(L"QuotaExceeded")};
    stored_ += records;
    return {0, L""};
  }

  TestServer server_;
  std::mutex mutex_;
  std::size_t stored_ = 0;
};

class SendTest : public ::testing::Test {
 protected:
  // The single field takes at most 10 characters and may not be missing, so short pages pass the
  // library's check and a 19-character one fails it.
  void SetUp() override {
    std::string error;
    const char* schema = R"json({"name":"Page view","id":"PageView","version":"1","fields":[
        {"id":"page","type":"string(10)","nullable":false}]})json";
    ASSERT_TRUE(ParseDataClass(schema, &dataClass, &error)) << error;
    // A batch that is never answered costs one such wait per try, so a short timeout keeps that
    // test quick.
    Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_TIMEOUT_MS", std::string("300"));
  }
  void TearDown() override { Zelvo::Parlen::Wire::WriteEnv("PARLEN_RPC_TIMEOUT_MS", std::nullopt); }

  // Feeds the lines (numbered from 1) and finishes, as the command does.
  EventSender& Send(const std::vector<std::string>& lines, std::size_t batchSize) {
    session = std::make_unique<AnalyticsSession>(kApp, L"1", L"", L"");
    sender = std::make_unique<EventSender>(session.get(), &dataClass, "in", batchSize, &messages);
    sender->retryPause = std::chrono::milliseconds(1);
    std::size_t n = 0;
    bool going = true;
    // Blank lines use up a number too, so the numbers in the messages match positions in the list.
    // After a false from AddLine the rest is not offered and Finish is not called.
    for (const std::string& line : lines) {
      if (!sender->AddLine(++n, line)) {
        going = false;
        break;
      }
    }
    // Sends the last batch when it is not full; with fewer lines than batchSize this is where the
    // only batch goes out.
    if (going) sender->Finish();
    return *sender;
  }

  // The page is inserted without escaping, so it must not contain quotes or backslashes.
  static std::string Page(const std::string& page) { return "{\"page\":\"" + page + "\"}"; }

  // The sender holds plain pointers to the session, the data class and the messages. Members are
  // destroyed in reverse order, so keep the sender last and the service first.
  FakeService service;
  JsonDataClass dataClass;
  std::ostringstream messages;
  std::unique_ptr<AnalyticsSession> session;
  std::unique_ptr<EventSender> sender;
};

TEST_F(SendTest, ARefusedBatchIsSentAgainOneEventAtATime) {
  EventSender& s = Send({Page("a"), Page("b"), Page("bad"), Page("c"), Page("d")}, 10);
  EXPECT_FALSE(s.Stopped());
  EXPECT_EQ(s.Counts().events, 5u);
  EXPECT_EQ(s.Counts().accepted, 4u);
  EXPECT_EQ(s.Counts().refusedByService, 1u);
  EXPECT_EQ(service.Stored(), 4u);
  // One batch of five, then each of the five alone.
  EXPECT_EQ(service.Batches().size(), 6u);
  EXPECT_EQ(messages.str(),
            "in:3: refused by the service: DataclassNotFollowRegisteredFormat: an event does not "
            "follow its registered data class: a field that is not nullable is missing, or a "
            "value does not fit its field\n");
}

TEST_F(SendTest, TheLibrarysRefusalsNameLineAndFieldAndNeverReachTheService) {
  // One object around 509 arrays makes 510 levels, past the limit of 507 named in the expected
  // message.
  const std::string deep = "{\"d\":" + std::string(509, '[') + std::string(509, ']') + "}";
  EventSender& s =
      Send({Page("a"), "", "   ", Page("far too long a page"), "[1]", "\xFF", Page("b"), deep}, 2);
  EXPECT_EQ(s.Counts().events, 6u);  // blank lines are not events
  EXPECT_EQ(s.Counts().refusedLocally, 4u);
  EXPECT_EQ(s.Counts().accepted, 2u);
  EXPECT_EQ(service.Batches().size(), 1u);
  const std::string text = messages.str();
  EXPECT_NE(text.find("in:4: refused by the library: FieldValueTooLong: a value is longer than "
                      "its field's type allows (field \"page\", type \"string(10)\")\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("in:5: refused by the library: MalformedJson"), std::string::npos);
  EXPECT_NE(text.find("in:6: refused by the library: MalformedJson: the line is not UTF-8"),
            std::string::npos);
  EXPECT_NE(text.find("in:8: refused by the library: MalformedJson: the event nests deeper than "
                      "507 levels, too deep for a batch\n"),
            std::string::npos)
      << text;
}

TEST_F(SendTest, TheQuotaStopsTheSendingWhereItRanOut) {
  service.quota = 3;
  EventSender& s = Send({Page("a"), Page("b"), Page("c"), Page("d"), Page("e")}, 2);
  EXPECT_TRUE(s.Stopped());
  EXPECT_EQ(s.StopResult(), Results::QuotaExceeded);
  EXPECT_EQ(s.Counts().accepted, 3u);
  EXPECT_EQ(s.Counts().refusedByService, 1u);
  EXPECT_EQ(s.Counts().events, 4u);  // line 5 was never read
  EXPECT_EQ(service.Stored(), 3u);
  EXPECT_NE(messages.str().find("in:4: refused by the service: QuotaExceeded"), std::string::npos);
  // The refusal of line 4 says why the sending stopped; nothing was left unsent.
  EXPECT_EQ(messages.str().find("sending stopped"), std::string::npos);
}

TEST_F(SendTest, AnUnansweredBatchIsSentAgainUnderTheSameSessionThenGivenUp) {
  service.neverAnswerBatches = true;
  EventSender& s = Send({Page("a"), Page("b")}, 10);
  EXPECT_TRUE(s.Stopped());
  EXPECT_EQ(s.StopResult(), Results::GenericError);
  EXPECT_EQ(s.Counts().notSent, 2u);
  const std::vector<std::wstring> batches = service.Batches();
  ASSERT_EQ(batches.size(), 3u);  // the first try and two more
  // The whole command text is compared, so a new session id or a changed event in a repeated batch
  // would fail here.
  EXPECT_EQ(batches[0], batches[1]);
  EXPECT_EQ(batches[1], batches[2]);
  EXPECT_NE(messages.str().find("not sent: lines 1-2"), std::string::npos) << messages.str();
}

TEST_F(SendTest, ABatchTheServiceCouldNotStoreIsSentAgainThenReportedKept) {
  service.diskFull = true;
  EventSender& s = Send({Page("a"), Page("b")}, 10);
  EXPECT_TRUE(s.Stopped());
  EXPECT_EQ(s.Counts().notSent, 2u);
  EXPECT_EQ(service.Batches().size(), 3u);  // the first try and two more
  // The text is compared in full: a batch that could not be stored yields one message for its
  // range of lines and no refusal of a single line.
  EXPECT_EQ(messages.str(),
            "in: sending stopped: kept, not stored: the disk is full; not sent: lines 1-2\n");
}

TEST_F(SendTest, ARefusedApplicationStopsAtOnce) {
  service.refuseApplication = true;
  EventSender& s = Send({Page("a"), Page("b"), Page("c")}, 2);
  EXPECT_TRUE(s.Stopped());
  EXPECT_EQ(s.StopResult(), Results::ApplicationIsNotAuthorizedToConnect);
  EXPECT_EQ(s.Counts().events, 2u);
  EXPECT_EQ(s.Counts().notSent, 2u);
  EXPECT_TRUE(service.Batches().empty());
  EXPECT_NE(messages.str().find("sending stopped: ApplicationIsNotAuthorizedToConnect"),
            std::string::npos);
}

}  // namespace
}  // namespace Cli
}  // namespace Zelvo
