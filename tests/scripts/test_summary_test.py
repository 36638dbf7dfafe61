#!/usr/bin/python3
"""scripts/test_summary.py over the JUnit file of a real CTest run: GoogleTest executables
count as their cases (passed, skipped and failed ones, also with Windows line ends), a run
that fails after its cases and a test that never ran count as failures, a script counts as
one case, and a missing results file or a CTest run that failed with no failed test in it
counts as one failure. The failures are named with
their platform, and the closing line comes last.

test_summary_test.py <GoogleTest fixture executable> <test_summary.py>
"""
import os
import subprocess
import sys
import tempfile

fixture, summary = sys.argv[1], sys.argv[2]

SUITE = """
add_test(gtest_pass "{fx}")
add_test(gtest_fail "{fx}")
set_tests_properties(gtest_fail PROPERTIES ENVIRONMENT "ZORV_FIXTURE_FAIL=1")
add_test(gtest_crlf sh -c "'{fx}' | sed 's/$/\\\\r/'")
set_tests_properties(gtest_crlf PROPERTIES ENVIRONMENT "ZORV_FIXTURE_FAIL=1")
add_test(gtest_then_crash sh -c "'{fx}'; exit 3")
add_test(script_pass true)
add_test(script_fail false)
add_test(script_skip sh -c "exit 77")
set_tests_properties(script_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(setup_fails false)
set_tests_properties(setup_fails PROPERTIES FIXTURES_SETUP f)
add_test(needs_setup true)
set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED f)
"""

EXPECTED = """Failed tests:
  linux: gtest_fail: Fixture.FailsWhenAsked
  linux: gtest_crlf: Fixture.FailsWhenAsked
  linux: gtest_then_crash (the executable failed after its cases)
  linux: script_fail
  linux: setup_fails
  linux: needs_setup (not run: Fixture dependency failed)
  windows: no results
  linux-tsan: ctest ended with status 8
7 passed, 8 failed, 5 skipped
"""

with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "CTestTestfile.cmake"), "w") as f:
        f.write(SUITE.format(fx=fixture))
    junit = os.path.join(work, "linux.xml")
    ctest = subprocess.run(["ctest", "--output-junit", junit, "--test-output-size-passed", "10000000",
                            "--test-output-truncation", "head"], cwd=work, capture_output=True)
    # A CTest run that failed without a failed test in its results (here: one with no tests).
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    open(os.path.join(empty, "CTestTestfile.cmake"), "w").close()
    subprocess.run(["ctest", "--output-junit", os.path.join(work, "tsan.xml"), "--no-tests=error"], cwd=empty,
                   capture_output=True)
    run = subprocess.run([sys.executable, summary, "linux=%s=%d" % (junit, ctest.returncode),
                          "windows=%s=0" % os.path.join(work, "none.xml"),
                          "linux-tsan=%s=8" % os.path.join(work, "tsan.xml")],
                         capture_output=True, text=True)

# The reason a results file could not be read comes from the system: compared up to it.
lines = [line.split(" (")[0] if line.startswith("  windows: no results") else line for line in run.stdout.splitlines()]
assert "\n".join(lines) + "\n" == EXPECTED, "got:\n" + run.stdout + run.stderr
assert run.returncode == 1, run.returncode
print("summary ok")
