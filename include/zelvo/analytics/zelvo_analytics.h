/* The C interface of ZelvoAnalyticsNativeClientLib, for any compiler and any language.
 *
 * C99 (and valid C++). No C++ type and no exception crosses it: every function takes plain
 * values and pointers, returns the AnalyticsResult value as an int32_t (ZELVO_RESULT_*, the
 * same values as Zelvo::Analytics::Emitters::AnalyticsResult) and uses the __cdecl calling
 * convention on Windows. The functions are exported by ZelvoAnalyticsNativeClientLib itself
 * (.so / .dll; on Windows listed in ZelvoAnalyticsNativeClientLib.def, with the mingw import
 * library ZelvoAnalyticsNativeClientLib.dll.a and the MSVC one ZelvoAnalyticsNativeClientLib.lib).
 *
 * Texts are UTF-8, passed as a pointer and a length in bytes. A length of ZELVO_NTS means
 * that the text ends at its first NUL byte. A NULL text pointer stands for the empty text
 * when its length is 0 (or ZELVO_NTS); with any other length it gives GenericError. Text
 * that is not well-formed UTF-8 gives GenericError (MalformedJson for an event's text).
 * Texts the library hands out (ZelvoText) are UTF-8, NUL-terminated as well, and belong to
 * the library: each stays valid until the function that produced it is called again on the
 * same handle, or the handle is destroyed.
 *
 * Every other pointer argument is checked: NULL gives GenericError and nothing happens.
 *
 * Handles (ZelvoSession*, ZelvoDataClass*) are opaque values, not addresses. Every function
 * checks each handle it is given: one that was destroyed, destroyed twice or never made by
 * this library gives GenericError and nothing happens; zelvo_last_create_failure says "not a
 * live session" (or "not a live data class"; a session's own record says so for a data
 * class passed to it). Destroying NULL does nothing and gives Success.
 *
 * Structs the library fills (ZelvoConsent, ZelvoDocuments, ZelvoSessionInfo, ZelvoFailure)
 * begin with a size member that the caller sets to sizeof the struct before the call:
 *   ZelvoFailure failure;
 *   failure.size = sizeof failure;
 * A size of 0 stands for the layout of this header, so zero-initialised structs of code
 * written before the member existed keep working. A later version of the library that adds
 * members at the end fills only as much as the caller's size holds; a size below the first
 * layout's gives GenericError and nothing is written. See docs/c-interface.md for what
 * changes the ABI and how the library's file versions follow it.
 *
 * Threads: the library starts no threads. Use a session (and the data classes passed to it)
 * from one thread at a time; separate sessions share nothing. Making and destroying handles
 * takes a short lock of the library's, so any thread may do it.
 */
#ifndef ZELVO_ANALYTICS_ZELVO_ANALYTICS_H_
#define ZELVO_ANALYTICS_ZELVO_ANALYTICS_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZELVO_CALL __cdecl
#if defined(ZELVO_ANALYTICS_BUILDING)
#define ZELVO_C_API __declspec(dllexport)
#else
#define ZELVO_C_API __declspec(dllimport)
#endif
#else
#define ZELVO_CALL
#define ZELVO_C_API __attribute__((visibility("default")))
#endif

/* The version of the interface this header declares; the same numbers as Version.h (the build
 * checks that they agree). zelvo_library_version gives the version of the library loaded. */
#define ZELVO_ANALYTICS_VERSION_MAJOR 0
#define ZELVO_ANALYTICS_VERSION_MINOR 3
#define ZELVO_ANALYTICS_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* The length that means "up to the first NUL byte". */
#define ZELVO_NTS SIZE_MAX

