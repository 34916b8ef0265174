// The C interface (include/zelvo/analytics/zelvo_analytics.h) over AnalyticsSession.
//
// Each function finds the objects of its handles (capi/handle_table.h: a handle that is not
// live is refused, nothing is read through it), checks its pointers, turns UTF-8 into the
// library's wide text, calls the C++ operation and turns what comes back into plain data
// whose texts the handle keeps. Nothing is thrown out of here: anything raised on the way,
// running out of memory included, is GenericError.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "capi/c_api_internal.h"
#include "capi/handle_table.h"
#include "text/utf8.h"
#include "zelvo/analytics/Consent.h"
#include "zelvo/analytics/DataClass.h"
#include "zelvo/analytics/Session.h"
#include "zelvo/analytics/Version.h"
#include "zelvo/analytics/zelvo_analytics.h"

namespace Results = Zelvo::Analytics::Emitters;
namespace DataClass = Zelvo::Analytics::DataClass;
using Zelvo::Analytics::Session::FailureReason;

// The C values are the C++ ones.
#define ZELVO_SAME_RESULT(c, cpp) static_assert(int{c} == int{Results::cpp}, #cpp)
// Ran and the getters hand AnalyticsResult values to C callers with no mapping table, so a value
// that differed on one side would arrive as some other result. These checks turn such a difference
// into a build error.
ZELVO_SAME_RESULT(ZELVO_RESULT_SUCCESS, Success);
ZELVO_SAME_RESULT(ZELVO_RESULT_GENERIC_ERROR, GenericError);
ZELVO_SAME_RESULT(ZELVO_RESULT_EVENT_DATA_IS_EMPTY, EventDataIsEmpty);
ZELVO_SAME_RESULT(ZELVO_RESULT_END_TIME_BEFORE_START_TIME, EndTimeBeforeStartTime);
ZELVO_SAME_RESULT(ZELVO_RESULT_START_TIME_IN_FUTURE, StartTimeInFuture);
ZELVO_SAME_RESULT(ZELVO_RESULT_APPLICATION_IS_NOT_CONNECTED, ApplicationIsNotConnected);
ZELVO_SAME_RESULT(ZELVO_RESULT_APPLICATION_ALREADY_CONNECTED_IN_OTHER_PIPE,
                  ApplicationAlreadyConnectedInOtherPipe);
ZELVO_SAME_RESULT(ZELVO_RESULT_APPLICATION_PIPE_NOT_MATCH, ApplicationPipeNotMatch);
ZELVO_SAME_RESULT(ZELVO_RESULT_APPLICATION_IS_NOT_AUTHORIZED_TO_CONNECT,
                  ApplicationIsNotAuthorizedToConnect);
ZELVO_SAME_RESULT(ZELVO_RESULT_DATACLASS_IS_NOT_AUTHORIZED_FOR_THIS_APPLICATION,
                  DataclassIsNotAuthorizedForThisApplication);
ZELVO_SAME_RESULT(ZELVO_RESULT_INVALID_DATACLASS_REGISTRATION, InvalidDataclassRegistration);
ZELVO_SAME_RESULT(ZELVO_RESULT_MALFORMED_DATACLASS, MalformedDataclass);
ZELVO_SAME_RESULT(ZELVO_RESULT_MALFORMED_JSON, MalformedJson);
ZELVO_SAME_RESULT(ZELVO_RESULT_UNREGISTERED_DATACLASS, UnregisteredDataclass);
ZELVO_SAME_RESULT(ZELVO_RESULT_DATACLASS_NOT_FOLLOW_REGISTERED_FORMAT,
                  DataclassNotFollowRegisteredFormat);
ZELVO_SAME_RESULT(ZELVO_RESULT_NOT_RIGHT_ACCESS_TO_WRITE, NotRightAccessToWrite);
ZELVO_SAME_RESULT(ZELVO_RESULT_UNABLE_TO_SET_CONSENT_FOR_MANAGED_DEVICE,
                  UnableToSetConsentForManagedDevice);
