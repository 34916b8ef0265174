"""Report usage analytics from Python through ZelvoAnalyticsNativeClientLib's C interface.

    import zelvo_analytics as za
    session = za.Session("MyApp", "1.0")
    page_view = za.DataClass("Page view", "page_view", "1",
                             [za.Field("Page", "page", "string(64)", nullable=False)])
    session.register_data_class(page_view)
    session.collect_event(page_view, {"page": "home"})
    result = session.send_events()          # za.Result.Success once the service answered

Pure ctypes: nothing to compile. The library is found through $ZELVO_ANALYTICS_LIBRARY (a
path), else by its name on the system's library path. Every operation returns a Result (an
IntEnum with the library's names and values; ``result.ok`` is True for Success) and
``session.last_failure`` tells why the last one failed. Only construction raises
(AnalyticsError). A session is used from one thread at a time.
"""

import ctypes
import ctypes.util
import enum
import json
import os
import sys

__all__ = ["AnalyticsError", "Consent", "DataClass", "Documents", "Failure", "Field",
           "Permission", "Permissions", "Result", "Session", "SessionInfo", "library",
           "library_version"]


class Result(enum.IntEnum):
    """The result of every operation: the values of AnalyticsResult."""
    Success = 0
    GenericError = 1
    EventDataIsEmpty = 2
    EndTimeBeforeStartTime = 6
    StartTimeInFuture = 7
    ApplicationIsNotConnected = 8
    ApplicationAlreadyConnectedInOtherPipe = 9
    ApplicationPipeNotMatch = 10
    ApplicationIsNotAuthorizedToConnect = 11
    DataclassIsNotAuthorizedForThisApplication = 12
    InvalidDataclassRegistration = 13
    MalformedDataclass = 14
    MalformedJson = 15
    UnregisteredDataclass = 16
    DataclassNotFollowRegisteredFormat = 17
    NotRightAccessToWrite = 18
    UnableToSetConsentForManagedDevice = 19
    MalformedOrUnknownMessage = 20
    ServiceUnavailable = 22
    ApplicationNotSigned = 23
    QuotaExceeded = 24
    ErrorIODataclassRegistration = 25
    InvalidDatetimeFormat = 26
    DateTimeFieldIsRequired = 27
    FieldValueTooLong = 29
    RequiredFieldIsMissing = 31
    AccessDenied = 32

    @property
    def ok(self):
        return self is Result.Success


class Permission(enum.IntEnum):
    Accepted = 0
    Rejected = 1
    Unknown = 2


class AnalyticsError(Exception):
    """A session or data class could not be made; str() is the library's message."""

    def __init__(self, result, message, operation=""):
        super().__init__(message)
        self.result = result
        self.operation = operation


# --- The C interface's types (zelvo_analytics.h) -------------------------------------------

class _Text(ctypes.Structure):
    _fields_ = [("data", ctypes.c_char_p), ("length", ctypes.c_size_t)]

    def value(self):
        return ctypes.string_at(self.data, self.length).decode("utf-8") if self.data else ""


class _FieldInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("name_length", ctypes.c_size_t),
                ("id", ctypes.c_char_p), ("id_length", ctypes.c_size_t),
                ("type", ctypes.c_char_p), ("type_length", ctypes.c_size_t),
                ("nullable", ctypes.c_int32), ("reserved_value", ctypes.c_int32)]


class _DataClassInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("name_length", ctypes.c_size_t),
                ("id", ctypes.c_char_p), ("id_length", ctypes.c_size_t),
                ("version", ctypes.c_char_p), ("version_length", ctypes.c_size_t),
                ("fields", ctypes.POINTER(_FieldInfo)), ("field_count", ctypes.c_size_t)]


class _Permissions(ctypes.Structure):
    _fields_ = [("marketing", ctypes.c_int32), ("support", ctypes.c_int32),
                ("product_enhancement", ctypes.c_int32)]


class _Documents(ctypes.Structure):
    _fields_ = [("privacy_url", _Text), ("warranty_url", _Text), ("telemetry_url", _Text)]


class _Consent(ctypes.Structure):
    _fields_ = [("device_serial_number", _Text), ("timestamp", _Text), ("country_code", _Text),
                ("tenant", _Text), ("consent_source", _Text), ("process_data", ctypes.c_int32),
                ("managed", ctypes.c_int32), ("privacy_documents", _Documents),
                ("processing_permissions", _Permissions)]