/* The results; values the library never produces: 3, 4, 5, 21, 28, 30 and above 32. */
enum ZelvoResult {
  ZELVO_RESULT_SUCCESS = 0,
  ZELVO_RESULT_GENERIC_ERROR = 1,
  ZELVO_RESULT_EVENT_DATA_IS_EMPTY = 2,
  ZELVO_RESULT_END_TIME_BEFORE_START_TIME = 6,
  ZELVO_RESULT_START_TIME_IN_FUTURE = 7,
  ZELVO_RESULT_APPLICATION_IS_NOT_CONNECTED = 8,
  ZELVO_RESULT_APPLICATION_ALREADY_CONNECTED_IN_OTHER_PIPE = 9,
  ZELVO_RESULT_APPLICATION_PIPE_NOT_MATCH = 10,
  ZELVO_RESULT_APPLICATION_IS_NOT_AUTHORIZED_TO_CONNECT = 11,
  ZELVO_RESULT_DATACLASS_IS_NOT_AUTHORIZED_FOR_THIS_APPLICATION = 12,
  ZELVO_RESULT_INVALID_DATACLASS_REGISTRATION = 13,
  ZELVO_RESULT_MALFORMED_DATACLASS = 14,
  ZELVO_RESULT_MALFORMED_JSON = 15,
  ZELVO_RESULT_UNREGISTERED_DATACLASS = 16,
  ZELVO_RESULT_DATACLASS_NOT_FOLLOW_REGISTERED_FORMAT = 17,
  ZELVO_RESULT_NOT_RIGHT_ACCESS_TO_WRITE = 18,
  ZELVO_RESULT_UNABLE_TO_SET_CONSENT_FOR_MANAGED_DEVICE = 19,
  ZELVO_RESULT_MALFORMED_OR_UNKNOWN_MESSAGE = 20,
  ZELVO_RESULT_SERVICE_UNAVAILABLE = 22,
  ZELVO_RESULT_APPLICATION_NOT_SIGNED = 23,
  ZELVO_RESULT_QUOTA_EXCEEDED = 24,
  ZELVO_RESULT_ERROR_IO_DATACLASS_REGISTRATION = 25,
  ZELVO_RESULT_INVALID_DATETIME_FORMAT = 26,
  ZELVO_RESULT_DATE_TIME_FIELD_IS_REQUIRED = 27,
  ZELVO_RESULT_FIELD_VALUE_TOO_LONG = 29,
  ZELVO_RESULT_REQUIRED_FIELD_IS_MISSING = 31,
  ZELVO_RESULT_ACCESS_DENIED = 32
};

/* The three values of a processing permission. */
enum ZelvoPermission {
  ZELVO_PERMISSION_ACCEPTED = 0,
  ZELVO_PERMISSION_REJECTED = 1,
  ZELVO_PERMISSION_UNKNOWN = 2
};

/* A text handed out by the library: UTF-8, length bytes, followed by a NUL byte. Owned by the
 * library (see the top of this file); an empty text has length 0 and data "". */
typedef struct ZelvoText {
  const char* data;
  size_t length;
} ZelvoText;

/* A session with the analytics service: AnalyticsSession. Opaque; made by
 * zelvo_session_create, released by zelvo_session_destroy. */
typedef struct ZelvoSession ZelvoSession;

/* A data class: the shape of one kind of record. Opaque; made by zelvo_dataclass_create,
 * released by zelvo_dataclass_destroy. The library keeps no reference to it between calls. */
typedef struct ZelvoDataClass ZelvoDataClass;

/* One field of a data class (DataClassFieldInfo). The texts are the caller's, read only while
 * zelvo_dataclass_create runs. */
typedef struct ZelvoFieldInfo {
  const char* name;
  size_t name_length;
  /* The member name under which an event carries the field's value. */
  const char* id;
  size_t id_length;
  /* "integer" (a whole number in the signed 32-bit range) or a text whose first run of
   * decimal digits is the longest value accepted, in UTF-16 code units ("string(40)"). */
  const char* type;
  size_t type_length;
  /* Non-zero: the value may be JSON null; 0: a null value is refused (RequiredFieldIsMissing). */
  int32_t nullable;
  /* The application's own; copied, never sent. */
  int32_t reserved_value;
} ZelvoFieldInfo;

/* A data class as plain data (BaseDataClass: name, id, version, fields). Read only while
 * zelvo_dataclass_create runs; the caller keeps ownership of everything. */
