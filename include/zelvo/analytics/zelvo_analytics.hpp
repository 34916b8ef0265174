// A header-only C++ wrapper over the C interface (zelvo_analytics.h), for applications built
// with another compiler or another C++ standard library than the library itself (MSVC,
// clang-cl, clang++ with libc++): only C types cross into the library, so any C++17 compiler
// can use it.
//
//   Zelvo::Analytics::Portable::Session session("MyApp", "1.2.0");  // throws Portable::Error
//   Zelvo::Analytics::Portable::DataClass pageView("Page view", "page_view", "1",
//       {{"Page", "page", "string(64)", false}, {"Load time", "ms", "integer", true}});
//   session.RegisterDataClass(pageView);
//   session.CollectEvent(pageView, R"({"page":"home","ms":120})");
//   auto result = session.SendEvents();  // Zelvo::Analytics::Emitters::AnalyticsResult
//
// Texts go in as std::string (UTF-8) or std::wstring (UTF-16 on Windows, UTF-32 elsewhere)
// and come out as std::string (UTF-8); Wide() turns one into std::wstring. Results are the
// library's own enum, Zelvo::Analytics::Emitters::AnalyticsResult. Only construction throws.
// Threads: as the library, one thread at a time per session.
#ifndef ZELVO_ANALYTICS_ZELVO_ANALYTICS_HPP_
#define ZELVO_ANALYTICS_ZELVO_ANALYTICS_HPP_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo/analytics/AnalyticsResult.h"
#include "zelvo/analytics/zelvo_analytics.h"

