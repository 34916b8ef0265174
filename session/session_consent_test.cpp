// GetConsent, SetConsent and GetDocumentURLs against the in-process test service.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "rpc/testing/test_server.h"
#include "session/session_test_peer.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

namespace {

using namespace Zelvo::Analytics::Emitters;
using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::ForeignUserServer;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;
using Peer = AnalyticsSessionTestPeer;

constexpr const wchar_t* kRecord =
    L"{\"device_serial_number\":\"SN-7\",\"timestamp\":\"2024-01-31T17:45:02Z\","
    L"\"country_code\":\"NL\",\"process_data\":true,\"managed\":true,\"tenant\":\"Contoso\","
    L"\"consent_source\":\"Settings\",\"privacy_documents\":{\"privacyurl\":\"https://p\","
    L"\"warrantyurl\":\"https://w\",\"telemetryurl\":\"https://t\"},\"processing_permissions\":"
    L"{\"marketing\":\"Rejected\",\"support\":\"Accepted\",\"product_enhancement\":\"Rejected\"}}";
constexpr const wchar_t* kDocuments =
    L"{\"privacyurl\":\"https://p\",\"warrantyurl\":\"https://w\",\"telemetryurl\":\"https://t\"}";

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

// Every field of a record in one text, to compare whole records.
std::wstring Fields(const ConsentObject& c) {
  return c.deviceSerialNumber + L"|" + c.timestamp + L"|" + c.countryCode + L"|" +
         (c.processData ? L"1" : L"0") + (c.managed ? L"1" : L"0") + L"|" + c.tenant + L"|" +
         c.consentSource + L"|" + c.privacyDocuments.privacyUrl + L"|" +
         c.privacyDocuments.warrantyUrl + L"|" + c.privacyDocuments.telemetryUrl + L"|" +
         std::to_wstring(c.processingPermissions.marketing) +
         std::to_wstring(c.processingPermissions.support) +
         std::to_wstring(c.processingPermissions.productEnhancement);
}
const wchar_t* const kRecordFields =
    L"SN-7|2024-01-31T17:45:02Z|NL|11|Contoso|Settings|https://p|https://w|https://t|101";

std::wstring Fields(const PrivacyDocuments& d) {
  return d.privacyUrl + L"|" + d.warrantyUrl + L"|" + d.telemetryUrl;
}

// A record the caller holds before the call, different from kRecord in every field.
ConsentObject CallersRecord() {
  ConsentObject c;
  c.deviceSerialNumber = L"mine";
  c.timestamp = L"then";
  c.countryCode = L"FR";
  c.managed = false;
  c.processData = false;
  c.tenant = L"T";
  c.consentSource = L"S";
  c.privacyDocuments.privacyUrl = L"old-p";
  c.privacyDocuments.warrantyUrl = L"old-w";
  c.privacyDocuments.telemetryUrl = L"old-t";
  c.processingPermissions.support = ProcessingPermissions::Rejected;
  return c;
}
const wchar_t* const kCallersFields = L"mine|then|FR|00|T|S|old-p|old-w|old-t|212";

PrivacyDocuments CallersDocuments() {
  PrivacyDocuments d;
  d.privacyUrl = L"old-p";
  d.warrantyUrl = L"old-w";
  d.telemetryUrl = L"old-t";
  return d;
}
const wchar_t* const kCallersDocuments = L"old-p|old-w|old-t";

class SessionConsentTest : public ::testing::Test {
 protected:
  // The service acknowledges App and answers its command with commandReply.
  void Answer(Reply commandReply, Reply handshakeReply = Reply{0, L"App::ACK::"}) {
    server_.SetHandler([commandReply, handshakeReply](const Request& r) {
      return r.command == L"App::CONNECT_APP::" ? handshakeReply : commandReply;
    });
  }

  std::vector<std::wstring> Commands() const {
    std::vector<std::wstring> out;
    for (const Request& r : server_.Requests()) {
      EXPECT_EQ(r.tag, L"TA");
      EXPECT_EQ(r.flags, 0u);
      out.push_back(r.command);
    }
    return out;
  }