ZELVO_SAME_RESULT(ZELVO_RESULT_MALFORMED_OR_UNKNOWN_MESSAGE, MalformedOrUnknownMessage);
ZELVO_SAME_RESULT(ZELVO_RESULT_SERVICE_UNAVAILABLE, ServiceUnavailable);
ZELVO_SAME_RESULT(ZELVO_RESULT_APPLICATION_NOT_SIGNED, ApplicationNotSigned);
ZELVO_SAME_RESULT(ZELVO_RESULT_QUOTA_EXCEEDED, QuotaExceeded);
ZELVO_SAME_RESULT(ZELVO_RESULT_ERROR_IO_DATACLASS_REGISTRATION, ErrorIODataclassRegistration);
ZELVO_SAME_RESULT(ZELVO_RESULT_INVALID_DATETIME_FORMAT, InvalidDatetimeFormat);
ZELVO_SAME_RESULT(ZELVO_RESULT_DATE_TIME_FIELD_IS_REQUIRED, DateTimeFieldIsRequired);
ZELVO_SAME_RESULT(ZELVO_RESULT_FIELD_VALUE_TOO_LONG, FieldValueTooLong);
ZELVO_SAME_RESULT(ZELVO_RESULT_REQUIRED_FIELD_IS_MISSING, RequiredFieldIsMissing);
ZELVO_SAME_RESULT(ZELVO_RESULT_ACCESS_DENIED, AccessDenied);
#undef ZELVO_SAME_RESULT
// zelvo_session_set_consent casts the caller's numbers straight to this enum and
// zelvo_session_get_consent copies them back the same way, so both directions rest on these values
// being equal.
static_assert(int{ZELVO_PERMISSION_ACCEPTED} == int{ProcessingPermissions::Accepted} &&
                  int{ZELVO_PERMISSION_REJECTED} == int{ProcessingPermissions::Rejected} &&
                  int{ZELVO_PERMISSION_UNKNOWN} == int{ProcessingPermissions::Unknown},
              "permission values");

// A data class made from plain data: its fields are a copy of the caller's.
struct ZelvoDataClass final : DataClass::BaseDataClass {
  // Filled by zelvo_dataclass_create before the handle exists. GetFields returns a copy of the
  // list, so a caller can change what it gets without touching the data class.
  std::list<DataClass::DataClassFieldInfo> fields;

  std::wstring Describe() const override { return name; }
  std::list<DataClass::DataClassFieldInfo> GetFields() const override { return fields; }
};

struct ZelvoSession {
  // Construction and filling are separate steps: this makes an empty object, and Init must succeed
  // before the object goes into the handle table.
  ZelvoSession() noexcept = default;

  // Fills the session as AnalyticsSession's constructor does. Returns nullptr, or why it was
  // refused: the refusal comes back as data, nothing is thrown for it here.
  const char* Init(std::wstring appName, std::wstring appVersion, std::wstring userId,
                   std::wstring appSessionInitiated) noexcept {
    using Failure = AnalyticsSession::ConstructionFailure;
    Failure failure;
    if (session.tryInitAppSession(std::move(appName), std::move(appVersion), std::move(userId),
                                  std::move(appSessionInitiated), &failure)) {
      return nullptr;
    }
    // ThreadFailed keeps the returned pointer after this call, while failure is a local that ends
    // here. Whatever is returned must therefore be static text and not a string built on the spot.
    switch (failure.kind) {
      case Failure::Message:
        return failure.message;  // the constructor's own texts are literals
      case Failure::SystemError:
        return "no random identifier available";
      case Failure::InvalidArgument:
      case Failure::OutOfRange:
        return "the platform's version cannot be read";
      case Failure::OutOfMemory:
        return "out of memory";
      // nullptr means success to the caller, so a kind without a case of its own still has to
      // produce a text.
      default:
        return "the session could not be made";
    }
  }

  AnalyticsSession session;
  // A call refused here, before the C++ operation ran (a NULL argument, text that is not
  // UTF-8): it is the last failure until the next operation runs.
  bool refusedHere = false;
  // Meaningful only while refusedHere is true. Ran clears the flag alone and leaves these three
  // members with their old contents.
  int32_t refusalResult = ZELVO_RESULT_SUCCESS;
  const char* refusalOperation = "";  // static texts
  const char* refusalMessage = "";
  // The texts each getter hands out, one set per getter.
  std::string consentTexts[8];
  // Apart from consentTexts, so that fetching the documents leaves the pointers of an earlier
  // zelvo_session_get_consent standing. A second successful call of the same getter rewrites its
  // own strings, and the pointers from the first call no longer hold.
  std::string documentTexts[3];
  std::string infoTexts[8];
  // Used only for failures the C++ session recorded; a refusal made in this layer is reported from
  // its static texts.
  std::string failureTexts[3];
};

