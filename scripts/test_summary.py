#!/usr/bin/env python3
"""The test run's closing lines: every failed test named with its platform, then one line
"N passed, N failed[, N skipped]" over every platform's CTest results. A GoogleTest
executable counts as its test cases, read from the summary that GoogleTest prints (kept in
CTest's JUnit file); anything else counts as one case. Exits 1 when anything failed.

test_summary.py <platform>=<JUnit file of ctest --output-junit>=<ctest's exit status> ...

A results file that is missing or unreadable (CTest did not get to write it), or a CTest run
that failed with no failed test in its file, counts as one failure, so the closing line never
claims more than was seen.
"""
import re
import sys
import xml.etree.ElementTree as ET

GTEST_RAN = re.compile(r"^\[==========\] \d+ tests? from .* ran\.", re.M)
GTEST_COUNT = {
    "passed": re.compile(r"^\[  PASSED  \] (\d+) tests?\.", re.M),
    "skipped": re.compile(r"^\[  SKIPPED \] (\d+) tests?, listed below:", re.M),
    "failed": re.compile(r"^\[  FAILED  \] (\d+) tests?, listed below:", re.M),
}
GTEST_FAILED_CASE = re.compile(r"^\[  FAILED  \] ([\w/.]+)(?:, where .*)?$", re.M)
SKIP_MESSAGES = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION", "Disabled")


def gtest_counts(output):
    """(passed, skipped, failed, failed case names) from GoogleTest's summary, or None when
    the output holds no finished GoogleTest run."""
    ran = list(GTEST_RAN.finditer(output))
    if not ran:
        return None
    tail = output[ran[-1].start():]
    counts = [int(m.group(1)) if (m := GTEST_COUNT[k].search(tail)) else 0 for k in ("passed", "skipped", "failed")]
    names = list(dict.fromkeys(GTEST_FAILED_CASE.findall(tail)))
    return counts[0], counts[1], counts[2], names


def tally(platform, path, status, totals, failures):
    try:
        cases = list(ET.parse(path).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as e:
        totals["failed"] += 1
        failures.append("%s: no results (%s)" % (platform, e))
        return
    failed_before = totals["failed"]
    tally_cases(platform, cases, totals, failures)
    if status != "0" and totals["failed"] == failed_before:
        totals["failed"] += 1
        failures.append("%s: ctest ended with status %s" % (platform, status))


def tally_cases(platform, cases, totals, failures):
    for case in cases:
        name, status = case.get("name"), case.get("status")
        if status in ("disabled", "notrun"):
            skipped = case.find("skipped")
            message = skipped.get("message", "") if skipped is not None else "Disabled"
            if status == "disabled" or message.startswith(SKIP_MESSAGES):
                totals["skipped"] += 1
            else:  # a fixture that failed, an executable that is missing
                totals["failed"] += 1
                failures.append("%s: %s (not run: %s)" % (platform, name, message))
            continue
        out = case.find("system-out")
        gtest = gtest_counts((out.text or "") if out is not None else "")
        if gtest is None:
            if status == "fail":
                totals["failed"] += 1
                failures.append("%s: %s" % (platform, name))
            else:
                totals["passed"] += 1
            continue
        passed, skipped, failed, names = gtest
        totals["passed"] += passed
        totals["skipped"] += skipped
        totals["failed"] += failed
        failures.extend("%s: %s: %s" % (platform, name, case_name) for case_name in names)
        if status == "fail" and not failed:
            # Every case passed, yet the run failed: a crash at exit, a sanitizer, a time-out.
            totals["failed"] += 1
            failures.append("%s: %s (the executable failed after its cases)" % (platform, name))


def main(args):
    totals = {"passed": 0, "failed": 0, "skipped": 0}
    failures = []
    for arg in args:
        platform, _, rest = arg.partition("=")
        path, _, status = rest.rpartition("=")
        tally(platform, path, status, totals, failures)
    if failures:
        print("Failed tests:")
        for line in failures:
            print("  " + line)
    line = "%d passed, %d failed" % (totals["passed"], totals["failed"])
    if totals["skipped"]:
        line += ", %d skipped" % totals["skipped"]
    print(line)
    return 1 if totals["failed"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
