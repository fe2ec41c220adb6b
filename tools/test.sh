#!/usr/bin/env bash
# Sets up, builds and runs every test. Ends with the line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh || exit 1

passed=0; failed=0
count_ctest() {  # $1: build dir
  local log; log="$(cd "$1" && pwd)/ctest.log"
  (cd "$1" && ctest --output-on-failure -j"$(nproc)" 2>&1 | tee "$log" | tail -40) || true
  local total fails
  total=$(grep -Eo 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  fails=$(grep -Eo '[0-9]+ tests failed out of' "$log" | grep -Eo '^[0-9]+' || echo 0)
  if [ -z "$total" ]; then total=0; fi
  if [ -z "$fails" ]; then fails=0; fi
  if [ "$total" = 0 ] && ! grep -q 'tests passed' "$log"; then fails=$((fails + 1)); fi
  passed=$((passed + total - fails)); failed=$((failed + fails))
}

# The interface first: the C++ build embeds its files.
if [ -f ui/package.json ]; then
  (cd ui && npm run build) || { echo "interface build failed"; failed=$((failed + 1)); }
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build -j"$(nproc)" \
  || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }
count_ctest build

if [ "${SKARVEL_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKARVEL_SANITIZE=ON >/dev/null \
    && cmake --build build-asan -j"$(nproc)" && count_ctest build-asan \
    || { echo "sanitizer build failed"; failed=$((failed + 1)); }
fi

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  log=$(mktemp)
  (cd ui && NO_COLOR=1 npm test 2>&1) | tee "$log" | tail -30
  # The interface's test command ends with its own line "interface: N passed, N failed".
  line=$(grep -E '^interface: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
  if [ -n "$line" ]; then
    p=$(echo "$line" | grep -Eo '[0-9]+ passed' | grep -Eo '[0-9]+'); f=$(echo "$line" | grep -Eo '[0-9]+ failed' | grep -Eo '[0-9]+')
    passed=$((passed + p)); failed=$((failed + f))
  else
    echo "interface tests did not run"; failed=$((failed + 1))
  fi
  rm -f "$log"
fi

# End to end: the built interface in headless Chromium against the real core through the dev host.
if [ -f ui/e2e/run.mjs ]; then
  log=$(mktemp)
  (cd ui && SKARVEL_DEVHOST="$PWD/../build/skarvel-devhost" npm run --silent e2e 2>&1) | tee "$log" | tail -30
  line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [ -n "$line" ]; then
    p=$(echo "$line" | grep -Eo '[0-9]+ passed' | grep -Eo '[0-9]+'); f=$(echo "$line" | grep -Eo '[0-9]+ failed' | grep -Eo '[0-9]+')
    passed=$((passed + p)); failed=$((failed + f))
  else
    echo "end-to-end tests did not run"; failed=$((failed + 1))
  fi
  rm -f "$log"
fi

# Fuzz targets: every seed corpus replayed and every target fuzzed briefly (longer runs: fuzz/run.sh N).
if [ -x fuzz/run.sh ]; then
  if FUZZ_OUT="$PWD/build-fuzz" bash fuzz/run.sh "${SKARVEL_FUZZ_SECONDS:-20}"; then
    passed=$((passed + 1))
  else
    echo "fuzz suite failed"; failed=$((failed + 1))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