namespace Zelvo {
namespace Analytics {
namespace Portable {

using Result = Zelvo::Analytics::Emitters::AnalyticsResult;

// UTF-8 from wide text (UTF-16 where wchar_t has 2 bytes, UTF-32 otherwise); a unit that is
// no character becomes U+FFFD.
inline std::string Utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(text[i]);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        static_cast<std::uint32_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<std::uint32_t>(text[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Wide text from UTF-8 as the library hands it out (well-formed); an ill-formed sequence
// becomes U+FFFD.
inline std::wstring Wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
    std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    i += n;
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// A text argument: UTF-8 as given, or wide text converted.
class Text {
 public:
  Text(const char* text) : utf8_(text != nullptr ? text : "") {}
  Text(std::string text) : utf8_(std::move(text)) {}
  Text(std::string_view text) : utf8_(text) {}
  Text(const wchar_t* text) : utf8_(text != nullptr ? Utf8(text) : std::string()) {}
  Text(const std::wstring& text) : utf8_(Utf8(text)) {}
  const char* data() const noexcept { return utf8_.data(); }
  std::size_t size() const noexcept { return utf8_.size(); }

 private:
  std::string utf8_;
};

inline std::string Copy(const ZelvoText& text) {
  return text.data != nullptr ? std::string(text.data, text.length) : std::string();
}

// The name of a result ("QuotaExceeded"), or empty for a value the library never produces.
inline std::string ResultName(Result result) {
  ZelvoText name{};
  return zelvo_result_name(result, &name) == ZELVO_RESULT_SUCCESS ? Copy(name) : std::string();
}

// Construction refused: what() is the library's message ("UserID must be a GUID").
class Error : public std::runtime_error {
 public:
  Error(Result result, const std::string& message) : std::runtime_error(message), result_(result) {}
  Result result() const noexcept { return result_; }

 private:
  Result result_;
};

namespace Internal {
inline Error LastCreateError() {
  ZelvoFailure failure{};
  zelvo_last_create_failure(&failure);
  return Error(static_cast<Result>(failure.result), Copy(failure.message));
}
}  // namespace Internal

// One field of a data class: name, id, type ("integer", "string(40)"), whether it may be null.
struct Field {
  Text name;
  Text id;
  Text type;
  bool nullable = true;
  std::int32_t reservedValue = 0;
};

// A data class; the library copies its description when it is made.
class DataClass {
 public:
  DataClass(Text name, Text id, Text version, std::vector<Field> fields) {
    std::vector<ZelvoFieldInfo> list;
    list.reserve(fields.size());
    for (const Field& f : fields) {
      list.push_back(ZelvoFieldInfo{f.name.data(), f.name.size(), f.id.data(), f.id.size(),
                                    f.type.data(), f.type.size(), f.nullable ? 1 : 0,
                                    f.reservedValue});
    }
    const ZelvoDataClassInfo info{name.data(),    name.size(),    id.data(),   id.size(),
                                  version.data(), version.size(), list.data(), list.size()};
    if (zelvo_dataclass_create(&info, &handle_) != ZELVO_RESULT_SUCCESS) {
      throw Internal::LastCreateError();
    }
  }
  DataClass(DataClass&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DataClass& operator=(DataClass&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  DataClass(const DataClass&) = delete;
  DataClass& operator=(const DataClass&) = delete;
  ~DataClass() {
    if (handle_ != nullptr) zelvo_dataclass_destroy(handle_);
  }
  const ZelvoDataClass* handle() const noexcept { return handle_; }

 private:
  ZelvoDataClass* handle_ = nullptr;
};

struct Permissions {
  enum Value : std::int32_t { Accepted = 0, Rejected = 1, Unknown = 2 };
  Value marketing = Unknown;
  Value support = Unknown;
  Value productEnhancement = Unknown;
};

struct Documents {
  std::string privacyUrl;
  std::string warrantyUrl;
  std::string telemetryUrl;
};

struct Consent {
  std::string deviceSerialNumber;
  std::string timestamp;
  std::string countryCode;
  std::string tenant;
  std::string consentSource;
  bool processData = false;
  bool managed = false;
  Documents privacyDocuments;
  Permissions processingPermissions;
};

struct SessionInfo {
  std::string appName;
  std::string appVersion;
  std::string dataClassVersion;
  std::string sessionId;
  std::int32_t sessionNumber = 0;
  std::string userId;
  std::string osVersion;
  std::string environment;
  std::int64_t startTime = 0;
  std::int64_t endTime = 0;
  std::string appSessionInitiated;
  bool userIdProvided = false;
};

// Why the last operation failed; result Success and everything empty after a success.
struct Failure {
  Result result = Zelvo::Analytics::Emitters::Success;
  std::string operation;
  std::int32_t transportCode = 0;
  std::string serviceError;
  std::string message;
};

namespace Internal {
inline Documents ToDocuments(const ZelvoDocuments& d) {
  return Documents{Copy(d.privacy_url), Copy(d.warranty_url), Copy(d.telemetry_url)};
}
inline Permissions ToPermissions(const ZelvoPermissions& p) {
  Permissions out;
  out.marketing = static_cast<Permissions::Value>(p.marketing);
  out.support = static_cast<Permissions::Value>(p.support);
  out.productEnhancement = static_cast<Permissions::Value>(p.product_enhancement);
  return out;
}
}  // namespace Internal

// AnalyticsSession through the C interface.
class Session {
 public:
  // Throws Error with the library's message when the arguments are refused (empty name or
  // version, a user id that is not a braced GUID).
  Session(Text appName, Text appVersion, Text userId = Text(""),
          Text appSessionInitiated = Text("")) {
    if (zelvo_session_create(appName.data(), appName.size(), appVersion.data(), appVersion.size(),
                             userId.data(), userId.size(), appSessionInitiated.data(),
                             appSessionInitiated.size(), &handle_) != ZELVO_RESULT_SUCCESS) {
      throw Internal::LastCreateError();
    }
  }
  // One handle per session: a session moves, it is not copied.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // A moved-from session has no handle: its operations give GenericError.
  Session(Session&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Session& operator=(Session&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Session() {
    if (handle_ != nullptr) zelvo_session_destroy(handle_);
  }

  Result SetStartTime(std::int64_t t) { return R(zelvo_session_set_start_time(handle_, t)); }
  Result SetEndTime(std::int64_t t) { return R(zelvo_session_set_end_time(handle_, t)); }
  Result RegisterDataClass(const DataClass& dataClass) {
    return R(zelvo_session_register_dataclass(handle_, dataClass.handle()));
  }
  Result CollectEvent(const DataClass& dataClass, const Text& eventJson) {
    return R(zelvo_session_collect_event(handle_, dataClass.handle(), eventJson.data(),
                                         eventJson.size()));
  }
  Result SendEvents() { return R(zelvo_session_send_events(handle_)); }
  // On failure *consent is untouched.
  Result GetConsent(Consent* consent) {
    ZelvoConsent c{};
    const Result result = R(zelvo_session_get_consent(handle_, consent != nullptr ? &c : nullptr));
    if (result != Zelvo::Analytics::Emitters::Success) return result;
    *consent = Consent{Copy(c.device_serial_number),
                       Copy(c.timestamp),
                       Copy(c.country_code),
                       Copy(c.tenant),
                       Copy(c.consent_source),
                       c.process_data != 0,
                       c.managed != 0,
                       Internal::ToDocuments(c.privacy_documents),
                       Internal::ToPermissions(c.processing_permissions)};
    return result;
  }
  Result SetConsent(const Permissions& permissions) {
    const ZelvoPermissions p{permissions.marketing, permissions.support,
                             permissions.productEnhancement};
    return R(zelvo_session_set_consent(handle_, &p));
  }
  // On failure *documents is untouched.
  Result GetDocumentURLs(Documents* documents) {
    ZelvoDocuments d{};
    const Result result =
        R(zelvo_session_get_document_urls(handle_, documents != nullptr ? &d : nullptr));
    if (result == Zelvo::Analytics::Emitters::Success) *documents = Internal::ToDocuments(d);
    return result;
  }

  // The number of events queued and not yet sent (0 for a moved-from session).
  std::size_t QueueLength() const {
    std::size_t length = 0;
    zelvo_session_get_queue_length(handle_, &length);
    return length;
  }
  // The session's identity (all empty for a moved-from session).
  SessionInfo Info() const {
    ZelvoSessionInfo i{};
    if (zelvo_session_get_info(handle_, &i) != ZELVO_RESULT_SUCCESS) return SessionInfo();
    return SessionInfo{Copy(i.app_name),
                       Copy(i.app_version),
                       Copy(i.data_class_version),
                       Copy(i.session_id),
                       i.session_number,
                       Copy(i.user_id),
                       Copy(i.os_version),
                       Copy(i.environment),
                       i.start_time,
                       i.end_time,
                       Copy(i.app_session_initiated),
                       i.user_id_provided != 0};
  }
  // Why the last operation failed.
  Failure LastFailure() const {
    ZelvoFailure f{};
    if (zelvo_session_get_last_failure(handle_, &f) != ZELVO_RESULT_SUCCESS) return Failure();
    return Failure{static_cast<Result>(f.result), Copy(f.operation), f.transport_code,
                   Copy(f.service_error), Copy(f.message)};
  }

  ZelvoSession* handle() const noexcept { return handle_; }

 private:
  static Result R(std::int32_t value) noexcept { return static_cast<Result>(value); }

  ZelvoSession* handle_ = nullptr;
};

}  // namespace Portable
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_ANALYTICS_ZELVO_ANALYTICS_HPP_
