#!/usr/bin/env python3
"""Builds and runs every test suite, then judges each test from its framework's own report.

  run_tests.py              the interface build, the C++ build, CTest, the sanitizer build and its
                            CTest run, vitest and the end-to-end run; exit 1 on any failure
  run_tests.py --self-test FAKE_SUITE
                            shows that the verdicts are right on a GoogleTest program whose tests
                            pass, fail, abort, skip and exit early (see self_test.py)

Every suite of tests/suites.txt must run at least one test; a skipped test counts as failed. The last
line is "N passed, N failed" for the suites of the normal build; the sanitizer run (the same CTest
groups again under ASan and UBSan) is shown on its own line above it and not added to that figure.
CTEST_PARALLEL_LEVEL and CMAKE_BUILD_PARALLEL_LEVEL, when set, choose the number of jobs; otherwise
they follow the cores the run may use (schedule.py), which also decides whether the later trees are
built beside the tests of the earlier ones.
"""
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schedule  # noqa: E402
import verdicts as V  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SUITES_FILE = os.path.join(ROOT, "tests", "suites.txt")


# Steps that run beside each other write whole lines.
OUTPUT = threading.Lock()


def say(text=""):
    with OUTPUT:
        print(text, flush=True)


def run_logged(cmd, log_path, cwd=ROOT, env=None, echo=False):
    """Runs cmd with its output in log_path (and on our output when `echo`); its exit code."""
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace")
        for line in p.stdout:
            log.write(line)
            if echo:
                with OUTPUT:
                    sys.stdout.write(line)
                    sys.stdout.flush()
        return p.wait()


def log_tail(path, n=30):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return V.tail(f.read(), n)
    except OSError:
        return ""


def step(title, cmd, log_path, **kw):
    """A build step; True when it succeeded (its log's end is shown when not)."""
    say(f"== {title}")
    rc = run_logged(cmd, log_path, **kw)
    if rc != 0:
        say(log_tail(log_path))
        say(f"== {title}: FAILED (exit code {rc}; log: {os.path.relpath(log_path, ROOT)})")
    return rc == 0


def jobs_args(env_name, jobs):
    return [] if os.environ.get(env_name) else ["-j", str(jobs)]


def cost_data(build_dir):
    """The file where CTest keeps each test's last times; with -j it starts the longest first."""
    return os.path.join(build_dir, "Testing", "Temporary", "CTestCostData.txt")


def seed_costs(build_dir, from_dir):
    """A tree that has no test times of its own yet starts from those of from_dir (the same tests,
    built otherwise): its longest tests start first from its first run on."""
    source, target = cost_data(from_dir), cost_data(build_dir)
    if os.path.exists(source) and not os.path.exists(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)


def run_ctest(build_dir, log_dir, echo=True, select=None):
    """Runs CTest in build_dir: (the verdict of every registered test, None), or ([], why) when CTest
    cannot list them. A test's GoogleTest report is removed before the run, so only a report this run
    wrote can count. `select`: a CTest -R pattern for the tests to list and run."""
    chosen = ["-R", select] if select else []
    listing = subprocess.run(["ctest", "--show-only=json-v1"] + chosen, cwd=build_dir, capture_output=True, text=True)
    if listing.returncode != 0:
        return [], "ctest cannot list the tests: " + V.first_lines(listing.stderr)
    registered = V.registered_ctests(listing.stdout)
    for _, _, command, _ in registered:
        for arg in command:
            m = V.GTEST_OUTPUT.match(arg)
            if m and os.path.exists(m.group(1)):
                os.remove(m.group(1))
    junit = os.path.join(log_dir, "ctest-junit.xml")
    if os.path.exists(junit):
        os.remove(junit)
    log = os.path.join(log_dir, "ctest.log")
    run_logged(["ctest", "--output-on-failure", "--output-junit", junit] + chosen
               + jobs_args("CTEST_PARALLEL_LEVEL", schedule.ctest_jobs()), log, cwd=build_dir, echo=echo)
    with open(log, encoding="utf-8", errors="replace") as f:
        reasons = V.ctest_reasons(f.read())
    return V.ctest_verdicts(registered, V.junit_results(junit), reasons), None


