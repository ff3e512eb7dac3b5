#!/usr/bin/env bash
# Runs the whole test suite (unit and end-to-end) on a fresh machine or an existing checkout.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
install_project
cd "$ROOT"
if [ $# -gt 0 ]; then
    exec "$PYTHON" -m pytest "$@"
fi
# The whole suite: every test, then the shipped wheel's own stage.
"$PYTHON" -m pytest
bash scripts/test_wheel.sh
