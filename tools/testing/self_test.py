"""The test runner's own check (run as `run_tests.py --self-test FAKE_SUITE`, a CTest of the group
"runner").

It registers the tests of fake_suite.cpp with CTest the way gtest_discover_tests does, plus a few
plain commands, runs them through the runner's CTest step and checks each verdict; then it feeds the
vitest and end-to-end readers reports of the shapes those tools write, and checks the suite list
rule. Exit code 1 when any verdict is wrong.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import run_tests
import schedule
import verdicts as V

# CTest name -> (outcome, a text the reason must contain)
EXPECTED_CTEST = {
    "Fake.Passes": (V.PASSED, ""),
    "Fake.Fails": (V.FAILED, "arithmetic"),
    "Fake.Aborts": (V.FAILED, "without its GoogleTest report (Subprocess aborted)"),
    "Fake.FailsThenExitsZero": (V.FAILED, "without its GoogleTest report (exit code 0)"),
    "Fake.Skips": (V.SKIPPED, "the server did not start"),
    "Fake.PassesThenTheProgramFails": (V.FAILED, "the program failed after the test"),
    "Fake.Hangs": (V.FAILED, "without its GoogleTest report (Timeout)"),
    "Fake.WithoutReport": (V.FAILED, "registered without --gtest_output"),
    "Fake.ServerEndsBeforeItIsReady": (V.FAILED, "the fake server ended (exit status 3) before it was ready"),
    "Fake.ServerEndsDuringTheTest": (V.FAILED, "the fake server ended during the test (exit status 4)"),
    "Fake.ServerStoppedByItsFixture": (V.PASSED, ""),
    "plain_check_passes": (V.PASSED, ""),
    "plain_check_fails": (V.FAILED, "Failed"),
}


def cmake_quote(s):
    return "[==[" + s + "]==]"


def write_ctest_file(folder, fake, reports):
    lines = []
    for name in EXPECTED_CTEST:
        if name.startswith("Fake."):
            cmd = [fake, f"--gtest_filter={name}", "--gtest_also_run_disabled_tests"]
            if name != "Fake.WithoutReport":
                cmd.append(f"--gtest_output=xml:{reports}/{name}.xml")
            label = "fake"
        else:
            cmd = ["/bin/true" if name.endswith("passes") else "/bin/false"]
            label = "plain"
        lines.append("add_test(" + " ".join(cmake_quote(c) for c in [name] + cmd) + ")")
        lines.append(f"set_tests_properties({cmake_quote(name)} PROPERTIES LABELS {label} TIMEOUT 3 "
                     f"SKIP_REGULAR_EXPRESSION {cmake_quote(chr(92) + '[  SKIPPED ' + chr(92) + ']')})")
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")


class Checks:
    def __init__(self):
        self.bad = 0

    def expect(self, what, ok, detail=""):
        print(("ok    " if ok else "WRONG ") + what + ("" if ok else f"\n      {detail}"))
        if not ok:
            self.bad += 1

    def verdict(self, found, name, outcome, reason_part):
        v = next((v for v in found if v.name == name), None)
        if v is None:
            self.expect(f"{name}: {outcome}", False, "no verdict at all")
            return
        good = v.outcome == outcome and reason_part in v.reason
        self.expect(f"{name}: {outcome}", good, f"got {v.outcome}: {v.reason!r}")


def check_ctest(c, fake, tmp):
    folder = os.path.join(tmp, "ctest")
    reports = os.path.join(tmp, "reports")
    os.makedirs(folder)
    os.makedirs(reports)
    write_ctest_file(folder, fake, reports)
    # A report left by an earlier run must not count for a test that now aborts.
    with open(os.path.join(reports, "Fake.Aborts.xml"), "w") as f:
        f.write('<testsuites><testsuite><testcase name="Aborts" classname="Fake" status="run" result="completed"/>'
                "</testsuite></testsuites>")
    found, why = run_tests.run_ctest(folder, folder, echo=False)
    c.expect("CTest lists the tests", why is None, why)
    for name, (outcome, part) in EXPECTED_CTEST.items():
        c.verdict(found, name, outcome, part)
    p, f = V.counts(found)
    c.expect("a skip counts as failed: 3 passed, 10 failed", (p, f) == (3, 10), f"got {p} passed, {f} failed")


def check_vitest(c, tmp):
    ui = os.path.join(tmp, "ui")
    report = os.path.join(tmp, "vitest.json")
    data = {"success": False, "testResults": [
        {"name": f"{ui}/tests/broken.test.ts", "status": "failed", "message": 'Failed to resolve import "./gone"',
         "assertionResults": []},
        {"name": f"{ui}/tests/mixed.test.ts", "status": "failed", "message": "", "assertionResults": [
            {"fullName": "passes", "status": "passed", "failureMessages": []},
            {"fullName": "fails", "status": "failed", "failureMessages": ["AssertionError: expected 1 to be 2"]},
            {"fullName": "skipped", "status": "skipped", "failureMessages": []},
            {"fullName": "todo", "status": "todo", "failureMessages": []}]}]}
    with open(report, "w") as f:
        json.dump(data, f)
    r = V.vitest_verdicts("interface", report, 1, root=ui)
    c.verdict(r.verdicts, "tests/broken.test.ts", V.FAILED, "could not be loaded")
    c.verdict(r.verdicts, "tests/mixed.test.ts > passes", V.PASSED, "")
    c.verdict(r.verdicts, "tests/mixed.test.ts > fails", V.FAILED, "expected 1 to be 2")
    c.verdict(r.verdicts, "tests/mixed.test.ts > skipped", V.SKIPPED, "")
    c.verdict(r.verdicts, "tests/mixed.test.ts > todo", V.SKIPPED, "")

    # No test files: vitest exits 1 with an empty report.
    with open(report, "w") as f:
        json.dump({"success": False, "testResults": []}, f)
    r = V.check_suites(V.vitest_verdicts("interface", report, 1, root=ui), ["interface"])
    c.verdict(r.verdicts, "(the suite)", V.FAILED, "vitest exited with code 1")
    # A non-zero exit with only passing tests is a failure; so is a missing report.
    with open(report, "w") as f:
        json.dump({"testResults": [{"name": "a.test.ts", "status": "passed",
                                    "assertionResults": [{"fullName": "x", "status": "passed"}]}]}, f)
    r = V.check_suites(V.vitest_verdicts("interface", report, 2), ["interface"])
    c.verdict(r.verdicts, "(the suite)", V.FAILED, "exited with code 2")
    r = V.check_suites(V.vitest_verdicts("interface", os.path.join(tmp, "absent.json"), 1), ["interface"])
    c.verdict(r.verdicts, "(the suite)", V.FAILED, "wrote no report")


def check_e2e(c, tmp):
    report = os.path.join(tmp, "e2e.json")
    with open(report, "w") as f:
        json.dump({"tests": [{"name": "a", "status": "passed"},
                             {"name": "b", "status": "skipped", "reason": "the core has no vault_create yet"},
                             {"name": "c", "status": "failed", "reason": "no dev host at /x"}]}, f)
    r = V.e2e_verdicts("e2e", report, 1)
    c.verdict(r.verdicts, "a", V.PASSED, "")
    c.verdict(r.verdicts, "b", V.SKIPPED, "vault_create")
    c.verdict(r.verdicts, "c", V.FAILED, "no dev host")
    r = V.check_suites(V.e2e_verdicts("e2e", os.path.join(tmp, "absent.json"), 0), ["e2e"])
    c.verdict(r.verdicts, "(the suite)", V.FAILED, "wrote no report")


def check_suite_list(c):
    run = V.SuiteRun(verdicts=[V.Verdict("lib", "A.b", V.PASSED), V.Verdict("stray", "C.d", V.PASSED)])
    V.check_suites(run, ["lib", "vault"], {"vault": "the C++ build failed"})
    c.verdict([v for v in run.verdicts if v.suite == "vault"], "(the suite)", V.FAILED, "the C++ build failed")
    c.verdict([v for v in run.verdicts if v.suite == "stray"], "(the suite)", V.FAILED, "does not list")
    p, f = V.counts(run.verdicts)
    c.expect("a missing suite and an unlisted one fail: 2 passed, 2 failed", (p, f) == (2, 2), f"{p}, {f}")


def check_schedule(c):
    # The job counts follow the cores the run may use, not the machine's: on one allowed core CTest
    # runs its fewest jobs, the build one, and nothing is built beside the tests.
    probe = ("import os, schedule; os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]}); "
             "print(schedule.cores(), schedule.build_jobs(), schedule.ctest_jobs(), schedule.overlapping())")
    out = subprocess.run([sys.executable, "-c", probe], cwd=os.path.dirname(os.path.abspath(__file__)),
                         capture_output=True, text=True)
    want = f"1 1 {schedule.CTEST_MIN_JOBS} False"
    c.expect("on one allowed core: one build job, the fewest CTest jobs, no builds beside the tests",
             out.stdout.strip() == want, f"got {out.stdout.strip()!r} (want {want!r}) {out.stderr.strip()}")

    def lane_of(beside):
        log = []
        lock = threading.Lock()

        def build(name):
            def run(prefix):
                with lock:
                    log.append(("start", name, tuple(prefix)))
                time.sleep(0.05)
                with lock:
                    log.append(("end", name))
                return name.upper()
            return run
        return schedule.BuildLane([(n, build(n)) for n in ("a", "b", "c")], beside=beside), log

    # Not beside the tests: a build runs when its result is asked for, and only then.
    lane, log = lane_of(False)
    time.sleep(0.1)
    c.expect("not beside: nothing is built before it is asked for", log == [], f"{log}")
    got = [lane.result("b"), lane.result("a")]
    c.expect("not beside: each build runs when asked, in that order, at the normal priority",
             got == ["B", "A"] and log == [("start", "b", ()), ("end", "b"), ("start", "a", ()), ("end", "a")],
             f"{got} {log}")
    # Beside the tests: one after the other in the given order, niced; a result waits for its build.
    lane, log = lane_of(True)
    got = lane.result("c")
    nice = tuple(lane.prefix)
    c.expect("beside: a result waits for its build; the builds run one after the other, in order, niced",
             got == "C" and nice[:1] == ("nice",) and log == [("start", "a", nice), ("end", "a"), ("start", "b", nice),
                                                              ("end", "b"), ("start", "c", nice), ("end", "c")],
             f"{got} {log}")
    c.expect("beside: a finished build is ready", lane.ready("a"), "a is not ready")


def main(args):
    if len(args) != 1 or not os.access(args[0], os.X_OK):
        print("usage: run_tests.py --self-test FAKE_SUITE (the built tools/testing/fake_suite.cpp)")
        return 2
    c = Checks()
    tmp = tempfile.mkdtemp(prefix="skarvel-runner-")
    try:
        check_ctest(c, os.path.abspath(args[0]), tmp)
        check_vitest(c, tmp)
        check_e2e(c, tmp)
        check_suite_list(c)
        check_schedule(c)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{c.bad} wrong verdicts")
    return 1 if c.bad else 0
