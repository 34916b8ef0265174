"""What a caller may pass after construction: nothing raises, each gives the Result the C
interface gives for such input (GenericError where C cannot be given it), and last_failure
says why."""
import gc
import sys

import pytest

import zelvo_analytics as za


def page_view():
    return za.DataClass("Page view", "page_view", "1", [
        za.Field("Page", "page", "string(8)", nullable=False)])


def deep(levels):
    value = {}
    for _ in range(levels):
        value = {"a": value}
    return value


def circular():
    value = {}
    value["self"] = value
    return value


CASES = [
    # (what, call, result, words in last_failure.message)
    ("a str with a lone surrogate", lambda s, d: s.collect_event(d, '{"page":"\ud800"}'),
     za.Result.MalformedJson, "not well-formed UTF-8"),
    ("a dict holding a lone surrogate", lambda s, d: s.collect_event(d, {"page": "\udfff"}),
     za.Result.MalformedJson, "not well-formed UTF-8"),
    ("a dict 100,000 deep", lambda s, d: s.collect_event(d, deep(100000)),
     za.Result.MalformedJson, "nested too deeply"),
    ("a dict that holds itself", lambda s, d: s.collect_event(d, circular()),
     za.Result.MalformedJson, "cannot be written as JSON"),
    ("an event that is no JSON value", lambda s, d: s.collect_event(d, object()),
     za.Result.MalformedJson, "cannot be written as JSON"),
    ("NaN in an event", lambda s, d: s.collect_event(d, {"page": float("nan")}),
     za.Result.MalformedJson, "cannot be written as JSON"),
    ("None as the data class", lambda s, d: s.collect_event(None, {"page": "a"}),
     za.Result.GenericError, "must be a DataClass"),
    ("a str as the data class", lambda s, d: s.register_data_class("page_view"),
     za.Result.GenericError, "must be a DataClass"),
    ("set_consent(None)", lambda s, d: s.set_consent(None),
     za.Result.GenericError, "must be a Permissions"),
    ("a permission that is a str", lambda s, d: s.set_consent(za.Permissions("yes")),
     za.Result.GenericError, "whole number"),
    ("set_start_time(2**70)", lambda s, d: s.set_start_time(2 ** 70),
     za.Result.GenericError, "signed 64-bit range"),
    ("set_end_time(-2**64)", lambda s, d: s.set_end_time(-2 ** 64),
     za.Result.GenericError, "signed 64-bit range"),
    ("set_start_time('soon')", lambda s, d: s.set_start_time("soon"),
     za.Result.GenericError, "whole number"),
    ("set_end_time(1.5)", lambda s, d: s.set_end_time(1.5),
     za.Result.GenericError, "whole number"),
]


@pytest.mark.parametrize("what, call, expected, words", CASES, ids=[c[0] for c in CASES])
def test_hostile_values_give_results_not_exceptions(what, call, expected, words):
    session = za.Session("PyShop", "1.0")
    data_class = page_view()
    assert call(session, data_class) is expected
    failure = session.last_failure
    assert failure.result is expected
    assert words in failure.message
    assert session.queue_length == 0
    # The next operation that runs clears the refusal.
    assert session.collect_event(data_class, {"page": "ok"}).ok
    assert session.last_failure.result is za.Result.Success


def test_out_of_range_permissions_are_sent_as_unknown_like_c(service):
    session = za.Session("PyShop", "1.0")
    permissions = za.Permissions(99, 2 ** 40, za.Permission.Accepted)
    assert permissions.marketing == 99  # kept, no ValueError
    assert session.set_consent(permissions).ok
    result, consent = session.get_consent()
    assert result.ok
    got = consent.processing_permissions
    assert (got.marketing, got.support, got.product_enhancement) == (
        za.Permission.Unknown, za.Permission.Unknown, za.Permission.Accepted)


def test_a_failed_constructor_leaves_no_noise(monkeypatch):
    noise = []
    monkeypatch.setattr(sys, "unraisablehook", noise.append)
    for args in [("", "1.0"), (5, "1.0"), ("App\ud800", "1.0")]:
        with pytest.raises(za.AnalyticsError):
            za.Session(*args)
    with pytest.raises(za.AnalyticsError):
        za.DataClass("n", "i", "1", [za.Field("f", "f", "integer", reserved_value=2 ** 40)])
    gc.collect()
    assert noise == []