def cmake_build(build_dir, extra, log_dir, targets=None, env=None, prefix=()):
    """Configures and builds a tree (its commands under `prefix`, e.g. nice); True when both worked."""
    configure = list(prefix) + ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"] + extra
    build = list(prefix) + ["cmake", "--build", build_dir] + jobs_args("CMAKE_BUILD_PARALLEL_LEVEL",
                                                                       schedule.build_jobs())
    if targets:
        build += ["--target"] + list(targets)
    name = os.path.basename(build_dir)
    return (step(f"configure {name}", configure, os.path.join(log_dir, "configure.log"), env=env)
            and step(f"build {name}", build, os.path.join(log_dir, "build.log"), env=env))


def print_failures(verdicts, heading):
    bad = [v for v in verdicts if v.outcome != V.PASSED]
    for v in bad:
        what = "FAILED" if v.outcome == V.FAILED else "SKIPPED (every test must run: counted as failed)"
        say(f"{what}  {heading}{v.suite}  {v.name}")
        for line in (v.reason or "").splitlines():
            say(f"        {line}")


def per_suite_lines(verdicts, order, label):
    for suite in order:
        mine = [v for v in verdicts if v.suite == suite]
        p, f = V.counts(mine)
        say(f"  {label}{suite}: {p} passed, {f} failed")


def run_vitest(suite, ui, logs):
    report = os.path.join(logs, f"vitest-{suite}.json")
    if os.path.exists(report):
        os.remove(report)
    say(f"== vitest ({suite})")
    rc = run_logged(["npm", "test", "--", "--reporter=default", "--reporter=json", f"--outputFile.json={report}"],
                    os.path.join(logs, f"vitest-{suite}.log"), cwd=ui, env=dict(os.environ, NO_COLOR="1"), echo=True)
    return V.vitest_verdicts(suite, report, rc, root=ui)


def run_e2e(suite, ui, logs, devhost):
    report = os.path.join(logs, f"e2e-{suite}.json")
    if os.path.exists(report):
        os.remove(report)
    say(f"== end to end ({suite})")
    env = dict(os.environ, NO_COLOR="1", SKARVEL_DEVHOST=devhost)
    rc = run_logged(["node", "e2e/run.mjs", "--report", report], os.path.join(logs, f"e2e-{suite}.log"),
                    cwd=ui, env=env, echo=True)
    return V.e2e_verdicts(suite, report, rc)


ASAN = os.path.join(ROOT, "build-asan")
# The trees the run builds carry only the line tables that stack traces and sanitizer reports are
# symbolized from: full debug information takes a quarter more of their compile time (the normal tree:
# 916 s against 723 s of processor time) and is read by no one.
DEBUG_INFO = "-gline-tables-only"
# The normal and ThreadSanitizer trees.
OPTIMIZED_FLAGS = ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG " + DEBUG_INFO]
# The ASan+UBSan tree is optimized a little, as AddressSanitizer advises: at -O0 its tests took twice
# the processor time (1,078 s against 548 s on two cores, every CTest group), more than the 376 s the
# build takes beside the tests for it.
SANITIZER_OPTIMIZATION = "-O1"
GCC = os.path.join(ROOT, "build-gcc")
TSAN = os.path.join(ROOT, "build-tsan")


def build_sanitizer(prefix):
    """The ASan+UBSan tree; None when built, else why not."""
    if os.environ.get("SKARVEL_SKIP_SANITIZE") == "1":
        return "not run: SKARVEL_SKIP_SANITIZE=1"
    ok = cmake_build(ASAN, ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=" + SANITIZER_OPTIMIZATION + " " + DEBUG_INFO,
                            "-DSKARVEL_SANITIZE=ON"] + NO_BENCHMARKS,
                     os.path.join(ASAN, "test-logs"), prefix=prefix)
    return None if ok else "the sanitizer build failed"


def run_sanitizer(ctest_groups, not_built, build):
    """The CTest groups again in the ASan+UBSan build: its own SuiteRun."""
    run = V.SuiteRun()
    if not_built:
        run.verdicts.append(V.Verdict("all groups", "(the run)", V.FAILED, not_built))
    else:
        seed_costs(ASAN, build)
        found, why = run_ctest(ASAN, os.path.join(ASAN, "test-logs"))
        run.verdicts += found
        V.check_suites(run, ctest_groups, {g: why for g in ctest_groups} if why else None)
    return run


def test_programs():
    """The test programs CMakeLists.txt makes: one per folder of tests/ holding sources."""
    out = []
    for name in sorted(os.listdir(os.path.join(ROOT, "tests"))):
        folder = os.path.join(ROOT, "tests", name)
        if name in ("fixtures", "support") or not os.path.isdir(folder):
            continue
        if any(f.endswith(".cpp") for f in os.listdir(folder)):
            out.append("test_" + name)
    return out


