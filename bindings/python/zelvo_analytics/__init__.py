"""Report usage analytics from Python through ZelvoAnalyticsNativeClientLib's C interface.

    import zelvo_analytics as za
    session = za.Session("MyApp", "1.0")
    page_view = za.DataClass("Page view", "page_view", "1",
                             [za.Field("Page", "page", "string(64)", nullable=False)])
    session.register_data_class(page_view)
    session.collect_event(page_view, {"page": "home"})
    result = session.send_events()          # za.Result.Success once the service answered

Pure ctypes: nothing to compile. The library is looked for in this order: the path in
$ZELVO_ANALYTICS_LIBRARY; beside this package (its folder and the folder above it); the
prefix it was installed into with `cmake --install`; the system's library path. When none has
it, importing raises ImportError naming ZELVO_ANALYTICS_LIBRARY.

Only construction raises (AnalyticsError, for a Session or a DataClass that cannot be made).
Every operation after it returns a Result (an IntEnum with the library's names and values;
``result.ok`` is True for Success), whatever it is given: text that cannot be UTF-8, nesting
too deep, a wrong type or a number out of range each give the Result the C interface gives
for such input (or GenericError where C cannot be given it), and ``session.last_failure``
says why. A session is used from one thread at a time.
"""

import ctypes
import ctypes.util
import enum
import glob
import json
import os
import sys
from typing import Any, List, Optional, Sequence, Tuple, Union

from ._version import __version__

__all__ = ["AnalyticsError", "Consent", "DataClass", "Documents", "Failure", "Field",
           "Permission", "Permissions", "Result", "Session", "SessionInfo", "library",
           "library_version", "__version__"]

LIBRARY_VARIABLE = "ZELVO_ANALYTICS_LIBRARY"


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
    def ok(self) -> bool:
        """True for Success."""
        return self is Result.Success


class Permission(enum.IntEnum):
    """The three values of a processing permission."""
    Accepted = 0
    Rejected = 1
    Unknown = 2


class AnalyticsError(Exception):
    """A session or data class could not be made; str() is the library's message."""

    def __init__(self, result: Result, message: str, operation: str = "") -> None:
        super().__init__(message)
        self.result = result
        self.operation = operation


# --- The C interface's types (zelvo_analytics.h) -------------------------------------------

class _Text(ctypes.Structure):
    _fields_ = [("data", ctypes.c_char_p), ("length", ctypes.c_size_t)]

    def value(self) -> str:
        if not self.data:
            return ""
        return ctypes.string_at(self.data, self.length).decode("utf-8", "replace")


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


class _Sized(ctypes.Structure):
    """A struct the library fills: its first member is its size, set before the call."""

    def __init__(self) -> None:
        super().__init__()
        self.size = ctypes.sizeof(self)


class _Documents(_Sized):
    _fields_ = [("size", ctypes.c_size_t), ("privacy_url", _Text), ("warranty_url", _Text),
                ("telemetry_url", _Text)]


class _Consent(_Sized):
    _fields_ = [("size", ctypes.c_size_t), ("device_serial_number", _Text),
                ("timestamp", _Text), ("country_code", _Text), ("tenant", _Text),
                ("consent_source", _Text), ("process_data", ctypes.c_int32),
                ("managed", ctypes.c_int32), ("privacy_documents", _Documents),
                ("processing_permissions", _Permissions)]


class _SessionInfo(_Sized):
    _fields_ = [("size", ctypes.c_size_t), ("app_name", _Text), ("app_version", _Text),
                ("data_class_version", _Text), ("session_id", _Text),
                ("session_number", ctypes.c_int32), ("user_id", _Text), ("os_version", _Text),
                ("environment", _Text), ("start_time", ctypes.c_int64),
                ("end_time", ctypes.c_int64), ("app_session_initiated", _Text),
                ("user_id_provided", ctypes.c_int32)]


class _Failure(_Sized):
    _fields_ = [("size", ctypes.c_size_t), ("result", ctypes.c_int32),
                ("transport_code", ctypes.c_int32), ("operation", _Text),
                ("service_error", _Text), ("message", _Text)]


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