namespace {

using Zelvo::Analytics::CApi::HandleTable;

// ReadText gives the same false for a NULL pointer with a length as for bad bytes, so the create
// functions report this text in both cases. Like the two below, it is stored by pointer in failure
// records and has to stay static.
constexpr const char* kNotUtf8 = "a text is not well-formed UTF-8";
constexpr const char* kNotLiveSession = "not a live session";
constexpr const char* kNotLiveDataClass = "not a live data class";

// Every session and data class handed out and not yet destroyed.
HandleTable<ZelvoSession, 1> liveSessions;
HandleTable<ZelvoDataClass, 2> liveDataClasses;

// Turns a handle into the number the tables are searched by. The pointer is only converted, not
// read through, so this works for a stale or invented handle too.
template <typename T>
std::uintptr_t Bits(const T* handle) noexcept {
  return reinterpret_cast<std::uintptr_t>(handle);
}

// The calling thread's last failure that no session can hold: a failed creation, or a call
// with a handle that is not live. Only static texts: nothing to destroy at exit.
struct ThreadFailure {
  int32_t result = ZELVO_RESULT_SUCCESS;
  const char* operation = "";
  const char* message = "";
};
// Set by ThreadFailed and put back to success only when a session or data class is created. Other
// successful calls leave an older failure in place, so it is worth reading only right after a call
// that failed.
thread_local ThreadFailure lastThreadFailure;

// Returns the error code so that callers can record and return in one statement. The two texts are
// kept as pointers, so only static strings may be passed.
int32_t ThreadFailed(const char* operation, const char* message) noexcept {
  lastThreadFailure = ThreadFailure{ZELVO_RESULT_GENERIC_ERROR, operation, message};
  return ZELVO_RESULT_GENERIC_ERROR;
}

// The session of a live handle; nullptr (and the thread's failure says why) for NULL or for
// a handle that is destroyed or was never made.
ZelvoSession* LiveSession(const ZelvoSession* handle, const char* operation) noexcept {
  // NULL is told apart from a dead handle only for the sake of the message; both end in nullptr
  // and a record in the calling thread.
  if (handle == nullptr) {
    ThreadFailed(operation, "session is NULL");
    return nullptr;
  }
  ZelvoSession* session = liveSessions.Find(Bits(handle));
  if (session == nullptr) ThreadFailed(operation, kNotLiveSession);
  return session;
}

// A C text as wide text; false for NULL with a length, or for text that is not UTF-8.
bool ReadText(const char* data, size_t length, std::wstring* out) {
  // NULL with length 0 or ZELVO_NTS counts as an empty text, which lets a caller leave an argument
  // out. NULL with a length of, say, 5 is a contradiction and gives false.
  if (data == nullptr) {
    out->clear();
    return length == 0 || length == ZELVO_NTS;
  }
  // ZELVO_NTS is a marker and not a byte count, so it must be replaced before the view is built.
  // With any other length the text need not be terminated.
  if (length == ZELVO_NTS) length = std::strlen(data);
  return Zelvo::Text::DecodeUtf8(std::string_view(data, length), out);
}

// Keeps the UTF-8 form of text in *store and points *out at it. Text that is no UTF-8 (an
// unpaired surrogate from the application's own data) is handed out empty.
void Hand(const std::wstring& text, std::string* store, ZelvoText* out) {
  // The result is not checked by the callers, so a failed conversion must leave a usable text: an
  // empty string still gives a non-null pointer and length 0.
  if (!Zelvo::Text::EncodeUtf8(text, store)) store->clear();
  // The pointer holds only until *store is next changed or destroyed, which is why the stores are
  // members of the session and not locals. The length counts UTF-8 bytes: a single U+00E9 is
  // handed out with length 2.
  out->data = store->c_str();
  out->length = store->size();
}

// The session's counterpart of ThreadFailed, for calls whose session is known. The record stays in
// front of the C++ session's own until Ran clears refusedHere. The texts are kept by pointer and
// must be static.
int32_t Refuse(ZelvoSession* s, const char* operation, int32_t result,
               const char* message) noexcept {
  s->refusedHere = true;
  s->refusalResult = result;
  s->refusalOperation = operation;
  s->refusalMessage = message;
  return result;
}

// The data class of a live handle; nullptr (and the session's failure says why) otherwise.
const ZelvoDataClass* LiveDataClass(ZelvoSession* s, const ZelvoDataClass* handle,
                                    const char* operation) noexcept {
  if (handle == nullptr) {
    Refuse(s, operation, ZELVO_RESULT_GENERIC_ERROR, "data_class is NULL");
    return nullptr;
  }
  // The lookup goes through the data class table alone, so the result is an object
  // zelvo_dataclass_create made and nobody has destroyed yet.
  const ZelvoDataClass* dataClass = liveDataClasses.Find(Bits(handle));
  if (dataClass == nullptr) Refuse(s, operation, ZELVO_RESULT_GENERIC_ERROR, kNotLiveDataClass);
  return dataClass;
}

// A struct the library fills carries its size, set by the caller: 0 (code written before the
// size member existed, zero-initialising) or at least the size of its first layout. The
// library fills as much of the current layout as the caller's size holds.
template <typename T>
bool SizeIsKnown(const T* out) noexcept {
  // With a single layout, sizeof(T) is the size of the first one. If a member is ever appended to
  // T, this must go on comparing with the older, smaller size, or callers built with it would be
  // refused.
  return out->size == 0 || out->size >= sizeof(T);
}

// Callers build the whole result in a local and call this last, so a failure on the way leaves the
// caller's struct as it was.
template <typename T>
void Deliver(T full, T* out) noexcept {
  // The copy covers the size member as well, so the caller's value is put into full first and
  // survives. For a T of 80 bytes, size 0 copies 80 bytes and stays 0; size 100 copies 80, stays
  // 100 and leaves the last 20 bytes alone.
  const size_t size = out->size;
  full.size = size;
  std::memcpy(static_cast<void*>(out), &full, size == 0 || size > sizeof(T) ? sizeof(T) : size);
}

// Makes no copy: the caller receives this very pointer, so the text must last as long as the
// program.
ZelvoText Static(const char* text) noexcept { return ZelvoText{text, std::strlen(text)}; }

// The result of an operation that ran: its record is the session's own from now on.
int32_t Ran(ZelvoSession* s, Results::AnalyticsResult result) noexcept {
  // The operation is this function's argument and has finished before the flag is cleared. If it
  // throws, this line is not reached and the catch block records a refusal instead. The flag is
  // cleared for failed results too, since the session then holds the reason.
  s->refusedHere = false;
  return result;
}

}  // namespace

