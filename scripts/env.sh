# Sourced by the other scripts: finds Python (3.13, or VARNEL_PYTHON), makes its virtual
# environment and installs the package with what the tests and the demo need. Safe to run
# again: the CMake build directory is kept, so a rebuild compiles only what changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/pythons.sh"

BASE_PYTHON="$(chosen_python)" || exit 1
PY_VERSION="$(python_version "$BASE_PYTHON")"
# One environment per Python version, so that switching between them rebuilds nothing:
# .venv for the preferred 3.13, .venv-3.12 beside it.
if [ "$PY_VERSION" = "$SUPPORTED_MAX" ]; then
    VENV="${VARNEL_VENV:-$ROOT/.venv}"
else
    VENV="${VARNEL_VENV:-$ROOT/.venv-$PY_VERSION}"
fi

if [ ! -x "$VENV/bin/python" ]; then
    echo "==> creating $VENV with $BASE_PYTHON" >&2
    "$BASE_PYTHON" -m venv "$VENV"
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