_INT32 = (-2 ** 31, 2 ** 31 - 1)
_INT64 = (-2 ** 63, 2 ** 63 - 1)


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["ZelvoAnalyticsNativeClientLib.dll"]
    return ["libZelvoAnalyticsNativeClientLib.so", "libZelvoAnalyticsNativeClientLib.so.*"]


def _candidates() -> List[str]:
    """Where the library is looked for, in order (see the module's docstring)."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [here, os.path.dirname(here)]
    try:
        from ._installed import LIBRARY_DIR  # written by `cmake --install`
        folders.append(os.path.normpath(os.path.join(here, LIBRARY_DIR)))
    except ImportError:
        pass
    found = []
    for folder in folders:
        for name in _library_names():
            found += sorted(glob.glob(os.path.join(glob.escape(folder), name)))
    # The system's library path last: by name, not by path.
    found += _library_names()[:1]
    system = ctypes.util.find_library("ZelvoAnalyticsNativeClientLib")
    if system:
        found.append(system)
    return found


def _load() -> ctypes.CDLL:
    explicit = os.environ.get(LIBRARY_VARIABLE)
    candidates = [explicit] if explicit else _candidates()
    errors = []
    for path in candidates:
        try:
            lib = ctypes.CDLL(path)  # __cdecl on Windows too
            break
        except OSError as error:
            errors.append("%s (%s)" % (path, error))
    else:
        raise ImportError(
            "zelvo_analytics cannot load ZelvoAnalyticsNativeClientLib; tried %s. Set %s to "
            "the library's path." % ("; ".join(errors), LIBRARY_VARIABLE))
    for name, argtypes in _SIGNATURES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int32
    return lib


library = _load()


def _utf8(text: Union[str, bytes]) -> bytes:
    """UTF-8 of text; a lone surrogate is kept as its three bytes, so that the library
    refuses the text as not well-formed UTF-8, as it does from C."""
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    return text.encode("utf-8", "surrogatepass")


def _result(value: int) -> Result:
    try:
        return Result(value)
    except ValueError:
        return Result.GenericError


def library_version() -> str:
    """The version of the library loaded ("0.3.0")."""
    text = _Text()
    library.zelvo_library_version(ctypes.byref(text))
    return text.value()


def _thread_failure() -> "Failure":
    failure = _Failure()
    library.zelvo_last_create_failure(ctypes.byref(failure))
    return Failure.from_c(failure)


def _create_error(operation: str, message: Optional[str] = None) -> AnalyticsError:
    if message is not None:
        return AnalyticsError(Result.GenericError, message, operation)
    failure = _thread_failure()
    return AnalyticsError(failure.result, failure.message, failure.operation)


def _text_argument(value: Any, what: str, operation: str) -> bytes:
    if not isinstance(value, (str, bytes, bytearray, memoryview)):
        raise _create_error(operation, "%s must be str, not %s" % (what, type(value).__name__))
    return _utf8(value)


def _whole_number(value: Any, bounds: Tuple[int, int]) -> Optional[int]:
    """value as an int within bounds, or None."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if not isinstance(value, int):
        return None
    return value if bounds[0] <= value <= bounds[1] else None


# --- The Python side ------------------------------------------------------------------------

class Field:
    """One field of a data class: the value under `id` in an event; type "integer" or a
    text whose first number is the longest value accepted ("string(40)")."""

    def __init__(self, name: str, id: str, type: str, nullable: bool = True,
                 reserved_value: int = 0) -> None:
        self.name, self.id, self.type = name, id, type
        self.nullable, self.reserved_value = nullable, reserved_value

    def __repr__(self) -> str:
        return "Field(%r, %r, %r, nullable=%r)" % (self.name, self.id, self.type, self.nullable)


