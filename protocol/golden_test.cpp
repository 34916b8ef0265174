// The exact texts the library sends to the service, command by command: a change of any byte
// here is a change of the conversation, which the service and every peer must agree on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/test_service.h"
#include "dataclass/test_data_class.h"
#include "platform/clock.h"
#include "rpc/testing/test_server.h"
#include "session/session_test_peer.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/Session.h"

namespace {

using Peer = AnalyticsSessionTestPeer;
using Zelvo::Analytics::DataClass::Field;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;
namespace Emitters = Zelvo::Analytics::Emitters;

// 2024-01-31 17:45:02 UTC; the test clock's local zone is UTC.
constexpr std::int64_t kNow = 1706723102;
// The accented letter and the quote tell two uses apart: in front of a marker the name goes as it
// is, while inside the JSON of the events its quote is escaped.
const std::wstring kApp = L"Golden \u00e9\"App";

const std::wstring kConsentRecord =
    LR"j({"device_serial_number":"D","timestamp":"T","country_code":"CH","process_data":true,)j"
    LR"j("managed":false,"tenant":"","consent_source":"S","privacy_documents":{"privacyurl":"p",)j"
    LR"j("warrantyurl":"w","telemetryurl":"t"},"processing_permissions":{"marketing":"Accepted",)j"
    LR"j("support":"Rejected","product_enhancement":"Unknown"}})j";

// The service of the test: acknowledges the application and every command, with the consent
// record and the documents where they are asked for.
Reply Answer(const Request& request) {
  const std::wstring& c = request.command;
  // Looks for a marker anywhere in the command. The colons on both sides are part of it, so
  // GET_CONSENT does not match a SET_CONSENT command.
  auto has = [&](const wchar_t* marker) { return c.find(marker) != std::wstring::npos; };
  if (has(L"::GET_CONSENT::")) return Reply{0, kApp + L"::CONSENT_RECORD::" + kConsentRecord};
  if (has(L"::GET_PRIVACY_DOCUMENTS::")) {
    return Reply{0, kApp +
                        LR"j(::PRIVACY_DOCUMENTS::{"privacyurl":"p","warrantyurl":"w",)j"
                        LR"j("telemetryurl":"t"})j"};
  }
  // This also answers the handshake, whose acknowledgement is the application's name and the ACK
  // marker.
  return Reply{0, kApp + L"::ACK::"};
}

class GoldenTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so clock_ exists before pin_ takes its
  // address, and the clock is pinned and the server built before session_.
  GoldenTest() : pin_(&clock_) {
    server_.SetHandler(Answer);
    // Fixed values replace the session's own id, system version and start time, which would
    // otherwise differ between runs and machines and could not appear in an exact text.
    Zelvo::Analytics::Session::AppSession& s = Peer::Record(session_);
    s.sessionId = L"11111111-2222-3333-4444-555555555555";
    s.osVersion = L"281479271677952";
    // One minute before the pinned time, 17:45:02, so the session's DT in the events is
    // 20240131T174402.
    s.startTime = kNow - 60;
  }

  // Every command received since the last call, each as "tag|command".
  std::vector<std::wstring> Sent() {
    std::vector<std::wstring> sent;
    const std::vector<Request> all = server_.Requests();
    // The server's list holds all requests so far; seen_ marks where the last call stopped, so
    // each check sees just the commands of its own step.
    for (std::size_t i = seen_; i < all.size(); ++i) {
      sent.push_back(all[i].tag + L"|" + all[i].command);
    }
    seen_ = all.size();
    return sent;
  }

  Zelvo::Analytics::Platform::FixedClock clock_{kNow};
  Zelvo::Analytics::Platform::ScopedClockOverride pin_;
  TestServer server_;
  AnalyticsSession session_{kApp, L"1.2.3", L"{01234567-89AB-CDEF-0123-456789ABCDEF}", L""};
  std::size_t seen_ = 0;
};

// Each expected list below begins with this, as each operation that talks to the service connects
// anew and shakes hands before its command.
const std::wstring kHandshake = L"TA|" + kApp + L"::CONNECT_APP::";

