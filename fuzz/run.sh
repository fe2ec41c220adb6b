#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan, replays each seed corpus
# and fuzzes each target for a while. Usage: fuzz/run.sh [seconds per target, default 30]
# (CI: a short run; by hand: fuzz/run.sh 3600). One core a target; findings are left in
# build-fuzz/findings/<target>/. FUZZ_ONLY="a b" runs only the targets named. FUZZ_JOBS=N compiles N
# sources and fuzzes N targets at a time (default 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-30}
jobs=${FUZZ_JOBS:-1}
out=${FUZZ_OUT:-$root/build-fuzz}
mkdir -p "$out"
# -fsanitize=function is left out as in the sanitizer build: clang 14 cannot emit it for split coroutines.
# Line tables are all a finding's stack trace needs.
flags=(-std=c++20 -gline-tables-only -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
       -I"$root/src"
       -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 -DBOOST_STACKTRACE_LINK)
# The ground most readers stand on, and the cryptography of the sealed files.
ground=(lib/json.cpp lib/error.cpp lib/text.cpp lib/base64.cpp lib/random.cpp lib/fatal.cpp lib/files.cpp
        lib/secret_string.cpp lib/records.cpp lib/runtime.cpp lib/mailbox.cpp lib/wiped_frees.cpp)
crypto=(-lcrypto -largon2 -licuuc -lboost_stacktrace_backtrace -ldl)
only=${FUZZ_ONLY:-}
# Each source is compiled once a run for all the targets that use it, through the checkout's compiler
# cache (tools/ccache_launcher.sh).
object_of() { local rel=${1#"$root"/}; echo "$out/obj/${rel//\//_}.o"; }
compile() {  # source object cflags...
  local source=$1 object=$2
  shift 2
  rm -f "$object"
  "$root/tools/ccache_launcher.sh" clang++ "${flags[@]}" "${pch_use[@]}" "$@" -c "$source" -o "$object" >"$object.log" 2>&1
}
# At most `jobs` background jobs at a time.
throttle() { while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done; }
declare -A objects_of=() libs_of=() compiled=()
names=()
mkdir -p "$out/obj"
# The headers most sources include, those of the core's precompiled header (SKARVEL_PCH_HEADERS in
# CMakeLists.txt), parsed once for all of them: a quarter of the compile time. No build time in it, so
# the compiler cache can keep the sources that use it. It is compiled from standard input, outside the
# cache: a precompiled header names the file it was made from and is refused once that file is gone, so
# one taken from the cache of another checkout (since removed) would fail every source here.
common="$out/obj/common_headers.hpp"
sed -n '/^set(SKARVEL_PCH_HEADERS/,/)/p' "$root/CMakeLists.txt" | grep -o '<[^>]*>' | sed 's/^/#include /' >"$common"
[[ -s "$common" ]] || { echo "FAIL: no SKARVEL_PCH_HEADERS in CMakeLists.txt"; exit 1; }
pch="$common.pch"
rm -f "$pch"
if ! clang++ "${flags[@]}" -Xclang -fno-pch-timestamp -x c++-header - -o "$pch" <"$common" >"$pch.log" 2>&1; then
  echo "FAIL: the precompiled header"; tail -30 "$pch.log"; exit 1
fi
pch_use=(-include-pch "$pch" -Xclang -fno-pch-timestamp)
for src in "$here"/*.cpp; do
  name=$(basename "$src" .cpp)
  if [[ -n "$only" && " $only " != *" $name "* ]]; then continue; fi
  # The sources each target needs beside its own file, and the libraries it links.
  libs=(-lfmt)
  cflags=()
  case "$name" in
    json_reader) extra=(lib/json.cpp lib/secret_string.cpp) libs+=(-lcrypto) ;;
    base64) extra=(lib/base64.cpp lib/secret_string.cpp) libs+=(-lcrypto) ;;
    wsl_output) extra=(pty/wsl_list.cpp lib/json.cpp lib/secret_string.cpp lib/text.cpp lib/error.cpp) libs+=(-licuuc -lcrypto) ;;
    sealed_container) extra=(vault/sealed.cpp vault/vault.cpp vault/secret.cpp "${ground[@]}") libs+=("${crypto[@]}") ;;
    export_workspace) extra=(workspace/export_file.cpp workspace/document.cpp vault/sealed.cpp vault/vault.cpp
                             vault/secret.cpp "${ground[@]}") libs+=("${crypto[@]}") ;;
    ppk_key) extra=(ssh/ppk.cpp ssh/openssh_key_text.cpp lib/base64.cpp lib/secret_string.cpp) libs+=(-lcrypto -largon2) ;;
    rdp_framing) extra=(rdp/framing.cpp rdp/wire.cpp rdp/standard_security/crypto.cpp lib/fatal.cpp
                        lib/openssl_error.cpp lib/secret_string.cpp)
                 libs+=(-lcrypto -lboost_stacktrace_backtrace -ldl) ;;
    rdp_server_security) extra=(rdp/framing.cpp rdp/standard_security/crypto.cpp lib/fatal.cpp
                                lib/openssl_error.cpp lib/secret_string.cpp)
                         libs+=(-lcrypto -lboost_stacktrace_backtrace -ldl) ;;
    credssp_message) extra=(rdp/credssp.cpp rdp/wire.cpp rdp/framing.cpp lib/secret_string.cpp)
                     libs+=(-lcrypto $(pkg-config --libs winpr2)) cflags=($(pkg-config --cflags winpr2)) ;;
    kdc_reply) extra=(rdp/kerberos/kdc_reply.cpp) libs+=(-lkrb5) ;;
    sftp_packet) extra=(files/sftp/wire.cpp lib/error.cpp lib/text.cpp) libs+=(-licuuc) ;;
    ftp_reply) extra=(files/ftp/reply.cpp files/ftp/listing.cpp files/remote_entry.cpp files/remote_path.cpp
                      lib/json.cpp lib/secret_string.cpp lib/error.cpp lib/text.cpp) libs+=(-licuuc -lcrypto) ;;
    socks5_request) extra=(tunnel/socks.cpp tunnel/address_text.cpp lib/text.cpp lib/error.cpp lib/fatal.cpp)
                    libs+=(-licuuc -lboost_stacktrace_backtrace -ldl) ;;
    web_address) extra=(web/address.cpp web/url.cpp lib/text.cpp lib/error.cpp) libs+=(-licuuc -lidn2) ;;
    websocket_frames) extra=(shell/devhost/websocket_frames.cpp lib/secret_string.cpp lib/text.cpp) libs+=(-licuuc -lcrypto) ;;
    *) echo "no sources listed for $name" >&2; exit 2 ;;
  esac
  names+=("$name")
  libs_of[$name]="${libs[*]}"
  objects_of[$name]=""
  for source in "$src" "${extra[@]/#/$root/src/}"; do
    object=$(object_of "$source")
    objects_of[$name]+=" $object"
    if [[ -z "${compiled[$object]:-}" ]]; then
      compiled[$object]=1
      throttle
      compile "$source" "$object" "${cflags[@]}" &
    fi
  done
done
wait

# One target: linked, its corpus replayed, then fuzzed. Its report goes to $out/<target>.out; it exits
# non-zero on a failure.
fuzz_one() {
  local name=$1 object
  local -a objects=(${objects_of[$name]}) libs=(${libs_of[$name]})
  : >"$out/$name.build.log"
  for object in "${objects[@]}"; do
    if [[ ! -f "$object" ]]; then
      cat "$object.log" >>"$out/$name.build.log"
      echo "FAIL $name: build"; tail -30 "$out/$name.build.log"; return 1
    fi
  done
  if ! clang++ "${flags[@]}" "${objects[@]}" "${libs[@]}" -o "$out/$name" 2>>"$out/$name.build.log"; then
    echo "FAIL $name: build"; tail -30 "$out/$name.build.log"; return 1
  fi
  local work
  work=$(mktemp -d)
  cp "$here/corpus/$name"/* "$work/" 2>/dev/null || true
  mkdir -p "$out/findings/$name"
  echo "== $name: corpus replay, then ${seconds}s"
  if ! "$out/$name" -runs=0 "$here/corpus/$name" >"$out/$name.replay.log" 2>&1; then
    echo "FAIL $name: corpus replay"; tail -20 "$out/$name.replay.log"; rm -rf "$work"; return 1
  fi
  local rc=0
  if ! "$out/$name" -max_total_time="$seconds" -max_len=65536 -artifact_prefix="$out/findings/$name/" "$work" \
      >"$out/$name.fuzz.log" 2>&1; then
    echo "FAIL $name: a finding in $out/findings/$name/"; tail -30 "$out/$name.fuzz.log"; rc=1
  fi
  grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$out/$name.fuzz.log" | tail -1 || true
  rm -rf "$work"
  return $rc
}

for name in "${names[@]}"; do
  rm -f "$out/$name.failed"
  throttle
  { fuzz_one "$name" >"$out/$name.out" 2>&1 || touch "$out/$name.failed"; } &
done
wait
status=0
for name in "${names[@]}"; do
  if [[ -e "$out/$name.failed" ]]; then
    status=1
    cat "$out/$name.out" >&2
  else
    cat "$out/$name.out"
  fi
done
exit $status
