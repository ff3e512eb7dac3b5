# Sourced by the other scripts: finds Python 3.13, makes .venv and installs the
# package with what the tests and the demo need. Safe to run again: the CMake
# build directory is kept, so a rebuild compiles only what changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VARNEL_VENV:-$ROOT/.venv}"

find_python() {
    local candidate
    # A pyenv shim may exist on PATH without a 3.13 selected: try to run it.
    if candidate="$(command -v python3.13 2>/dev/null)" && "$candidate" -c 'import sys' 2>/dev/null; then
        echo "$candidate"; return 0
    fi
    if [ -x /usr/bin/python3.13 ] && /usr/bin/python3.13 -c 'import sys' 2>/dev/null; then
        echo /usr/bin/python3.13; return 0
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13.*/bin/python3.13; do
        if [ -x "$candidate" ] && "$candidate" -c 'import sys' 2>/dev/null; then
            echo "$candidate"; return 0
        fi
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ]; then
    if ! PY="$(find_python)"; then
        echo "error: Python 3.13 not found. Looked for a working python3.13 on PATH," >&2
        echo "       /usr/bin/python3.13 and \$PYENV_ROOT/versions/3.13.*/bin/python3.13." >&2
        echo "       Install Python 3.13 (e.g. 'apt-get install python3.13-dev' or 'pyenv install 3.13')." >&2
        exit 1
    fi
    echo "==> creating $VENV with $PY" >&2
    "$PY" -m venv "$VENV"
fi

PYTHON="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

install_project() {
    echo "==> installing build tools and dependencies" >&2
    "$PYTHON" -m pip install -q --disable-pip-version-check \
        "scikit-build-core>=0.10,<2" "nanobind>=3,<4" cmake ninja "setuptools>=61" wheel
    echo "==> building varnel_sdk (C++)" >&2
    # No build isolation: the build tools above are reused and the build
    # directory under build/ persists between runs. The runtime's test probes are
    # built beside the tests (tests/_probes), never into the installed package.
    SKBUILD_CMAKE_DEFINE="VARNEL_SELFTEST=ON" "$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
        "$ROOT[test]" "$ROOT/emulator"
}
