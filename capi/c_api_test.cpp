// The C interface against the in-process test service: argument checks, texts, creation
// failures, the whole flow and the reason of the last failure (in C and in C++).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capi/stand_in_service.h"
#include "protocol/results.h"
#include "rpc/testing/test_server.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"
#include "zelvo/analytics/Version.h"
#include "zelvo/analytics/zelvo_analytics.h"

namespace {

using Zelvo::Parlen::Testing::Fault;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

std::string Str(ZelvoText text) { return std::string(text.data, text.length); }

ZelvoSession* NewSession(const char* app = "App") {
  ZelvoSession* session = nullptr;
  EXPECT_EQ(zelvo_session_create(app, ZELVO_NTS, "1.0", ZELVO_NTS, nullptr, 0, "", 0, &session),
            ZELVO_RESULT_SUCCESS);
  return session;
}

ZelvoDataClass* NewDataClass() {
  const ZelvoFieldInfo fields[] = {
      {"Page", 4, "page", 4, "string(8)", 9, 0, 0},
      {"Load time", 9, "ms", 2, "integer", 7, 1, 0},
  };
  const ZelvoDataClassInfo info = {"Page view", 9, "page_view", 9, "1", 1, fields, 2};
  ZelvoDataClass* dataClass = nullptr;
  EXPECT_EQ(zelvo_dataclass_create(&info, &dataClass), ZELVO_RESULT_SUCCESS);
  return dataClass;
}

ZelvoFailure LastFailure(ZelvoSession* session) {
  ZelvoFailure failure{};
  EXPECT_EQ(zelvo_session_get_last_failure(session, &failure), ZELVO_RESULT_SUCCESS);
  return failure;
}

TEST(CApiTest, EveryNullPointerGivesGenericError) {
  TestServer server;
  server.SetHandler(Zelvo::Analytics::Testing::StandInReply);
  ZelvoSession* session = NewSession();
  ZelvoDataClass* dataClass = NewDataClass();
  ZelvoSession* out = nullptr;
  ZelvoDataClass* outClass = nullptr;
  ZelvoFailure failure;
  ZelvoConsent consent;
  ZelvoDocuments documents;
  ZelvoSessionInfo info;
  ZelvoPermissions permissions{};
  ZelvoDataClassInfo noFields = {"n", 1, "i", 1, "v", 1, nullptr, 1};
  size_t length;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"library_version", [&] { return zelvo_library_version(nullptr); }},
      {"result_name", [&] { return zelvo_result_name(0, nullptr); }},
      {"create out", [&] { return zelvo_session_create("A", 1, "1", 1, "", 0, "", 0, nullptr); }},
      {"create name", [&] { return zelvo_session_create(nullptr, 1, "1", 1, "", 0, "", 0, &out); }},
      {"last_create_failure", [&] { return zelvo_last_create_failure(nullptr); }},
      {"set_start_time", [&] { return zelvo_session_set_start_time(nullptr, 0); }},
      {"set_end_time", [&] { return zelvo_session_set_end_time(nullptr, 0); }},
      {"dataclass_create info", [&] { return zelvo_dataclass_create(nullptr, &outClass); }},
      {"dataclass_create out", [&] { return zelvo_dataclass_create(&noFields, nullptr); }},
      {"dataclass_create fields", [&] { return zelvo_dataclass_create(&noFields, &outClass); }},
      {"register session", [&] { return zelvo_session_register_dataclass(nullptr, dataClass); }},
      {"register class", [&] { return zelvo_session_register_dataclass(session, nullptr); }},
      {"collect session", [&] { return zelvo_session_collect_event(nullptr, dataClass, "{}", 2); }},
      {"collect class", [&] { return zelvo_session_collect_event(session, nullptr, "{}", 2); }},
      {"collect text", [&] { return zelvo_session_collect_event(session, dataClass, nullptr, 2); }},
      {"send", [&] { return zelvo_session_send_events(nullptr); }},
      {"get_consent session", [&] { return zelvo_session_get_consent(nullptr, &consent); }},
      {"get_consent out", [&] { return zelvo_session_get_consent(session, nullptr); }},
      {"set_consent session", [&] { return zelvo_session_set_consent(nullptr, &permissions); }},
      {"set_consent in", [&] { return zelvo_session_set_consent(session, nullptr); }},
      {"documents session", [&] { return zelvo_session_get_document_urls(nullptr, &documents); }},
      {"documents out", [&] { return zelvo_session_get_document_urls(session, nullptr); }},
      {"queue session", [&] { return zelvo_session_get_queue_length(nullptr, &length); }},
      {"queue out", [&] { return zelvo_session_get_queue_length(session, nullptr); }},
      {"info session", [&] { return zelvo_session_get_info(nullptr, &info); }},
      {"info out", [&] { return zelvo_session_get_info(session, nullptr); }},
      {"failure session", [&] { return zelvo_session_get_last_failure(nullptr, &failure); }},
      {"failure out", [&] { return zelvo_session_get_last_failure(session, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), ZELVO_RESULT_GENERIC_ERROR);
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outClass, nullptr);
  // Nothing reached the service.
  EXPECT_TRUE(server.Requests().empty());
  // A refusal of the C layer is the session's last failure, with its reason.
  zelvo_session_collect_event(session, nullptr, "{}", 2);
  const ZelvoFailure refused = LastFailure(session);
  EXPECT_EQ(refused.result, ZELVO_RESULT_GENERIC_ERROR);
  EXPECT_EQ(Str(refused.operation), "CollectEvent");
  EXPECT_EQ(Str(refused.message), "data_class is NULL");
  zelvo_dataclass_destroy(dataClass);
  zelvo_session_destroy(session);
}

