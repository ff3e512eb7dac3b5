#!/usr/bin/env bash
# Runs the whole test suite (unit and end-to-end) on a fresh machine or an existing checkout.
# With arguments, runs only pytest with them. VARNEL_PYTHON=/path/to/python picks the
# interpreter; without it the whole suite runs on 3.13, then again on 3.12 when present.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
install_project
cd "$ROOT"
if [ $# -gt 0 ]; then
    exec "$PYTHON" -m pytest "$@"
fi
# The whole suite: every test, then the shipped wheel's own stage.
echo "==> the suite on Python $PY_VERSION ($BASE_PYTHON)" >&2
"$PYTHON" -m pytest
bash scripts/test_wheel.sh
if [ -n "${VARNEL_PYTHON:-}" ]; then
    exit 0
fi
if OTHER="$(find_python "$SUPPORTED_MIN")"; then
    VARNEL_PYTHON="$OTHER" bash scripts/test.sh
else
    echo "==> no Python $SUPPORTED_MIN found (python$SUPPORTED_MIN on PATH, /usr/bin/python$SUPPORTED_MIN," \
         "\$PYENV_ROOT/versions/$SUPPORTED_MIN.*): the suite ran on Python $PY_VERSION alone" >&2
fi