  TestServer server_;
  AnalyticsSession session_{L"App", L"1.0", L"", L""};
};

TEST_F(SessionConsentTest, CommandTextsOnTheWire) {
  Answer(Reply{0, std::wstring(L"App::CONSENT_RECORD::") + kRecord});
  ConsentObject consent;
  ASSERT_EQ(session_.GetConsent(&consent), Success);
  EXPECT_EQ(Commands(), (std::vector<std::wstring>{L"App::CONNECT_APP::", L"App::GET_CONSENT::"}));

  Answer(Reply{0, L""});
  ProcessingPermissions permissions;
  permissions.marketing = ProcessingPermissions::Accepted;
  permissions.support = ProcessingPermissions::Rejected;
  ASSERT_EQ(session_.SetConsent(permissions), Success);
  // Unknown is sent as it is; nothing is checked locally.
  ASSERT_EQ(session_.SetConsent(ProcessingPermissions()), Success);

  Answer(Reply{0, std::wstring(L"App::PRIVACY_DOCUMENTS::") + kDocuments});
  PrivacyDocuments documents;
  ASSERT_EQ(session_.GetDocumentURLs(&documents), Success);

  EXPECT_EQ(Commands(),
            (std::vector<std::wstring>{
                L"App::CONNECT_APP::", L"App::GET_CONSENT::", L"App::CONNECT_APP::",
                L"App::SET_CONSENT::{\"marketing\":\"Accepted\",\"support\":\"Rejected\","
                L"\"product_enhancement\":\"Unknown\"}",
                L"App::CONNECT_APP::",
                L"App::SET_CONSENT::{\"marketing\":\"Unknown\",\"support\":\"Unknown\","
                L"\"product_enhancement\":\"Unknown\"}",
                L"App::CONNECT_APP::", L"App::GET_PRIVACY_DOCUMENTS::"}));
  // One connection per operation, each closed before the operation returned.
  EXPECT_EQ(server_.ConnectionsOpened(), 4);
  EXPECT_EQ(server_.ConnectionsClosed(), 4);
}

TEST_F(SessionConsentTest, ConsentReplyForms) {
  const std::wstring record = kRecord;
  const std::wstring marker = L"::CONSENT_RECORD::";
  // The same record with the marker inside one of its texts.
  std::wstring markedRecord = record;
  markedRecord.replace(markedRecord.find(L"Contoso"), 7, L"Con::CONSENT_RECORD::toso");
  struct Case {
    std::wstring reply;
    AnalyticsResult result;
    std::wstring fields;
  };
  const Case kCases[] = {
      {L"App" + marker + record, Success, kRecordFields},
      // Whatever stands before the marker goes with it.
      {L"Other" + marker + record, Success, kRecordFields},
      {marker + record, Success, kRecordFields},
      // Without the marker the whole reply is the record.
      {record, Success, kRecordFields},
      // Only the first marker is taken away.
      {L"App" + marker + markedRecord, Success,
       L"SN-7|2024-01-31T17:45:02Z|NL|11|Con::CONSENT_RECORD::toso|Settings|https://p|"
       L"https://w|https://t|101"},
      {L"App" + marker + marker + record, GenericError, kCallersFields},
      {L"App" + marker + L"App" + marker + record, GenericError, kCallersFields},
      // A record with text after it, or nothing at all.
      {L"App" + marker + record + L"App", GenericError, kCallersFields},
      {L"App" + marker, GenericError, kCallersFields},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Narrow(c.reply));
    Answer(Reply{0, c.reply});
    ConsentObject consent = CallersRecord();
    EXPECT_EQ(session_.GetConsent(&consent), c.result);
    EXPECT_EQ(Fields(consent), c.fields);
  }
}

TEST_F(SessionConsentTest, DocumentsReplyForms) {
  const std::wstring documents = kDocuments;
  const std::wstring named = L"App::PRIVACY_DOCUMENTS::";
  struct Case {
    std::wstring reply;
    AnalyticsResult result;
    std::wstring fields;
  };
  const Case kCases[] = {
      {named + documents, Success, L"https://p|https://w|https://t"},
      // Without the name and marker the whole reply is the document.
      {documents, Success, L"https://p|https://w|https://t"},
      // Only the first occurrence is removed, wherever it is; the rest is kept.
      {named + L"{\"privacyurl\":\"a" + named +
           L"b\",\"warrantyurl\":\"w\",\"telemetryurl\":\"t\"}",
       Success, L"a" + named + L"b|w|t"},
      {L"{\"privacyurl\":\"a" + named + L"b\",\"warrantyurl\":\"w\",\"telemetryurl\":\"t\"}",
       Success, L"ab|w|t"},
      {named + named + documents, GenericError, kCallersDocuments},
      // The marker after another name, or the name in other letter case, is not removed.
      {L"Other::PRIVACY_DOCUMENTS::" + documents, GenericError, kCallersDocuments},
      {L"APP::PRIVACY_DOCUMENTS::" + documents, GenericError, kCallersDocuments},
      {named, GenericError, kCallersDocuments},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Narrow(c.reply));
    Answer(Reply{0, c.reply});
    PrivacyDocuments d = CallersDocuments();
    EXPECT_EQ(session_.GetDocumentURLs(&d), c.result);
    EXPECT_EQ(Fields(d), c.fields);
  }
}