class DataClass:
    """The shape of one kind of record; the library copies it when it is made.

    Raises AnalyticsError when it cannot be made (a text that is not str or not UTF-8, a
    field that is not a Field, a reserved_value outside the signed 32-bit range)."""

    def __init__(self, name: str, id: str, version: str, fields: Sequence[Field]) -> None:
        self._handle = _vp()
        self._live = False
        operation = "DataClass"
        fields = list(fields) if isinstance(fields, (list, tuple)) else None
        if fields is None or not all(isinstance(f, Field) for f in fields):
            raise _create_error(operation, "fields must be a sequence of Field")
        encoded = []
        for f in fields:
            reserved = _whole_number(f.reserved_value, _INT32)
            if reserved is None:
                raise _create_error(operation, "reserved_value must be a whole number in the "
                                    "signed 32-bit range")
            encoded.append((_text_argument(f.name, "a field's name", operation),
                            _text_argument(f.id, "a field's id", operation),
                            _text_argument(f.type, "a field's type", operation),
                            1 if f.nullable else 0, reserved))
        array = (_FieldInfo * max(len(encoded), 1))()
        for i, (n, d, t, nullable, reserved) in enumerate(encoded):
            array[i] = _FieldInfo(n, len(n), d, len(d), t, len(t), nullable, reserved)
        n = _text_argument(name, "name", operation)
        d = _text_argument(id, "id", operation)
        v = _text_argument(version, "version", operation)
        info = _DataClassInfo(n, len(n), d, len(d), v, len(v), array, len(encoded))
        if library.zelvo_dataclass_create(ctypes.byref(info), ctypes.byref(self._handle)) != 0:
            raise _create_error(operation)
        self._live = True
        self.name, self.id, self.version = name, id, version

    def close(self) -> None:
        """Releases the data class now; a session given it afterwards refuses it."""
        if getattr(self, "_live", False):
            self._live = False
            library.zelvo_dataclass_destroy(self._handle)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # the interpreter is shutting down
            pass


class Permissions:
    """The user's processing permissions. Each is a Permission, or any whole number: the
    library sends a value outside 0..2 as Unknown."""

    def __init__(self, marketing: Union[Permission, int] = Permission.Unknown,
                 support: Union[Permission, int] = Permission.Unknown,
                 product_enhancement: Union[Permission, int] = Permission.Unknown) -> None:
        self.marketing = self._value(marketing)
        self.support = self._value(support)
        self.product_enhancement = self._value(product_enhancement)

    @staticmethod
    def _value(value: Any) -> Any:
        try:
            return Permission(value)
        except (ValueError, TypeError):
            return value

    def __repr__(self) -> str:
        def name(value: Any) -> str:
            return value.name if isinstance(value, Permission) else repr(value)
        return "Permissions(marketing=%s, support=%s, product_enhancement=%s)" % (
            name(self.marketing), name(self.support), name(self.product_enhancement))


class Documents:
    """The privacy, warranty and telemetry documents' addresses."""

    def __init__(self, d: _Documents) -> None:
        self.privacy_url: str = d.privacy_url.value()
        self.warranty_url: str = d.warranty_url.value()
        self.telemetry_url: str = d.telemetry_url.value()


class Consent:
    """The user's consent record as the service reports it."""

    def __init__(self, c: _Consent) -> None:
        self.device_serial_number: str = c.device_serial_number.value()
        self.timestamp: str = c.timestamp.value()
        self.country_code: str = c.country_code.value()
        self.tenant: str = c.tenant.value()
        self.consent_source: str = c.consent_source.value()
        self.process_data = bool(c.process_data)
        self.managed = bool(c.managed)
        self.privacy_documents = Documents(c.privacy_documents)
        p = c.processing_permissions
        self.processing_permissions = Permissions(p.marketing, p.support, p.product_enhancement)


class SessionInfo:
    """The session's identity: app_name, app_version, data_class_version, session_id,
    session_number, user_id, os_version, environment, start_time, end_time (0: not set),
    app_session_initiated, user_id_provided."""

    app_name: str
    app_version: str
    data_class_version: str
    session_id: str
    session_number: int
    user_id: str
    os_version: str
    environment: str
    start_time: int
    end_time: int
    app_session_initiated: str
    user_id_provided: bool

    def __init__(self, i: _SessionInfo) -> None:
        for name, _ in _SessionInfo._fields_[1:]:
            value = getattr(i, name)
            setattr(self, name, value.value() if isinstance(value, _Text) else value)
        self.user_id_provided = bool(self.user_id_provided)


