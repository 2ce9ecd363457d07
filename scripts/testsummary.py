#!/usr/bin/env python3
"""The closing lines of the test command, from the JUnit files that its ctest runs wrote
(ctest --output-junit, with the whole output of passed tests kept):

  - every skipped test and case with its reason, one line each, so that no skip goes unseen:
    a ctest entry that exited with its skip code, a GoogleTest case (GTEST_SKIP) and a Qt Test
    function (QSKIP) inside a suite that passed;
  - the ten slowest suites of all the runs, so that growth is seen;
  - the count of suites that passed, failed and were skipped, as the very last line.

    testsummary.py NAME=FILE.xml ...     NAME tells the runs apart (main, fuzz, tsan)
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)")
QTEST_SKIP = re.compile(r"^SKIP   : (\S+?)(?:\(\))? (.*)$")


def one_line(text):
    return " ".join(text.split()) or "(no reason given)"


def case_skips(output):
    """(case, reason) for each case that a passing suite skipped."""
    skips = []
    reason = []
    in_case = False
    for line in output.splitlines():
        match = QTEST_SKIP.match(line)
        if match:
            skips.append((match.group(1), one_line(match.group(2))))
            continue
        if GTEST_RUN.match(line):
            in_case, reason = True, []
            continue
        match = GTEST_SKIPPED.match(line)
        if match:
            # The reason is what the case printed after the "Skipped" marker of its source line.
            marker = [i for i, text in enumerate(reason) if text.rstrip().endswith(": Skipped")]
            told = reason[marker[-1] + 1:] if marker else []
            skips.append((match.group(1), one_line(" ".join(told))))
            in_case = False
            continue
        if in_case:
            reason.append(line)
    return skips


def last_line(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    return lines[-1] if lines else "(no reason given)"


def main(argv):
    skipped = []
    times = []
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for arg in argv:
        run, _, path = arg.partition("=")
        try:
            suites = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as err:
            print("no results of the %s run (%s)" % (run, err))
            continue
        for case in suites.iter("testcase"):
            name = case.get("name")
            output = case.findtext("system-out") or ""
            times.append((float(case.get("time") or 0), run, name))
            if case.find("skipped") is not None:
                counts["skipped"] += 1
                skipped.append("%s %s: %s" % (run, name, last_line(output)))
                continue
            counts["passed" if case.get("status") == "run" else "failed"] += 1
            if case.get("status") == "run":
                for inner, reason in case_skips(output):
                    skipped.append("%s %s %s: %s" % (run, name, inner, reason))
    print("skipped tests: %d" % len(skipped))
    for line in skipped:
        print("  skipped: " + line)
    print("slowest suites:")
    for seconds, run, name in sorted(times, reverse=True)[:10]:
        print("  %7.1f s  %s %s" % (seconds, run, name))
    print("suites: %(passed)d passed, %(failed)d failed, %(skipped)d skipped" % counts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
