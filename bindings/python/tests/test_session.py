"""The Python package against the real service: the flow, the refusals and their reasons."""
import pytest

import zelvo_analytics as za

GUID = "{0D3A5C1E-1111-4A2B-9C3D-000000000001}"


def page_view(version="1"):
    return za.DataClass("Page view", "page_view", version, [
        za.Field("Page", "page", "string(8)", nullable=False),
        za.Field("Load time", "ms", "integer")])


def test_events_reach_the_database(service):
    session = za.Session("PyShop", "1.0", GUID, "launcher")
    data_class = page_view()
    assert session.register_data_class(data_class) is za.Result.Success
    assert session.collect_event(data_class, {"page": "caf\u00e9", "ms": 5}).ok
    assert session.collect_event(data_class, '{"page":"cart"}').ok
    first = session.info
    assert first.user_id == GUID and first.user_id_provided
    assert first.app_session_initiated == "launcher" and first.environment == "Production"
    assert session.queue_length == 2
    assert session.send_events() is za.Result.Success
    assert session.queue_length == 0
    assert session.info.session_id != first.session_id
    rows = service.rows("SELECT record FROM events ORDER BY position")
    assert len(rows) == 2
    assert "caf\u00e9" in rows[0][0]


def test_an_application_started_before_the_service_loses_nothing(service):
    # The service goes away before the application registers; three events, a failed send.
    service.stop()
    session = za.Session("PyShop", "1.0")
    data_class = page_view()
    assert session.register_data_class(data_class) is za.Result.ServiceUnavailable
    for n in range(3):
        assert session.collect_event(data_class, {"page": "p%d" % n}).ok
    assert session.send_events() is za.Result.GenericError
    assert session.queue_length == 3
    service.start()
    assert session.send_events() is za.Result.Success
    assert session.queue_length == 0
    assert service.rows("SELECT count(*) FROM events") == [(3,)]
    assert service.rows("SELECT count(*) FROM data_classes") == [(1,)]


def test_consent_round_trip(service):
    session = za.Session("PyShop", "1.0")
    wanted = za.Permissions(za.Permission.Accepted, za.Permission.Rejected, za.Permission.Accepted)
    assert session.set_consent(wanted).ok
    result, consent = session.get_consent()
    assert result.ok
    got = consent.processing_permissions
    assert (got.marketing, got.support, got.product_enhancement) == (
        za.Permission.Accepted, za.Permission.Rejected, za.Permission.Accepted)
    assert isinstance(consent.process_data, bool)
    result, documents = session.get_document_urls()
    assert result.ok and isinstance(documents.privacy_url, str)


def test_checks_of_the_caller_data():
    session = za.Session("PyShop", "1.0")
    data_class = page_view()
    cases = [
        ("", za.Result.EventDataIsEmpty),
        ("[1]", za.Result.MalformedJson),
        ({"page": None}, za.Result.RequiredFieldIsMissing),
        ({"page": "123456789"}, za.Result.FieldValueTooLong),
        ({"page": "a", "ms": 2 ** 31}, za.Result.GenericError),
        (b'{"page":"\xff"}', za.Result.MalformedJson),
    ]
    for event, expected in cases:
        assert session.collect_event(data_class, event) is expected, event
        failure = session.last_failure
        assert failure.result is expected and failure.operation == "CollectEvent"
        assert failure.transport_code == 0
    assert session.queue_length == 0


@pytest.mark.parametrize("args, message", [
    (("", "1.0"), "App name cannot be null or empty"),
    (("App", ""), "App version cannot be null or empty"),
    (("App", "1.0", "not-a-guid"), "UserID must be a GUID"),
])
def test_construction_errors_raise_with_the_library_message(args, message):
    with pytest.raises(za.AnalyticsError) as error:
        za.Session(*args)
    assert str(error.value) == message
    assert error.value.result is za.Result.GenericError


def test_last_failure_names_the_service_error_and_clears(service):
    session = za.Session("PyShop", "1.0")
    data_class = page_view("7")
    # Never registered: the service refuses the batch and says why.
    assert session.collect_event(data_class, {"page": "home"}).ok
    assert session.send_events() is za.Result.UnregisteredDataclass
    failure = session.last_failure
    assert failure.operation == "SendEvents"
    assert failure.service_error == "UnregisteredDataclass"
    assert failure.transport_code == int(za.Result.UnregisteredDataclass)
    assert failure.message
    # The next success clears it.
    assert session.register_data_class(data_class).ok
    cleared = session.last_failure
    assert cleared.result is za.Result.Success and cleared.operation == ""

    # Nothing listens: the transport's code.
    service.stop()
    assert session.send_events() is za.Result.GenericError
    assert session.register_data_class(data_class) is za.Result.ServiceUnavailable
    assert session.last_failure.transport_code == 1722


def test_closed_handles_are_refused_not_crashes():
    session = za.Session("PyShop", "1.0")
    data_class = page_view()
    session.close()
    assert session.send_events() is za.Result.GenericError
    assert session.collect_event(data_class, {"page": "a"}) is za.Result.GenericError
    data_class.close()
    assert session.info is None
    assert session.last_failure.message == "not a live session"


def test_library_version_is_the_loaded_library():
    major, minor, patch = za.library_version().split(".")
    assert all(part.isdigit() for part in (major, minor, patch))