class _SessionInfo(ctypes.Structure):
    _fields_ = [("app_name", _Text), ("app_version", _Text), ("data_class_version", _Text),
                ("session_id", _Text), ("session_number", ctypes.c_int32), ("user_id", _Text),
                ("os_version", _Text), ("environment", _Text), ("start_time", ctypes.c_int64),
                ("end_time", ctypes.c_int64), ("app_session_initiated", _Text),
                ("user_id_provided", ctypes.c_int32)]


class _Failure(ctypes.Structure):
    _fields_ = [("result", ctypes.c_int32), ("transport_code", ctypes.c_int32),
                ("operation", _Text), ("service_error", _Text), ("message", _Text)]


_P = ctypes.POINTER
_vp = ctypes.c_void_p
_sz = ctypes.c_size_t
_str = ctypes.c_char_p
_SIGNATURES = {
    "zelvo_library_version": [_P(_Text)],
    "zelvo_result_name": [ctypes.c_int32, _P(_Text)],
    "zelvo_session_create": [_str, _sz, _str, _sz, _str, _sz, _str, _sz, _P(_vp)],
    "zelvo_session_destroy": [_vp],
    "zelvo_last_create_failure": [_P(_Failure)],
    "zelvo_session_set_start_time": [_vp, ctypes.c_int64],
    "zelvo_session_set_end_time": [_vp, ctypes.c_int64],
    "zelvo_dataclass_create": [_P(_DataClassInfo), _P(_vp)],
    "zelvo_dataclass_destroy": [_vp],
    "zelvo_session_register_dataclass": [_vp, _vp],
    "zelvo_session_collect_event": [_vp, _vp, _str, _sz],
    "zelvo_session_send_events": [_vp],
    "zelvo_session_get_consent": [_vp, _P(_Consent)],
    "zelvo_session_set_consent": [_vp, _P(_Permissions)],
    "zelvo_session_get_document_urls": [_vp, _P(_Documents)],
    "zelvo_session_get_queue_length": [_vp, _P(_sz)],
    "zelvo_session_get_info": [_vp, _P(_SessionInfo)],
    "zelvo_session_get_last_failure": [_vp, _P(_Failure)],
}


def _load():
    path = os.environ.get("ZELVO_ANALYTICS_LIBRARY")
    if not path:
        if sys.platform == "win32":
            path = "ZelvoAnalyticsNativeClientLib.dll"
        else:
            path = (ctypes.util.find_library("ZelvoAnalyticsNativeClientLib")
                    or "libZelvoAnalyticsNativeClientLib.so")
    lib = ctypes.CDLL(path)  # __cdecl on Windows too
    for name, argtypes in _SIGNATURES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
    return lib


library = _load()


def _utf8(text, what):
    if isinstance(text, bytes):
        return text
    if not isinstance(text, str):
        raise TypeError("%s must be str, not %s" % (what, type(text).__name__))
    return text.encode("utf-8")


def _result(value):
    try:
        return Result(value)
    except ValueError:
        return Result.GenericError


def library_version():
    """The version of the library loaded ("0.3.0")."""
    text = _Text()
    library.zelvo_library_version(ctypes.byref(text))
    return text.value()


def _create_error():
    failure = _Failure()
    library.zelvo_last_create_failure(ctypes.byref(failure))
    return AnalyticsError(_result(failure.result), failure.message.value(),
                          failure.operation.value())


# --- The Python side ------------------------------------------------------------------------

class Field:
    """One field of a data class: the value under `id` in an event; type "integer" or a
    text whose first number is the longest value accepted ("string(40)")."""

    def __init__(self, name, id, type, nullable=True, reserved_value=0):
        self.name, self.id, self.type = name, id, type
        self.nullable, self.reserved_value = bool(nullable), int(reserved_value)


class DataClass:
    """The shape of one kind of record; the library copies it when it is made."""

    def __init__(self, name, id, version, fields):
        encoded = [(_utf8(f.name, "name"), _utf8(f.id, "id"), _utf8(f.type, "type"), f)
                   for f in fields]
        array = (_FieldInfo * max(len(encoded), 1))()
        for i, (n, d, t, f) in enumerate(encoded):
            array[i] = _FieldInfo(n, len(n), d, len(d), t, len(t), 1 if f.nullable else 0,
                                  f.reserved_value)
        n, d, v = _utf8(name, "name"), _utf8(id, "id"), _utf8(version, "version")
        info = _DataClassInfo(n, len(n), d, len(d), v, len(v), array, len(encoded))
        self._handle = _vp()
        if library.zelvo_dataclass_create(ctypes.byref(info), ctypes.byref(self._handle)) != 0:
            raise _create_error()
        self.name, self.id, self.version = name, id, version

    def close(self):
        if self._handle:
            library.zelvo_dataclass_destroy(self._handle)
            self._handle = _vp()

    def __del__(self):
        self.close()


