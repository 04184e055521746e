#!/usr/bin/env python3
"""cmake/gtest_cases.cmake, the reader that registers each end-to-end case of
the window as a test of its own, over small sources: every form of GoogleTest
declaration is registered or stops the configure step, none passes unseen.
The filters it writes are judged by GoogleTest itself: a program built from
the sources lists what each filter selects."""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
READER = REPO / "cmake" / "gtest_cases.cmake"

# (what is declared, the source, the (name, filter) pairs it registers)
REGISTERED = [
    ("a plain case", "TEST(Window, Opens) {}\n", [("Window.Opens", "Window.Opens")]),
    ("a fixture's case", "TEST_F(WindowFixture, Closes) {}\n", [("WindowFixture.Closes", "WindowFixture.Closes")]),
    ("a space before the parenthesis", "TEST (Window, Spaced) {}\n", [("Window.Spaced", "Window.Spaced")]),
    ("an indented case", "  TEST_F(WindowFixture, Indented) {}\n",
     [("WindowFixture.Indented", "WindowFixture.Indented")]),
    ("the long name of a plain case", "GTEST_TEST(Window, LongName) {}\n", [("Window.LongName", "Window.LongName")]),
    ("the long name of a fixture's case", "GTEST_TEST_F(WindowFixture, LongFixture) {}\n",
     [("WindowFixture.LongFixture", "WindowFixture.LongFixture")]),
    ("a parameterised case", "TEST_P(WindowParams, Sizes) {}\n",
     [("WindowParams.Sizes", "*/WindowParams.Sizes/*")]),
    ("a typed case", "TYPED_TEST(WindowTyped, Holds) {}\n", [("WindowTyped.Holds", "WindowTyped/*.Holds")]),
    ("a type-parameterised case", "TYPED_TEST_P(WindowTypedP, Keeps) {}\n",
     [("WindowTypedP.Keeps", "*/WindowTypedP/*.Keeps")]),
    ("a disabled case and a disabled suite",
     "TEST(Window, DISABLED_Later) {}\nTEST(DISABLED_Window, Later) {}\n", []),
    ("a case in a comment", "// TEST(Window, Commented) {}\nint x;  // as TEST_F(WindowFixture, Said)\n", []),
]

# (what is declared, the source): each stops the configure step.
REFUSED = [
    ("a case split over two lines", "TEST_F(WindowFixture,\n       Split) {}\n"),
    ("a case split before its parenthesis", "TEST_F\n(WindowFixture, SplitEarly) {}\n"),
    ("a comment before the parenthesis", "TEST_F/* the fixture's */(WindowFixture, Commented) {}\n"),
    ("a case after other code on its line", "int x; } TEST(Window, AfterCode) {}\n"),
    ("a case declared through a macro", "#define WINDOW_CASE(name) TEST_F(WindowFixture, name)\n"),
    ("a case registered at run time",
     '  ::testing::RegisterTest("Window", "Late", nullptr, nullptr, __FILE__, __LINE__,\n'
     "                          [] { return new WindowLate; });\n"),
]

# Every registered form at once, with what GoogleTest needs to run it.
PROGRAM = """#include <gtest/gtest.h>
struct WindowFixture : ::testing::Test {};
struct WindowParams : ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Small, WindowParams, ::testing::Values(1, 2));
using TwoTypes = ::testing::Types<int, long>;
template <typename T> struct WindowTyped : ::testing::Test {};
TYPED_TEST_SUITE(WindowTyped, TwoTypes);
template <typename T> struct WindowTypedP : ::testing::Test {};
TYPED_TEST_SUITE_P(WindowTypedP);
"""
PROGRAM_END = """REGISTER_TYPED_TEST_SUITE_P(WindowTypedP, Keeps);
INSTANTIATE_TYPED_TEST_SUITE_P(Ints, WindowTypedP, TwoTypes);
"""


def read(source):
    """(the exit status, the (name, filter) pairs printed, all output)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "cases.cpp"
        path.write_text(source)
        result = subprocess.run(["cmake", f"-DSOURCE={path}", "-P", str(READER)], capture_output=True, text=True)
    output = result.stdout + result.stderr
    pairs = [tuple(line.split(" ")) for line in result.stderr.splitlines() if re.fullmatch(r"\S+ \S+", line)]
    return result.returncode, pairs, output


class GtestCasesTest(unittest.TestCase):
    def test_every_form_is_registered_under_its_name(self):
        for what, source, expected in REGISTERED:
            with self.subTest(what):
                status, pairs, output = read(source)
                self.assertEqual(status, 0, output)
                self.assertEqual(pairs, expected, output)

    def test_a_declaration_it_cannot_register_stops_the_configure_step(self):
        for what, source in REFUSED:
            with self.subTest(what):
                status, _, output = read(source)
                self.assertNotEqual(status, 0, output)
                self.assertIn("cannot register a case from:", output)

    def test_each_filter_selects_exactly_the_instances_of_its_case(self):
        source = PROGRAM + "".join(text for _, text, _ in REGISTERED) + PROGRAM_END
        status, pairs, output = read(source)
        self.assertEqual(status, 0, output)
        with tempfile.TemporaryDirectory() as tmp:
            program = pathlib.Path(tmp) / "cases"
            (pathlib.Path(tmp) / "cases.cpp").write_text(source)
            subprocess.run(["g++", "-std=c++20", "-o", str(program), str(pathlib.Path(tmp) / "cases.cpp"),
                            "-lgtest", "-lgtest_main", "-pthread"], check=True)

            def listed(*args):
                text = subprocess.run([str(program), "--gtest_list_tests", *args], check=True, capture_output=True,
                                      text=True).stdout
                cases, suite = [], None
                for line in text.splitlines():
                    if not line.startswith(" "):
                        suite = line.split()[0]
                    else:
                        cases.append(suite + line.split()[0])
                return cases

            every = listed()
            selected = []
            for name, gtest_filter in pairs:
                cases = listed(f"--gtest_filter={gtest_filter}")
                suite, case = name.split(".")
                self.assertTrue(cases, f"{gtest_filter} selects nothing")
                self.assertTrue(all(suite in c.split(".")[0].split("/") and c.split(".")[1].split("/")[0] == case
                                    for c in cases), f"{gtest_filter} selects {cases}")
                selected += cases
        # Each case GoogleTest runs is selected once; only the disabled are left.
        self.assertEqual(sorted(selected), sorted(c for c in every if "DISABLED_" not in c))


if __name__ == "__main__":
    sys.exit(unittest.main())
