/*
 * Drives the analytics service with the command strings an application would send, then checks
 * both the reply and what ended up in the SQLite file. Each test gets a new temporary directory
 * holding one database, a clock that moves only when the test sets it, and a service built on
 * both. A test connects a client first, since later commands are prefixed with the name kept in
 * that client, and then registers data classes, sends batches or changes consent. Opening again
 * with another policy rebuilds the service over the same file, so rows written earlier are still
 * there. Database checks go through a separate connection and so see committed data alone.
 */
#include "daemon/commands/analytics_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cwchar>
#include <memory>
#include <string>
#include <thread>

#include "json/json.h"
#include "log/log.h"
#include "protocol/results.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

namespace Json = Zelvo::Analytics::Json;
using Emitters::AnalyticsResult;

// 2024-01-31 17:45:02 UTC.
constexpr std::int64_t kNow = 1706723102;

// Widens byte by byte, so a character of two or more UTF-8 bytes would become several wide
// characters.
std::wstring W(const std::string& s) {
  return std::wstring(s.begin(), s.end());  // ASCII only in these tests
}

// The error name of a reply as the library reads it: everything after the fourth ':' must
// be a JSON object whose last "Results" element names the error.
std::wstring ErrorNameOf(const std::wstring& reply) {
  // The loop adds one to i after counting a colon, so it stops with i just past the fourth one.
  // For "App::X::{...}" that is index 8, where the JSON begins.
  std::size_t colons = 0, i = 0;
  for (; i < reply.size() && colons < 4; ++i) {
    if (reply[i] == L':') ++colons;
  }
  Json::JsonObject body;
  if (colons < 4 || !Json::JsonObject::TryParse(std::wstring_view(reply).substr(i), &body)) {
    return L"(not an error reply)";
  }
  const Json::JsonArray& results = body.GetNamedArray(L"Results");
  // The array must have at least one element, because Size() - 1 is the index read.
  const std::wstring& last = results.GetAt(results.Size() - 1).GetString();
  // Takes what follows the first colon of the element. Without a colon, find gives npos, npos + 1
  // wraps to 0, and the whole string is returned.
  return last.substr(last.find(L':') + 1);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigureLog(LogSink::kNone, LogLevel::kError);
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/zelvo-service-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    Open(Policy());
  }
  void TearDown() override {
    // The service holds a plain pointer to the storage, so it goes first. The directory is removed
    // last, after the database has been closed.
    service_.reset();
    storage_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Builds storage and service anew over the same a.db. The values of forwarding_ and maxDbMb_ are
  // copied here, so a test that changes them must do so before calling this. The function returns
  // void because gtest's ASSERT macros need that.
  void Open(Policy policy, std::size_t keptForReuse = 0) {
    service_.reset();
    storage_.reset();
    std::string error;
    storage_ = Storage::Open(dir_ + "/a.db", L"2024-01-01T00:00:00Z", &error);
    ASSERT_TRUE(storage_) << error;
    ServiceEnvironment env;
    env.clock = &clock_;
    env.machineId = L"0123456789abcdef";
    // Reads executable_ at the time of the call, not now, so a test can change the peer's program
    // between two handshakes without reopening the service. The pid is ignored.
    env.executableOf = [this](pid_t) { return executable_; };
    env.keptForReuse = keptForReuse;
    env.forwarding = forwarding_;
    env.maxDbMb = maxDbMb_;
    service_ = std::make_unique<AnalyticsService>(std::move(policy), storage_.get(), env);
  }
  void OpenWithPolicy(const std::string& json) {
    Policy policy;
    std::string error;
    ASSERT_TRUE(ParsePolicy(W(json), &policy, &error)) << error;
    Open(std::move(policy));
  }

  Reply Send(ClientState* client, const std::wstring& command) {
    return service_->Handle(client, command);
  }
  // Performs the handshake and returns the client state the service filled in. It uses EXPECT
  // where Open uses ASSERT, because a function that returns a value cannot hold an ASSERT.
  ClientState Connected(const std::wstring& name = L"App") {
    ClientState client;
    client.peer.pid = 4242;
    const Reply r = Send(&client, name + L"::CONNECT_APP::");
    EXPECT_EQ(r.status, 0) << std::string(r.text.begin(), r.text.end());
    return client;
  }
  // The test never sets appName itself; it is taken from the client after the handshake, so a
  // client that has not connected would send an empty prefix.
  Reply Register(ClientState* client, const std::wstring& doc) {
    return Send(client, client->appName + L"::REGISTER_DATACLASS::" + doc);
  }
  Reply Collect(ClientState* client, const std::wstring& batch) {
    return Send(client, client->appName + L"::COLLECT_DATACLASS::" + batch);
  }
  // Runs one statement on a read-only connection of its own and returns the rows as text: columns
  // joined by "|", a newline after each row, NULL spelled out. Two rows of two columns read
  // "0|1\n1|2\n". If the statement does not compile, SQLite's message is returned instead, so a
  // failed comparison shows the reason.
  std::string Query(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_ + "/a.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) out = sqlite3_errmsg(db);
    // The statement pointer stays null when preparing failed, so the loop is skipped, and
    // sqlite3_finalize accepts null.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        const auto* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += "\n";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // stoi stops at the newline that Query puts after the row. An SQLite error message in its place
  // makes stoi throw, which fails the test.
  int EventCount() { return std::stoi(Query("SELECT count(*) FROM events")); }
  // Runs sql on a connection of its own that may write; "" or SQLite's message.
  std::string Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_ + "/a.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    // sqlite3_exec runs each statement of a list separated by semicolons, while Query runs just
    // the first. It allocates the message, which is why sqlite3_free releases it below.
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string out = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    return out;
  }

  // Declared before the service, which keeps its address, so it is destroyed after it. The same
  // order holds for storage_ and service_ further down.
  Platform::FixedClock clock_{kNow};
  bool forwarding_ = false;
  std::optional<std::int64_t> maxDbMb_;  // --max-db-mb
  // The program path reported for each peer; nullopt stands for a peer whose program could not be
  // determined.
  std::optional<std::string> executable_ = std::string("/usr/bin/app");
  std::string dir_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<AnalyticsService> service_;
};

// The data class most tests use: x is a required integer, label an optional string of at most five
// characters. The last piece uses the delimiter j because its text contains a parenthesis followed
// by a quote, which would end a plain raw string early.
const std::wstring kClicks =
    LR"({"name":"Clicks","id":"clicks","version":"1","fields":[)"
    LR"({"id":"x","name":"X","nullable":"false","type":"integer"},)"
    LR"j({"id":"label","name":"Label","nullable":"true","type":"string(5)"}]})j";

