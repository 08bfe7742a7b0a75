#!/usr/bin/env python3
"""The test command's summary: counts read from each runner's own output, a skip inside a passing
test program counted as skipped, and ctest's verdicts from its JUnit report."""
import os
import tempfile
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

HERE = os.path.dirname(os.path.abspath(__file__))
PATH = os.path.join(HERE, "..", "..", "scripts", "test-tally")
loader = SourceFileLoader("test_tally", PATH)
tally = module_from_spec(spec_from_loader("test_tally", loader))
loader.exec_module(tally)

GTEST_SKIP = """[==========] Running 3 tests from 1 test suite.
[  PASSED  ] 2 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Suite.Case
"""
GTEST_FAIL = """[==========] 4 tests from 2 test suites ran. (3 ms total)
[  PASSED  ] 3 tests.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] Suite.Case
"""
UNITTEST = "test_a ... ok\nOK\nRan 5 tests in 0.1s\n\nFAILED (failures=1, errors=1, skipped=2)\n"
NODE = "ℹ tests 7\nℹ pass 6\nℹ fail 0\nℹ cancelled 0\nℹ skipped 1\nℹ todo 0\n"


class InnerCounts(unittest.TestCase):
    def test_each_runner(self):
        cases = [
            ("gtest with a skip", GTEST_SKIP, {"passed": 2, "failed": 0, "skipped": 1}),
            ("gtest with a failure", GTEST_FAIL, {"passed": 3, "failed": 1, "skipped": 0}),
            # A stray "OK" before the run's own lines does not pair with it.
            ("unittest", UNITTEST, {"passed": 1, "failed": 2, "skipped": 2}),
            ("unittest all green", "Ran 3 tests in 2s\n\nOK\n", {"passed": 3, "failed": 0, "skipped": 0}),
            ("node's runner", NODE, {"passed": 6, "failed": 0, "skipped": 1}),
            ("a plain line", "e2e: 11 passed, 0 failed, 1 skipped\n", {"passed": 11, "failed": 0, "skipped": 1}),
            ("nothing known", "all fine\n", None),
        ]
        for name, out, want in cases:
            with self.subTest(name):
                self.assertEqual(tally.inner_counts(out), want)


JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite tests="5">
  <testcase name="gtests" status="run"><system-out>{gtest}</system-out></testcase>
  <testcase name="by77" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/><system-out>x</system-out></testcase>
  <testcase name="crashed" status="fail"><failure message=""/><system-out>[==========] x
[  PASSED  ] 2 tests.
</system-out></testcase>
  <testcase name="missing" status="notrun"><system-out></system-out></testcase>
  <testcase name="quiet" status="run"><system-out>done</system-out></testcase>
</testsuite>
"""


class Junit(unittest.TestCase):
    def test_verdicts_and_inner_counts(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "r.xml")
            with open(path, "w") as f:
                f.write(JUNIT.format(gtest=GTEST_SKIP))
            t = tally.from_junit(path)
        # gtests: 2 passed 1 skipped; by77: skipped; crashed: 2 passed and the crash failed;
        # missing: failed; quiet: passed.
        self.assertEqual((t["passed"], t["failed"], t["skipped"]), (5, 2, 2))
        self.assertEqual(t["failed_tests"], ["crashed", "missing"])
        self.assertEqual(t["skipped_tests"], ["gtests", "by77"])

    def test_summary_fails_on_a_skip(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(tally.main(["t", "log", "demo", os.devnull, "0", d]), 0)
            self.assertEqual(tally.summary(d), 0)
            log = os.path.join(d, "fuzz.log")
            with open(log, "w") as f:
                f.write("fuzz: 3 passed, 0 failed, 1 skipped\n")
            self.assertEqual(tally.main(["t", "log", "fuzz", log, "0", d]), 0)
            self.assertEqual(tally.summary(d), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