TEST_F(GoldenTest, EveryCommandAsTheLibrarySendsIt) {
  // The third field is given no name, and the registration then uses its id, "emoji", as the name.
  // The quote in "La\"bel" must come out escaped.
  TestDataClass clicks(
      L"Clicks \u20ac", L"clicks/v", L"7",
      {Field(L"x", L"integer", L"false", L"X"), Field(L"label", L"string(5)", L"true", L"La\"bel"),
       Field(L"emoji", L"string", L"true")});
  ASSERT_EQ(session_.RegisterDataClass(&clicks), Emitters::Success);
  // The raw strings need the delimiter j because the text "string(5)" followed by its quote holds
  // the sequence that would end a plain raw string.
  EXPECT_EQ(Sent(), (std::vector<std::wstring>{
                        kHandshake,
                        L"TA|" + kApp +
                            LR"j(::REGISTER_DATACLASS::{"name":"Clicks )j"
                            L"\u20ac"
                            LR"j(","id":"clicks/v","version":"7","fields":[{"id":"x","name":"X",)j"
                            LR"j("nullable":"false","type":"integer"},{"id":"label","name":)j"
                            LR"j("La\"bel","nullable":"true","type":"string(5)"},{"id":"emoji",)j"
                            LR"j("name":"emoji","nullable":"true","type":"string"}]})j",
                    }));

  // The creation time becomes the event's DT, so the two events, one second apart, show that it is
  // taken when each is collected and not when they are sent.
  clicks.creationTime = kNow;
  ASSERT_EQ(session_.CollectEvent(&clicks, LR"j({"x":1,"label":"a\u00e9"})j"), Emitters::Success);
  clicks.creationTime = kNow + 1;
  ASSERT_EQ(session_.CollectEvent(&clicks, L"{\"x\":-2,\"emoji\":\"\U0001F600\",\"z\":null}"),
            Emitters::Success);
  ASSERT_EQ(session_.SendEvents(), Emitters::Success);
  // One handshake and one command for both events: collecting sent nothing, and SendEvents put the
  // two under a single appsession. DT and V, the data class version, follow the event's own
  // members.
  EXPECT_EQ(Sent(),
            (std::vector<std::wstring>{
                kHandshake,
                L"TA|" + kApp +
                    LR"j(::COLLECT_DATACLASS::{"events":[{"appsession":{"V":"7","DT":)j"
                    LR"j("20240131T174402","1":"Golden )j"
                    L"\u00e9"
                    LR"j(\"App","2":"1.2.3","3":"11111111-2222-3333-4444-555555555555","4":0,)j"
                    LR"j("5":"{01234567-89AB-CDEF-0123-456789ABCDEF}","6":"281479271677952",)j"
                    LR"j("7":"Production"},"data":[{"clicks/v":{"x":1,"label":"a)j"
                    L"\u00e9"
                    LR"j(","DT":"20240131T174502","V":"7"}},{"clicks/v":{"x":-2,"emoji":")j"
                    L"\U0001F600"
                    LR"j(","z":null,"DT":"20240131T174503","V":"7"}}]}]})j",
            }));

  ConsentObject consent;
  ASSERT_EQ(session_.GetConsent(&consent), Emitters::Success);
  EXPECT_EQ(Sent(), (std::vector<std::wstring>{kHandshake, L"TA|" + kApp + L"::GET_CONSENT::"}));

  // product_enhancement is left unset and must still be sent, as "Unknown".
  ProcessingPermissions permissions;
  permissions.marketing = ProcessingPermissions::Accepted;
  permissions.support = ProcessingPermissions::Rejected;
  ASSERT_EQ(session_.SetConsent(permissions), Emitters::Success);
  EXPECT_EQ(Sent(), (std::vector<std::wstring>{
                        kHandshake,
                        L"TA|" + kApp +
                            LR"j(::SET_CONSENT::{"marketing":"Accepted","support":"Rejected",)j"
                            LR"j("product_enhancement":"Unknown"})j",
                    }));

  PrivacyDocuments documents;
  ASSERT_EQ(session_.GetDocumentURLs(&documents), Emitters::Success);
  EXPECT_EQ(Sent(),
            (std::vector<std::wstring>{kHandshake, L"TA|" + kApp + L"::GET_PRIVACY_DOCUMENTS::"}));
}

}  // namespace