# The runtime's tests run under ThreadSanitizer: the ground (runtime, queues, cancellation, session
# registry, thread roles, TCP connect), the SSH owner threads and terminal sessions, the bridge
# with its page queue, the FTP transfers on their own threads and the SFTP sessions on their own loops.
# The 300 MB re-key floods are left to the plain build. Of the shell's tests only the bridge's and the
# page queue's, and the shell access's, are built there (none of the desktop programs they do not start).
TSAN_SOURCES = ["lib", "ssh", "shell/bridge_test.cpp", "shell/shell_access_test.cpp", "shell/ui_queue_test.cpp",
                "files/ftp_session_end_test.cpp", "files/sftp_session_test.cpp", "files/sftp_commands_test.cpp"]
TSAN_PROGRAMS = ["test_lib", "test_ssh", "test_shell", "test_files"]
TSAN_TESTS = r"^(CancelToken|FileWriteOrder|Mailbox|OwnThread|SessionRegistry|ThreadRole|ConnectTcp|Dispatcher|SshTest|SshKeys|SshPaths|BridgeTest|ShellAccess|UiQueue|FtpSessionEnd|SftpClient|SftpCommands)\."
# The trees beside the normal one never run the benchmarks.
NO_BENCHMARKS = ["-DSKARVEL_BENCHMARKS=OFF"]


def build_gcc(prefix):
    """The g++ tree, built only: the core with the protocol library's module, and the test programs
    without their runs' preparation (test discovery) or the programs their tests start. Its verdict."""
    logs = os.path.join(GCC, "test-logs")
    os.makedirs(logs, exist_ok=True)
    env = dict(os.environ, CXX="g++", CC="gcc")
    ok = cmake_build(GCC, ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG",
                           "-DSKARVEL_TESTS_BUILD_ONLY=ON"] + NO_BENCHMARKS,
                     logs, targets=["skarvel_core", "skarvel-rdp"] + test_programs(), env=env, prefix=prefix)
    return V.Verdict("g++", "the core and the test programs build clean", V.PASSED if ok else V.FAILED,
                     "" if ok else log_tail(os.path.join(logs, "build.log")))


def build_tsan(prefix):
    """The ThreadSanitizer tree: only the test programs its run needs. True when built."""
    logs = os.path.join(TSAN, "test-logs")
    os.makedirs(logs, exist_ok=True)
    return cmake_build(TSAN, OPTIMIZED_FLAGS + ["-DSKARVEL_TSAN=ON", "-DSKARVEL_TESTS=" + ";".join(TSAN_SOURCES)]
                       + NO_BENCHMARKS, logs,
                       targets=TSAN_PROGRAMS, prefix=prefix)


def run_tsan(built, build):
    """The runtime's tests under ThreadSanitizer: the verdicts of the suite "tsan"."""
    if not built:
        return [V.Verdict("tsan", "(the run)", V.FAILED, "the ThreadSanitizer build failed")]
    os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1")
    seed_costs(TSAN, build)
    found, why = run_ctest(TSAN, os.path.join(TSAN, "test-logs"), select=TSAN_TESTS)
    for v in found:
        v.suite = "tsan"
    return found or [V.Verdict("tsan", "(the run)", V.FAILED, why or "no test ran")]


def run_fuzz():
    """Every fuzz target: its seed corpus replayed, then fuzzed briefly (SKARVEL_FUZZ_SECONDS, default
    10 s each); one verdict for the suite."""
    run = V.SuiteRun()
    script = os.path.join(ROOT, "fuzz", "run.sh")
    out = os.path.join(ROOT, "build-fuzz")
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, FUZZ_OUT=out)
    env.setdefault("FUZZ_JOBS", str(schedule.cores()))  # each target on a core of its own
    ok = os.path.exists(script) and step(
        "fuzz targets", ["bash", script, os.environ.get("SKARVEL_FUZZ_SECONDS", "10")], os.path.join(out, "run.log"),
        env=env)
    run.verdicts.append(V.Verdict("fuzz", "every corpus replayed and every target fuzzed", V.PASSED if ok else V.FAILED,
                                  "" if ok else log_tail(os.path.join(out, "run.log"))))
    return run


