# The core under other toolchains, sourced by tools/test.sh (which gives count_ctest, passed and failed):
#  - g++ 12: the core library and every test program built in build-gcc (built only: the warnings are
#    what differs, and they are errors);
#  - ThreadSanitizer: the runtime's tests (owner threads, queues, sessions, the bridge) built in
#    build-tsan and run once.
# SKARVEL_SKIP_TOOLCHAINS=1 skips both.

toolchain_launcher=()
if command -v ccache >/dev/null 2>&1; then
  toolchain_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# Test programs, one per folder of tests/ (as CMakeLists.txt makes them).
toolchain_test_targets() {
  local d name
  for d in tests/*/; do
    name=$(basename "$d")
    [ "$name" = fixtures ] || [ "$name" = support ] && continue
    compgen -G "$d*.cpp" >/dev/null && echo "test_$name"
  done
}

if [ "${SKARVEL_SKIP_TOOLCHAINS:-0}" != 1 ]; then
  # shellcheck disable=SC2046
  CXX=g++ CC=gcc cmake -S . -B build-gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" "${toolchain_launcher[@]}" >/dev/null \
    && cmake --build build-gcc -j"$(nproc)" --target skarvel_core $(toolchain_test_targets) \
    && echo "g++ build: clean" \
    || { echo "g++ build failed"; failed=$((failed + 1)); }
fi

if [ "${SKARVEL_SKIP_TOOLCHAINS:-0}" != 1 ]; then
  # The runtime's tests: the ground (runtime, queues, cancellation, session registry, thread roles),
  # the SSH owner threads and terminal sessions, and the bridge with its page queue. The 300 MB
  # re-key floods are left to the plain build.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_TSAN=ON "${toolchain_launcher[@]}" >/dev/null \
    && cmake --build build-tsan -j"$(nproc)" --target test_lib test_ssh test_shell \
    && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" && count_ctest build-tsan \
         -R '^(CancelToken|Mailbox|SessionRegistry|ThreadRole|ConnectTcp|Dispatcher|SshTest|SshKeys|SshPaths|BridgeTest|UiQueue)\.' \
    || { echo "ThreadSanitizer build failed"; failed=$((failed + 1)); }
fi
