#!/usr/bin/env bash
# Runs the whole test suite (unit and end-to-end) on a fresh machine or an existing checkout.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
install_project
cd "$ROOT"
exec "$PYTHON" -m pytest tests "$@"
