"""What a test does when this machine lacks something it needs (root, a program, the peers).

Run by hand, the test is skipped: exit 77 for ctest, skipTest inside unittest. Inside the test
command (TARVIK_TESTS_STRICT=1, set by scripts/test) the same test fails instead, with one line
naming what is missing, so that a machine without it can never pass the run.
"""
import os
import sys

STRICT = os.environ.get("TARVIK_TESTS_STRICT") == "1"


def missing(test, what):
    """Ends the whole test program: skipped (77) by hand, failed (1) in the test command."""
    if STRICT:
        print(f"{test}: needs {what}", flush=True)
        sys.exit(1)
    print(f"{test}: needs {what}, skipped", flush=True)
    sys.exit(77)


def skip_case(case, what):
    """Ends one unittest case: skipped by hand, failed in the test command."""
    if STRICT:
        case.fail(f"needs {what}")
    case.skipTest(f"needs {what}")
