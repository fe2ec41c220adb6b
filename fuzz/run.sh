#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan, replays each seed corpus
# and fuzzes each target for a while. Usage: fuzz/run.sh [seconds per target, default 30]
# (CI: a short run; by hand: fuzz/run.sh 3600). One core; findings are left in fuzz/out/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-30}
out=${FUZZ_OUT:-$root/build-fuzz}
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
status=0
for src in "$here"/*.cpp; do
  name=$(basename "$src" .cpp)
  case "$name" in
    json_reader) extra=("$root/src/lib/json.cpp") ;;
    *) echo "no sources listed for $name" >&2; exit 2 ;;
  esac
  clang++ "${flags[@]}" "$src" "${extra[@]}" -lfmt -o "$out/$name"
  work=$(mktemp -d)
  cp "$here/corpus/$name"/* "$work/" 2>/dev/null || true
  mkdir -p "$out/findings/$name"
  echo "== $name: corpus replay, then ${seconds}s"
  if ! "$out/$name" -runs=0 "$here/corpus/$name" >"$out/$name.replay.log" 2>&1; then
    echo "FAIL $name: corpus replay" >&2; tail -20 "$out/$name.replay.log" >&2; status=1; continue
  fi
  if ! "$out/$name" -max_total_time="$seconds" -max_len=65536 -artifact_prefix="$out/findings/$name/" "$work" \
      >"$out/$name.fuzz.log" 2>&1; then
    echo "FAIL $name: a finding in $out/findings/$name/" >&2; tail -30 "$out/$name.fuzz.log" >&2; status=1
  fi
  grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$out/$name.fuzz.log" | tail -1 || true
  rm -rf "$work"
done
exit $status
