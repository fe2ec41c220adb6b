#!/usr/bin/env bash
# Sets up, builds and runs every test suite of tests/suites.txt (tools/testing/run_tests.py). Ends with
# the line "N passed, N failed" (the sanitizer run on its own line above it); exits non-zero on any
# failure, on a skipped test and on a missing suite.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
exec python3 tools/testing/run_tests.py