// A batch of one session with the given records (each the event object of "clicks").
std::wstring Batch(const std::wstring& sessionId, std::initializer_list<std::wstring> events,
                   const std::wstring& classId = L"clicks") {
  // Wraps each event object under its class id, so one event of "clicks" becomes {"clicks":{...}},
  // and joins them with commas. An empty list gives "data":[].
  std::wstring data;
  for (const auto& e : events) {
    if (!data.empty()) data += L",";
    data += L"{\"" + classId + L"\":" + e + L"}";
  }
  // The session id goes under key "3". The text always ends in the four characters "]}]}", and
  // tests that splice in more records count on that by inserting at size() - 4.
  return LR"({"events":[{"appsession":{"V":"1","DT":"20240131T174500","1":"App","2":"1.0","3":")" +
         sessionId + LR"(","4":0,"5":"U","6":"Linux 6.1.0.0","7":"Production"},"data":[)" + data +
         L"]}]}";
}

// The extra text lands directly after the value of x, so it must begin with its own comma:
// Event(2, ",\"label\":\"abc\"") yields {"x":2,"label":"abc","DT":...}.
std::wstring Event(int x, const std::wstring& extra = L"") {
  return L"{\"x\":" + std::to_wstring(x) + extra + L",\"DT\":\"20240131T174502\",\"V\":\"1\"}";
}

// Pins down which refusal wins. Before the handshake a known command is answered as not connected,
// but an unknown one is malformed. After it, the prefix must equal the connected name exactly, so
// both the longer "AppX" and the lower-case "app" are refused.
TEST_F(ServiceTest, CommandsBeforeAndAfterTheHandshake) {
  struct Case {
    bool connected;
    const wchar_t* command;
    AnalyticsResult result;  // Success: a command of the kind below
  };
  constexpr Case kCases[] = {
      {false, L"App::GET_CONSENT::", Emitters::ApplicationIsNotConnected},
      {false, L"App::COLLECT_DATACLASS::{}", Emitters::ApplicationIsNotConnected},
      {false, L"App::HELLO::", Emitters::MalformedOrUnknownMessage},
      {false, L"", Emitters::MalformedOrUnknownMessage},
      {false, L"::CONNECT_APP::", Emitters::MalformedOrUnknownMessage},
      {true, L"Other::GET_CONSENT::", Emitters::ApplicationPipeNotMatch},
      {true, L"AppX::GET_CONSENT::", Emitters::ApplicationPipeNotMatch},
      {true, L"app::GET_CONSENT::", Emitters::ApplicationPipeNotMatch},
      {true, L"App::GET_CONSENTS::", Emitters::MalformedOrUnknownMessage},
      {true, L"App::ACK::", Emitters::MalformedOrUnknownMessage},
      {true, L"App::GET_CONSENT::", Emitters::Success},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command, c.command + std::wcslen(c.command)));
    ClientState client;
    // Each case starts from a new client, so no handshake carries over from the case before.
    if (c.connected) client = Connected();
    const Reply r = Send(&client, c.command);
    if (c.result == Emitters::Success) {
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.status, c.result);
      const char* name = nullptr;
      // Finds the name the protocol table gives this result, so that the name inside the reply's
      // JSON is checked as well as the numeric status.
      for (const auto& e : Zelvo::Analytics::Protocol::kResults) {
        if (e.result == c.result) name = e.name;
      }
      EXPECT_EQ(ErrorNameOf(r.text), W(name));
    }
  }
}

// Only the commands that write the database go to the storage thread; reading the consent
// does too when there is no second connection to read it through.
TEST_F(ServiceTest, TheCommandsThatWriteGoToStorage) {
  struct Case {
    const wchar_t* command;
    bool stores;
    bool storesWithReader;
  };
  constexpr Case kCases[] = {
      {L"App::CONNECT_APP::", false, false},
      {L"App::REGISTER_DATACLASS::{}", true, true},
      {L"App::COLLECT_DATACLASS::{}", true, true},
      {L"App::GET_CONSENT::", true, false},
      {L"App::SET_CONSENT::{}", true, true},
      {L"App::GET_PRIVACY_DOCUMENTS::", false, false},
      {L"App::HELLO::", false, false},  // refused where it is
      {L"Other::GET_CONSENT::", false, false},
  };
  // The client can be const because NeedsStorage only classifies a command and does not run it. A
  // body of "{}" is therefore classed by its command, though running it could end in a refusal.
  const ClientState client = Connected();
  std::string error;
  std::unique_ptr<Storage> reader = Storage::Open(dir_ + "/a.db", L"2024-01-01T00:00:00Z", &error);
  ASSERT_TRUE(reader) << error;
  for (const bool withReader : {false, true}) {
    service_->SetConsentReader(withReader ? reader.get() : nullptr);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.command, c.command + std::wcslen(c.command)));
      EXPECT_EQ(service_->NeedsStorage(client, c.command),
                withReader ? c.storesWithReader : c.stores);
    }
  }
  // The reader is destroyed at the end of this test while the service lives on until TearDown, so
  // the pointer to it is taken back first.
  service_->SetConsentReader(nullptr);
}

TEST_F(ServiceTest, HandshakeAcknowledgesAnyNameAndErrorRepliesStayReadable) {
  // A name full of colons and markers: the acknowledgement repeats it, and an error reply's
  // header still ends at the fourth ':'.
  const std::wstring name = L"a::b::GET_CONSENT::c:";
  ClientState client;
  // The name's own last colon meets the two of the marker, giving "c:::CONNECT_APP::". The
  // acknowledgement below shows that this colon is kept as part of the name.
  Reply r = Send(&client, name + L"::CONNECT_APP::");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, name + L"::ACK::");
  r = Send(&client, name + L"::GET_CONSENT::");
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.text.rfind(name + L"::CONSENT_RECORD::{", 0), 0u);
  r = Send(&client, name + L"::SET_CONSENT::not json");
  EXPECT_EQ(r.status, Emitters::MalformedJson);
  // The name alone holds seven colons. Were it repeated verbatim in an error header, the fourth
  // would fall after "b::" and the rest would not parse as JSON, so this check fails if the header
  // ever carries the raw name.
  EXPECT_EQ(ErrorNameOf(r.text), L"MalformedJson");
}

