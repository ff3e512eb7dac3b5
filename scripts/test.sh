#!/usr/bin/env bash
# Runs the whole test suite (unit and end-to-end) on a fresh machine or an existing checkout.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
install_project
cd "$ROOT"
# With no path among the arguments pytest takes its testpaths: the whole suite.
exec "$PYTHON" -m pytest "$@"
