"""Verdicts of a test run, read from the test frameworks' own reports.

Every test gets one outcome (passed, failed or skipped) from the report its framework wrote: the XML
file of each GoogleTest run, vitest's JSON report, the end-to-end runner's JSON report. A process exit
code alone never makes a pass: a GoogleTest program that ends without writing its report (it aborted,
timed out, or called exit() after recording a failure) failed, and a report that says "passed" from a
program that then exited non-zero (a sanitizer report at exit) failed too.
"""
import json
import os
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

PASSED, FAILED, SKIPPED = "passed", "failed", "skipped"


@dataclass
class Verdict:
    suite: str    # the expected suite this test belongs to ("lib", "interface", "e2e", ...)
    name: str
    outcome: str  # PASSED, FAILED or SKIPPED
    reason: str = ""


@dataclass
class SuiteRun:
    """What one run of a framework produced: its verdicts, and the suites it ran tests of."""
    verdicts: list = field(default_factory=list)
    # A failure of the run as a whole (no report, a non-zero exit with no failing test): suite -> text.
    broken: dict = field(default_factory=dict)


def first_lines(text, n=6):
    lines = [l for l in (text or "").strip().splitlines() if l.strip()]
    out = "\n".join(lines[:n])
    return out + ("\n..." if len(lines) > n else "")


# --- CTest and GoogleTest -------------------------------------------------------------------------

GTEST_OUTPUT = re.compile(r"^--gtest_output=xml:(.+)$")
CTEST_REASON = re.compile(r"^\s*\d+ - (.+) \(([^()]+)\)\s*$")


def ctest_reasons(ctest_output):
    """CTest's own word on each test that failed or did not run ("Subprocess aborted", "Timeout",
    "Failed", "Not Run", "Skipped"), from the lists at the end of its output."""
    reasons = {}
    for line in ctest_output.splitlines():
        m = CTEST_REASON.match(line)
        if m:
            reasons[m.group(1)] = m.group(2)
    return reasons


def registered_ctests(show_only_json):
    """(name, labels, command) of every test CTest knows (`ctest --show-only=json-v1`)."""
    out = []
    for t in json.loads(show_only_json).get("tests", []):
        labels = []
        disabled = False
        for p in t.get("properties", []):
            if p.get("name") == "LABELS":
                labels = list(p.get("value", []))
            elif p.get("name") == "DISABLED":
                disabled = bool(p.get("value"))
        out.append((t["name"], labels, t.get("command", []), disabled))
    return out


def junit_results(junit_path):
    """name -> (status, captured output) from CTest's JUnit file (status: run, fail, notrun, disabled)."""
    results = {}
    if not os.path.exists(junit_path):
        return results
    root = ET.parse(junit_path).getroot()
    for tc in root.iter("testcase"):
        out = tc.find("system-out")
        results[tc.get("name")] = (tc.get("status", ""), out.text if out is not None and out.text else "")
    return results


def gtest_report_verdicts(suite, path):
    """The verdict of each test case in one GoogleTest XML report."""
    verdicts = []
    root = ET.parse(path).getroot()
    for tc in root.iter("testcase"):
        name = f"{tc.get('classname')}.{tc.get('name')}"
        failures = tc.findall("failure") + tc.findall("error")
        skipped = tc.find("skipped")
        if failures:
            verdicts.append(Verdict(suite, name, FAILED, first_lines(failures[0].get("message", ""))))
        elif tc.get("result") == "skipped" or skipped is not None:
            msg = skipped.get("message", "") if skipped is not None else ""
            verdicts.append(Verdict(suite, name, SKIPPED, first_lines(msg)))
        elif tc.get("status") == "notrun":
            verdicts.append(Verdict(suite, name, SKIPPED, "disabled"))
        else:
            verdicts.append(Verdict(suite, name, PASSED))
    return verdicts


def ctest_verdicts(registered, junit, reasons):
    """The verdicts of one CTest run. `registered` from registered_ctests, `junit` from junit_results,
    `reasons` from ctest_reasons. The reports named by each test's --gtest_output must be fresh (the
    caller empties their folder before the run)."""
    verdicts = []
    for name, labels, command, disabled in registered:
        suite = labels[0] if labels else "(no label)"
        status, output = junit.get(name, ("", ""))
        why = reasons.get(name, "")
        process_failed = status != "run"
        report = next((m.group(1) for m in map(GTEST_OUTPUT.match, command) if m), None)
        if report is None and any(a.startswith("--gtest_filter=") for a in command):
            run_as = "registered without --gtest_output (gtest_discover_tests needs XML_OUTPUT_DIR)"
            verdicts.append(Verdict(suite, name, FAILED, run_as))
            continue
        if report is None:
            # Not a GoogleTest program: its exit code is all there is.
            if status == "run":
                verdicts.append(Verdict(suite, name, PASSED))
            elif disabled or status in ("notrun", "disabled"):
                verdicts.append(Verdict(suite, name, SKIPPED, why or "not run"))
            else:
                verdicts.append(Verdict(suite, name, FAILED, (why or "failed") + "\n" + tail(output)))
            continue
        if not status:
            verdicts.append(Verdict(suite, name, FAILED, "CTest did not run it"))
            continue
        if not os.path.exists(report):
            text = f"ended without its GoogleTest report ({why or 'exit code 0'})"
            verdicts.append(Verdict(suite, name, FAILED, text + "\n" + tail(output)))
            continue
        try:
            cases = gtest_report_verdicts(suite, report)
        except ET.ParseError as e:
            verdicts.append(Verdict(suite, name, FAILED, f"unreadable GoogleTest report: {e}"))
            continue
        if not cases:
            verdicts.append(Verdict(suite, name, FAILED, "its GoogleTest report lists no test"))
            continue
        if process_failed and status != "notrun" and all(v.outcome != FAILED for v in cases):
            # The tests passed or skipped, then the program failed (a sanitizer report at exit, a crash
            # in a destructor): the test failed.
            for v in cases:
                v.outcome = FAILED
                v.reason = f"the program failed after the test ({why or 'non-zero exit'})\n" + tail(output)
        verdicts.extend(cases)
    return verdicts


