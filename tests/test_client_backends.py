"""The backend catalogue, backend validation and one backend's statistics."""

import warnings
from unittest import mock

import pytest
import requests

from fakes import API_URL, NOW, SYNC_TOKEN, FakeResponse, client, clock, http, session  # noqa: F401
from varnel_sdk.varnel import Varnel

CATALOGUE = {
    "simulator": ["AerSimulator", "StatevectorSim"],
    "ibm": ["ibm_kyiv", "shared_qpu"],
    "iqm": ["garnet", "shared_qpu"],
}
HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer " + SYNC_TOKEN}


@pytest.fixture
def catalogue(http):
    http.answer("GET", "/v1/backends", FakeResponse(200, CATALOGUE))
    return http


class TestListBackends:
    def test_request(self, client, catalogue):
        assert client.list_backends() == CATALOGUE
        ((method, url, kwargs),) = catalogue.calls
        assert (method, url) == ("GET", API_URL + "/v1/backends")
        assert list(kwargs) == ["headers"]
        assert list(kwargs["headers"].items()) == list(HEADERS.items())

    @pytest.mark.parametrize(
        "provider, expected",
        [("all", CATALOGUE), ("ibm", ["ibm_kyiv", "shared_qpu"]), ("ALL", None), ("rigetti", None)],
    )
    def test_filtering_happens_on_the_client(self, client, catalogue, provider, expected):
        assert client.list_backends(provider) == expected
        assert client.list_backends(provider=provider) == expected
        # Every provider gets the very same request.
        first = catalogue.calls[0]
        assert all(call == first for call in catalogue.calls)
        assert first[1] == API_URL + "/v1/backends"

    def test_session_is_checked_before_the_request(self, client, catalogue):
        client._supabase.auth.current = session(expires_at=NOW)
        client.list_backends()
        assert client._supabase.auth.names()[:2] == ["get_session", "refresh_session"]
        assert catalogue.calls[0][2]["headers"]["Authorization"] == "Bearer " + SYNC_TOKEN + "-refreshed"

    @pytest.mark.parametrize("provider, type_name", [(None, "NoneType"), (1, "int")])
    def test_provider_must_be_a_str(self, client, catalogue, provider, type_name):
        with pytest.raises(TypeError) as info:
            client.list_backends(provider)
        assert str(info.value) == f"Argument 'provider' has incorrect type (expected str, got {type_name})"
        assert catalogue.calls == []

    def test_http_error_status_raises(self, client, http):
        http.answer("GET", "/v1/backends", FakeResponse(503, text="unavailable"))
        with pytest.raises(requests.HTTPError, match="^503 Error"):
            client.list_backends()

    def test_body_that_is_not_json(self, client, http):
        http.answer("GET", "/v1/backends", FakeResponse(200, text="<html>"))
        with pytest.raises(requests.exceptions.JSONDecodeError):
            client.list_backends()

    def test_refused_session_refresh(self, client, catalogue):
        client._supabase.auth.current = session(expires_at=NOW)
        client._supabase.auth.refreshed = None
        with pytest.raises(Exception, match="^Session refresh failed. Please log in again.$"):
            client.list_backends()
        assert catalogue.calls == []

    def test_requests_is_looked_up_when_called(self, client):
        other = mock.Mock()
        other.get.return_value = FakeResponse(200, {"x": ["y"]})
        with mock.patch("varnel_sdk.varnel.requests", other):
            assert client.list_backends() == {"x": ["y"]}
        other.get.assert_called_once_with(API_URL + "/v1/backends", headers=HEADERS)


