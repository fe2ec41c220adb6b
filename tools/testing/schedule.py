"""When the test runner's steps run, and how many at a time.

From OVERLAP_MIN_CORES cores on, the builds of the trees whose tests come later (sanitizer,
ThreadSanitizer, g++) go on one after the other in a thread of their own, at a lower priority, while
the tests of the trees already built run: the tests mostly wait on their servers, timers and child
programs (on two cores the normal tree's CTest run keeps about 70% of them busy), and the builds take
what they leave. On a single core every step runs after the one before.
"""
import os
import threading

OVERLAP_MIN_CORES = 2
# A whole CTest run of the normal tree keeps about one core busy however many tests run at once (they
# wait on their servers, timers and child programs): CTest runs a test a core at a time, at least
# CTEST_MIN_JOBS (a two-core machine would otherwise sit idle through the waits) and at most
# CTEST_MAX_JOBS. More than a test a core and, on a machine busy with other work, a test's own server
# can miss its time to get ready (seen at 1.5 a core: a Python SSH server not listening within 10 s).
CTEST_JOBS_PER_CORE = 1
CTEST_MIN_JOBS = 4
CTEST_MAX_JOBS = 12
# The builds beside the tests run at this niceness: a test that waits for its server gets its core
# back at once.
BESIDE_NICENESS = 10


def cores():
    """The cores this run may use (its CPU set: taskset included), not the machine's."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 2


def build_jobs():
    return cores()


def ctest_jobs():
    return min(CTEST_MAX_JOBS, max(CTEST_MIN_JOBS, round(CTEST_JOBS_PER_CORE * cores())))


def overlapping():
    return cores() >= OVERLAP_MIN_CORES


class BuildLane:
    """Builds that tests wait for, each a function taking the command prefix to run its steps under
    and returning its result. Beside the tests they run in that order in one thread, started at
    once; otherwise each runs when its result is first asked for."""

    def __init__(self, builds, beside):
        self.builds = list(builds)
        self.beside = beside
        self.prefix = ["nice", "-n", str(BESIDE_NICENESS)] if beside else []
        self.results = {}
        self.done = {name: threading.Event() for name, _ in self.builds}
        self.thread = None
        if beside:
            self.thread = threading.Thread(target=self._run_all, daemon=True)
            self.thread.start()

    def _run(self, name, fn):
        try:
            self.results[name] = fn(self.prefix)
        except Exception as e:  # a build that raised is a failed build, not a stuck run
            self.results[name] = e
        self.done[name].set()

    def _run_all(self):
        for name, fn in self.builds:
            self._run(name, fn)

    def ready(self, name):
        """Whether asking for the result now would not wait on the lane (a build not beside the
        tests runs when asked: it is always ready)."""
        return not self.beside or self.done[name].is_set()

    def result(self, name):
        if not self.beside and not self.done[name].is_set():
            self._run(name, dict(self.builds)[name])
        self.done[name].wait()
        r = self.results[name]
        if isinstance(r, Exception):
            raise r
        return r