def main():
    expected = V.read_expected_suites(SUITES_FILE)
    ctest_groups = [n for k, n in expected if k == "ctest"]
    vitest_suites = [n for k, n in expected if k == "vitest"]
    e2e_suites = [n for k, n in expected if k == "e2e"]
    all_suites = ctest_groups + vitest_suites + e2e_suites

    build = os.path.join(ROOT, "build")
    logs = os.path.join(build, "test-logs")
    os.makedirs(logs, exist_ok=True)
    main_run = V.SuiteRun()
    why_missing = {}  # suite -> why it could not run

    # The interface first: the C++ build embeds its files.
    ui = os.path.join(ROOT, "ui")
    if not os.path.exists(os.path.join(ui, "package.json")):
        why_missing.update({s: "ui/package.json is missing" for s in vitest_suites + e2e_suites})
    elif not step("interface build", ["npm", "run", "build"], os.path.join(logs, "ui-build.log"), cwd=ui):
        why_missing.update({s: "the interface build failed" for s in e2e_suites})

    kinds = {k for k, _ in expected}
    later = []  # (name, build): the trees whose tests come after the normal tree's
    if "sanitizer" in kinds:
        later.append(("sanitizer", build_sanitizer))
    if "tsan" in kinds:
        later.append(("tsan", build_tsan))
    if "gcc" in kinds:
        later.append(("gcc", build_gcc))
    lane = schedule.BuildLane(later, beside=schedule.overlapping())

    if cmake_build(build, OPTIMIZED_FLAGS, logs):
        found, why = run_ctest(build, logs)
        main_run.verdicts += found
        if why:
            why_missing.update({g: why for g in ctest_groups})
    else:
        for s in ctest_groups + e2e_suites:
            why_missing.setdefault(s, "the C++ build failed")

    for suite in vitest_suites:
        if suite not in why_missing:
            r = run_vitest(suite, ui, logs)
            main_run.verdicts += r.verdicts
            main_run.broken.update(r.broken)
    for suite in e2e_suites:
        if suite not in why_missing:
            r = run_e2e(suite, ui, logs, os.path.join(build, "skarvel-devhost"))
            main_run.verdicts += r.verdicts
            main_run.broken.update(r.broken)
    V.check_suites(main_run, all_suites, why_missing)

    # The later runs, each once its tree is built: the first in line whose tree is ready, else the
    # fuzz targets (their script builds them), else the first in line.
    sanitizer_run = V.SuiteRun() if "sanitizer" in kinds else None
    toolchains, fuzz = V.SuiteRun(), V.SuiteRun()

    def sanitizer_tests():
        sanitizer_run.verdicts.extend(run_sanitizer(ctest_groups, lane.result("sanitizer"), build).verdicts)

    def tsan_tests():
        toolchains.verdicts.extend(run_tsan(lane.result("tsan"), build))

    def gcc_verdict():
        toolchains.verdicts.insert(0, lane.result("gcc"))

    def fuzz_targets():
        fuzz.verdicts.extend(run_fuzz().verdicts)

    in_line = [(tree, run) for kind, tree, run in (("sanitizer", "sanitizer", sanitizer_tests), ("tsan", "tsan", tsan_tests),
                                                  ("gcc", "gcc", gcc_verdict), ("fuzz", None, fuzz_targets))
               if kind in kinds]
    while in_line:
        ready = [r for r in in_line if r[0] is None or lane.ready(r[0])]
        chosen = ready[0] if ready else in_line[0]
        in_line.remove(chosen)
        chosen[1]()
    apart = []  # (label, SuiteRun): runs shown apart from the headline figure
    if "gcc" in kinds or "tsan" in kinds:
        apart.append(("other toolchains (g++ build, ThreadSanitizer)", toolchains))
    if "fuzz" in kinds:
        apart.append(("fuzz targets", fuzz))

    say()
    say("== results")
    per_suite_lines(main_run.verdicts, all_suites, "")
    print_failures(main_run.verdicts, "")
    sanitizer_failed = 0
    if sanitizer_run is not None:
        print_failures(sanitizer_run.verdicts, "sanitizer run: ")
        sp, sanitizer_failed = V.counts(sanitizer_run.verdicts)
        say(f"sanitizer run (ASan+UBSan, the CTest groups again, not in the figure below): "
            f"{sp} passed, {sanitizer_failed} failed")
    apart_failed = 0
    for label, run in apart:
        print_failures(run.verdicts, label + ": ")
        ap, af = V.counts(run.verdicts)
        apart_failed += af
        say(f"{label} (not in the figure below): {ap} passed, {af} failed")
    passed, failed = V.counts(main_run.verdicts)
    say(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and sanitizer_failed == 0 and apart_failed == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--self-test":
        import self_test  # noqa: E402
        sys.exit(self_test.main(sys.argv[2:]))
    sys.exit(main())