TEST_F(ServiceTest, NamesWithControlCharactersAreRefusedAtTheIntroduction) {
  // The first name needs its explicit length of 5; without it the string would end at the NUL and
  // be plain "App". The others cover a newline, an escape character, DEL and a control character
  // above the ASCII range.
  for (const std::wstring& name :
       {std::wstring(L"App\0X", 5), std::wstring(L"App\n"), std::wstring(L"\x1b[31mApp"),
        std::wstring(L"App\x7f"), std::wstring(L"App\x85")}) {
    SCOPED_TRACE(Zelvo::Text::EncodeUtf8Replacing(name));
    ClientState client;
    const Reply r = Send(&client, name + L"::CONNECT_APP::");
    EXPECT_EQ(r.status, Emitters::MalformedOrUnknownMessage);
    EXPECT_NE(r.text.find(L"control characters"), std::wstring::npos);
    // Not introduced: nothing it sends next is taken for that application's.
    EXPECT_EQ(Send(&client, name + L"::GET_CONSENT::").status, Emitters::ApplicationIsNotConnected);
  }
}

// An application list in the policy closes the service to names not on it, while the fixture's
// default policy admits them. An entry without "executable" accepts a client whatever its program;
// one with it needs the same path, and an unknown path counts as a mismatch.
TEST_F(ServiceTest, PolicyDecidesWhoConnects) {
  OpenWithPolicy(R"({"applications":[{"name":"App"},
                     {"name":"Pinned","executable":"/usr/bin/pinned"}]})");
  struct Case {
    const wchar_t* name;
    std::optional<std::string> exe;
    AnalyticsResult result;
  };
  const Case kCases[] = {
      {L"App", std::string("/anything"), Emitters::Success},
      {L"Stranger", std::string("/usr/bin/app"), Emitters::ApplicationIsNotAuthorizedToConnect},
      {L"Pinned", std::string("/usr/bin/pinned"), Emitters::Success},
      {L"Pinned", std::string("/usr/bin/other"), Emitters::ApplicationNotSigned},
      {L"Pinned", std::nullopt, Emitters::ApplicationNotSigned},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    executable_ = c.exe;
    ClientState client;
    const Reply r = Send(&client, std::wstring(c.name) + L"::CONNECT_APP::");
    EXPECT_EQ(r.status, c.result);
    EXPECT_EQ(client.connected, c.result == Emitters::Success);
  }
}

TEST_F(ServiceTest, RegistrationChecks) {
  OpenWithPolicy(R"({"applications":[{"name":"App","dataclasses":["clicks","other"]}]})");
  ClientState client = Connected();
  // Registered ahead of the table because its last cases compare with this entry: the same fields,
  // other fields, and a new version.
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  struct Case {
    const wchar_t* doc;
    AnalyticsResult result;
  };
  // The results follow the kind of problem. Wrong shape is malformed, such as a numeric version or
  // a nullable that is missing or a boolean instead of a string. A class outside the policy's list
  // is not authorized. A well-formed document with bad content is invalid, such as a repeated or
  // empty field id, or a string length of 99999999999, which exceeds 32 bits. The empty class id
  // fails the policy's list before its content is judged.
  const Case kCases[] = {
      {LR"(not json)", Emitters::MalformedJson},
      {LR"([1])", Emitters::MalformedJson},
      {LR"({"name":"N","id":"other","version":"1"})", Emitters::MalformedDataclass},
      {LR"({"name":"N","id":"other","version":1,"fields":[]})", Emitters::MalformedDataclass},
      {LR"({"name":"N","id":"other","version":"1","fields":[{"id":"a","name":"A","type":"x"}]})",
       Emitters::MalformedDataclass},
      {LR"({"name":"N","id":"other","version":"1","fields":[{"id":"a","name":"A","nullable":false,"type":"x"}]})",
       Emitters::MalformedDataclass},
      {LR"({"name":"N","id":"secret","version":"1","fields":[]})",
       Emitters::DataclassIsNotAuthorizedForThisApplication},
      {LR"({"name":"N","id":"","version":"1","fields":[]})",
       Emitters::DataclassIsNotAuthorizedForThisApplication},
      {LR"({"name":"N","id":"other","version":"1","fields":[{"id":"a","name":"A","nullable":"true","type":"x"},{"id":"a","name":"B","nullable":"true","type":"y"}]})",
       Emitters::InvalidDataclassRegistration},
      {LR"({"name":"N","id":"other","version":"1","fields":[{"id":"","name":"A","nullable":"true","type":"x"}]})",
       Emitters::InvalidDataclassRegistration},
      {LR"j({"name":"N","id":"other","version":"1","fields":[{"id":"a","name":"A","nullable":"true","type":"string(99999999999)"}]})j",
       Emitters::InvalidDataclassRegistration},
      // The same id and version again: with the same fields it is no change; with others, a
      // conflict.
      {kClicks.c_str(), Emitters::Success},
      {LR"({"name":"Clicks","id":"clicks","version":"1","fields":[]})",
       Emitters::InvalidDataclassRegistration},
      {LR"({"name":"Clicks","id":"clicks","version":"2","fields":[]})", Emitters::Success},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.doc, c.doc + std::wcslen(c.doc)));
    const Reply r = Register(&client, c.doc);
    EXPECT_EQ(r.status, c.result);
  }
  // Two rows remain: version 2 stands beside version 1 and does not replace it, and neither the
  // refused documents nor the repeated registration added anything.
  EXPECT_EQ(Query("SELECT class_id, version, name FROM data_classes ORDER BY id"),
            "clicks|1|Clicks\nclicks|2|Clicks\n");
  // Positions count from 0 in the order of the "fields" array.
  EXPECT_EQ(Query("SELECT position, field_id, type, nullable FROM data_class_fields "
                  "WHERE data_class_id = 1 ORDER BY position"),
            "0|x|integer|false\n1|label|string(5)|true\n");
}

// The counterpart of the empty id in RegistrationChecks: with no list of classes to fail first,
// the content check is the one that refuses it.
TEST_F(ServiceTest, EmptyClassIdIsInvalidWhenThePolicyAllowsEveryClass) {
  ClientState client = Connected();
  EXPECT_EQ(Register(&client, LR"({"name":"N","id":"","version":"1","fields":[]})").status,
            Emitters::InvalidDataclassRegistration);
}

TEST_F(ServiceTest, StoresABatchWithItsSession) {
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  // Three shapes that pass: the optional label left out, the label present, and a field the class
  // never registered.
  const Reply r = Collect(&client, Batch(L"S1", {Event(1), Event(2, L",\"label\":\"abc\""),
                                                 Event(3, L",\"extra\":[1,2]")}));
  ASSERT_EQ(r.status, 0) << std::string(r.text.begin(), r.text.end());
  EXPECT_EQ(r.text, L"App::ACK::");
  EXPECT_EQ(Query("SELECT application, session_id, position, data_class, data_class_version, "
                  "event_time FROM event_list ORDER BY position"),
            "App|S1|0|clicks|1|20240131T174502\n"
            "App|S1|1|clicks|1|20240131T174502\n"
            "App|S1|2|clicks|1|20240131T174502\n");
  // The unregistered field is stored too: index 1 of [1,2] is 2, counting from 0.
  EXPECT_EQ(Query("SELECT json_extract(record, '$.clicks.label'), "
                  "json_extract(record, '$.clicks.extra[1]') FROM events ORDER BY position"),
            "NULL|NULL\nabc|NULL\nNULL|2\n");
  // The session's columns come from the numbered keys that Batch writes, while records_received is
  // the service's own count of the three records.
  EXPECT_EQ(Query("SELECT session_id, app_version, session_number, user_id, os_version, "
                  "environment, data_class_version, start_time, records_received FROM sessions"),
            "S1|1.0|0|U|Linux 6.1.0.0|Production|1|20240131T174500|3\n");
  EXPECT_EQ(Query("SELECT day, events FROM daily_quota"), "2024-01-31|3\n");
}

