// AnalyticsSession: one application session's link to the local analytics service.
//
// An application creates one AnalyticsSession per application session. Through it it
// registers its data classes, collects events (checked at once and queued in memory), sends
// the queue as one batch, reads and changes the user's consent and fetches the privacy
// documents' addresses. Every operation returns an AnalyticsResult; only construction throws.
//
// Threads: the library starts no threads and takes no locks. Use one session from one thread
// at a time; separate sessions share nothing.
#ifndef ZELVO_ANALYTICS_SESSION_H_
#define ZELVO_ANALYTICS_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "zelvo/analytics/AnalyticsResult.h"
#include "zelvo/analytics/Version.h"
#include "zelvo/analytics/export.h"

namespace Zelvo {
namespace Analytics {
namespace Emitters {

// The name of a result as it is spelled in AnalyticsResult ("Success", "QuotaExceeded"), or
// nullptr for a value that is not one of them.
ZELVO_ANALYTICS_API const char* AnalyticsResultName(AnalyticsResult result) noexcept;

}  // namespace Emitters

namespace Session {

// The identity of one application session, as the batch document reports it.
// A moved-from record has empty strings and keeps its numbers.
struct ZELVO_ANALYTICS_API AppSession {
  std::wstring appName;
  std::wstring appVersion;
  // Version of the data class most recently passed to RegisterDataClass; empty until then.
  std::wstring dataClassVersion;
  // Identifier text (36 upper-case characters) of the current session; new after each batch.
  std::wstring sessionId;
  std::int32_t sessionNumber = 0;
  // The user id given to the constructor, or generated identifier text.
  std::wstring userId;
  // Operating-system name, a blank and the version major.minor.build.revision.
  std::wstring osVersion;
  // Always "Production".
  std::wstring environment;
  // Seconds since 1970-01-01 00:00:00 UTC.
  std::int64_t startTime = 0;
  // The constructor's fourth argument, kept as given; no document carries it.
  std::wstring appSessionInitiated;

  AppSession();
  AppSession(const AppSession& other);
  AppSession(AppSession&& other) noexcept;
  AppSession& operator=(const AppSession& other);
  AppSession& operator=(AppSession&& other) noexcept;
  ~AppSession();
};

// Why the last operation of a session failed (AnalyticsSession::LastFailure). Every operation
// that returns an AnalyticsResult replaces it: a success clears it to this default state.
struct FailureReason {
  // The result the operation returned; Success when the last operation succeeded.
  Emitters::AnalyticsResult result = Emitters::Success;
  // The failed operation's name as in AnalyticsSession ("SendEvents"); empty after a success.
  std::wstring operation;
  // The RPC client's code from the step of the exchange that failed: OpenConnection's result
  // (1722 nothing listens, 5 access denied, 7003 timed out, ...) or ExecuteCommand's status
  // (the service's non-zero status for a refusal, 7002 broken connection, ...). 0 when the
  // operation failed before or without talking to the service.
  std::int32_t transportCode = 0;
  // The error name of the service's error reply as it sent it ("QuotaExceeded"); empty when
  // it sent none.
  std::wstring serviceError;
  // The service's own explanation (the "Message" of its error reply), or empty.
  std::wstring message;
};

}  // namespace Session

namespace DataClass {
class BaseDataClass;
}  // namespace DataClass

}  // namespace Analytics
}  // namespace Zelvo

class ConsentObject;
class PrivacyDocuments;
class ProcessingPermissions;
class AnalyticsSessionTestPeer;
struct ZelvoSession;

class ZELVO_ANALYTICS_API AnalyticsSession {
 public:
  using AnalyticsResult = Zelvo::Analytics::Emitters::AnalyticsResult;
  using BaseDataClass = Zelvo::Analytics::DataClass::BaseDataClass;

  // Starts a session for the application appName at version appVersion. userId, when not
  // empty, must be a braced GUID ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hexadecimal
  // digits in either case) and is kept as given; when empty, a generated id is used and
  // renewed with every batch. appSessionInitiated is kept as given.
  //
  // Throws, as const char*, "App name cannot be null or empty", "App version cannot be null
  // or empty" or "UserID must be a GUID" (checked in that order); std::system_error when the
  // platform cannot produce a random identifier; std::invalid_argument or std::out_of_range
  // when the platform's version cannot be read. The constructor is inline so that these are
  // thrown in the application's own module.
  AnalyticsSession(std::wstring appName, std::wstring appVersion, std::wstring userId,
                   std::wstring appSessionInitiated)
      : endTime(0), userIdProvided(false), queuedBytes(0), queuedBytesExact(false) {
    ConstructionFailure failure;
    if (!tryInitAppSession(std::move(appName), std::move(appVersion), std::move(userId),
                           std::move(appSessionInitiated), &failure)) {
      failure.Raise();
    }
  }
  AnalyticsSession(const AnalyticsSession& other);
  // The moved-from session keeps empty strings and an empty queue; every operation on it
  // returns GenericError at once, without talking to the service (assign it a session to use
  // it again).
  AnalyticsSession(AnalyticsSession&& other) noexcept;
  AnalyticsSession& operator=(const AnalyticsSession& other);
  AnalyticsSession& operator=(AnalyticsSession&& other) noexcept;
  ~AnalyticsSession();