class TestValidateBackend:
    def test_default_backend_needs_no_catalogue(self, client, http):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert client._validate_backend("AerSimulator") == ("AerSimulator", "Simulator")
        assert http.calls == []

    @pytest.mark.parametrize(
        "backend, expected",
        [
            ("ibm_kyiv", ("ibm_kyiv", "ibm")),
            ("StatevectorSim", ("StatevectorSim", "simulator")),
            ("shared_qpu", ("shared_qpu", "iqm")),  # listed twice: the last provider wins
        ],
    )
    def test_listed_names(self, client, catalogue, backend, expected):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert client._validate_backend(backend) == expected
        assert len(catalogue.calls) == 1

    @pytest.mark.parametrize("backend", ["IBM_KYIV", "ibm_kyiv ", "unknown"])
    def test_unlisted_names_fall_back_to_the_default(self, client, catalogue, backend):
        with pytest.warns(FutureWarning) as record:
            assert client._validate_backend(backend) == ("AerSimulator", "Simulator")
        assert [str(w.message) for w in record] == ["Backend not supported. Defaulting to AerSimulator"]

    @pytest.mark.parametrize("answer", [{}, None])
    def test_empty_catalogue_gives_no_provider(self, client, http, answer):
        http.answer("GET", "/v1/backends", FakeResponse(200, answer, text="null" if answer is None else None))
        with pytest.warns(FutureWarning) as record:
            assert client._validate_backend("ibm_kyiv") == ("ibm_kyiv", None)
        assert [str(w.message) for w in record] == [
            "Failed to fetch supported backends so unable to validate ibm_kyiv"]

    def test_falsy_provider_key_is_no_match(self, client, http):
        http.answer("GET", "/v1/backends", FakeResponse(200, {"": ["ghost"]}))
        with pytest.warns(FutureWarning, match="^Backend not supported. Defaulting to AerSimulator$"):
            assert client._validate_backend("ghost") == ("AerSimulator", "Simulator")

    def test_class_attributes_are_read_when_called(self, client, catalogue):
        with mock.patch.object(Varnel, "default_backend", "ibm_kyiv"), \
                mock.patch.object(Varnel, "default_provider", "ibm"):
            assert client._validate_backend("ibm_kyiv") == ("ibm_kyiv", "ibm")
            assert catalogue.calls == []
            with pytest.warns(FutureWarning, match="^Backend not supported. Defaulting to ibm_kyiv$"):
                assert client._validate_backend("nowhere") == ("ibm_kyiv", "ibm")
        # An instance attribute is not what the check reads.
        client.default_backend = "nowhere"
        with pytest.warns(FutureWarning):
            assert client._validate_backend("nowhere") == ("AerSimulator", "Simulator")

    def test_default_backend_of_the_wrong_type(self, client, catalogue):
        with mock.patch.object(Varnel, "default_backend", 7):
            with pytest.warns(FutureWarning, match="^Backend not supported. Defaulting to 7$"):
                with pytest.raises(TypeError) as info:
                    client._validate_backend("nowhere")
        assert str(info.value) == "Expected str, got int"

    @pytest.mark.parametrize("backend, type_name", [(None, "NoneType"), (type("B", (str,), {})("x"), "B")])
    def test_backend_must_be_a_str(self, client, backend, type_name):
        with pytest.raises(TypeError) as info:
            client._validate_backend(backend)
        assert str(info.value) == f"Argument 'backend' has incorrect type (expected str, got {type_name})"

    def test_catalogue_errors_propagate(self, client, http):
        http.answer("GET", "/v1/backends", FakeResponse(401, {"error": "no"}))
        with pytest.raises(requests.HTTPError):
            client._validate_backend("ibm_kyiv")

    def test_overridden_list_backends_is_the_one_called(self, client, http):
        class Mine(Varnel):
            def list_backends(self, provider="all"):
                return {"rigetti": ["ankaa"]}

        mine = Mine.__new__(Mine)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert mine._validate_backend("ankaa") == ("ankaa", "rigetti")
        assert http.calls == []


