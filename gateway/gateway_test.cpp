// The gateway's rules without HTTP or NATS: its command line, the token file, the rate, and
// what a request becomes (the messages, under the token's machine) and is answered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/forward/otlp_record.h"
#include "gateway/ingest.h"
#include "gateway/options.h"
#include "gateway/rate_limit.h"
#include "gateway/tokens.h"
#include "protocol/forwarded_record.h"
#include "protocol/otlp_logs.h"

namespace Zelvo::Analytics::Gateway {
namespace {

// The first 16 characters also serve as a token of the least allowed length in the refusal cases
// below, and searching a message for them shows whether it quotes a token.
constexpr const char* kToken = "0123456789abcdef-device-a";

// Takes the arguments by value, so putting the program name in front leaves the caller's list
// alone. The parser gets the length separately; the array has no closing null pointer.
ParseOutcome Parse(std::vector<const char*> args, Options* options, std::string* error) {
  args.insert(args.begin(), "zelvo-analytics-gateway");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(GatewayOptionsTest, ReadsTheOptionsAndRefusesBadOnesWithTheirTexts) {
  Options o;
  std::string error;
  // Mixes the "--name value" and "--name=value" forms so that both stay accepted, and gives a rate
  // of 0, which must be read as a value and not refused as out of range.
  ASSERT_EQ(Parse({"--tokens", "t", "--nats=nats://a:1,nats://b:2", "--listen", "0.0.0.0:1",
                   "--tls-cert", "c.pem", "--tls-key=k.pem", "--rate", "0", "--burst", "50",
                   "--max-concurrent", "8", "--log-level", "debug"},
                  &o, &error),
            ParseOutcome::kRun)
      << error;
  EXPECT_EQ(o.tokens, "t");
  EXPECT_EQ(o.nats, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_EQ(o.listen, "0.0.0.0:1");
  EXPECT_EQ(o.tlsKey, "k.pem");
  EXPECT_EQ(o.ratePerMachine, 0);
  EXPECT_EQ(o.burst, 50);
  EXPECT_EQ(o.maxConcurrent, 8u);
  EXPECT_EQ(o.logLevel, Daemon::LogLevel::kDebug);

  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Texts are compared whole, so rewording a message means changing it here too. The cases that
  // are not about the token file pass --tokens, since its absence is an error of its own and could
  // hide the one under test.
  for (const Case& c : std::vector<Case>{
           {{"--tokens", "t", "--nats", "a,,b"},
            "--nats needs one or more server URLs, none of them empty"},
           {{"--tokens", "t", "--nats="},
            "--nats needs one or more server URLs, none of them empty"},
           {{"--tokens", "t", "--listen="}, "--listen needs a non-empty value"},
           {{"--tokens", "t", "--max-concurrent", "0"},
            "--max-concurrent: expected a number from 1 to 1024"},
           {{"--tokens", "t", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
           {{"--nats", "nats://a:1"}, "--tokens FILE is required"},
           {{"--tokens", "t", "--frobnicate"}, "unknown argument '--frobnicate'"},
       }) {
    SCOPED_TRACE(c.error);
    // A fresh object for each case, so that no option set by an earlier parse can satisfy a check
    // in this one.
    Options other;
    EXPECT_EQ(Parse(c.args, &other, &error), ParseOutcome::kError);
    EXPECT_EQ(error, c.error);
  }
  // Help is asked for without --tokens, so it must be recognised before the missing option is
  // reported as an error.
  EXPECT_EQ(Parse({"--help"}, &o, &error), ParseOutcome::kHelp);
}

TEST(TokenBookTest, MapsTokensToMachinesAndRefusesAnUnsafeFile) {
  TokenBook book;
  std::string why;
  // The text covers what the line reader must tolerate: a comment, a blank line, two spaces after
  // the token, and a trailing space and carriage return. Those last two are dropped, but the space
  // inside "Device A" belongs to the name.
  ASSERT_TRUE(TokenBook::Parse(
      std::string("# comment\n\n") + kToken + "  Device A \r\nzyxwvutsrqponmlk-2 b\n", &book, &why))
      << why;
  EXPECT_EQ(book.Size(), 2u);
  ASSERT_NE(book.MachineOf(std::string("Bearer ") + kToken), nullptr);
  EXPECT_EQ(*book.MachineOf(std::string("Bearer ") + kToken), "Device A");
  // In turn: the token without a scheme, a different scheme, an unknown token, a scheme with
  // nothing after it, and an empty header. A null pointer is the answer to all of them.
  for (const std::string& header :
       {std::string(kToken), std::string("Basic ") + kToken, std::string("Bearer x"),
        std::string("Bearer "), std::string()}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(book.MachineOf(header), nullptr);
  }
  struct Case {
    const char* text;
    const char* why;
  };
  constexpr Case kBad[] = {
      {"0123456789abcdef\n", "line 1: expected a token and a machine name"},
      {"short m\n", "line 1: the token is shorter than 16 characters"},
      {"#\n0123456789abcdef a\n0123456789abcdef b\n", "line 3: the token appears on an earlier"},
      {"0123456789abcdef\x7F a\n", "line 1: the token holds a character"},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(TokenBook::Parse(c.text, &book, &why));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the rest of the message may change freely.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    EXPECT_EQ(why.find("0123456789abcdef"), std::string::npos) << "a token in a message";
  }
}

TokenBook BookOf(const std::string& text) {
  TokenBook book;
  std::string why;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one. After a failed parse the test is marked failed but goes on with
  // the book as it is.
  EXPECT_TRUE(TokenBook::Parse(text, &book, &why)) << why;
  return book;
}

// A reload (SIGHUP) puts a good file's tokens in force at once; a file that does not load
// leaves the tokens in force as they were.
TEST(LiveTokensTest, AReloadTakesAGoodFileAndKeepsTheTokensOverABadOne) {
  const std::string path = ::testing::TempDir() + "gateway_tokens_reload";
  const auto write = [&path](const std::string& text, mode_t mode) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the mode is set and before a reload reads it.
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::string first = std::string("Bearer ") + kToken;
  const std::string second = "Bearer zyxwvutsrqponmlk-device-b";
  LiveTokens tokens;
  std::string why;
  // Before the first load there are no tokens, so a lookup finds nothing and does not fail in
  // another way.
  EXPECT_FALSE(tokens.MachineOf(first));

  write(std::string(kToken) + " device-a\n", 0600);
  ASSERT_TRUE(tokens.Reload(path, &why)) << why;
  EXPECT_EQ(tokens.MachineOf(first).value_or(""), "device-a");

  struct Case {
    const char* text;
    mode_t mode;
    const char* why;
  };
  // The first file starts with a good line, so a loader that put tokens in force line by line
  // would let device-b in before reaching the error. The second has good contents and is refused
  // for its mode alone.
  const Case kBad[] = {
      {"zyxwvutsrqponmlk-device-b device-b\nshort x\n", 0600, "line 2: the token is shorter"},
      {"zyxwvutsrqponmlk-device-b device-b\n", 0644, "others may read or write it"},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.why);
    write(c.text, c.mode);
    EXPECT_FALSE(tokens.Reload(path, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(why.find("zyxwvutsrqponmlk"), std::string::npos) << "a token in a message";
    EXPECT_EQ(tokens.MachineOf(first).value_or(""), "device-a") << "the tokens before kept";
    EXPECT_FALSE(tokens.MachineOf(second));
  }
  ::unlink(path.c_str());
  EXPECT_FALSE(tokens.Reload(path, &why)) << "a file gone keeps the tokens too";
  EXPECT_EQ(tokens.Size(), 1u);

  write("zyxwvutsrqponmlk-device-b device-b\n", 0600);
  ASSERT_TRUE(tokens.Reload(path, &why)) << why;
  EXPECT_EQ(tokens.MachineOf(second).value_or(""), "device-b");
  EXPECT_FALSE(tokens.MachineOf(first)) << "a token no longer in the file is refused";
  ::unlink(path.c_str());
}

// Requests look tokens up while reloads replace them: each sees one book or the other, whole
// (the race is the TSan build's to find).
TEST(LiveTokensTest, LookupsDuringReloadsSeeOneBookOrTheOther) {
  const std::string path = ::testing::TempDir() + "gateway_tokens_race";
  // Starts with a loaded book, so the reader has no moment at which an empty answer would be
  // right.
  LiveTokens tokens(BookOf(std::string(kToken) + " device-a\n"));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // A token missing from the book becomes an empty string, which the next line reports just
      // like a wrong machine name.
      const std::string machine = tokens.MachineOf(std::string("Bearer ") + kToken).value_or("");
      if (machine != "device-a" && machine != "device-b") ADD_FAILURE() << machine;
    }
  });
  std::string why;
  for (int i = 0; i < 200; ++i) {
    // Even rounds write device-b and odd rounds device-a, so the mapping changes on nearly every
    // reload. The mode is set before the reload because a file that others may read is refused.
    std::ofstream(path, std::ios::trunc) << kToken << (i % 2 ? " device-a\n" : " device-b\n");
    ::chmod(path.c_str(), 0600);
    // Must stay non-fatal: returning early would destroy a thread that has not been joined, which
    // ends the process.
    EXPECT_TRUE(tokens.Reload(path, &why)) << why;
  }
  // Has to come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  ::unlink(path.c_str());
}

TEST(RateLimiterTest, ABurstThenTheSteadyRatePerMachine) {
  // 100 units a second with a burst of 200. The times are passed in, so the test moves the clock
  // without sleeping.
  RateLimiter rate(100, 200);
  const auto t0 = RateLimiter::Clock::now();
  int retry = 0;
  EXPECT_TRUE(rate.Take("a", 150, t0, &retry));
  // The bucket holds 200 - 150 = 50, so 50 are missing; at 100 a second that is half a second,
  // reported as a whole 1. The refusal must take nothing: 500 ms later the bucket holds 50 + 50 =
  // 100, just enough for the next request of this machine.
  EXPECT_FALSE(rate.Take("a", 100, t0, &retry));
  EXPECT_EQ(retry, 1);
  EXPECT_TRUE(rate.Take("b", 200, t0, &retry)) << "another machine has its own bucket";
  EXPECT_TRUE(rate.Take("a", 100, t0 + std::chrono::milliseconds(500), &retry));
  // A request larger than the burst passes once the bucket is full, then waits its turn.
  EXPECT_TRUE(rate.Take("c", 1000, t0, &retry));
  // The 1000 units leave a debt: 200 - 1000 = -800, and five seconds later still -300. One more
  // unit then needs 301 / 100, a little over 3 seconds. A bucket merely emptied to 0 would have
  // let this pass.
  EXPECT_FALSE(rate.Take("c", 1, t0 + std::chrono::seconds(5), &retry));
  EXPECT_GE(retry, 3);
}

// Stands in for the message server and keeps what it is given. A call is counted before the
// failure check, so calls shows attempts, while subjects and published hold only successful ones:
// one subject per call, but one entry per message.
class FakePublisher : public Publisher {
 public:
  bool PublishAll(const std::string& subject, const std::vector<Protocol::ForwardMessage>& messages,
                  std::string* why) override {
    ++calls;
    if (fail) {
      *why = "no responders";
      return false;
    }
    subjects.push_back(subject);
    published.insert(published.end(), messages.begin(), messages.end());
    return true;
  }
  std::size_t MaxPayload() const override { return maxPayload; }

  bool fail = false;
  std::size_t maxPayload = 1 << 20;
  int calls = 0;
  std::vector<std::string> subjects;
  std::vector<Protocol::ForwardMessage> published;
};

// Records with consecutive numbers form a chain within session S1; number 0 gets -1 as its
// predecessor. The id and session row are left unset, and a test that compares with the direct
// grouping fills them in.
Protocol::OutboxRecord Record(std::int64_t number) {
  Protocol::OutboxRecord r;
  r.application = "App";
  r.appVersion = "1.0";
  r.sessionId = "S1";
  r.dataClass = "clicks";
  r.dataClassVersion = "1";
  r.recordNumber = number;
  r.previousRecord = number - 1;
  r.eventTime = "20240131T174502";
  r.storedAt = "2024-01-31T17:45:02Z";
  r.record = R"({"clicks":{"x":1,"DT":"20240131T174502","V":"1"}})";
  return r;
}

class IngestTest : public ::testing::Test {
 protected:
  // ingest_ keeps pointers to the other members, so it must stay declared last: members are built
  // in declaration order and destroyed in reverse. The tests here rely on a rate and burst of 0
  // not limiting anything.
  IngestTest()
      : tokens_(BookOf(std::string(kToken) + " device-a\n")),
        rate_(0, 0),
        ingest_(&tokens_, &rate_, &publisher_, IngestSettings()) {}

  // A request as the service writes it, its records claiming machine `claimed`.
  static std::string Request(const std::vector<Protocol::OutboxRecord>& records,
                             const std::string& claimed) {
    std::vector<Protocol::OtlpLogRecord> otlp;
    for (const auto& r : records) otlp.push_back(Daemon::ToOtlpRecord(claimed, r));
    std::string text;
    Protocol::WriteOtlpLogs(otlp, "windows", "1", &text);
    return text;
  }

  IngestReply Post(const std::string& body, const std::string& token = kToken) {
    return ingest_.Handle("Bearer " + token, "application/json", body);
  }

  LiveTokens tokens_;
  RateLimiter rate_;
  FakePublisher publisher_;
  Ingest ingest_;
};

TEST_F(IngestTest, PublishesTheRecordsAsTheDirectMessagesUnderTheTokensMachine) {
  std::vector<Protocol::OutboxRecord> records = {Record(0), Record(1), Record(2)};
  records[2].sessionId = "S2";
  // The records claim device-b while the token belongs to device-a; the messages below must carry
  // the token's machine.
  const IngestReply reply = Post(Request(records, "device-b"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  // Byte for byte what machine device-a would publish over NATS for the same run.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Set after the request text was written, for the direct grouping alone. Records 0 and 1 get
    // ids 1 and 2 in session row 1, record 2 gets id 3 in row 2, which gives two messages.
    records[i].id = static_cast<std::int64_t>(i) + 1;
    records[i].sessionRow = i < 2 ? 1 : 2;
  }
  const std::vector<Protocol::ForwardMessage> direct =
      Protocol::GroupForwardMessages("device-a", records, 1 << 20, false);
  ASSERT_EQ(direct.size(), 2u);
  ASSERT_EQ(publisher_.published.size(), direct.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    SCOPED_TRACE(i);
    const Protocol::ForwardMessage& m = publisher_.published[i];
    EXPECT_EQ(m.id, direct[i].id);
    EXPECT_EQ(m.headers, direct[i].headers);
    EXPECT_EQ(m.body, direct[i].body);
    Protocol::ForwardedMessage filed;
    std::string why;
    ASSERT_TRUE(Protocol::ReadForwardMessage(m.body, &filed, &why)) << why;
    EXPECT_EQ(filed.session.machine, "device-a");
  }
  // The id ends in the first and last record numbers of the run. A run of one record has a single
  // number there, as in "S1:0".
  EXPECT_EQ(publisher_.published[0].id, "device-a:App:S1:0-1");
  EXPECT_EQ(publisher_.subjects.at(0), "zelvo.analytics.device-a");
  // Counts records, not messages: three records went out in two messages.
  EXPECT_EQ(ingest_.Counters().published.load(), 3u);
}

TEST_F(IngestTest, RefusedRecordsAreNamedInPartialSuccessAndTheOthersPublished) {
  Protocol::OutboxRecord notUtc = Record(1), huge = Record(2);
  notUtc.storedAt = "yesterday";
  huge.record = R"({"clicks":{"s":")" + std::string(4000, 'x') + R"("}})";
  // Small enough that the record with 4000 characters cannot fit in a message, large enough for
  // the ordinary ones.
  publisher_.maxPayload = 3000;
  std::string body = Request({Record(0), notUtc, huge, Record(3)}, "device-a");
  // The fourth record loses an attribute on the way.
  const auto at = body.rfind("\"key\":\"zelvo.session_id\"");
  // The search from the end finds the last record's attribute, and 24 is the length of the text
  // replaced, quotes included. The JSON stays well formed, so the request is still read and just
  // this record is refused. If the writer spelled the key differently, the position would be npos
  // and replace would throw.
  body.replace(at, 24, "\"key\":\"zelvo.sessionid\"");
  const IngestReply reply = Post(body);
  EXPECT_EQ(reply.status, 200);
  std::int64_t rejected = 0;
  std::vector<Protocol::OtlpRejection> named;
  std::string message;
  ASSERT_TRUE(Protocol::ReadOtlpLogsResponse(reply.body, &rejected, &named, &message));
  EXPECT_EQ(rejected, 3);
  ASSERT_EQ(named.size(), 3u) << message;
  // Positions count from 0 in the order of the request, whatever the reason for refusal: here a
  // bad time, the size and a missing attribute.
  EXPECT_EQ(named[0].first, 1u);
  EXPECT_EQ(named[1].first, 2u);
  EXPECT_EQ(named[2].first, 3u);
  EXPECT_EQ(named[0].second, "\"stored_at\" is not a UTC time");
  EXPECT_NE(message.find("message limit"), std::string::npos) << message;
  ASSERT_EQ(publisher_.published.size(), 1u);
  EXPECT_EQ(publisher_.published[0].id, "device-a:App:S1:0");
}

// Consent changes become the messages a device on NATS publishes for them, under the token's
// machine; a change that cannot be filed is named in partialSuccess.
TEST_F(IngestTest, PublishesConsentChangesAsTheDirectMessagesUnderTheTokensMachine) {
  auto change = [](const char* database, std::int64_t number, const char* support) {
    Protocol::OtlpConsentRecord c;
    c.machine = "device-b";
    c.database = database;
    c.databaseStartedAt = "2024-01-31T17:00:00Z";
    // Filled by position, so the order must follow the fields of the change type; the support
    // answer is the third value.
    c.change = {number, "Accepted", support, "Unknown", "T", "App", "2024-01-31T17:45:02Z"};
    return c;
  };
  std::string body;
  // Position 1 has an answer that is not a known one and position 3 a database id that is not hex.
  // Changes 1 and 3 of database 0a remain.
  Protocol::WriteOtlpConsentLogs({change("0a", 1, "Rejected"), change("0a", 2, "Perhaps"),
                                  change("0a", 3, "Accepted"), change("not-hex", 1, "Unknown")},
                                 "linux", "1", &body);
  const IngestReply reply = Post(body);
  EXPECT_EQ(reply.status, 200);
  std::int64_t rejected = 0;
  std::vector<Protocol::OtlpRejection> named;
  std::string message;
  ASSERT_TRUE(Protocol::ReadOtlpLogsResponse(reply.body, &rejected, &named, &message));
  ASSERT_EQ(named.size(), 2u) << message;
  EXPECT_EQ(named[0].first, 1u);
  EXPECT_EQ(named[1].first, 3u);
  EXPECT_NE(named[1].second.find("hex"), std::string::npos) << named[1].second;

  Protocol::ConsentChanges direct;
  direct.machine = "device-a";
  direct.database = "0a";
  direct.databaseStartedAt = "2024-01-31T17:00:00Z";
  direct.changes = {change("0a", 1, "Rejected").change, change("0a", 3, "Accepted").change};
  const std::vector<Protocol::ForwardMessage> expected =
      Protocol::GroupConsentMessages(direct, 1 << 20);
  ASSERT_EQ(publisher_.published.size(), 1u);
  // 1 and 3 are the first and last change numbers in the message, not a promise that 2 is in it.
  EXPECT_EQ(publisher_.published[0].id, "device-a:consent:0a:1:3");
  EXPECT_EQ(publisher_.published[0].headers, expected[0].headers);
  EXPECT_EQ(publisher_.published[0].body, expected[0].body);
  EXPECT_EQ(publisher_.subjects.at(0), "zelvo.analytics.device-a");
  EXPECT_EQ(ingest_.Counters().consentPublished.load(), 2u);
}

TEST_F(IngestTest, AnswersEachFailureWithoutPublishing) {
  // A body that would be accepted, so in the first three cases the header alone is the cause of
  // the refusal.
  const std::string good = Request({Record(0)}, "device-a");
  struct Case {
    const char* name;
    std::string authorization, contentType, body;
    int status;
  };
  // The unknown token shares its first 16 characters with the known one, so matching a prefix must
  // not be enough. "[1]" is valid JSON, but an array where an object is needed.
  const Case kCases[] = {
      {"no token", "", "application/json", good, 401},
      {"unknown token", "Bearer 0123456789abcdef-other", "application/json", good, 401},
      {"protobuf", std::string("Bearer ") + kToken, "application/x-protobuf", good, 415},
      {"not OTLP", std::string("Bearer ") + kToken, "application/json", "[1]", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ingest_.Handle(c.authorization, c.contentType, c.body).status, c.status);
  }
  // Counts attempts, so it shows that the publisher was not even called.
  EXPECT_EQ(publisher_.calls, 0);
  // Parameters after the media type must not lead to a 415.
  EXPECT_EQ(ingest_.Handle(std::string("Bearer ") + kToken, "application/json; charset=utf-8", good)
                .status,
            200);

  publisher_.fail = true;
  const IngestReply unavailable = Post(good);
  EXPECT_EQ(unavailable.status, 503);
  // The sender needs a wait to retry after, and the body passes on the publisher's own reason.
  EXPECT_GT(unavailable.retryAfter, 0);
  EXPECT_NE(unavailable.body.find("no responders"), std::string::npos);
}

TEST(IngestRateTest, AMachineOverItsRateIsAnswered429) {
  LiveTokens tokens(BookOf(std::string(kToken) + " device-a\n"));
  // One a second with a burst of 2. The limit counts records, not requests: the first request
  // takes both units and the second finds none. Charged per request, the second would still have
  // passed.
  RateLimiter rate(1, 2);
  FakePublisher publisher;
  Ingest ingest(&tokens, &rate, &publisher, IngestSettings());
  std::vector<Protocol::OtlpLogRecord> otlp = {Daemon::ToOtlpRecord("device-a", Record(0)),
                                               Daemon::ToOtlpRecord("device-a", Record(1))};
  std::string body;
  Protocol::WriteOtlpLogs(otlp, "linux", "1", &body);
  const std::string auth = std::string("Bearer ") + kToken;
  EXPECT_EQ(ingest.Handle(auth, "application/json", body).status, 200);
  const IngestReply limited = ingest.Handle(auth, "application/json", body);
  EXPECT_EQ(limited.status, 429);
  EXPECT_GE(limited.retryAfter, 1);
  // Still the two records of the first request; the limited one published nothing.
  EXPECT_EQ(ingest.Counters().published.load(), 2u);
}

}  // namespace
}  // namespace Zelvo::Analytics::Gateway