  // Sets the session's start time (seconds since 1970 UTC). StartTimeInFuture when t is
  // later than now (nothing changes); otherwise Success. (Like every operation, GenericError
  // on a moved-from session.)
  AnalyticsResult SetStartTime(std::int64_t t);
  // Sets the session's end time. EndTimeBeforeStartTime when t is earlier than the start
  // time (nothing changes); otherwise Success.
  AnalyticsResult SetEndTime(std::int64_t t);

  // Announces a data class to the service. The data class's version becomes the session's
  // dataClassVersion first, whatever the outcome. Returns Success once the service accepted
  // the application and the registration was delivered; ServiceUnavailable or AccessDenied
  // when the service cannot be reached or refuses access; the service's error otherwise.
  //
  // The version is the session's, not the data class's: one session holds one version, the
  // one registered last, and every record collected afterwards carries it (see CollectEvent).
  //
  // The session remembers the registration and whether the service acknowledged it. One that
  // did not reach the service (unreachable, unanswered, or not stored by it) is sent again by
  // the next SendEvents before its batch; one the service refused for its content
  // (InvalidDataclassRegistration, MalformedDataclass, ...) is not sent again.
  AnalyticsResult RegisterDataClass(BaseDataClass* dataClass);

  // The largest batch command SendEvents sends, in bytes of its UTF-8 (application name,
  // "::COLLECT_DATACLASS::" and the batch document): 48 MiB, three quarters of the 64 MiB
  // frame that RpcClient.Native and the service accept, so that one SendEvents always sends
  // the whole queue as one batch. The queue is bounded by it (see CollectEvent).
  static constexpr std::size_t kMaxBatchCommandBytes = 48u * 1024u * 1024u;
  // The deepest nesting of arrays and objects an event may have, the event object itself
  // counting 1: inside the batch document it sits 5 levels down, and the service reads no
  // document deeper than 512.
  static constexpr int kMaxEventDepth = 507;

  // Checks eventData (a JSON object of field values) against the data class and queues its
  // record. Nothing is queued unless it returns Success:
  //  - EventDataIsEmpty, MalformedJson, RequiredFieldIsMissing, GenericError (an "integer"
  //    field, or a length bound above 2147483647) or FieldValueTooLong when the event does
  //    not fit its data class (DataClassFieldInfo says how a value is measured);
  //  - MalformedJson too when the event nests so deep (more than kMaxEventDepth arrays and
  //    objects) that the batch document holding it would be deeper than the service reads;
  //  - DateTimeFieldIsRequired when the data class's creationTime gives no usable event time
  //    (0 or earlier, or outside the years 1000 to 9999 in local time);
  //  - QuotaExceeded when the batch of the queue with this record would be longer than
  //    kMaxBatchCommandBytes: call SendEvents, then collect it again. A record that alone
  //    is longer can never be sent and is refused with QuotaExceeded on an empty queue too.
  // GenericError for a null data class, and on a moved-from session.
  //
  // The record carries the session's dataClassVersion at this moment, which is the version of
  // the data class registered last, whatever dataClass's own version is: after registering A
  // (version "1") and then B (version "2"), events of A carry "V": "2". The service checks
  // and stores a record under its class at the version it carries when that version of the
  // class is registered, and otherwise under the class's latest registered version: here
  // version "1" of A, the record still saying "2". To keep records right, give every data
  // class of a session the
  // same version, or call RegisterDataClass for a data class just before collecting its
  // events (and send them before registering another).
  AnalyticsResult CollectEvent(BaseDataClass* dataClass, std::wstring eventData);
  // Sends every queued event as one batch and returns the service's answer to it. Once the
  // service has answered (accepting or refusing), the queue is emptied and the session takes
  // a new identity. When the service could not be reached or did not answer, or answered that
  // it could not store the batch for a reason of its own (a full disk: GenericError, and
  // LastFailure() has the error name "NotStored" and the reason as its message), the events
  // stay queued (ahead of any collected later), the identity is kept and the error is
  // returned, so the next call delivers them under the same session id. The batch is built
  // only after the service has acknowledged the application: calling SendEvents while the
  // service is away costs a connection attempt, not a batch. GenericError on a moved-from
  // session.
  //
  // Registration catches up: before a batch with records, each registration of the session
  // that has not reached the service is sent first (a failure to deliver it keeps the events
  // as above); when the service refuses the batch with UnregisteredDataclass while the session
  // holds registrations it did not refuse, they are sent again and the batch once more. The
  // result is the answer to the last batch sent.
  AnalyticsResult SendEvents();