// A record is stored as it arrived: its bytes, spacing, escapes and repeated names as the
// application sent them, not written again. Bytes that were no UTF-8 (decoded to U+FFFD)
// leave the records after them to be written as UTF-8 from their text.
TEST_F(ServiceTest, RecordsAreStoredAsTheyArrived) {
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  // Text that parsing and writing again would change: spaces around the colon, é once raw and once
  // as an escape, a repeated "x", an escaped slash. The raw é and the emoji also take two and four
  // bytes in UTF-8, so offsets in the decoded text and in the bytes drift apart.
  const std::wstring records[] = {
      L"{ \"x\" : 1 ,\"label\":\"\u00e9t\\u00e9\",\"DT\":\"20240131T174502\",\"V\":\"1\"}",
      L"{\"x\":2,\"x\":3,\"note\":\"\\/\U0001F600\",\"DT\":\"20240131T174502\",\"V\":\"1\"}",
  };
  const std::wstring command =
      client.appName + L"::COLLECT_DATACLASS::" + Batch(L"S1", {records[0], records[1]});
  const std::string bytes = Zelvo::Text::EncodeUtf8Replacing(command);
  // The service gets the same command twice, as decoded text and as the bytes it came from. Send
  // passes only the text, so this test calls HandleReceived itself.
  const Reply r = service_->HandleReceived(&client, command, bytes);
  ASSERT_EQ(r.status, 0) << std::string(r.text.begin(), r.text.end());
  EXPECT_EQ(Query("SELECT record FROM events ORDER BY position"),
            Zelvo::Text::EncodeUtf8Replacing(L"{\"clicks\":" + records[0] + L"}\n{\"clicks\":" +
                                             records[1] + L"}\n"));

  // The same records after bytes that were no UTF-8: the text, written as UTF-8.
  std::string broken = Zelvo::Text::EncodeUtf8Replacing(client.appName + L"::COLLECT_DATACLASS::" +
                                                        Batch(L"S2\uFFFD", {records[0]}));
  const std::string replacement = "\xEF\xBF\xBD";
  // Swaps the three bytes of U+FFFD for a lone 0xC3, a lead byte with no continuation since a
  // quote follows. Decoding gives U+FFFD again, so writing the text back would take three bytes
  // where one arrived, and offsets worked out from the text would be off by two from there on.
  broken.replace(broken.find(replacement), replacement.size(), "\xC3");
  const std::wstring decoded = Zelvo::Text::DecodeUtf8Replacing(broken);
  ASSERT_EQ(service_->HandleReceived(&client, decoded, broken).status, 0);
  EXPECT_EQ(Query("SELECT record FROM events WHERE session_id = "
                  "(SELECT id FROM sessions WHERE session_id LIKE 'S2%')"),
            Zelvo::Text::EncodeUtf8Replacing(L"{\"clicks\":" + records[0] + L"}\n"));
}

// The service reads every batch into the document the last one left (its memory kept): each
// is read afresh, whatever came before it, refused or stored, larger or smaller.
TEST_F(ServiceTest, EachBatchIsReadAfreshIntoTheDocumentKeptFromTheLast) {
  // Asks for a document to be kept between batches; the fixture's default of 0 leaves this out of
  // the other tests.
  Open(Policy{}, 1 << 20);
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  std::wstring large = Batch(L"S1", {});
  // 200 records, inserted before the closing "]}]}".
  for (int x = 0; x < 200; ++x) {
    // Inserts before the closing "]}]}", with a comma ahead of each record except the first, where
    // x is 0.
    large.insert(large.size() - 4,
                 std::wstring(x ? L"," : L"") + L"{\"clicks\":" + Event(x) + L"}");
  }
  ASSERT_EQ(Collect(&client, large).status, 0);
  ASSERT_EQ(Collect(&client, Batch(L"S2", {Event(1000)})).status, 0);
  // A refused batch in the middle, with text where x needs an integer, must not leave anything
  // behind for S4.
  EXPECT_NE(
      Collect(&client, Batch(L"S3", {L"{\"x\":\"no\",\"DT\":\"20240131T174502\",\"V\":\"1\"}"}))
          .status,
      0);
  ASSERT_EQ(Collect(&client, Batch(L"S4", {Event(2000), Event(2001)})).status, 0);
  // A remnant of an earlier batch would show in these counts: S2 follows 200 records and must
  // still have exactly 1, starting at 1000. S3 is absent because it was refused.
  EXPECT_EQ(Query("SELECT s.session_id, count(*), min(json_extract(e.record, '$.clicks.x')) "
                  "FROM events e JOIN sessions s ON s.id = e.session_id GROUP BY s.session_id"),
            "S1|200|0\nS2|1|1000\nS4|2|2000\n");
}