TEST_F(SessionConsentTest, UnreadableSuccessfulReplyIsGenericErrorAndChangesNothing) {
  std::wstring withoutManaged = kRecord;
  withoutManaged.replace(withoutManaged.find(L"\"managed\":true,"), 15, L"");
  std::wstring stringFlag = kRecord;
  stringFlag.replace(stringFlag.find(L"\"process_data\":true"), 19, L"\"process_data\":\"true\"");
  std::wstring numericTimestamp = kRecord;
  numericTimestamp.replace(numericTimestamp.find(L"\"2024-01-31T17:45:02Z\""), 22, L"1706723102");
  std::wstring nestedMissing = kRecord;
  nestedMissing.replace(nestedMissing.find(L",\"telemetryurl\":\"https://t\""), 27, L"");
  const std::wstring kConsentReplies[] = {
      L"",
      L"not json",
      L"[]",
      L"{}",
      L"App::CONSENT_RECORD::{\"Results\":[]}",
      withoutManaged,
      stringFlag,
      numericTimestamp,
      nestedMissing,
  };
  for (const std::wstring& reply : kConsentReplies) {
    SCOPED_TRACE(Narrow(reply));
    Answer(Reply{0, reply});
    ConsentObject consent = CallersRecord();
    EXPECT_EQ(session_.GetConsent(&consent), GenericError);
    EXPECT_EQ(Fields(consent), kCallersFields);
  }

  const std::wstring kDocumentsReplies[] = {
      L"",
      L"App::PRIVACY_DOCUMENTS::",
      L"App::PRIVACY_DOCUMENTS::{\"privacyurl\":\"p\"}",
      L"{\"privacyurl\":\"p\",\"warrantyurl\":7,\"telemetryurl\":\"t\"}",
      L"{\"privacyurl\":\"p\",\"warrantyurl\":\"w\",\"telemetryurl\":\"t\"",
  };
  for (const std::wstring& reply : kDocumentsReplies) {
    SCOPED_TRACE(Narrow(reply));
    Answer(Reply{0, reply});
    PrivacyDocuments d = CallersDocuments();
    EXPECT_EQ(session_.GetDocumentURLs(&d), GenericError);
    EXPECT_EQ(Fields(d), kCallersDocuments);
  }
}

TEST_F(SessionConsentTest, ServiceUnreachable) {
  server_.SetFault(Fault::RefuseConnections);
  ConsentObject consent = CallersRecord();
  EXPECT_EQ(session_.GetConsent(&consent), GenericError);
  EXPECT_EQ(Fields(consent), kCallersFields);
  EXPECT_EQ(session_.SetConsent(ProcessingPermissions()), GenericError);
  PrivacyDocuments documents = CallersDocuments();
  EXPECT_EQ(session_.GetDocumentURLs(&documents), GenericError);
  EXPECT_EQ(Fields(documents), kCallersDocuments);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SessionConsentTest, NullPointersAreGenericErrorWithoutAnExchange) {
  // A service that would answer both with success.
  server_.SetHandler([](const Request& r) {
    if (r.command == L"App::CONNECT_APP::") return Reply{0, L"App::ACK::"};
    if (r.command == L"App::GET_CONSENT::") {
      return Reply{0, std::wstring(L"App::CONSENT_RECORD::") + kRecord};
    }
    return Reply{0, std::wstring(L"App::PRIVACY_DOCUMENTS::") + kDocuments};
  });
  EXPECT_EQ(session_.GetConsent(nullptr), GenericError);
  EXPECT_EQ(session_.GetDocumentURLs(nullptr), GenericError);
  EXPECT_EQ(server_.ConnectionsOpened(), 0);
}

TEST(SessionConsentAccessTest, AccessDeniedIsGenericError) {
  if (!ForeignUserServer::Supported()) GTEST_SKIP() << "needs root on a POSIX system";
  ForeignUserServer server;
  ASSERT_TRUE(server.Running()) << server.Error();
  AnalyticsSession session(L"App", L"1.0", L"", L"");
  ConsentObject consent = CallersRecord();
  EXPECT_EQ(session.GetConsent(&consent), GenericError);
  EXPECT_EQ(Fields(consent), kCallersFields);
  EXPECT_EQ(session.SetConsent(ProcessingPermissions()), GenericError);
  PrivacyDocuments documents = CallersDocuments();
  EXPECT_EQ(session.GetDocumentURLs(&documents), GenericError);
  EXPECT_EQ(Fields(documents), kCallersDocuments);
}

