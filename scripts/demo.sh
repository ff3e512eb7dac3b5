#!/usr/bin/env bash
# Runs the demo: starts the local emulator, signs in, submits circuits, waits for results.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
install_project
cd "$ROOT"
exec "$PYTHON" demo/demo.py "$@"