TEST_F(ServiceTest, AnEmptyBatchIsAcknowledgedAndStoresNoSession) {
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  // S0 comes twice, so an empty batch under an id already used is covered as well.
  for (const wchar_t* id : {L"S0", L"S0", L"S1"}) {
    const Reply r = Collect(&client, Batch(id, {}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, L"App::ACK::");
  }
  EXPECT_EQ(Query("SELECT count(*) FROM sessions"), "0\n");
  // The same session id with records later is stored as any new one.
  ASSERT_EQ(Collect(&client, Batch(L"S0", {Event(1)})).status, 0);
  EXPECT_EQ(Query("SELECT session_id, records_received FROM sessions"), "S0|1\n");
}

TEST_F(ServiceTest, ABatchThatFailsAnyCheckStoresNothing) {
  // A quota of 3 lets the last case of the table fail by size alone: four valid records.
  OpenWithPolicy(R"({"daily_event_quota":3})");
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  struct Case {
    std::wstring batch;
    AnalyticsResult result;
  };
  // Many cases put a valid Event(1) ahead of the bad record, so a service that stored records as
  // it went would leave a row behind. A missing or empty "DT" is reported as required, while one
  // of the wrong form or type is an invalid format.
  const Case kCases[] = {
      {L"{\"events\":", Emitters::MalformedJson},
      {L"{\"events\":[]}", Emitters::MalformedJson},
      {L"{\"events\":[{\"data\":[]}]}", Emitters::MalformedJson},
      {LR"({"events":[{"appsession":{"V":"1","DT":"","1":"App","2":"1","3":"S","5":"U","6":"L","7":"P"},"data":[]}]})",
       Emitters::MalformedJson},  // no "4"
      {LR"({"events":[{"appsession":{"V":"1","DT":"","1":"App","2":"1","3":"","4":0,"5":"U","6":"L","7":"P"},"data":[]}]})",
       Emitters::MalformedJson},  // empty session id
      {Batch(L"S", {Event(1), L"[1]"}), Emitters::MalformedJson},
      {L"{\"events\":[{\"appsession\":{},\"data\":[{\"a\":{},\"b\":{}}]}]}",
       Emitters::MalformedJson},
      {Batch(L"S", {Event(1)}, L"unknown"), Emitters::UnregisteredDataclass},
      {Batch(L"S", {Event(1), L"{\"x\":\"1\",\"DT\":\"20240131T174502\",\"V\":\"1\"}"}),
       Emitters::DataclassNotFollowRegisteredFormat},
      {Batch(L"S", {Event(1), L"{\"x\":null,\"DT\":\"20240131T174502\",\"V\":\"1\"}"}),
       Emitters::DataclassNotFollowRegisteredFormat},
      {Batch(L"S", {Event(1, L",\"label\":\"abcdef\"")}),
       Emitters::DataclassNotFollowRegisteredFormat},
      {Batch(L"S", {Event(1), L"{\"x\":1,\"V\":\"1\"}"}), Emitters::DateTimeFieldIsRequired},
      {Batch(L"S", {Event(1), L"{\"x\":1,\"DT\":\"\",\"V\":\"1\"}"}),
       Emitters::DateTimeFieldIsRequired},
      {Batch(L"S", {Event(1), L"{\"x\":1,\"DT\":\"2024-01-31\",\"V\":\"1\"}"}),
       Emitters::InvalidDatetimeFormat},
      {Batch(L"S", {Event(1), L"{\"x\":1,\"DT\":20240131,\"V\":\"1\"}"}),
       Emitters::InvalidDatetimeFormat},
      {Batch(L"S", {Event(1), Event(2), Event(3), Event(4)}), Emitters::QuotaExceeded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.batch.begin(), c.batch.end()));
    const Reply r = Collect(&client, c.batch);
    EXPECT_EQ(r.status, c.result);
    EXPECT_EQ(EventCount(), 0);
    EXPECT_EQ(Query("SELECT count(*) FROM sessions"), "0\n");
  }
  // The quota counts per day: three fit, the fourth does not, and the next day starts afresh.
  EXPECT_EQ(Collect(&client, Batch(L"A", {Event(1), Event(2), Event(3)})).status, 0);
  EXPECT_EQ(Collect(&client, Batch(L"B", {Event(4)})).status, Emitters::QuotaExceeded);
  // One day has 86400 seconds. The events keep their old "DT", so the day that is charged follows
  // the service's clock and not the records.
  clock_.Set(kNow + 86400);
  EXPECT_EQ(Collect(&client, Batch(L"B", {Event(4)})).status, 0);
  EXPECT_EQ(EventCount(), 4);
}

// Positions within a session make resending harmless: records already received are matched and
// skipped, and only the rest is added. If the contents differ, the batch is stored as a copy
// instead.
TEST_F(ServiceTest, ARepeatedBatchStoresOnlyWhatFollowsTheRecordsAlreadyReceived) {
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  ASSERT_EQ(Collect(&client, Batch(L"S1", {Event(1), Event(2)})).status, 0);
  // The library got no answer and sends the same batch again, then again with one more.
  ASSERT_EQ(Collect(&client, Batch(L"S1", {Event(1), Event(2)})).status, 0);
  EXPECT_EQ(EventCount(), 2);
  ASSERT_EQ(Collect(&client, Batch(L"S1", {Event(1), Event(2), Event(3)})).status, 0);
  EXPECT_EQ(Query("SELECT position, json_extract(record, '$.clicks.x') FROM events ORDER BY id"),
            "0|1\n1|2\n2|3\n");
  // Another session, or another application with the same session id, is new data.
  ASSERT_EQ(Collect(&client, Batch(L"S2", {Event(1)})).status, 0);
  ClientState other = Connected(L"Other");
  ASSERT_EQ(Register(&other, kClicks).status, 0);
  ASSERT_EQ(Collect(&other, Batch(L"S1", {Event(1)})).status, 0);
  // Three records in S1, one in S2, and one in the S1 of the other application.
  EXPECT_EQ(EventCount(), 5);
  // The same session id with other records comes from a copy of the session: a session of
  // its own, with its own record numbers, naming the one it copies; sent again (maybe with
  // more), it is found among the copies.
  const std::wstring copy = Batch(L"S1", {Event(9), Event(2), Event(3), Event(4)});
  ASSERT_EQ(Collect(&client, copy).status, 0);
  ASSERT_EQ(Collect(&client, copy).status, 0);
  ASSERT_EQ(Collect(&client, Batch(L"S1", {Event(8)})).status, 0);
  ASSERT_EQ(
      Collect(&client, Batch(L"S1", {Event(9), Event(2), Event(3), Event(4), Event(5)})).status, 0);
  // From 5, the copy adds 4, its repeat 0, the batch with 8 adds 1 as a second copy, and the
  // longer repeat adds only its fifth record: 5 + 4 + 0 + 1 + 1 = 11.
  EXPECT_EQ(EventCount(), 11);
  EXPECT_EQ(Query("SELECT s.session_id, o.session_id, group_concat(json_extract(e.record, "
                  "'$.clicks.x')) FROM sessions s JOIN sessions o ON o.id = s.copied_from "
                  "JOIN events e ON e.session_id = s.id GROUP BY s.id ORDER BY s.id"),
            "S1.copy1|S1|9,2,3,4,5\nS1.copy2|S1|8\n");
  // Quota usage counts each record once.
  EXPECT_EQ(
      Query("SELECT a.name, q.events FROM daily_quota q JOIN applications a ON a.id = q.app_id "
            "ORDER BY a.name"),
      "App|10\nOther|1\n");
}