class TestBackendStats:
    STATS = {"qubits": 27, "queue": 3}

    def test_request(self, client, catalogue):
        catalogue.answer("GET", "/v1/backends/statistics", FakeResponse(200, self.STATS))
        assert client.get_backend_stats("ibm_kyiv") == self.STATS
        catalogue_call, (method, url, kwargs) = catalogue.calls
        assert catalogue_call[1] == API_URL + "/v1/backends"
        assert (method, url) == ("GET", API_URL + "/v1/backends/statistics")
        assert list(kwargs) == ["headers", "params"]
        assert list(kwargs["headers"].items()) == list(HEADERS.items())
        assert list(kwargs["params"].items()) == [("backend", "ibm_kyiv"), ("provider", "ibm")]

    def test_default_backend_asks_no_catalogue(self, client, http):
        http.answer("GET", "/v1/backends/statistics", FakeResponse(200, self.STATS))
        assert client.get_backend_stats("AerSimulator") == self.STATS
        ((_, url, kwargs),) = http.calls
        assert url.endswith("/v1/backends/statistics")
        assert kwargs["params"] == {"backend": "AerSimulator", "provider": "Simulator"}

    def test_unknown_name_asks_for_the_default(self, client, catalogue):
        catalogue.answer("GET", "/v1/backends/statistics", FakeResponse(200, self.STATS))
        with pytest.warns(FutureWarning, match="^Backend not supported. Defaulting to AerSimulator$"):
            client.get_backend_stats("nowhere")
        assert catalogue.calls[-1][2]["params"] == {"backend": "AerSimulator", "provider": "Simulator"}

    @pytest.mark.parametrize("status", [201, 204, 404, 500])
    def test_other_statuses_give_none(self, client, http, status):
        http.answer("GET", "/v1/backends/statistics", FakeResponse(status, {"error": "x"}))
        assert client.get_backend_stats("AerSimulator") is None

    def test_empty_catalogue(self, client, http):
        http.answer("GET", "/v1/backends", FakeResponse(200, {}))
        with pytest.warns(FutureWarning, match="^Failed to fetch supported backends so unable to validate ibm_kyiv$"):
            with pytest.raises(RuntimeError, match="^Failed to validate backend$"):
                client.get_backend_stats("ibm_kyiv")
        assert [c[1] for c in http.calls] == [API_URL + "/v1/backends"]

    @pytest.mark.parametrize("body, type_name", [([1, 2], "list"), ("x", "str")])
    def test_statistics_must_be_a_dict(self, client, http, body, type_name):
        http.answer("GET", "/v1/backends/statistics", FakeResponse(200, body))
        with pytest.raises(TypeError) as info:
            client.get_backend_stats("AerSimulator")
        assert str(info.value) == f"Expected dict, got {type_name}"

    def test_null_statistics_pass(self, client, http):
        http.answer("GET", "/v1/backends/statistics", FakeResponse(200, None, text="null"))
        assert client.get_backend_stats("AerSimulator") is None

    def test_backend_name_must_be_a_str(self, client, http):
        with pytest.raises(TypeError) as info:
            client.get_backend_stats(None)
        assert str(info.value) == "Argument 'backend_name' has incorrect type (expected str, got NoneType)"
        assert http.calls == []

    def test_uses_an_overridden_validation(self, client, http):
        class Mine(Varnel):
            def _validate_backend(self, backend):
                return ("pinned", "custom")

        mine = Mine.__new__(Mine)
        mine.__dict__.update(vars(client))
        http.answer("GET", "/v1/backends/statistics", FakeResponse(200, self.STATS))
        mine.get_backend_stats("anything")
        assert http.calls[0][2]["params"] == {"backend": "pinned", "provider": "custom"}


def test_warnings_go_through_the_module_global(client, catalogue):
    fake = mock.Mock()
    with mock.patch("varnel_sdk.varnel.warnings", fake):
        client._validate_backend("nowhere")
    fake.warn.assert_called_once_with("Backend not supported. Defaulting to AerSimulator", FutureWarning)
