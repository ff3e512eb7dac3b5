"""Constructing a client: argument tests, prompts, both sign-ins and the success test."""

import asyncio
import gc
import inspect
from types import SimpleNamespace
from unittest import mock

import pytest

from fakes import FakeAsyncAuth, FakeAsyncSupabase, FakeAuth, FakeSupabase
from varnel_sdk import varnel
from varnel_sdk.varnel import Varnel

PASSWORD = "correct horse battery"


class SignIn:
    """Patches the client factories, the prompts and asyncio.run, and records what they saw."""

    def __init__(self, sync_auth=None, async_auth=None, typed_email="typed@example.com",
                 typed_password=" typed pw "):
        self.sync = FakeSupabase(auth=sync_auth or FakeAuth())
        self.async_client = FakeAsyncSupabase(auth=async_auth or FakeAsyncAuth())
        self.created = []
        self.prompts = []
        self.typed_email = typed_email
        self.typed_password = typed_password
        self.runs = []

    def create_client(self, url, key):
        self.created.append(("create_client", url, key))
        return self.sync

    async def acreate_client(self, url, key):
        self.created.append(("acreate_client", url, key))
        self.async_client.created_in = asyncio.get_running_loop()
        return self.async_client

    def input(self, prompt):
        self.prompts.append(("input", prompt))
        return self.typed_email

    def getpass(self, prompt):
        self.prompts.append(("getpass", prompt))
        return self.typed_password

    def run(self, coro):
        self.runs.append(coro)
        return asyncio.run(coro)

    def __enter__(self):
        self.patches = [
            mock.patch("varnel_sdk.varnel.create_client", self.create_client),
            mock.patch("varnel_sdk.varnel.acreate_client", self.acreate_client),
            mock.patch("builtins.input", self.input),
            mock.patch("getpass.getpass", self.getpass),
            mock.patch("varnel_sdk.varnel.asyncio", SimpleNamespace(run=self.run)),
        ]
        for p in self.patches:
            p.start()
        return self

    def __exit__(self, *exc):
        for p in reversed(self.patches):
            p.stop()

    def credentials(self):
        """The credentials of both sign-ins, which must be the same."""
        (name, sync_creds), = self.sync.auth.calls
        (aname, async_creds, _), = self.async_client.auth.calls
        assert name == aname == "sign_in_with_password"
        assert list(sync_creds) == ["email", "password"]
        assert async_creds == sync_creds
        return sync_creds["email"], sync_creds["password"]


def test_given_credentials_sign_in_twice_without_prompting():
    with SignIn() as s:
        client = Varnel("ada@example.com", PASSWORD)
    assert s.prompts == []
    assert s.credentials() == ("ada@example.com", PASSWORD)
    url, key = varnel._SUPABASE_URL, varnel._SUPABASE_KEY
    assert s.created == [("create_client", url, key), ("acreate_client", url, key)]
    assert client._supabase is s.sync and client._realtime is s.async_client
    assert client._base_url == varnel._API_URL
    assert set(vars(client)) == {"_supabase", "_realtime", "_base_url"}


def test_async_client_is_created_and_signed_in_by_two_separate_runs():
    with SignIn() as s:
        Varnel(email="ada@example.com", password=PASSWORD)
    assert len(s.runs) == 2
    created_in = s.async_client.created_in
    signed_in = s.async_client.auth.calls[0][2]
    assert created_in is not signed_in
    assert created_in.is_closed() and signed_in.is_closed()


@pytest.mark.parametrize(
    "email, password, typed_email, typed_password, expected, prompts",
    [
        # Blank means None, empty or white space only; a given value is used unchanged.
        (None, None, "  typed@example.com\t", "  pw  ", ("typed@example.com", "  pw  "), ["input", "getpass"]),
        ("   ", None, " typed@example.com ", " pw", ("typed@example.com", " pw"), ["input", "getpass"]),
        ("", "   ", "typed@example.com", "pw", ("typed@example.com", "pw"), ["input", "getpass"]),
        (" ada@example.com ", None, "-", "pw", (" ada@example.com ", "pw"), ["getpass"]),
        (None, "  secret  ", "typed@example.com", "-", ("typed@example.com", "  secret  "), ["input"]),
        ("ada@example.com", "\t\n ", "-", " p w ", ("ada@example.com", " p w "), ["getpass"]),
    ],
)
def test_prompts_and_strip_rules(email, password, typed_email, typed_password, expected, prompts):
    with SignIn(typed_email=typed_email, typed_password=typed_password) as s:
        Varnel(email, password)
    assert s.credentials() == expected
    texts = {"input": "Enter your email: ", "getpass": "Enter your password: "}
    assert s.prompts == [(p, texts[p]) for p in prompts]


