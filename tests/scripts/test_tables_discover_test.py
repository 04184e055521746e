#!/usr/bin/env python3
"""cmake/test_tables_discover.cmake over a made-up test program's listing, with
and without the split of the cases named *Concurrency*: the written CTest file
names each process once, and the filters of its processes select every case of
the program exactly once, whatever long suite, batch boundary or suite name the
case falls in."""
import fnmatch
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "cmake" / "test_tables_discover.cmake"

# (suite as listed, its cases): a long suite with a case named *Concurrency*
# among its others, a long suite named *Concurrency*, a suite split by such a
# case just at a batch's boundary, a two-job suite and a parameterised suite.
SUITES = [
    ("LongSuite", ["Steps", "ARaceConcurrency", "MoreSteps"]),
    ("LongConcurrency", ["One", "Two"]),
] + [(f"Plain{i}", ["A", "B"]) for i in range(7)] + [
    ("SplitSuite", ["First", "SecondConcurrency", "Third"]),
    ("Plain7", ["A"]),
    ("TwoJobConcurrency", ["Session"]),
    ("Cases/PitchTest", ["on_pitch", "a_step"]),
    ("TypedLong/0", ["A"]),
    ("Pre/TypedLong/1", ["A"]),
]
LONG_SUITES = "LongSuite,LongConcurrency,TypedLong"
TWO_CORE_SUITES = "TwoJobConcurrency"


def listing():
    lines = []
    for suite, cases in SUITES:
        lines.append(f"{suite}.")
        lines += [f"  {case}  # GetParam() = a - b : c" if "/" in suite else f"  {case}" for case in cases]
    return "\n".join(lines) + "\n"


def every_case():
    return [f"{suite}.{case}" for suite, cases in SUITES for case in cases]


def selects(gtest_filter, name):
    """GoogleTest's rule: any positive pattern (all, when none) and no negative one."""
    positive, _, negative = gtest_filter.partition("-")
    def matches(patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns.split(":") if p)
    return (matches(positive) if positive else True) and not matches(negative)


def written_processes(split):
    with tempfile.TemporaryDirectory() as tmp:
        program = pathlib.Path(tmp) / "program"
        (pathlib.Path(tmp) / "listing").write_text(listing())
        program.write_text(f"#!/bin/sh\ncat '{tmp}/listing'\n")
        program.chmod(0o755)
        tests_file = pathlib.Path(tmp) / "tests.cmake"
        subprocess.run(["cmake", f"-DTEST_EXECUTABLE={program}", f"-DTESTS_FILE={tests_file}", "-DLABEL=unit",
                        f"-DWORKING_DIR={tmp}", "-DLSAN_SUPPRESSIONS=none", f"-DSPLIT_CONCURRENCY={split}",
                        f"-DTWO_CORE_SUITES={TWO_CORE_SUITES}", f"-DLONG_SUITES={LONG_SUITES}",
                        "-P", str(SCRIPT)], check=True, capture_output=True, text=True)
        text = tests_file.read_text()
    costs = dict(re.findall(r"set_tests_properties\(\[==\[(.*?)\]==\] PROPERTIES.*?COST (\d+)", text, re.S))
    processes = re.findall(r"add_test\(\[==\[(.*?)\]==\] \[==\[.*?\]==\] \[==\[--gtest_filter=(.*?)\]==\]\)", text)
    return [(name, gtest_filter, int(costs[name])) for name, gtest_filter in processes]


class DiscoverTest(unittest.TestCase):
    def test_every_case_runs_in_exactly_one_process(self):
        for split in ("OFF", "ON"):
            with self.subTest(split=split):
                processes = written_processes(split)
                self.assertTrue(processes)
                names = [name for name, _, _ in processes]
                self.assertEqual(sorted(set(names)), sorted(names), "a process name written twice")
                for case in every_case():
                    chosen = [name for name, gtest_filter, _ in processes if selects(gtest_filter, case)]
                    self.assertEqual(len(chosen), 1, f"{case} is selected by {chosen}")

    def test_split_runs_each_case_named_concurrency_on_its_own(self):
        processes = {name: gtest_filter for name, gtest_filter, _ in written_processes("ON")}
        for case in every_case():
            if "Concurrency" in case:
                self.assertIn(case, processes)

    def test_a_long_suite_runs_first_in_a_process_of_its_own(self):
        for split in ("OFF", "ON"):
            with self.subTest(split=split):
                costs = {name: cost for name, _, cost in written_processes(split)}
                # Split, a suite whose every case is named *Concurrency* leaves no rest to run.
                long_suites = ["LongSuite", "TypedLong/0", "Pre/TypedLong/1"]
                if split == "OFF":
                    long_suites.append("LongConcurrency")
                for suite in long_suites:
                    self.assertEqual(costs.get(suite), 1000, f"{suite} in {sorted(costs)}")
                self.assertLess(max(cost for name, cost in costs.items() if name not in long_suites), 1000)



if __name__ == "__main__":
    sys.exit(unittest.main())