TEST_F(ServiceTest, ARecordIsCheckedAgainstItsOwnVersionOrTheLatest) {
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  ASSERT_EQ(Register(&client, LR"({"name":"Other","id":"other","version":"7","fields":[]})").status,
            0);
  // "V" is the version registered last by the session (7, another data class's): the record
  // is judged by the latest version of its own class.
  EXPECT_EQ(
      Collect(&client, Batch(L"S", {L"{\"x\":1,\"DT\":\"20240131T174502\",\"V\":\"7\"}"})).status,
      0);
  // The class registered as version 7 has no fields and would accept this text. The refusal shows
  // that the rules applied are those of clicks.
  EXPECT_EQ(
      Collect(&client, Batch(L"T", {L"{\"x\":\"no\",\"DT\":\"20240131T174502\",\"V\":\"7\"}"}))
          .status,
      Emitters::DataclassNotFollowRegisteredFormat);
}

// Each of the 100 classes gets one record whose n equals the number in the class id, so a record
// filed under the wrong class can be detected. The records carry no "V" and are accepted without
// it.
TEST_F(ServiceTest, ABatchMayMixManyDataClasses) {
  ClientState client = Connected();
  std::wstring data;
  for (int i = 0; i < 100; ++i) {
    const std::wstring id = L"class" + std::to_wstring(i);
    ASSERT_EQ(
        Register(&client, L"{\"name\":\"N\",\"id\":\"" + id +
                              L"\",\"version\":\"1\",\"fields\":[{\"id\":\"n\",\"name\":\"N\","
                              L"\"nullable\":\"false\",\"type\":\"integer\"}]}")
            .status,
        0);
    if (!data.empty()) data += L",";
    data += L"{\"" + id + L"\":{\"n\":" + std::to_wstring(i) + L",\"DT\":\"20240131T174502\"}}";
  }
  std::wstring batch = Batch(L"S", {});
  batch.insert(batch.size() - 4, data);  // into "data":[]
  ASSERT_EQ(Collect(&client, batch).status, 0);
  EXPECT_EQ(EventCount(), 100);
  // substr counts from 1, so position 6 is the first character after "class": for "class42" it
  // gives 42, which must equal the n of the record joined to that class.
  EXPECT_EQ(Query("SELECT count(*) FROM events e JOIN data_classes d ON d.id = e.data_class_id "
                  "WHERE json_extract(e.record, '$.' || d.class_id || '.n') = "
                  "CAST(substr(d.class_id, 6) AS INTEGER)"),
            "100\n");
}

TEST_F(ServiceTest, ConsentRecordAndChanges) {
  OpenWithPolicy(R"({"device":{"country_code":"DE","tenant":"acme"},
                     "documents":{"privacyurl":"https://p","warrantyurl":"https://w","telemetryurl":"https://t"}})");
  ClientState client = Connected();
  Reply r = Send(&client, L"App::GET_CONSENT::");
  ASSERT_EQ(r.status, 0);
  const std::wstring marker = L"App::CONSENT_RECORD::";
  ASSERT_EQ(r.text.rfind(marker, 0), 0u);
  Json::JsonObject record = Json::JsonObject::Parse(r.text.substr(marker.size()));
  // The nine members are the ones read below; a member added to the record has to be counted here
  // too.
  EXPECT_EQ(record.Size(), 9u);
  EXPECT_EQ(record.GetNamedString(L"device_serial_number"), L"0123456789abcdef");
  // With no consent given yet, the timestamp is the one passed to Storage::Open when the database
  // was made, not the service's clock.
  EXPECT_EQ(record.GetNamedString(L"timestamp"), L"2024-01-01T00:00:00Z");
  EXPECT_EQ(record.GetNamedString(L"country_code"), L"DE");
  EXPECT_TRUE(record.GetNamedBoolean(L"process_data"));
  EXPECT_FALSE(record.GetNamedBoolean(L"managed"));
  EXPECT_EQ(record.GetNamedString(L"tenant"), L"acme");
  EXPECT_EQ(record.GetNamedString(L"consent_source"), L"default");
  EXPECT_EQ(record.GetNamedObject(L"privacy_documents").GetNamedString(L"warrantyurl"),
            L"https://w");
  EXPECT_EQ(record.GetNamedObject(L"processing_permissions").GetNamedString(L"support"),
            L"Unknown");

  // Not JSON at all, a missing permission, a value in the wrong case, and a boolean where a string
  // is needed. All three permissions must be present and spelled exactly.
  const wchar_t* kBad[] = {
      L"x", LR"({"marketing":"Accepted","support":"Rejected"})",
      LR"({"marketing":"Accepted","support":"rejected","product_enhancement":"Unknown"})",
      LR"({"marketing":true,"support":"Rejected","product_enhancement":"Unknown"})"};
  for (const wchar_t* doc : kBad) {
    EXPECT_EQ(Send(&client, std::wstring(L"App::SET_CONSENT::") + doc).status,
              Emitters::MalformedJson);
  }
  // Moving the clock 60 seconds separates the new timestamp, 17:46:02, from both the start time
  // and the time the database was made.
  clock_.Set(kNow + 60);
  r = Send(
      &client,
      LR"(App::SET_CONSENT::{"marketing":"Accepted","support":"Rejected","product_enhancement":"Unknown"})");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(
      Query(
          "SELECT marketing, support, product_enhancement, timestamp, consent_source FROM consent"),
      "Accepted|Rejected|Unknown|2024-01-31T17:46:02Z|App\n");

  r = Send(&client, L"App::GET_PRIVACY_DOCUMENTS::");
  EXPECT_EQ(
      r.text,
      LR"(App::PRIVACY_DOCUMENTS::{"privacyurl":"https://p","warrantyurl":"https://w","telemetryurl":"https://t"})");
}

// A change the service accepts is in the history with the record; one it refuses is in
// neither.
TEST_F(ServiceTest, ConsentChangesAreKeptInTheHistory) {
  // Reader may connect but not change consent, so its refusal comes from the write permission and
  // not from the handshake.
  OpenWithPolicy(R"({"applications":[{"name":"App"},{"name":"Reader","consent_write":false}]})");
  ClientState app = Connected();
  ClientState reader = Connected(L"Reader");
  clock_.Set(kNow + 60);
  ASSERT_EQ(
      Send(
          &app,
          LR"(App::SET_CONSENT::{"marketing":"Accepted","support":"Rejected","product_enhancement":"Unknown"})")
          .status,
      0);
  EXPECT_EQ(
      Send(
          &reader,
          LR"(Reader::SET_CONSENT::{"marketing":"Rejected","support":"Rejected","product_enhancement":"Rejected"})")
          .status,
      Emitters::NotRightAccessToWrite);
  // The history opens with the default row made with the database. Accepting App's change adds one
  // row, and Reader's refused one adds none.
  EXPECT_EQ(Query("SELECT marketing, support, product_enhancement, timestamp, consent_source, "
                  "received_at FROM consent_history ORDER BY id"),
            "Unknown|Unknown|Unknown|2024-01-01T00:00:00Z|default|2024-01-01T00:00:00Z\n"
            "Accepted|Rejected|Unknown|2024-01-31T17:46:02Z|App|2024-01-31T17:46:02Z\n");
}