typedef struct ZelvoDataClassInfo {
  const char* name;
  size_t name_length;
  const char* id;
  size_t id_length;
  const char* version;
  size_t version_length;
  /* field_count fields (fields may be NULL when field_count is 0). */
  const ZelvoFieldInfo* fields;
  size_t field_count;
} ZelvoDataClassInfo;

/* The user's processing permissions, each a ZELVO_PERMISSION_* value (values outside 0..2
 * are sent as "Unknown"). */
typedef struct ZelvoPermissions {
  int32_t marketing;
  int32_t support;
  int32_t product_enhancement;
} ZelvoPermissions;

/* The privacy, warranty and telemetry documents' addresses. */
typedef struct ZelvoDocuments {
  size_t size; /* sizeof(ZelvoDocuments), set by the caller (see the top of this file) */
  ZelvoText privacy_url;
  ZelvoText warranty_url;
  ZelvoText telemetry_url;
} ZelvoDocuments;

/* The user's consent record as the service reports it (ConsentObject). */
typedef struct ZelvoConsent {
  size_t size; /* sizeof(ZelvoConsent), set by the caller (see the top of this file) */
  ZelvoText device_serial_number;
  ZelvoText timestamp;
  ZelvoText country_code;
  ZelvoText tenant;
  ZelvoText consent_source;
  int32_t process_data; /* 0 or 1 */
  int32_t managed;      /* 0 or 1 */
  ZelvoDocuments privacy_documents;
  ZelvoPermissions processing_permissions;
} ZelvoConsent;

/* The session's identity (AppSession), its end time and whether a user id was given. */
typedef struct ZelvoSessionInfo {
  size_t size; /* sizeof(ZelvoSessionInfo), set by the caller (see the top of this file) */
  ZelvoText app_name;
  ZelvoText app_version;
  ZelvoText data_class_version; /* of the data class registered last; empty until then */
  ZelvoText session_id;         /* 36 upper-case characters; new after each batch */
  int32_t session_number;
  ZelvoText user_id;
  ZelvoText os_version;
  ZelvoText environment; /* "Production" */
  int64_t start_time;    /* seconds since 1970-01-01 00:00:00 UTC */
  int64_t end_time;      /* 0: not set */
  ZelvoText app_session_initiated;
  int32_t user_id_provided; /* 0 or 1 */
} ZelvoSessionInfo;

/* Why an operation failed (AnalyticsSession::LastFailure). */
typedef struct ZelvoFailure {
  size_t size; /* sizeof(ZelvoFailure), set by the caller (see the top of this file) */
  /* The result the operation returned; ZELVO_RESULT_SUCCESS when it succeeded. */
  int32_t result;
  /* The RPC client's code from the step of the exchange that failed (1722 nothing listens,
   * 5 access denied, 7002 broken connection, 7003 timed out, or the service's status for a
   * refusal); 0 when the operation failed without talking to the service. */
  int32_t transport_code;
  /* The operation as named in the C++ API ("SendEvents", "AnalyticsSession" for creation,
   * "DataClass" for zelvo_dataclass_create); empty after a success. */
  ZelvoText operation;
  /* The error name of the service's error reply as sent ("QuotaExceeded"), or empty. */
  ZelvoText service_error;
  /* The service's explanation (the "Message" of its error reply), or the library's own for a
   * failure found before talking to the service ("App name cannot be null or empty"), or
   * empty. */
  ZelvoText message;
} ZelvoFailure;

/* *version = the version of the library this program runs with ("0.3.0"), static storage;
 * compare it with ZELVO_ANALYTICS_VERSION_MAJOR/MINOR/PATCH above, the version the program
 * was built against. GenericError when version is NULL. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_library_version(ZelvoText* version);

/* *name = the result's name as spelled in the C++ enum ("QuotaExceeded"), static storage.
 * GenericError (and *name untouched) for a value the library never produces. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_result_name(int32_t result, ZelvoText* name);

/* Starts a session for the application app_name at version app_version (AnalyticsSession's
 * constructor). user_id, when not empty, must be a braced GUID
 * ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"); empty, a generated id is used and renewed with
 * every batch. app_session_initiated is kept as given.
 * On Success *session is a new session that the caller owns and releases with
 * zelvo_session_destroy. Otherwise *session is set to NULL (when session is not NULL), the
 * result is GenericError and zelvo_last_create_failure tells why ("App name cannot be null or
 * empty", "App version cannot be null or empty", "UserID must be a GUID", ...). */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_create(
    const char* app_name, size_t app_name_length, const char* app_version,
    size_t app_version_length, const char* user_id, size_t user_id_length,
    const char* app_session_initiated, size_t app_session_initiated_length, ZelvoSession** session);