def tail(text, n=15):
    lines = (text or "").rstrip().splitlines()
    return "\n".join(lines[-n:])


def read_json_report(run, suite, report_path, exit_code, missing, unreadable):
    """A framework's JSON report, or None with the suite marked broken (`missing`, `unreadable`: the
    texts that say why)."""
    if not os.path.exists(report_path):
        run.broken[suite] = f"{missing} (exit code {exit_code})"
        return None
    try:
        with open(report_path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        run.broken[suite] = f"{unreadable}: {e}"
        return None


# --- vitest ---------------------------------------------------------------------------------------

def vitest_verdicts(suite, report_path, exit_code, root=""):
    """Verdicts from vitest's JSON report. A file that could not be loaded is one failed test."""
    run = SuiteRun()
    data = read_json_report(run, suite, report_path, exit_code, "vitest wrote no report", "vitest's report is unreadable")
    if data is None:
        return run
    for file in data.get("testResults", []):
        fname = os.path.relpath(file.get("name", "?"), root) if root else file.get("name", "?")
        assertions = file.get("assertionResults", [])
        for a in assertions:
            name = f"{fname} > {a.get('fullName') or a.get('title')}"
            status = a.get("status")
            if status == "passed":
                run.verdicts.append(Verdict(suite, name, PASSED))
            elif status == "failed":
                run.verdicts.append(Verdict(suite, name, FAILED, first_lines("\n".join(a.get("failureMessages", [])))))
            else:  # skipped, pending, todo
                run.verdicts.append(Verdict(suite, name, SKIPPED, status or "not run"))
        file_failed = file.get("status") == "failed"
        if file_failed and not any(a.get("status") == "failed" for a in assertions):
            what = "could not be loaded" if not assertions else "failed outside its tests"
            run.verdicts.append(Verdict(suite, fname, FAILED, f"the file {what}: " + first_lines(file.get("message", ""))))
    if exit_code != 0 and not any(v.outcome == FAILED for v in run.verdicts):
        run.broken[suite] = f"vitest exited with code {exit_code}"
    return run


# --- the end-to-end runner ------------------------------------------------------------------------

def e2e_verdicts(suite, report_path, exit_code):
    """Verdicts from the end-to-end runner's JSON report ({"tests": [{name, status, reason}]})."""
    run = SuiteRun()
    data = read_json_report(run, suite, report_path, exit_code, "the end-to-end runner wrote no report",
                            "the end-to-end report is unreadable")
    if data is None:
        return run
    for t in data.get("tests", []):
        status = t.get("status")
        outcome = status if status in (PASSED, FAILED, SKIPPED) else FAILED
        run.verdicts.append(Verdict(suite, t.get("name", "?"), outcome, first_lines(t.get("reason", ""))))
    if exit_code != 0 and not any(v.outcome == FAILED for v in run.verdicts):
        run.broken[suite] = f"the end-to-end runner exited with code {exit_code}"
    return run


# --- the expected suites --------------------------------------------------------------------------

def read_expected_suites(path):
    """The suite list: "kind name" per line ("ctest lib", "vitest interface", "e2e e2e", "sanitizer
    ctest"); '#' starts a comment."""
    suites = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                kind, name = line.split()
                suites.append((kind, name))
    return suites


def check_suites(run, expected, missing_reason=None):
    """Adds a failure for each expected suite that ran no test, and for each test of a suite that is
    not expected. `missing_reason` (suite -> text) says why a suite could not run."""
    missing_reason = missing_reason or {}
    seen = {}
    for v in run.verdicts:
        seen[v.suite] = seen.get(v.suite, 0) + 1
    extra = []
    for suite in expected:
        if suite in run.broken:
            extra.append(Verdict(suite, "(the suite)", FAILED, run.broken[suite]))
        elif not seen.get(suite):
            why = missing_reason.get(suite) or "no test of this suite ran (is its folder or its tests gone?)"
            extra.append(Verdict(suite, "(the suite)", FAILED, why))
    for suite in sorted(set(seen) - set(expected)):
        extra.append(Verdict(suite, "(the suite)", FAILED,
                             f"{seen[suite]} tests of a suite that tests/suites.txt does not list"))
    run.verdicts.extend(extra)
    return run


def counts(verdicts):
    """(passed, failed) where a skipped test counts as failed: every test must run."""
    passed = sum(1 for v in verdicts if v.outcome == PASSED)
    return passed, len(verdicts) - passed
