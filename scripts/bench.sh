#!/usr/bin/env bash
# Runs the performance benchmarks against the local emulator and prints their figures
# (bench/results.json gets the same table). Options go to `python -m bench`, e.g. --quick.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
install_project
cd "$ROOT"
exec "$PYTHON" -m bench "$@"