def test_patched_builtin_input_is_looked_up_when_called():
    seen = []
    with SignIn() as s, mock.patch("builtins.input", lambda prompt: seen.append(prompt) or "late@example.com"):
        Varnel(None, PASSWORD)
    assert seen == ["Enter your email: "]
    assert s.credentials()[0] == "late@example.com"


@pytest.mark.parametrize(
    "args, message",
    [
        ((7, PASSWORD), "Argument 'email' has incorrect type (expected str, got int)"),
        (("ada@example.com", b"pw"), "Argument 'password' has incorrect type (expected str, got bytes)"),
        ((type("Email", (str,), {})("ada@example.com"), None),
         "Argument 'email' has incorrect type (expected str, got Email)"),
    ],
)
def test_argument_types_are_tested_before_anything_else(args, message):
    with SignIn() as s:
        with pytest.raises(TypeError) as info:
            Varnel(*args)
    assert str(info.value) == message
    assert s.prompts == [] and s.created == []


@pytest.mark.parametrize(
    "sync_signed_in, async_result",
    [(False, True), (True, None), (True, False), (False, None)],
)
def test_failed_sign_in(sync_signed_in, async_result):
    with SignIn(sync_auth=FakeAuth(signed_in=sync_signed_in), async_auth=FakeAsyncAuth(async_result)) as s:
        with pytest.raises(Exception) as info:
            Varnel("ada@example.com", PASSWORD)
    assert type(info.value) is Exception
    assert str(info.value) == "Authentication failed - invalid credentials"
    assert PASSWORD not in str(info.value)
    # Both sign-ins ran before the verdict.
    assert len(s.sync.auth.calls) == 1 and len(s.async_client.auth.calls) == 1


def test_half_built_client_holds_its_attributes():
    made = []

    class Recording(Varnel):
        def __init__(self, *args):
            made.append(self)
            super().__init__(*args)

    with SignIn(sync_auth=FakeAuth(signed_in=False)) as s:
        with pytest.raises(Exception, match="^Authentication failed - invalid credentials$"):
            Recording("ada@example.com", PASSWORD)
    (half,) = made
    assert half._supabase is s.sync and half._realtime is s.async_client and half._base_url == varnel._API_URL


def test_sign_in_errors_propagate_unchanged():
    class Refused(Exception):
        pass

    auth = FakeAuth()
    auth.sign_in_with_password = mock.Mock(side_effect=Refused("Invalid login credentials"))
    with SignIn(sync_auth=auth) as s:
        with pytest.raises(Refused, match="^Invalid login credentials$"):
            Varnel("ada@example.com", PASSWORD)
    assert s.created == [("create_client", varnel._SUPABASE_URL, varnel._SUPABASE_KEY)]


def test_connection_settings_are_read_when_constructing():
    with SignIn() as s, \
            mock.patch("varnel_sdk.varnel._SUPABASE_URL", "http://127.0.0.1:54321"), \
            mock.patch("varnel_sdk.varnel._SUPABASE_KEY", "sb_publishable_local"), \
            mock.patch("varnel_sdk.varnel._API_URL", "http://127.0.0.1:8000"):
        client = Varnel("ada@example.com", PASSWORD)
    assert s.created == [("create_client", "http://127.0.0.1:54321", "sb_publishable_local"),
                         ("acreate_client", "http://127.0.0.1:54321", "sb_publishable_local")]
    assert client._base_url == "http://127.0.0.1:8000"


def test_constructor_inside_a_running_loop():
    sync = FakeSupabase()

    async def construct():
        with mock.patch("varnel_sdk.varnel.create_client", lambda url, key: sync), \
                mock.patch("varnel_sdk.varnel.acreate_client", mock.Mock(return_value=None)):
            Varnel("ada@example.com", PASSWORD)

    with pytest.raises(RuntimeError, match="cannot be called from a running event loop") as info:
        asyncio.run(construct())
    # The synchronous client was created and signed in first.
    assert sync.auth.names() == ["sign_in_with_password"]
    assert info.value.__notes__ == ["Inside a running event loop (a notebook, for example), "
                                    "write 'client = await Varnel.connect(...)' instead."]