class Permissions:
    def __init__(self, marketing=Permission.Unknown, support=Permission.Unknown,
                 product_enhancement=Permission.Unknown):
        self.marketing = Permission(marketing)
        self.support = Permission(support)
        self.product_enhancement = Permission(product_enhancement)

    def __repr__(self):
        return "Permissions(marketing=%s, support=%s, product_enhancement=%s)" % (
            self.marketing.name, self.support.name, self.product_enhancement.name)


class Documents:
    def __init__(self, d):
        self.privacy_url = d.privacy_url.value()
        self.warranty_url = d.warranty_url.value()
        self.telemetry_url = d.telemetry_url.value()


class Consent:
    def __init__(self, c):
        self.device_serial_number = c.device_serial_number.value()
        self.timestamp = c.timestamp.value()
        self.country_code = c.country_code.value()
        self.tenant = c.tenant.value()
        self.consent_source = c.consent_source.value()
        self.process_data = bool(c.process_data)
        self.managed = bool(c.managed)
        self.privacy_documents = Documents(c.privacy_documents)
        p = c.processing_permissions
        self.processing_permissions = Permissions(p.marketing, p.support, p.product_enhancement)


class SessionInfo:
    def __init__(self, i):
        for name, _ in _SessionInfo._fields_:
            value = getattr(i, name)
            setattr(self, name, value.value() if isinstance(value, _Text) else value)
        self.user_id_provided = bool(self.user_id_provided)


class Failure:
    """Why an operation failed: result, operation, transport_code, service_error, message."""

    def __init__(self, f):
        self.result = _result(f.result)
        self.operation = f.operation.value()
        self.transport_code = f.transport_code
        self.service_error = f.service_error.value()
        self.message = f.message.value()

    def __repr__(self):
        return "Failure(%s in %s, transport %d, service %r: %r)" % (
            self.result.name, self.operation or "-", self.transport_code, self.service_error,
            self.message)


class Session:
    """One application session with the analytics service (AnalyticsSession)."""

    def __init__(self, app_name, app_version, user_id="", app_session_initiated=""):
        texts = [_utf8(t, "text") for t in (app_name, app_version, user_id,
                                             app_session_initiated)]
        args = []
        for t in texts:
            args += [t, len(t)]
        self._handle = _vp()
        if library.zelvo_session_create(*args, ctypes.byref(self._handle)) != 0:
            raise _create_error()

    def close(self):
        """Releases the session now; events still queued are dropped."""
        if self._handle:
            library.zelvo_session_destroy(self._handle)
            self._handle = _vp()

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set_start_time(self, seconds):
        return _result(library.zelvo_session_set_start_time(self._handle, int(seconds)))

    def set_end_time(self, seconds):
        return _result(library.zelvo_session_set_end_time(self._handle, int(seconds)))

    def register_data_class(self, data_class):
        return _result(library.zelvo_session_register_dataclass(self._handle, data_class._handle))

    def collect_event(self, data_class, event):
        """Checks an event (a dict, or JSON object text) and queues it."""
        text = _utf8(event if isinstance(event, (str, bytes)) else json.dumps(event), "event")
        return _result(library.zelvo_session_collect_event(self._handle, data_class._handle,
                                                           text, len(text)))

    def send_events(self):
        return _result(library.zelvo_session_send_events(self._handle))

    def get_consent(self):
        """(Result, Consent or None)."""
        c = _Consent()
        result = _result(library.zelvo_session_get_consent(self._handle, ctypes.byref(c)))
        return result, (Consent(c) if result.ok else None)

    def set_consent(self, permissions):
        p = _Permissions(permissions.marketing, permissions.support,
                         permissions.product_enhancement)
        return _result(library.zelvo_session_set_consent(self._handle, ctypes.byref(p)))

    def get_document_urls(self):
        """(Result, Documents or None)."""
        d = _Documents()
        result = _result(library.zelvo_session_get_document_urls(self._handle, ctypes.byref(d)))
        return result, (Documents(d) if result.ok else None)

    @property
    def queue_length(self):
        n = ctypes.c_size_t()
        library.zelvo_session_get_queue_length(self._handle, ctypes.byref(n))
        return n.value

    @property
    def info(self):
        i = _SessionInfo()
        if library.zelvo_session_get_info(self._handle, ctypes.byref(i)) != 0:
            raise ValueError("the session is closed")
        return SessionInfo(i)

    @property
    def last_failure(self):
        f = _Failure()
        if library.zelvo_session_get_last_failure(self._handle, ctypes.byref(f)) != 0:
            raise ValueError("the session is closed")
        return Failure(f)