// The limits in force, recorded for the database's readers with where each comes from: the
// command line over the policy over the default; again after the policy is replaced.
TEST_F(ServiceTest, TheLimitsInForceAreRecordedWithTheirSources) {
  struct Case {
    std::optional<std::int64_t> maxDbMb;
    const char* policy;
    const char* settings;
  };
  // In the last case the command line's 8 wins over the policy's 64, while keep_days 0 is recorded
  // as coming from the policy: zero is a value that was set, not a missing one that falls back to
  // 90.
  const Case cases[] = {
      {std::nullopt, "{}",
       "forwarding|0|command line\nkeep_days|90|default\nmax_db_mb|512|default\n"},
      {std::nullopt, R"({"storage":{"max_db_mb":64,"keep_days":7}})",
       "forwarding|0|command line\nkeep_days|7|policy\nmax_db_mb|64|policy\n"},
      {8, R"({"storage":{"max_db_mb":64,"keep_days":0}})",
       "forwarding|0|command line\nkeep_days|0|policy\nmax_db_mb|8|command line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // Must come before OpenWithPolicy, which copies it into the environment. The cases share one
    // database, so each recording has to replace the three rows of the one before.
    maxDbMb_ = c.maxDbMb;
    OpenWithPolicy(c.policy);
    ASSERT_TRUE(service_->RecordLimitsWith(storage_.get()));
    EXPECT_EQ(Query("SELECT name, value, source FROM settings ORDER BY name"), c.settings);
  }
  // A reload: the new policy's limits, recorded on a connection of another thread's own.
  Policy reloaded;
  std::string error;
  ASSERT_TRUE(ParsePolicy(LR"({"storage":{"keep_days":30}})", &reloaded, &error)) << error;
  // The new policy names no size limit, yet max_db_mb stays 8 below, because the command line's
  // value belongs to the service and outlives the policy.
  service_->ReplacePolicy(std::move(reloaded));
  clock_.Set(kNow + 3600);
  // The thread opens its own storage and is joined before the query, so its rows are committed by
  // then. An ASSERT inside the lambda would leave the lambda only, not the test.
  std::thread([&] {
    auto writer = Storage::Open(dir_ + "/a.db", L"t", &error);
    ASSERT_TRUE(writer) << error;
    EXPECT_TRUE(service_->RecordLimitsWith(writer.get()));
  }).join();
  EXPECT_EQ(Query("SELECT name, value, source, recorded_at FROM settings ORDER BY name"),
            "forwarding|0|command line|2024-01-31T18:45:02Z\n"
            "keep_days|30|policy|2024-01-31T18:45:02Z\n"
            "max_db_mb|8|command line|2024-01-31T18:45:02Z\n");
}

// Two separate reasons for refusal, each with its own error: an application without the right to
// write, and a managed device on which a change is refused even to an application the policy does
// not restrict.
TEST_F(ServiceTest, ConsentChangesThePolicyForbids) {
  OpenWithPolicy(R"({"applications":[{"name":"App"},{"name":"Reader","consent_write":false}]})");
  ClientState reader = Connected(L"Reader");
  const std::wstring doc =
      LR"({"marketing":"Accepted","support":"Accepted","product_enhancement":"Accepted"})";
  EXPECT_EQ(Send(&reader, L"Reader::SET_CONSENT::" + doc).status, Emitters::NotRightAccessToWrite);
  OpenWithPolicy(R"({"device":{"managed":true}})");
  ClientState app = Connected();
  EXPECT_EQ(Send(&app, L"App::SET_CONSENT::" + doc).status,
            Emitters::UnableToSetConsentForManagedDevice);
  EXPECT_EQ(Query("SELECT marketing, consent_source FROM consent"), "Unknown|default\n");
}

TEST_F(ServiceTest, EventsWithoutConsentAreAcknowledgedButNotStored) {
  // Ties the class clicks to the marketing permission, so that answer alone decides about these
  // records; support and product_enhancement stay accepted throughout.
  OpenWithPolicy(R"({"purposes":{"clicks":"marketing"}})");
  ClientState client = Connected();
  ASSERT_EQ(Register(&client, kClicks).status, 0);
  ASSERT_EQ(
      Send(
          &client,
          LR"(App::SET_CONSENT::{"marketing":"Rejected","support":"Accepted","product_enhancement":"Accepted"})")
          .status,
      0);
  EXPECT_EQ(Collect(&client, Batch(L"S1", {Event(1), Event(2)})).status, 0);
  EXPECT_EQ(EventCount(), 0);
  // The session counts what the application sent, not what was kept: 2 received, with 0 rows in
  // events.
  EXPECT_EQ(Query("SELECT records_received FROM sessions"), "2\n");
  // Unknown is no refusal.
  ASSERT_EQ(
      Send(
          &client,
          LR"(App::SET_CONSENT::{"marketing":"Unknown","support":"Accepted","product_enhancement":"Accepted"})")
          .status,
      0);
  EXPECT_EQ(Collect(&client, Batch(L"S2", {Event(1)})).status, 0);
  EXPECT_EQ(EventCount(), 1);

  // With processing switched off for the device, the batch is acknowledged and dropped although
  // the consent stored last refuses nothing.
  OpenWithPolicy(R"({"device":{"process_data":false}})");
  client = Connected();
  EXPECT_EQ(Collect(&client, Batch(L"S3", {Event(1)})).status, 0);
  EXPECT_EQ(EventCount(), 1);
}

TEST_F(ServiceTest, ADatabaseThatCannotBeWrittenIsReported) {
  ClientState client = Connected();
  // A user's sqlite3 session holds a write transaction for longer than the service waits.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/a.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
  // service's writes meet it from here on.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  storage_->SetBusyTimeout(std::chrono::milliseconds(50));
  Reply r = Register(&client, kClicks);
  EXPECT_EQ(r.status, Emitters::ErrorIODataclassRegistration);
  EXPECT_EQ(ErrorNameOf(r.text), L"ErrorIODataclassRegistration");
  // Even a batch without records fails while the lock is held. The error is the general one; the
  // I/O error above belongs to registration.
  r = Collect(&client, Batch(L"S", {}));
  EXPECT_EQ(r.status, Emitters::GenericError);
  // Reading goes on: WAL readers do not wait for writers.
  EXPECT_EQ(Send(&client, L"App::GET_CONSENT::").status, 0);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same client and connection work again once the lock is gone, so the failed attempts must
  // not leave a transaction open.
  EXPECT_EQ(Register(&client, kClicks).status, 0);
}

TEST_F(ServiceTest, AGroupKeepsItsWorkUntilItEnds) {
  ClientState client = Connected();
  service_->BeginGroup();
  EXPECT_EQ(Register(&client, kClicks).status, 0);
  // A refused command inside the group must not undo its neighbours: the registration before it
  // and the batch after it are both there once the group ends.
  EXPECT_EQ(Register(&client, L"{}").status, Emitters::MalformedDataclass);
  // The batch finds the class registered a moment ago although it is not committed, since both run
  // on the service's own connection.
  EXPECT_EQ(Collect(&client, Batch(L"S", {Event(1)})).status, 0);
  // Nothing is visible to another reader before the group's commit.
  EXPECT_EQ(Query("SELECT count(*) FROM data_classes"), "0\n");
  EXPECT_TRUE(service_->EndGroup());
  EXPECT_EQ(Query("SELECT count(*) FROM data_classes"), "1\n");
  EXPECT_EQ(EventCount(), 1);
  // A group that could not be committed stored nothing: the applications keep their batches.
  const Reply failed = service_->GroupFailedReply();
  EXPECT_EQ(failed.status, Emitters::GenericError);
  EXPECT_EQ(ErrorNameOf(failed.text), L"NotStored");
}

// Pass rule of the bound: the database stays within it by deleting the oldest records it may
// delete (without forwarding any, with forwarding only those up to the forwarded-up-to mark);
// when none may go, a batch is answered NotStored and nothing is deleted.
TEST_F(ServiceTest, TheDatabasesBoundDeletesOnlyWhatItMay) {
  // The bytes that "max_db_mb":1 below allows.
  constexpr std::int64_t kBound = 1024 * 1024;
  const std::wstring pad = L",\"pad\":\"" + std::wstring(300, L'p') + L"\"";
  // Numbers the records across batches, so the largest x marks the newest record.
  int next = 0;
  // A batch of 200 records of about 360 bytes each, under a session id of its own.
  const auto collect = [&](ClientState* client) {
    std::wstring data;
    for (int i = 0; i < 200; ++i) {
      if (!data.empty()) data += L",";
      data += L"{\"clicks\":" + Event(next++, pad) + L"}";
    }
    // The session is named after next has moved on by 200, so the first batch is S200, the second
    // S400.
    const std::wstring batch = Batch(L"S" + std::to_wstring(next), {});
    // The 8 is the length of "data":[ with its quotes, colon and bracket, so the records go in
    // just inside the array.
    const std::size_t at = batch.find(L"\"data\":[") + 8;
    return Collect(client, batch.substr(0, at) + data + batch.substr(at));
  };
  const auto fileBytes = [&] {
    // page_count includes free pages, so this is the size of the database itself and not only of
    // the rows in it. Deleted records must really make room for it to stay within the bound.
    return std::stoll(
        Query("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"));
  };
  for (const bool forwarding : {false, true}) {
    SCOPED_TRACE(forwarding ? "forwarding" : "no forwarding");
    // Run by hand so that the second pass starts from an empty directory and database. The flag is
    // set after SetUp, so it takes effect with the OpenWithPolicy that follows.
    TearDown();
    SetUp();
    forwarding_ = forwarding;
    OpenWithPolicy(R"({"storage":{"max_db_mb":1}})");
    next = 0;
    ClientState client = Connected();
    ASSERT_EQ(Register(&client, kClicks).status, 0);
    if (forwarding) {
      // Creates the table that holds the forwarder's mark, with the mark at 0, so no record counts
      // as forwarded yet.
      ASSERT_EQ(Exec("CREATE TABLE forward_state(id INTEGER PRIMARY KEY, forwarded_up_to "
                     "INTEGER); INSERT INTO forward_state VALUES (1, 0)"),
                "");
    }
    int stored = 0;
    Reply reply;
    for (int b = 0; b < 30; ++b) {
      reply = collect(&client);
      if (reply.status != 0) break;
      stored += 200;
      // Checked after each stored batch, because the bound must hold throughout and not just at
      // the end.
      ASSERT_LE(fileBytes(), kBound);
    }
    if (!forwarding) {
      // 30 batches, 2 MiB of records: the newest stayed, the oldest went.
      EXPECT_EQ(reply.status, 0);
      EXPECT_LT(EventCount(), stored);
      EXPECT_EQ(Query("SELECT max(json_extract(record, '$.clicks.x')) FROM events"),
                std::to_string(next - 1) + "\n");
      // The first session's records are gone: a batch under its id cannot be told from a
      // copy's, and is stored rather than taken for a repeat.
      ASSERT_EQ(Collect(&client, Batch(L"S200", {Event(-1)})).status, 0);
      EXPECT_EQ(Query("SELECT session_id FROM sessions WHERE id = (SELECT session_id FROM "
                      "events ORDER BY id DESC LIMIT 1)"),
                "S200.copy1\n");
      continue;
    }
    // Nothing forwarded: kept by the application, nothing deleted.
    EXPECT_EQ(ErrorNameOf(reply.text), L"NotStored");
    EXPECT_NE(reply.text.find(L"at its bound of 1 MiB with records not yet forwarded"),
              std::wstring::npos);
    EXPECT_GT(stored, 0);
    // The refused batch left no part of itself, and making room for it deleted nothing.
    EXPECT_EQ(EventCount(), stored);
    EXPECT_EQ(Query("SELECT min(id) FROM events"), "1\n");
    // The forwarder moves the mark over half: once the wait is over, a batch fits, and only
    // records up to the mark went.
    const int mark = stored / 2;
    ASSERT_EQ(Exec("UPDATE forward_state SET forwarded_up_to = " + std::to_string(mark)), "");
    // After a refusal the service waits before trying again. The test's clock does not move here,
    // so real time has to pass, with 20 ms to spare.
    std::this_thread::sleep_for(WriteState::kFirstWait + std::chrono::milliseconds(20));
    // The refused batch had already advanced next by 200. Setting it back sends the same records
    // under the same session id again, as an application that kept its batch would. With 2000
    // stored, that is x from 2000 to 2199 in session S2200.
    next = stored;
    EXPECT_EQ(collect(&client).status, 0);
    EXPECT_LE(fileBytes(), kBound);
    // With 2000 stored the mark is 1000: the 1000 records above it must all remain and the new
    // batch adds 200, giving 1200. Deleting one record too many, past the mark, would lower the
    // count.
    EXPECT_EQ(Query(("SELECT count(*) FROM events WHERE id > " + std::to_string(mark)).c_str()),
              std::to_string(stored - mark + 200) + "\n");
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Daemon
