// Arbitrary service replies, read through the real exchange code: an in-process service on the
// real transport answers the library's handshake and command with texts and statuses taken
// from the input, and one public operation of AnalyticsSession runs against it. The same text
// is also read directly by ResultFromReply and by the three documents' TryFromJson.
//
// What must hold: every operation returns one of the library's result codes; a reply that is
// not accepted leaves the caller's objects exactly as they were (all or nothing); a consent
// record or documents object that the operation accepts is the one the reply holds; and
// nothing crashes, leaks or hangs whatever the service says.
//
// Input: byte 0 chooses the operation, byte 1 the statuses and whether the handshake is
// acknowledged; the rest (UTF-8) is the reply text: the command's reply when the handshake is
// acknowledged, the handshake's reply otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/error_reply.h"
#include "rpc/testing/test_server.h"
#include "tests/reliability/app_tools.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"

namespace {

namespace Results = Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::TestDataClass;
using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;
using Zelvo::Parlen::Testing::TestServer;

constexpr wchar_t kApp[] = L"FuzzApp";

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsResultCode(Results::AnalyticsResult result) {
  return Results::AnalyticsResultName(result) != nullptr &&
         std::string_view(Results::AnalyticsResultName(result)) != "Unknown";
}

// The fields of a consent record, to tell whether an object was touched.
std::wstring Fingerprint(const ConsentObject& c) {
  std::wstring out = c.deviceSerialNumber + L"|" + c.timestamp + L"|" + c.countryCode + L"|" +
                     c.tenant + L"|" + c.consentSource + L"|" + c.privacyDocuments.privacyUrl +
                     L"|" + c.privacyDocuments.warrantyUrl + L"|" +
                     c.privacyDocuments.telemetryUrl + L"|";
  out += std::to_wstring(c.processData) + std::to_wstring(c.managed) +
         std::to_wstring(c.processingPermissions.marketing) +
         std::to_wstring(c.processingPermissions.support) +
         std::to_wstring(c.processingPermissions.productEnhancement);
  return out;
}
std::wstring Fingerprint(const PrivacyDocuments& d) {
  return d.privacyUrl + L"|" + d.warrantyUrl + L"|" + d.telemetryUrl;
}
std::wstring Fingerprint(const ProcessingPermissions& p) {
  return std::to_wstring(p.marketing) + std::to_wstring(p.support) +
         std::to_wstring(p.productEnhancement);
}

ConsentObject SentinelConsent() {
  ConsentObject c;
  c.deviceSerialNumber = L"sentinel-serial";
  c.timestamp = L"sentinel-time";
  c.countryCode = L"ZZ";
  c.tenant = L"sentinel-tenant";
  c.consentSource = L"sentinel-source";
  c.processData = true;
  c.managed = true;
  c.privacyDocuments.privacyUrl = L"sentinel-privacy";
  c.processingPermissions.support = ProcessingPermissions::Rejected;
  return c;
}
PrivacyDocuments SentinelDocuments() {
  PrivacyDocuments d;
  d.privacyUrl = L"sentinel-privacy";
  d.warrantyUrl = L"sentinel-warranty";
  d.telemetryUrl = L"sentinel-telemetry";
  return d;
}

// The documents read directly: all or nothing, and permissions always in range.
void ReadDirectly(const std::wstring& text) {
  Check(IsResultCode(Zelvo::Analytics::Protocol::ResultFromReply(text)));

  ConsentObject consent = SentinelConsent();
  const std::wstring before = Fingerprint(consent);
  if (!consent.TryFromJson(text)) Check(Fingerprint(consent) == before);

  PrivacyDocuments documents = SentinelDocuments();
  const std::wstring documentsBefore = Fingerprint(documents);
  if (!documents.TryFromJson(text)) Check(Fingerprint(documents) == documentsBefore);

  ProcessingPermissions permissions;
  permissions.marketing = ProcessingPermissions::Accepted;
  const std::wstring permissionsBefore = Fingerprint(permissions);
  std::string error;
  if (permissions.TryFromJson(text, &error)) {
    for (auto v : {permissions.marketing, permissions.support, permissions.productEnhancement}) {
      Check(v >= ProcessingPermissions::Accepted && v <= ProcessingPermissions::Unknown);
    }
  } else {
    Check(Fingerprint(permissions) == permissionsBefore);
    Check(!error.empty());
  }
}

struct Script {
  bool acknowledge = true;
  std::int32_t handshakeStatus = 0;
  std::int32_t commandStatus = 0;
  std::wstring text;
};

TestServer& Server() {
  // One server for the whole run: starting one per input would cost more than the input.
  static TestServer* server = [] {
    auto* s = new TestServer();
    s->SetRecordRequests(false);  // a long run would pile them up
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned op = data[0] % 6;
  const unsigned flags = data[1];
  Script script;
  script.acknowledge = (flags & 1) == 0;
  script.handshakeStatus = (flags & 2) ? static_cast<std::int32_t>(flags >> 4) - 4 : 0;
  script.commandStatus = (flags & 4) ? static_cast<std::int32_t>(flags >> 4) - 8 : 0;
  script.text = Zelvo::Text::DecodeUtf8Replacing(
      std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

  ReadDirectly(script.text);

  const std::wstring ack = ZelvoE2E::Ack(kApp);
  Server().SetHandler([script, ack](const Request& request) {
    const bool handshake = request.command == ZelvoE2E::Handshake(kApp);
    if (handshake) {
      return script.acknowledge ? Reply{script.handshakeStatus, ack}
                                : Reply{script.handshakeStatus, script.text};
    }
    return Reply{script.commandStatus, script.text};
  });

  AnalyticsSession session(kApp, L"1.0", L"", L"");
  Results::AnalyticsResult result = Results::Success;
  switch (op) {
    case 0: {
      ConsentObject consent = SentinelConsent();
      const std::wstring before = Fingerprint(consent);
      result = session.GetConsent(&consent);
      if (result != Results::Success) {
        Check(Fingerprint(consent) == before);
      } else {
        // What was accepted is the record after the first marker (or the whole reply).
        std::wstring body = script.text;
        const std::size_t at = body.find(L"::CONSENT_RECORD::");
        if (at != std::wstring::npos) body.erase(0, at + 18);
        ConsentObject expected;
        Check(expected.TryFromJson(body));
        Check(Fingerprint(expected) == Fingerprint(consent));
      }
      break;
    }
    case 1: {
      PrivacyDocuments documents = SentinelDocuments();
      const std::wstring before = Fingerprint(documents);
      result = session.GetDocumentURLs(&documents);
      if (result != Results::Success) Check(Fingerprint(documents) == before);
      break;
    }
    case 2: {
      ProcessingPermissions permissions;
      result = session.SetConsent(permissions);
      break;
    }
    case 3: {
      TestDataClass clicks = ZelvoE2E::Clicks();
      result = session.RegisterDataClass(&clicks);
      break;
    }
    default: {
      TestDataClass clicks = ZelvoE2E::Clicks();
      Check(session.CollectEvent(&clicks, ZelvoE2E::ClickEvent(1)) == Results::Success);
      const std::wstring sessionId = session.GetAppSession().sessionId;
      result = session.SendEvents();
      // Either the batch was answered (queue emptied, new identity) or it waits for the next
      // call under the same identity.
      const bool answered = session.GetQueuedEvents().empty();
      Check(answered != (session.GetAppSession().sessionId == sessionId));
      if (!answered) Check(session.GetQueuedEvents().size() == 1);
      break;
    }
  }
  Check(IsResultCode(result));
  return 0;
}