namespace Zelvo {
namespace Analytics {
namespace CApi {

// Unlike LiveSession, records no failure: nullptr says the handle is not live, and the caller has
// to decide what to report.
ZelvoSession* SessionOf(const ZelvoSession* handle) noexcept {
  return liveSessions.Find(Bits(handle));
}

// The same silent lookup for data classes.
const ZelvoDataClass* DataClassOf(const ZelvoDataClass* handle) noexcept {
  return liveDataClasses.Find(Bits(handle));
}

// Takes the objects themselves and not handles, so both must have been looked up first, as
// zelvo_session_collect_event does. Nothing here checks them again.
int32_t CollectEventOn(ZelvoSession* session, const ZelvoDataClass* dataClass,
                       const char* eventJson, size_t eventJsonLength) noexcept {
  constexpr const char* kOperation = "CollectEvent";
  try {
    std::wstring event;
    // Has to come before ReadText, whose false would otherwise report a NULL pointer as malformed
    // JSON. NULL with length 0 or ZELVO_NTS passes on purpose and reaches the C++ operation as an
    // empty event.
    if (eventJson == nullptr && eventJsonLength != 0 && eventJsonLength != ZELVO_NTS) {
      return Refuse(session, kOperation, ZELVO_RESULT_GENERIC_ERROR, "event_json is NULL");
    }
    if (!ReadText(eventJson, eventJsonLength, &event)) {
      // Text that is not UTF-8 is no JSON text.
      return Refuse(session, kOperation, ZELVO_RESULT_MALFORMED_JSON,
                    "the event is not well-formed UTF-8");
    }
    // The cast is needed only because the C++ operation takes a non-const pointer. The text is
    // moved, so event must not be used after this.
    return Ran(session, session->session.CollectEvent(const_cast<ZelvoDataClass*>(dataClass),
                                                      std::move(event)));
  } catch (...) {
    // The function is noexcept, so an exception that got past this point would end the process.
    return Refuse(session, kOperation, ZELVO_RESULT_GENERIC_ERROR, "out of memory");
  }
}

}  // namespace CApi
}  // namespace Analytics
}  // namespace Zelvo

