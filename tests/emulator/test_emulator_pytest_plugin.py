"""The pytest plugin as a user meets it: their own test file, run by pytest in a fresh process
with the emulator package installed, taking `varnel_client` and `varnel_emulator`."""
import os
import subprocess
import sys
import textwrap

import pytest

USER_TESTS = textwrap.dedent('''
    import varnel_sdk.varnel as varnel
    from qiskit import QuantumCircuit

    SETTINGS = (varnel._SUPABASE_URL, varnel._SUPABASE_KEY, varnel._API_URL)


    def bell():
        circuit = QuantumCircuit(2)
        circuit.h(0)
        circuit.cx(0, 1)
        circuit.measure_all()
        return circuit


    def test_bell_runs_offline(varnel_client):
        job = varnel_client.execute(bell(), shots=200)
        assert job.wait(60) is True
        counts = job.get_executions()[0].get_counts()
        assert sum(counts.values()) == 200 and set(counts) <= {"00", "11"}


    def test_clients_made_by_the_code_under_test_reach_the_emulator(varnel_client, varnel_emulator):
        user = varnel_emulator.demo_user
        assert varnel.Varnel(user.email, user.password).list_backends()["simulator"] == ["AerSimulator"]


    def test_a_fault_switch(varnel_client, varnel_emulator):
        varnel_emulator.set_fault(fail_executions="device offline")
        job = varnel_client.execute(bell(), shots=10)
        job.wait(60)
        assert job.get_status() == "FAILED"
        assert job.get_executions()[0].get_error() == "device offline"


    def test_switches_go_back_after_each_test(varnel_emulator):
        assert varnel_emulator.faults["fail_executions"] is None


    def test_the_sdk_settings_are_restored():
        assert (varnel._SUPABASE_URL, varnel._SUPABASE_KEY, varnel._API_URL) == SETTINGS
''')


def run_pytest(directory, *args, env=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                          cwd=directory, env={**os.environ, **(env or {})},
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("conftest, args, env", [
    pytest.param(None, (), None, id="loaded through its entry point"),
    pytest.param('pytest_plugins = ["varnel_emulator.pytest_plugin"]\n', (), None,
                 id="also listed in a conftest"),
    pytest.param(None, ("-p", "varnel_emulator.pytest_plugin"),
                 {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, id="named with -p, autoload off"),
])
def test_a_users_tests_pass_against_the_plugins_emulator(tmp_path, conftest, args, env):
    (tmp_path / "test_offline.py").write_text(USER_TESTS, encoding="utf-8")
    if conftest is not None:
        (tmp_path / "conftest.py").write_text(conftest, encoding="utf-8")

    result = run_pytest(tmp_path, *args, env=env)

    assert result.returncode == 0, result.stdout + result.stderr
    assert "5 passed" in result.stdout


def test_a_failing_user_test_fails_the_run(tmp_path):
    # The fixtures must not swallow what the user's assertions report.
    (tmp_path / "test_offline.py").write_text(textwrap.dedent('''
        def test_expects_another_backend(varnel_client):
            assert varnel_client.list_backends("simulator") == ["SomethingElse"]
    '''), encoding="utf-8")

    result = run_pytest(tmp_path)

    assert result.returncode == 1 and "1 failed" in result.stdout, result.stdout + result.stderr