TEST_F(SessionConsentTest, RefusedHandshakeAndErrorReplies) {
  const std::wstring quota = L"{\"Results\":[\"ErrorCode:QuotaExceeded\"]}";
  const std::wstring managed =
      L"App::ERROR::{\"Results\":[\"ErrorCode:UnableToSetConsentForManagedDevice\"]}";
  const std::wstring notAuthorized =
      L"{\"Results\":[\"ErrorCode:ApplicationIsNotAuthorizedToConnect\"]}";
  struct Case {
    Reply handshake;
    Reply command;
    AnalyticsResult result;
    std::size_t requests;
  };
  const Case kCases[] = {
      // The handshake refused, by status or by a reply other than the exact acknowledgement.
      {Reply{1, notAuthorized}, Reply{0, kRecord}, ApplicationIsNotAuthorizedToConnect, 1},
      {Reply{0, notAuthorized}, Reply{0, kRecord}, ApplicationIsNotAuthorizedToConnect, 1},
      {Reply{1, L"App::ACK::"}, Reply{0, kRecord}, GenericError, 1},
      {Reply{0, L"App::ACK:: "}, Reply{0, kRecord}, GenericError, 1},
      // The command refused.
      {Reply{0, L"App::ACK::"}, Reply{1, quota}, QuotaExceeded, 2},
      {Reply{0, L"App::ACK::"}, Reply{2, managed}, UnableToSetConsentForManagedDevice, 2},
      {Reply{0, L"App::ACK::"}, Reply{1, L"not an error reply"}, GenericError, 2},
  };
  int connections = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(Narrow(c.handshake.text + L" / " + c.command.text));
    Answer(c.command, c.handshake);
    const std::size_t before = server_.Requests().size();

    ConsentObject consent = CallersRecord();
    EXPECT_EQ(session_.GetConsent(&consent), c.result);
    EXPECT_EQ(Fields(consent), kCallersFields);
    EXPECT_EQ(session_.SetConsent(ProcessingPermissions()), c.result);
    PrivacyDocuments documents = CallersDocuments();
    EXPECT_EQ(session_.GetDocumentURLs(&documents), c.result);
    EXPECT_EQ(Fields(documents), kCallersDocuments);

    EXPECT_EQ(server_.Requests().size() - before, 3 * c.requests);
    connections += 3;
    EXPECT_EQ(server_.ConnectionsClosed(), connections);
  }
}

TEST_F(SessionConsentTest, OperationsLeaveTheSessionAsItWas) {
  Peer::Events(session_).push_back(L"{\"queued\":1}");
  ASSERT_EQ(session_.SetEndTime(session_.GetAppSession().startTime + 5), Success);
  const Zelvo::Analytics::Session::AppSession before = session_.GetAppSession();
  const std::int64_t endTime = session_.GetEndTime();
  const std::list<std::wstring> events = session_.GetQueuedEvents();

  const Reply replies[] = {
      Reply{0, std::wstring(L"App::CONSENT_RECORD::") + kRecord},
      Reply{0, std::wstring(L"App::PRIVACY_DOCUMENTS::") + kDocuments},
      Reply{0, L"unreadable"},
      Reply{1, L"{\"Results\":[\"ErrorCode:QuotaExceeded\"]}"},
  };
  for (const Reply& reply : replies) {
    SCOPED_TRACE(Narrow(reply.text));
    Answer(reply);
    ConsentObject consent;
    PrivacyDocuments documents;
    session_.GetConsent(&consent);
    session_.SetConsent(ProcessingPermissions());
    session_.GetDocumentURLs(&documents);
    const Zelvo::Analytics::Session::AppSession& after = session_.GetAppSession();
    EXPECT_EQ(after.appName, before.appName);
    EXPECT_EQ(after.appVersion, before.appVersion);
    EXPECT_EQ(after.dataClassVersion, before.dataClassVersion);
    EXPECT_EQ(after.sessionId, before.sessionId);
    EXPECT_EQ(after.sessionNumber, before.sessionNumber);
    EXPECT_EQ(after.userId, before.userId);
    EXPECT_EQ(after.osVersion, before.osVersion);
    EXPECT_EQ(after.environment, before.environment);
    EXPECT_EQ(after.startTime, before.startTime);
    EXPECT_EQ(after.appSessionInitiated, before.appSessionInitiated);
    EXPECT_EQ(session_.GetEndTime(), endTime);
    EXPECT_EQ(session_.GetQueuedEvents(), events);
  }
}

}  // namespace
