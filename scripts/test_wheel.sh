#!/usr/bin/env bash
# Builds the repaired wheel (scripts/wheel.sh), installs it into a fresh virtual environment
# that has no build tools, with compilers disabled, and runs the unit tests against that
# installed package. Extra arguments go to pytest; VARNEL_PYTHON picks the interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

TAG="$("$PYTHON" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')"
WHEEL="$(VARNEL_PYTHON="$BASE_PYTHON" bash scripts/wheel.sh | tail -1)"

# The runtime's probes come from the development build, which the unit tests need beside
# the installed package.
if [ ! -e tests/_probes ] || [ -z "$(ls tests/_probes/_selftest.*.so 2>/dev/null)" ]; then
    install_project
fi

WVENV="$ROOT/build/wheel-venv-$TAG"
rm -rf "$WVENV"
BASE="$("$PYTHON" -c 'import sys; print(sys._base_executable)')"
"$BASE" -m venv "$WVENV"
echo "==> installing $(basename "$WHEEL") into a fresh environment" >&2
# No compiler may run: a wheel that needed one would fail here instead of quietly building.
# mypy checks a user's script against the stubs and py.typed that the wheel itself ships.
CC=/bin/false CXX=/bin/false "$WVENV/bin/python" -m pip install -q --disable-pip-version-check \
    --only-binary varnel_sdk "$WHEEL" "pytest>=8" "qiskit-aer>=0.15" "mypy>=1.10"
for tool in cmake ninja nanobind scikit_build_core; do
    if "$WVENV/bin/python" -c "import importlib.util, sys; sys.exit(importlib.util.find_spec('$tool') is None)"; then
        echo "error: build tool $tool found in the wheel's environment" >&2
        exit 1
    fi
done

"$WVENV/bin/python" -c '
import sys, varnel_sdk
if not varnel_sdk.__file__.startswith(sys.prefix):
    sys.exit(f"error: varnel_sdk imported from {varnel_sdk.__file__}, not the wheel")'

echo "==> unit tests against the installed wheel" >&2
exec "$WVENV/bin/python" -m pytest tests --ignore=tests/e2e --ignore=tests/emulator \
    -p no:cacheprovider -q "$@"