/* Releases a session and everything it handed out; events still queued are dropped. Success
 * for NULL (nothing happens); GenericError for a handle that is not live. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_destroy(ZelvoSession* session);

/* Why the calling thread's last failure that no session records happened: a failed
 * zelvo_session_create or zelvo_dataclass_create, or a call with a session handle that is
 * NULL or not live ("not a live session"), a data class handle given to
 * zelvo_dataclass_destroy that is not live, or a NULL output of get_queue_length, get_info or
 * get_last_failure. Result Success and all texts empty after a successful create. The texts
 * are static: valid for the life of the library. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_last_create_failure(ZelvoFailure* failure);

/* Sets the session's start time (seconds since 1970 UTC); StartTimeInFuture when later than
 * now (nothing changes). */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_set_start_time(ZelvoSession* session, int64_t time);
/* Sets the session's end time; EndTimeBeforeStartTime when earlier than its start time. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_set_end_time(ZelvoSession* session, int64_t time);

/* Makes a data class from *info (everything is copied; the creation time, the "DT" of the
 * records collected with it, is now). On Success *data_class is owned by the caller and
 * released with zelvo_dataclass_destroy; otherwise it is set to NULL (when not NULL). */
ZELVO_C_API int32_t ZELVO_CALL zelvo_dataclass_create(const ZelvoDataClassInfo* info,
                                                      ZelvoDataClass** data_class);
/* Releases a data class. Success for NULL; GenericError for a handle that is not live. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_dataclass_destroy(ZelvoDataClass* data_class);

/* Announces a data class to the service (RegisterDataClass); its version becomes the
 * session's data_class_version whatever the outcome. The data class stays the caller's. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_register_dataclass(ZelvoSession* session,
                                                                const ZelvoDataClass* data_class);

/* Checks an event (a JSON object of field values, UTF-8) against the data class and queues
 * its record (CollectEvent): EventDataIsEmpty, MalformedJson, RequiredFieldIsMissing,
 * GenericError or FieldValueTooLong when it does not fit; nothing is queued then. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_collect_event(ZelvoSession* session,
                                                           const ZelvoDataClass* data_class,
                                                           const char* event_json,
                                                           size_t event_json_length);

/* Sends the queued events (SendEvents). Once the service has answered, the queue is empty,
 * the session has a new identity and the service's answer is returned; when it could not be
 * reached the events stay queued and the identity is kept. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_send_events(ZelvoSession* session);

/* Reads the user's consent record into *consent (GetConsent); its texts belong to the
 * session. On any failure *consent is untouched. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_consent(ZelvoSession* session,
                                                         ZelvoConsent* consent);

/* Sends the user's processing permissions to the service (SetConsent). */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_set_consent(ZelvoSession* session,
                                                         const ZelvoPermissions* permissions);

/* Reads the privacy documents' addresses into *documents (GetDocumentURLs); its texts belong
 * to the session. On any failure *documents is untouched. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_document_urls(ZelvoSession* session,
                                                               ZelvoDocuments* documents);

/* *length = the number of events queued and not yet sent. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_queue_length(const ZelvoSession* session,
                                                              size_t* length);

/* The session's identity into *info; its texts belong to the session. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_info(ZelvoSession* session,
                                                      ZelvoSessionInfo* info);

/* Why the session's last operation failed into *failure (cleared by the next success); its
 * texts belong to the session. */
ZELVO_C_API int32_t ZELVO_CALL zelvo_session_get_last_failure(ZelvoSession* session,
                                                              ZelvoFailure* failure);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELVO_ANALYTICS_ZELVO_ANALYTICS_H_ */