  // Reads the user's consent record into *consent. On any failure *consent is untouched;
  // GenericError for a null consent, without any exchange.
  AnalyticsResult GetConsent(ConsentObject* consent);
  // Sends the user's processing permissions to the service.
  AnalyticsResult SetConsent(ProcessingPermissions permissions);
  // Reads the privacy documents' addresses into *documents. On any failure *documents is
  // untouched; GenericError for a null documents, without any exchange.
  AnalyticsResult GetDocumentURLs(PrivacyDocuments* documents);

  // Read-only views of the session's state.
  const Zelvo::Analytics::Session::AppSession& GetAppSession() const noexcept { return appSession; }
  std::int64_t GetEndTime() const noexcept { return endTime; }
  const std::list<std::wstring>& GetQueuedEvents() const noexcept { return events; }
  bool IsUserIdProvided() const noexcept { return userIdProvided; }
  // Why the last operation that returns an AnalyticsResult failed; the default state (result
  // Success, everything empty) once one succeeded.
  const Zelvo::Analytics::Session::FailureReason& LastFailure() const noexcept {
    return lastFailure;
  }

 private:
  friend class ::AnalyticsSessionTestPeer;
  // The C interface makes sessions without exceptions: an empty session, then
  // tryInitAppSession.
  friend struct ::ZelvoSession;
  AnalyticsSession() noexcept : endTime(0), userIdProvided(false), queuedBytes(0) {}

  // What construction failed with, carried out of the library as data and raised again in
  // the caller's module (an exception cannot cross the Windows DLL's boundary).
  struct ConstructionFailure {
    enum Kind : int { None, Message, SystemError, InvalidArgument, OutOfRange, OutOfMemory, Other };
    Kind kind = None;
    int code = 0;
    const char* message = nullptr;
    std::string what;

    [[noreturn]] void Raise() const {
      switch (kind) {
        case Message:
          throw message;
        case SystemError:
          throw std::system_error(code, std::system_category(), what);
        case InvalidArgument:
          throw std::invalid_argument(what);
        case OutOfRange:
          throw std::out_of_range(what);
        case OutOfMemory:
          throw std::bad_alloc();
        default:
          throw std::runtime_error(what);
      }
    }
  };

  bool tryInitAppSession(std::wstring appName, std::wstring appVersion, std::wstring userId,
                         std::wstring appSessionInitiated, ConstructionFailure* failure) noexcept;
  void InitAppSession(std::wstring appName, std::wstring appVersion, std::wstring userId,
                      std::wstring appSessionInitiated);
  void RefreshSession();
  void SetAppSessionInitiated(std::wstring appSessionInitiated);

  std::wstring getJSonStr(BaseDataClass* dataClass);
  // CollectEvent less the record of its outcome in lastFailure.
  AnalyticsResult collectEvent(BaseDataClass* dataClass, std::wstring eventData);
  AnalyticsResult validateEvent(BaseDataClass* dataClass, std::wstring eventData);
  std::wstring getEventData(BaseDataClass* dataClass, std::wstring eventData);
  std::wstring generateEventsJsonStr();

  // A data class registered on this session, for the service to catch up with: its
  // registration document and how far it got.
  struct Registration {
    enum State : int { kPending, kAcknowledged, kRefused };
    std::wstring document;
    State state = kPending;
  };
  // Sends registration and records in its state how far it got; returns the exchange's
  // result (as RegisterDataClass does), its detail in *failure.
  AnalyticsResult sendRegistration(Registration* registration,
                                   Zelvo::Analytics::Session::FailureReason* failure);
  // Sends every pending registration; Success, or the failure of the first that did not
  // reach the service (a service that cannot be reached: GenericError, as for a batch).
  AnalyticsResult catchUpRegistrations(Zelvo::Analytics::Session::FailureReason* failure);

  Zelvo::Analytics::Session::AppSession appSession;
  std::int64_t endTime;
  std::list<std::wstring> events;
  bool userIdProvided;
  // UTF-8 bytes the queued records take in the batch document, a comma each: at most that
  // (the most a code unit can take, for every unit) until the queue nears the bound, from
  // then on (queuedBytesExact) exactly.
  std::size_t queuedBytes;
  bool queuedBytesExact;
  Zelvo::Analytics::Session::FailureReason lastFailure;
  // In the order of their last registration; one entry per registration document.
  std::list<Registration> registrations;
};

#endif  // ZELVO_ANALYTICS_SESSION_H_