TEST(CApiTest, CreationFailuresCarryTheConstructorsMessages) {
  struct Case {
    const char* name;
    const char* version;
    const char* userId;
    const char* message;
  };
  const Case kCases[] = {
      {"", "1.0", "", "App name cannot be null or empty"},
      {nullptr, "1.0", "", "App name cannot be null or empty"},
      {"App", "", "", "App version cannot be null or empty"},
      {"App", "1.0", "not a guid", "UserID must be a GUID"},
      {"\xC3(", "1.0", "", "a text is not well-formed UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    ZelvoSession* session = reinterpret_cast<ZelvoSession*>(&session);
    EXPECT_EQ(zelvo_session_create(c.name, ZELVO_NTS, c.version, ZELVO_NTS, c.userId, ZELVO_NTS,
                                   nullptr, 0, &session),
              ZELVO_RESULT_GENERIC_ERROR);
    EXPECT_EQ(session, nullptr);
    ZelvoFailure failure{};
    ASSERT_EQ(zelvo_last_create_failure(&failure), ZELVO_RESULT_SUCCESS);
    EXPECT_EQ(failure.result, ZELVO_RESULT_GENERIC_ERROR);
    EXPECT_EQ(Str(failure.operation), "AnalyticsSession");
    EXPECT_EQ(Str(failure.message), c.message);
    EXPECT_EQ(failure.message.data[failure.message.length], '\0');
  }
  // A success clears it.
  ZelvoSession* session = NewSession();
  ZelvoFailure failure{};
  ASSERT_EQ(zelvo_last_create_failure(&failure), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(failure.result, ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(failure.message.length, 0u);
  zelvo_session_destroy(session);
}

TEST(CApiTest, TextsAreUtf8WithALengthOrNulTerminated) {
  ZelvoSession* session = nullptr;
  // A length shorter than the buffer is honoured; a braced GUID user id is kept as given.
  const char* guid = "{0D3A5C1E-1111-4A2B-9C3D-000000000001}tail";
  ASSERT_EQ(
      zelvo_session_create("Caf\xC3\xA9 app", 9, "1.0", ZELVO_NTS, guid, 38, nullptr, 0, &session),
      ZELVO_RESULT_SUCCESS);
  ZelvoSessionInfo info{};
  ASSERT_EQ(zelvo_session_get_info(session, &info), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(Str(info.app_name), "Caf\xC3\xA9 app");
  EXPECT_EQ(Str(info.user_id), "{0D3A5C1E-1111-4A2B-9C3D-000000000001}");
  EXPECT_EQ(info.user_id_provided, 1);
  EXPECT_EQ(Str(info.environment), "Production");
  EXPECT_EQ(info.session_id.length, 36u);
  EXPECT_EQ(info.app_session_initiated.length, 0u);
  EXPECT_EQ(info.app_session_initiated.data[0], '\0');

  // A NULL text with a length is refused; the session's record says so.
  ZelvoDataClass* dataClass = NewDataClass();
  EXPECT_EQ(zelvo_session_collect_event(session, dataClass, nullptr, 3),
            ZELVO_RESULT_GENERIC_ERROR);
  // Text that is not UTF-8 is no JSON; empty text is empty event data, as in C++.
  EXPECT_EQ(zelvo_session_collect_event(session, dataClass, "{\"page\":\"\xFF\"}", ZELVO_NTS),
            ZELVO_RESULT_MALFORMED_JSON);
  EXPECT_EQ(zelvo_session_collect_event(session, dataClass, nullptr, 0),
            ZELVO_RESULT_EVENT_DATA_IS_EMPTY);
  EXPECT_EQ(Str(LastFailure(session).operation), "CollectEvent");
  // The length bound counts UTF-16 units of the decoded value: 8 accepted, 9 refused.
  EXPECT_EQ(zelvo_session_collect_event(
                session, dataClass,
                "{\"page\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"}",
                ZELVO_NTS),
            ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_session_collect_event(session, dataClass, "{\"page\":\"123456789\"}", ZELVO_NTS),
            ZELVO_RESULT_FIELD_VALUE_TOO_LONG);
  size_t queued = 0;
  ASSERT_EQ(zelvo_session_get_queue_length(session, &queued), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(queued, 1u);
  zelvo_dataclass_destroy(dataClass);
  zelvo_session_destroy(session);
}

TEST(CApiTest, ResultNamesAreTheCppNames) {
  for (const auto& entry : Zelvo::Analytics::Protocol::kResults) {
    ZelvoText name{};
    ASSERT_EQ(zelvo_result_name(entry.result, &name), ZELVO_RESULT_SUCCESS);
    EXPECT_EQ(Str(name), entry.name);
  }
  ZelvoText name{};
  EXPECT_EQ(zelvo_result_name(3, &name), ZELVO_RESULT_GENERIC_ERROR);
  EXPECT_EQ(zelvo_result_name(-1, &name), ZELVO_RESULT_GENERIC_ERROR);
}

TEST(CApiTest, LibraryVersionIsTheBuiltVersion) {
  ZelvoText version{};
  ASSERT_EQ(zelvo_library_version(&version), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(Str(version), ZELVO_ANALYTICS_VERSION);
}

TEST(CApiTest, WholeFlowAgainstTheService) {
  TestServer server;
  server.SetHandler(Zelvo::Analytics::Testing::StandInReply);
  ZelvoSession* session = NewSession("Shop");
  ZelvoDataClass* dataClass = NewDataClass();
  ZelvoSessionInfo info{};
  ASSERT_EQ(zelvo_session_get_info(session, &info), ZELVO_RESULT_SUCCESS);
  const std::string firstId = Str(info.session_id);
  EXPECT_EQ(zelvo_session_set_end_time(session, info.start_time - 1),
            ZELVO_RESULT_END_TIME_BEFORE_START_TIME);
  EXPECT_EQ(zelvo_session_set_end_time(session, info.start_time + 5), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_session_set_start_time(session, info.start_time + 100000),
            ZELVO_RESULT_START_TIME_IN_FUTURE);

  ASSERT_EQ(zelvo_session_register_dataclass(session, dataClass), ZELVO_RESULT_SUCCESS);
  ASSERT_EQ(
      zelvo_session_collect_event(session, dataClass, "{\"page\":\"home\",\"ms\":12}", ZELVO_NTS),
      ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(zelvo_session_collect_event(session, dataClass, "{\"page\":null}", ZELVO_NTS),
            ZELVO_RESULT_REQUIRED_FIELD_IS_MISSING);

  size_t queued = 0;
  ASSERT_EQ(zelvo_session_get_queue_length(session, &queued), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(queued, 1u);

  ASSERT_EQ(zelvo_session_send_events(session), ZELVO_RESULT_SUCCESS);
  ASSERT_EQ(zelvo_session_get_queue_length(session, &queued), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(queued, 0u);
  ASSERT_EQ(zelvo_session_get_info(session, &info), ZELVO_RESULT_SUCCESS);
  EXPECT_NE(Str(info.session_id), firstId);
  EXPECT_EQ(Str(info.data_class_version), "1");
  EXPECT_EQ(info.end_time, 0);

  const ZelvoPermissions permissions = {ZELVO_PERMISSION_ACCEPTED, ZELVO_PERMISSION_REJECTED, 7};
  ASSERT_EQ(zelvo_session_set_consent(session, &permissions), ZELVO_RESULT_SUCCESS);
  ZelvoConsent consent{};
  ASSERT_EQ(zelvo_session_get_consent(session, &consent), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(Str(consent.tenant), "Contoso");
  EXPECT_EQ(Str(consent.device_serial_number), "SN-7");
  EXPECT_EQ(consent.process_data, 1);
  EXPECT_EQ(consent.managed, 0);
  EXPECT_EQ(Str(consent.privacy_documents.warranty_url), "https://w");
  EXPECT_EQ(consent.processing_permissions.marketing, ZELVO_PERMISSION_REJECTED);
  EXPECT_EQ(consent.processing_permissions.support, ZELVO_PERMISSION_ACCEPTED);
  EXPECT_EQ(consent.processing_permissions.product_enhancement, ZELVO_PERMISSION_UNKNOWN);
  ZelvoDocuments documents{};
  ASSERT_EQ(zelvo_session_get_document_urls(session, &documents), ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(Str(documents.telemetry_url), "https://t");
  EXPECT_EQ(LastFailure(session).result, ZELVO_RESULT_SUCCESS);

  // What went over the wire: the texts as UTF-8 of the C caller, the permissions document.
  const std::vector<Request> requests = server.Requests();
  bool sawPermissions = false;
  for (const Request& r : requests) {
    if (r.command.find(L"::SET_CONSENT::") != std::wstring::npos) {
      sawPermissions = true;
      EXPECT_NE(r.command.find(L"\"marketing\":\"Accepted\""), std::wstring::npos);
      EXPECT_NE(r.command.find(L"\"product_enhancement\":\"Unknown\""), std::wstring::npos);
    }
  }
  EXPECT_TRUE(sawPermissions);
  zelvo_dataclass_destroy(dataClass);
  zelvo_session_destroy(session);
}

// The reason of a failure, through the C interface and in C++, and its clearing.
TEST(CApiTest, LastFailureTellsTheServicesReasonAndClearsOnSuccess) {
  TestServer server;
  const std::wstring refusal =
      L"Shop::ERROR::{\"Results\":[\"ErrorCode:QuotaExceeded\"],\"Message\":\"over 10 today\"}";
  server.SetHandler([&](const Request& request) {
    if (request.command.find(L"::COLLECT_DATACLASS::") != std::wstring::npos) {
      return Reply{24, refusal};
    }
    return Zelvo::Analytics::Testing::StandInReply(request);
  });
  ZelvoSession* session = NewSession("Shop");
  ZelvoDataClass* dataClass = NewDataClass();
  ASSERT_EQ(zelvo_session_collect_event(session, dataClass, "{\"page\":\"a\"}", ZELVO_NTS),
            ZELVO_RESULT_SUCCESS);
  ASSERT_EQ(zelvo_session_send_events(session), ZELVO_RESULT_QUOTA_EXCEEDED);
  ZelvoFailure failure = LastFailure(session);
  EXPECT_EQ(failure.result, ZELVO_RESULT_QUOTA_EXCEEDED);
  EXPECT_EQ(Str(failure.operation), "SendEvents");
  EXPECT_EQ(failure.transport_code, 24);
  EXPECT_EQ(Str(failure.service_error), "QuotaExceeded");
  EXPECT_EQ(Str(failure.message), "over 10 today");

  // Nothing listens: the transport's code, no service error.
  server.SetFault(Fault::RefuseConnections);
  EXPECT_EQ(zelvo_session_register_dataclass(session, dataClass), ZELVO_RESULT_SERVICE_UNAVAILABLE);
  failure = LastFailure(session);
  EXPECT_EQ(Str(failure.operation), "RegisterDataClass");
  EXPECT_EQ(failure.transport_code, 1722);
  EXPECT_EQ(failure.service_error.length, 0u);
  EXPECT_EQ(failure.message.length, 0u);

  // A failure of the caller's data has no transport part.
  EXPECT_EQ(zelvo_session_collect_event(session, dataClass, "[1]", 3), ZELVO_RESULT_MALFORMED_JSON);
  failure = LastFailure(session);
  EXPECT_EQ(Str(failure.operation), "CollectEvent");
  EXPECT_EQ(failure.transport_code, 0);

  // The next success clears everything.
  server.SetFault(Fault::None);
  ASSERT_EQ(zelvo_session_register_dataclass(session, dataClass), ZELVO_RESULT_SUCCESS);
  failure = LastFailure(session);
  EXPECT_EQ(failure.result, ZELVO_RESULT_SUCCESS);
  EXPECT_EQ(failure.operation.length, 0u);
  EXPECT_EQ(failure.transport_code, 0);
  zelvo_dataclass_destroy(dataClass);
  zelvo_session_destroy(session);

  // The same record in C++, refused at the handshake.
  server.SetHandler([](const Request&) {
    return Reply{11,
                 L"X::ERROR::{\"Results\":[\"ErrorCode:ApplicationIsNotAuthorizedToConnect\"]}"};
  });
  AnalyticsSession cpp(L"Shop", L"1.0", L"", L"");
  ConsentObject record;
  EXPECT_EQ(cpp.GetConsent(&record),
            Zelvo::Analytics::Emitters::ApplicationIsNotAuthorizedToConnect);
  const Zelvo::Analytics::Session::FailureReason& reason = cpp.LastFailure();
  EXPECT_EQ(reason.result, Zelvo::Analytics::Emitters::ApplicationIsNotAuthorizedToConnect);
  EXPECT_EQ(reason.operation, L"GetConsent");
  EXPECT_EQ(reason.transportCode, 11);
  EXPECT_EQ(reason.serviceError, L"ApplicationIsNotAuthorizedToConnect");
  EXPECT_TRUE(reason.message.empty());
  EXPECT_EQ(cpp.SetEndTime(cpp.GetAppSession().startTime), Zelvo::Analytics::Emitters::Success);
  EXPECT_TRUE(cpp.LastFailure().operation.empty());
}

}  // namespace