def test_constructor_refused_in_a_running_loop_leaves_no_unawaited_coroutine(recwarn):
    async def construct():
        with SignIn():
            Varnel("ada@example.com", PASSWORD)

    with pytest.raises(RuntimeError) as info:
        asyncio.run(construct())
    assert "await Varnel.connect(...)" in info.value.__notes__[0]
    gc.collect()
    assert [str(w.message) for w in recwarn if "never awaited" in str(w.message)] == []


def test_a_runtime_error_outside_a_loop_gets_no_note():
    def refuse(coro):
        coro.close()
        raise RuntimeError("Event loop is closed")

    with SignIn() as s, mock.patch("varnel_sdk.varnel.asyncio", SimpleNamespace(run=refuse)):
        with pytest.raises(RuntimeError, match="^Event loop is closed$") as info:
            Varnel("ada@example.com", PASSWORD)
    assert not hasattr(info.value, "__notes__")
    assert s.sync.auth.names() == ["sign_in_with_password"]


class TestConnect:
    """`await Varnel.connect(...)`: the constructor's steps, the async client on the caller's loop."""

    def test_signs_in_both_clients_on_the_running_loop(self):
        async def main():
            return await Varnel.connect("ada@example.com", PASSWORD), asyncio.get_running_loop()

        with SignIn() as s:
            client, loop = asyncio.run(main())
        assert s.runs == []  # no loop of its own
        assert s.credentials() == ("ada@example.com", PASSWORD)
        url, key = varnel._SUPABASE_URL, varnel._SUPABASE_KEY
        assert s.created == [("create_client", url, key), ("acreate_client", url, key)]
        assert s.async_client.created_in is loop and s.async_client.auth.calls[0][2] is loop
        assert type(client) is Varnel and vars(client) == {
            "_supabase": s.sync, "_realtime": s.async_client, "_base_url": varnel._API_URL}

    def test_prompts_as_the_constructor_does(self):
        with SignIn(typed_email="  typed@example.com ", typed_password=" pw ") as s:
            asyncio.run(Varnel.connect("   "))
        assert s.prompts == [("input", "Enter your email: "), ("getpass", "Enter your password: ")]
        assert s.credentials() == ("typed@example.com", " pw ")

    @pytest.mark.parametrize("sync_signed_in, async_result", [(False, True), (True, None)])
    def test_failed_sign_in(self, sync_signed_in, async_result):
        with SignIn(sync_auth=FakeAuth(signed_in=sync_signed_in), async_auth=FakeAsyncAuth(async_result)):
            with pytest.raises(Exception) as info:
                asyncio.run(Varnel.connect("ada@example.com", PASSWORD))
        assert type(info.value) is Exception
        assert str(info.value) == "Authentication failed - invalid credentials"

    def test_argument_types_are_tested_at_the_call(self):
        with SignIn() as s:
            with pytest.raises(TypeError, match=r"^Argument 'password' has incorrect type \(expected str, got int\)$"):
                Varnel.connect("ada@example.com", 5)
        assert s.prompts == [] and s.created == []

    def test_sign_in_errors_propagate_from_the_await(self):
        auth = FakeAsyncAuth()
        auth.sign_in_with_password = mock.AsyncMock(side_effect=ConnectionError("refused"))
        with SignIn(async_auth=auth):
            with pytest.raises(ConnectionError, match="^refused$"):
                asyncio.run(Varnel.connect("ada@example.com", PASSWORD))

    def test_a_subclass_connects_to_an_instance_of_itself(self):
        class Lab(Varnel):
            pass

        with SignIn():
            client = asyncio.run(Lab.connect("ada@example.com", PASSWORD))
        assert type(client) is Lab

    def test_is_a_coroutine_classmethod_with_the_constructor_signature(self):
        assert inspect.iscoroutinefunction(Varnel.connect)
        assert isinstance(vars(Varnel)["connect"], classmethod)
        assert str(inspect.signature(Varnel.connect)) == (
            "(email: 'Optional[str]' = None, password: 'Optional[str]' = None) -> 'Varnel'")


def test_password_is_not_in_the_repr():
    with SignIn() as s:
        client = Varnel("ada@example.com", PASSWORD)
    assert PASSWORD not in repr(client)
    assert repr(client) == f"<Varnel api_url={varnel._API_URL!r} signed_in=True>"
    assert s.sync.auth.names() == ["sign_in_with_password"]