class Failure:
    """Why an operation failed: result, operation, transport_code, service_error, message."""

    def __init__(self, result: Result, operation: str = "", message: str = "",
                 transport_code: int = 0, service_error: str = "") -> None:
        self.result = result
        self.operation = operation
        self.transport_code = transport_code
        self.service_error = service_error
        self.message = message

    @classmethod
    def from_c(cls, f: _Failure) -> "Failure":
        """The Failure of the C interface's record."""
        return cls(_result(f.result), f.operation.value(), f.message.value(), f.transport_code,
                   f.service_error.value())

    def __repr__(self) -> str:
        return "Failure(%s in %s, transport %d, service %r: %r)" % (
            self.result.name, self.operation or "-", self.transport_code, self.service_error,
            self.message)


class Session:
    """One application session with the analytics service (AnalyticsSession).

    Raises AnalyticsError when it cannot be made ("App name cannot be null or empty", a text
    that is not str or not UTF-8, ...). After that no method raises."""

    def __init__(self, app_name: str, app_version: str, user_id: str = "",
                 app_session_initiated: str = "") -> None:
        self._handle = _vp()
        self._live = False
        self._refusal: Optional[Failure] = None
        operation = "AnalyticsSession"
        args: List[Any] = []
        for value, what in ((app_name, "app_name"), (app_version, "app_version"),
                            (user_id, "user_id"),
                            (app_session_initiated, "app_session_initiated")):
            text = _text_argument(value, what, operation)
            args += [text, len(text)]
        if library.zelvo_session_create(*args, ctypes.byref(self._handle)) != 0:
            raise _create_error(operation)
        self._live = True

    # -- How a call ends: refused here, or run by the library --

    def _refuse(self, operation: str, result: Result, message: str) -> Result:
        self._refusal = Failure(result, operation, message)
        return result

    def _ran(self, value: int) -> Result:
        self._refusal = None
        return _result(value)

    def _closed(self, operation: str) -> Optional[Result]:
        if self._live:
            return None
        return self._refuse(operation, Result.GenericError, "not a live session")

    def _data_class(self, data_class: Any, operation: str) -> Optional[Result]:
        if not isinstance(data_class, DataClass):
            return self._refuse(operation, Result.GenericError,
                                "data_class must be a DataClass, not %s" %
                                type(data_class).__name__)
        if not data_class._live:
            return self._refuse(operation, Result.GenericError, "not a live data class")
        return None

    # -- Lifetime --

    def close(self) -> None:
        """Releases the session now; events still queued are dropped."""
        if getattr(self, "_live", False):
            self._live = False
            library.zelvo_session_destroy(self._handle)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # the interpreter is shutting down
            pass

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- Operations --

    def _set_time(self, operation: str, function: Any, seconds: Any) -> Result:
        refused = self._closed(operation)
        if refused is not None:
            return refused
        value = _whole_number(seconds, _INT64)
        if value is None:
            return self._refuse(operation, Result.GenericError,
                                "seconds must be a whole number in the signed 64-bit range")
        return self._ran(function(self._handle, value))

    def set_start_time(self, seconds: int) -> Result:
        """Sets the start time (seconds since 1970 UTC): StartTimeInFuture when later than
        now; GenericError for anything but a whole number in the signed 64-bit range."""
        return self._set_time("SetStartTime", library.zelvo_session_set_start_time, seconds)

    def set_end_time(self, seconds: int) -> Result:
        """Sets the end time: EndTimeBeforeStartTime when earlier than the start time;
        GenericError for anything but a whole number in the signed 64-bit range."""
        return self._set_time("SetEndTime", library.zelvo_session_set_end_time, seconds)

    def register_data_class(self, data_class: DataClass) -> Result:
        """Announces a data class to the service; its version becomes the session's."""
        operation = "RegisterDataClass"
        refused = self._closed(operation) or self._data_class(data_class, operation)
        if refused is not None:
            return refused
        return self._ran(library.zelvo_session_register_dataclass(self._handle,
                                                                  data_class._handle))

    def collect_event(self, data_class: DataClass, event: Any) -> Result:
        """Checks an event and queues it. event is JSON object text (str or UTF-8 bytes) or
        a value json can write (a dict). Text that cannot be UTF-8 and values that cannot be
        written as JSON (nested too deeply, not serialisable) give MalformedJson, as text
        that is not UTF-8 or not JSON does from C."""
        operation = "CollectEvent"
        refused = self._closed(operation) or self._data_class(data_class, operation)
        if refused is not None:
            return refused
        if isinstance(event, (str, bytes, bytearray, memoryview)):
            text = event
        else:
            try:
                text = json.dumps(event, ensure_ascii=False, allow_nan=False,
                                  separators=(",", ":"))
            except RecursionError:
                return self._refuse(operation, Result.MalformedJson,
                                    "the event is nested too deeply")
            except (TypeError, ValueError) as error:
                return self._refuse(operation, Result.MalformedJson,
                                    "the event cannot be written as JSON: %s" % error)
        data = _utf8(text)
        return self._ran(library.zelvo_session_collect_event(self._handle, data_class._handle,
                                                             data, len(data)))

    def send_events(self) -> Result:
        """Sends the queued events as one batch; they stay queued when the service cannot
        be reached."""
        refused = self._closed("SendEvents")
        if refused is not None:
            return refused
        return self._ran(library.zelvo_session_send_events(self._handle))

    def get_consent(self) -> Tuple[Result, Optional[Consent]]:
        """Reads the user's consent record: (Result, Consent or None)."""
        refused = self._closed("GetConsent")
        if refused is not None:
            return refused, None
        c = _Consent()
        result = self._ran(library.zelvo_session_get_consent(self._handle, ctypes.byref(c)))
        return result, (Consent(c) if result.ok else None)

    def set_consent(self, permissions: Permissions) -> Result:
        """Sends the user's processing permissions. A whole number outside 0..2 (or outside
        the 32-bit range) is sent as Unknown; anything but a Permissions, or a member that is
        not a whole number, gives GenericError."""
        operation = "SetConsent"
        refused = self._closed(operation)
        if refused is not None:
            return refused
        if not isinstance(permissions, Permissions):
            return self._refuse(operation, Result.GenericError,
                                "permissions must be a Permissions, not %s" %
                                type(permissions).__name__)
        values = []
        for name in ("marketing", "support", "product_enhancement"):
            value = getattr(permissions, name, None)
            if isinstance(value, float) or not isinstance(value, int):
                return self._refuse(operation, Result.GenericError,
                                    "permissions.%s must be a Permission or a whole number" %
                                    name)
            values.append(value if _INT32[0] <= value <= _INT32[1] else Permission.Unknown)
        p = _Permissions(*values)
        return self._ran(library.zelvo_session_set_consent(self._handle, ctypes.byref(p)))

    def get_document_urls(self) -> Tuple[Result, Optional[Documents]]:
        """Reads the privacy documents' addresses: (Result, Documents or None)."""
        refused = self._closed("GetDocumentURLs")
        if refused is not None:
            return refused, None
        d = _Documents()
        result = self._ran(library.zelvo_session_get_document_urls(self._handle,
                                                                   ctypes.byref(d)))
        return result, (Documents(d) if result.ok else None)

    @property
    def queue_length(self) -> int:
        """The number of events queued and not yet sent (0 once closed)."""
        if not self._live:
            return 0
        n = ctypes.c_size_t()
        library.zelvo_session_get_queue_length(self._handle, ctypes.byref(n))
        return n.value

    @property
    def info(self) -> Optional[SessionInfo]:
        """The session's identity; None once the session is closed."""
        if not self._live:
            return None
        i = _SessionInfo()
        if library.zelvo_session_get_info(self._handle, ctypes.byref(i)) != 0:
            return None
        return SessionInfo(i)

    @property
    def last_failure(self) -> Failure:
        """Why the last operation failed (result Success and empty texts after a success),
        whether the library or this package refused it."""
        if self._refusal is not None:
            return self._refusal
        if not self._live:
            return Failure(Result.GenericError, "LastFailure", "not a live session")
        f = _Failure()
        if library.zelvo_session_get_last_failure(self._handle, ctypes.byref(f)) != 0:
            return _thread_failure()
        return Failure.from_c(f)