extern "C" {

// Needs no handle and writes no failure record; a NULL argument shows only in the return value.
// The text is handed out by pointer, without a copy.
ZELVO_C_API int32_t ZELVO_CALL zelvo_library_version(ZelvoText* version) {
  if (version == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  const char* text = Zelvo::Analytics::LibraryVersion();
  version->data = text;
  version->length = std::strlen(text);
  return ZELVO_RESULT_SUCCESS;
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_result_name(int32_t result, ZelvoText* name) {
  if (name == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  const char* text = Results::AnalyticsResultName(static_cast<Results::AnalyticsResult>(result));
  // The cast above accepts whatever number the caller has. One without a name is refused here,
  // before strlen would read through nullptr, and *name is left unchanged.
  if (text == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  name->data = text;
  name->length = std::strlen(text);
  return ZELVO_RESULT_SUCCESS;
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_create(const char* app_name, size_t app_name_length,
                                                    const char* app_version,
                                                    size_t app_version_length, const char* user_id,
                                                    size_t user_id_length,
                                                    const char* app_session_initiated,
                                                    size_t app_session_initiated_length,
                                                    ZelvoSession** session) {
  constexpr const char* kOperation = "AnalyticsSession";
  // With no place to put the handle there is nothing to do. Once this check has passed, the output
  // is set to NULL first, so each later failure leaves the caller with NULL and not an old value.
  if (session == nullptr) return ThreadFailed(kOperation, "session is NULL");
  *session = nullptr;
  try {
    std::wstring name, version, user, initiated;
    if (!ReadText(app_name, app_name_length, &name) ||
        !ReadText(app_version, app_version_length, &version) ||
        !ReadText(user_id, user_id_length, &user) ||
        !ReadText(app_session_initiated, app_session_initiated_length, &initiated)) {
      return ThreadFailed(kOperation, kNotUtf8);
    }
    // Owns the session until the table has taken it, so each early return below and an exception
    // alike free the half-made object.
    auto made = std::make_unique<ZelvoSession>();
    if (const char* refused = made->Init(std::move(name), std::move(version), std::move(user),
                                         std::move(initiated))) {
      return ThreadFailed(kOperation, refused);
    }
    // The order matters: while the table may still be full (0) or throw, made has to remain the
    // owner. After release the table entry is the only way to the object, and
    // zelvo_session_destroy is what deletes it.
    const std::uintptr_t handle = liveSessions.Add(made.get());
    if (handle == 0) return ThreadFailed(kOperation, "too many live sessions");
    made.release();
    *session = reinterpret_cast<ZelvoSession*>(handle);
    // Clears a failure left by an earlier attempt on this thread, so that
    // zelvo_last_create_failure reports success after this call.
    lastThreadFailure = ThreadFailure();
    return ZELVO_RESULT_SUCCESS;
  } catch (...) {
    return ThreadFailed(kOperation, "out of memory");
  }
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_destroy(ZelvoSession* session) {
  // Destroying NULL does nothing and succeeds, as with free.
  if (session == nullptr) return ZELVO_RESULT_SUCCESS;
  // Remove takes the entry out and returns the object in one step, so a second destroy of the same
  // handle gets nullptr and the object is not deleted twice.
  ZelvoSession* live = liveSessions.Remove(Bits(session));
  if (live == nullptr) return ThreadFailed("~AnalyticsSession", kNotLiveSession);
  // The text stores go with the session, so pointers its getters handed out end here as well.
  delete live;
  return ZELVO_RESULT_SUCCESS;
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_last_create_failure(ZelvoFailure* failure) {
  // A bad argument is not recorded, because recording it would overwrite the very failure the
  // caller is asking for.
  if (failure == nullptr || !SizeIsKnown(failure)) return ZELVO_RESULT_GENERIC_ERROR;
  // Must be called on the thread where the failure happened. Reading does not clear the record,
  // and with no failure so far the result is success with empty texts. It also covers calls made
  // with a dead session handle, not just failed creations.
  const ThreadFailure& last = lastThreadFailure;
  ZelvoFailure out{};
  out.result = last.result;
  out.operation = Static(last.operation);
  out.service_error = Static("");
  out.message = Static(last.message);
  Deliver(out, failure);
  return ZELVO_RESULT_SUCCESS;
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_set_start_time(ZelvoSession* session, int64_t time) {
  ZelvoSession* s = LiveSession(session, "SetStartTime");
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // Only the handle is checked in this layer; the verdict on the time is the session's own and
  // comes back unchanged.
  return Ran(s, s->session.SetStartTime(time));
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_set_end_time(ZelvoSession* session, int64_t time) {
  ZelvoSession* s = LiveSession(session, "SetEndTime");
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  return Ran(s, s->session.SetEndTime(time));
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_dataclass_create(const ZelvoDataClassInfo* info,
                                                      ZelvoDataClass** data_class) {
  constexpr const char* kOperation = "DataClass";
  if (data_class == nullptr) return ThreadFailed(kOperation, "data_class is NULL");
  *data_class = nullptr;
  if (info == nullptr) return ThreadFailed(kOperation, "info is NULL");
  // NULL fields with a count of 0 is accepted: the loop below does not run and the data class has
  // no fields.
  if (info->fields == nullptr && info->field_count != 0) {
    return ThreadFailed(kOperation, "fields is NULL");
  }
  try {
    auto made = std::make_unique<ZelvoDataClass>();
    if (!ReadText(info->name, info->name_length, &made->name) ||
        !ReadText(info->id, info->id_length, &made->id) ||
        !ReadText(info->version, info->version_length, &made->version)) {
      return ThreadFailed(kOperation, kNotUtf8);
    }
    // Each field is read completely before it joins the list. One bad text gives up the whole data
    // class, and made frees the fields gathered so far.
    for (size_t i = 0; i < info->field_count; ++i) {
      const ZelvoFieldInfo& in = info->fields[i];
      DataClass::DataClassFieldInfo field;
      if (!ReadText(in.name, in.name_length, &field.name) ||
          !ReadText(in.id, in.id_length, &field.id) ||
          !ReadText(in.type, in.type_length, &field.type)) {
        return ThreadFailed(kOperation, kNotUtf8);
      }
      // The library keeps this flag as text, so the number becomes one of two words. Each value
      // but 0 means nullable: 1 and -1 both give "true".
      field.nullable = in.nullable != 0 ? L"true" : L"false";
      field.reservedValue = in.reserved_value;
      made->fields.push_back(std::move(field));
    }
    // As for sessions, made stays the owner until the table has accepted the object, so a full
    // table leaks nothing.
    const std::uintptr_t handle = liveDataClasses.Add(made.get());
    if (handle == 0) return ThreadFailed(kOperation, "too many live data classes");
    made.release();
    *data_class = reinterpret_cast<ZelvoDataClass*>(handle);
    lastThreadFailure = ThreadFailure();
    return ZELVO_RESULT_SUCCESS;
  } catch (...) {
    return ThreadFailed(kOperation, "out of memory");
  }
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_dataclass_destroy(ZelvoDataClass* data_class) {
  if (data_class == nullptr) return ZELVO_RESULT_SUCCESS;
  ZelvoDataClass* live = liveDataClasses.Remove(Bits(data_class));
  // There is no session in this call to hold the failure, so it goes to the thread's record.
  if (live == nullptr) return ThreadFailed("~DataClass", kNotLiveDataClass);
  delete live;
  return ZELVO_RESULT_SUCCESS;
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_register_dataclass(ZelvoSession* session,
                                                                const ZelvoDataClass* data_class) {
  constexpr const char* kOperation = "RegisterDataClass";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // The session has to be found first, because a bad data class handle is recorded in it.
  const ZelvoDataClass* dataClass = LiveDataClass(s, data_class, kOperation);
  if (dataClass == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // The session reads the data class and keeps nothing of it.
  return Ran(s, s->session.RegisterDataClass(const_cast<ZelvoDataClass*>(dataClass)));
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_collect_event(ZelvoSession* session,
                                                           const ZelvoDataClass* data_class,
                                                           const char* event_json,
                                                           size_t event_json_length) {
  constexpr const char* kOperation = "CollectEvent";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  const ZelvoDataClass* dataClass = LiveDataClass(s, data_class, kOperation);
  if (dataClass == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // Hands on the objects found above and not the caller's handles, so the shared function needs no
  // second lookup.
  return Zelvo::Analytics::CApi::CollectEventOn(s, dataClass, event_json, event_json_length);
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_send_events(ZelvoSession* session) {
  ZelvoSession* s = LiveSession(session, "SendEvents");
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // The service's answer, a refusal included, is returned as it is; the details are then available
  // from zelvo_session_get_last_failure.
  return Ran(s, s->session.SendEvents());
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_consent(ZelvoSession* session,
                                                         ZelvoConsent* consent) {
  constexpr const char* kOperation = "GetConsent";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  if (consent == nullptr) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "consent is NULL");
  }
  // The size is read from the caller's struct, so it must be set, or the struct zeroed, before the
  // call. This is checked before the operation runs, so a wrong size does not cost a request.
  if (!SizeIsKnown(consent)) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "consent->size is not a size");
  }
  try {
    ConsentObject record;
    const Results::AnalyticsResult result = s->session.GetConsent(&record);
    // Leaves before a text is rewritten: the caller's struct and the pointers from an earlier
    // successful call both stay as they were.
    if (result != Results::Success) return Ran(s, result);
    // Each text needs a slot of its own. Two members sharing one would both point at the text
    // written last.
    std::string* t = s->consentTexts;
    ZelvoConsent out{};
    // Deliver fills in the size of the outer struct only, so the nested one has to be given its
    // size here.
    out.privacy_documents.size = sizeof(ZelvoDocuments);
    Hand(record.deviceSerialNumber, &t[0], &out.device_serial_number);
    Hand(record.timestamp, &t[1], &out.timestamp);
    Hand(record.countryCode, &t[2], &out.country_code);
    Hand(record.tenant, &t[3], &out.tenant);
    Hand(record.consentSource, &t[4], &out.consent_source);
    Hand(record.privacyDocuments.privacyUrl, &t[5], &out.privacy_documents.privacy_url);
    Hand(record.privacyDocuments.warrantyUrl, &t[6], &out.privacy_documents.warranty_url);
    Hand(record.privacyDocuments.telemetryUrl, &t[7], &out.privacy_documents.telemetry_url);
    out.process_data = record.processData ? 1 : 0;
    out.managed = record.managed ? 1 : 0;
    // The number passes through unchanged; the assertions at the top make it the matching
    // ZELVO_PERMISSION value.
    out.processing_permissions.marketing = record.processingPermissions.marketing;
    out.processing_permissions.support = record.processingPermissions.support;
    out.processing_permissions.product_enhancement =
        record.processingPermissions.productEnhancement;
    // Comes after every Hand, so running out of memory halfway leaves the caller's struct
    // untouched. Some of the stored texts may have been replaced by then, though, so pointers from
    // an earlier call should not be used after such a failure.
    Deliver(out, consent);
    return Ran(s, result);
  } catch (...) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "out of memory");
  }
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_set_consent(ZelvoSession* session,
                                                         const ZelvoPermissions* permissions) {
  constexpr const char* kOperation = "SetConsent";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  if (permissions == nullptr) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "permissions is NULL");
  }
  // Values outside 0..2 are kept as they are: the permissions document writes them "Unknown".
  using Value = ProcessingPermissions::ProcessingPermissionValue;
  // All three members are overwritten from the caller's struct, so a caller who wants to change
  // one permission has to pass the other two as well.
  ProcessingPermissions value;
  value.marketing = static_cast<Value>(permissions->marketing);
  value.support = static_cast<Value>(permissions->support);
  value.productEnhancement = static_cast<Value>(permissions->product_enhancement);
  return Ran(s, s->session.SetConsent(value));
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_document_urls(ZelvoSession* session,
                                                               ZelvoDocuments* documents) {
  constexpr const char* kOperation = "GetDocumentURLs";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  if (documents == nullptr) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "documents is NULL");
  }
  if (!SizeIsKnown(documents)) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "documents->size is not a size");
  }
  try {
    PrivacyDocuments record;
    const Results::AnalyticsResult result = s->session.GetDocumentURLs(&record);
    // As in zelvo_session_get_consent, a failed result leaves the caller's struct and the earlier
    // texts alone.
    if (result != Results::Success) return Ran(s, result);
    std::string* t = s->documentTexts;
    ZelvoDocuments out{};
    Hand(record.privacyUrl, &t[0], &out.privacy_url);
    Hand(record.warrantyUrl, &t[1], &out.warranty_url);
    Hand(record.telemetryUrl, &t[2], &out.telemetry_url);
    Deliver(out, documents);
    return Ran(s, result);
  } catch (...) {
    return Refuse(s, kOperation, ZELVO_RESULT_GENERIC_ERROR, "out of memory");
  }
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_queue_length(const ZelvoSession* session,
                                                              size_t* length) {
  const ZelvoSession* s = LiveSession(session, "GetQueuedEvents");
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // Asking for the length is not an operation of the session: a refusal goes to the thread's
  // record and Ran is not called, so the session's last failure stays readable.
  if (length == nullptr) return ThreadFailed("GetQueuedEvents", "length is NULL");
  *length = s->session.GetQueuedEvents().size();
  return ZELVO_RESULT_SUCCESS;
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_info(ZelvoSession* session,
                                                      ZelvoSessionInfo* info) {
  constexpr const char* kOperation = "GetAppSession";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // The session is live, yet this goes to the thread's record, so that looking at a session does
  // not replace its last failure.
  if (info == nullptr) return ThreadFailed(kOperation, "info is NULL");
  if (!SizeIsKnown(info)) return ThreadFailed(kOperation, "info->size is not a size");
  try {
    // A reference into the session and not a copy. The texts still go through infoTexts, because
    // the caller needs them as UTF-8.
    const Zelvo::Analytics::Session::AppSession& a = s->session.GetAppSession();
    std::string* t = s->infoTexts;
    ZelvoSessionInfo out{};
    Hand(a.appName, &t[0], &out.app_name);
    Hand(a.appVersion, &t[1], &out.app_version);
    Hand(a.dataClassVersion, &t[2], &out.data_class_version);
    Hand(a.sessionId, &t[3], &out.session_id);
    Hand(a.userId, &t[4], &out.user_id);
    Hand(a.osVersion, &t[5], &out.os_version);
    Hand(a.environment, &t[6], &out.environment);
    Hand(a.appSessionInitiated, &t[7], &out.app_session_initiated);
    out.session_number = a.sessionNumber;
    out.start_time = a.startTime;
    // The end time and the user id flag are not taken from the AppSession record but asked of the
    // session itself.
    out.end_time = s->session.GetEndTime();
    out.user_id_provided = s->session.IsUserIdProvided() ? 1 : 0;
    Deliver(out, info);
    return ZELVO_RESULT_SUCCESS;
  } catch (...) {
    return ThreadFailed(kOperation, "out of memory");
  }
}

ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_last_failure(ZelvoSession* session,
                                                              ZelvoFailure* failure) {
  constexpr const char* kOperation = "LastFailure";
  ZelvoSession* s = LiveSession(session, kOperation);
  if (s == nullptr) return ZELVO_RESULT_GENERIC_ERROR;
  // Refuse would overwrite the failure the caller is trying to read, so mistakes in this call are
  // kept in the thread's record.
  if (failure == nullptr) return ThreadFailed(kOperation, "failure is NULL");
  if (!SizeIsKnown(failure)) return ThreadFailed(kOperation, "failure->size is not a size");
  ZelvoFailure out{};
  // Chooses the later of two records. If SendEvents fails and an event that is not UTF-8 is then
  // refused, refusedHere is true and the malformed-JSON refusal is reported. Once another
  // operation runs, Ran clears the flag and the session's own record is reported again.
  if (s->refusedHere) {
    // The transport code keeps the 0 from the initialiser, since a refused call did not get as far
    // as the C++ operation.
    out.result = s->refusalResult;
    out.operation = Static(s->refusalOperation);
    out.service_error = Static("");
    out.message = Static(s->refusalMessage);
    Deliver(out, failure);
    return ZELVO_RESULT_SUCCESS;
  }
  try {
    const FailureReason& f = s->session.LastFailure();
    std::string* t = s->failureTexts;
    out.result = f.result;
    out.transport_code = f.transportCode;
    // The texts are copied into failureTexts, so a later operation that replaces the session's
    // record does not change what was handed out; the next call that reaches this point does.
    Hand(f.operation, &t[0], &out.operation);
    Hand(f.serviceError, &t[1], &out.service_error);
    Hand(f.message, &t[2], &out.message);
    Deliver(out, failure);
    return ZELVO_RESULT_SUCCESS;
  } catch (...) {
    return ThreadFailed(kOperation, "out of memory");
  }
}

}  // extern "C"
