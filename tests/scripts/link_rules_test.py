#!/usr/bin/env python3
"""The floors' link rules of cmake/ over a fixture project of three floors
(platform, core, ui) below its program, built with the project's own flags and
floor macro: the GUI toolkit's headers are out of core's reach; a call from
core up into ui does not link in core's test program, which links every floor
as the project's test programs do; the program links it when its ui floor
already pulled the callee in, as the project's program does, so the link
alone is no guard (scripts/check_link_floors is)."""
import pathlib
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]

FIXTURE = {
    "CMakeLists.txt": f"""cmake_minimum_required(VERSION 3.25)
project(floors_fixture LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
include({REPO}/cmake/flags.cmake)
include({REPO}/cmake/deps.cmake)
include({REPO}/cmake/floors.cmake)
duv_add_floors()
add_executable(program main.cpp)
target_link_libraries(program PRIVATE ${{DUV_TOP_FLOOR}})
add_executable(core_test core_test.cpp)
target_link_libraries(core_test PRIVATE ${{DUV_TOP_FLOOR}})
""",
    "cmake/floors.txt": "program\nui\ncore\nplatform\n",
    "src/platform/time.cpp": "int platform_time() { return 0; }\n",
    "src/core/clock.cpp": "int platform_time();\nint clock_now() { return platform_time(); }\n",
    "src/ui/main_window.cpp": "#include <gtk/gtk.h>\nint clock_now();\n"
                              "int ui_window() { return static_cast<int>(gtk_get_major_version()) + clock_now(); }\n"
                              "int ui_title() { return 1; }\n",
    "src/ui/helper.cpp": "int ui_helper() { return 2; }\n",
    "main.cpp": "int ui_window();\nint main() { return ui_window() == 3 ? 0 : 1; }\n",
    "core_test.cpp": "int clock_now();\nint main() { return clock_now(); }\n",
}

CALLS_UI_TITLE = "int platform_time();\nint ui_title();\nint clock_now() { return platform_time() + ui_title(); }\n"

# (what is tried, core's clock.cpp instead, the target built, a line its build must print)
CASES = [
    ("core includes the toolkit's header", "#include <gtk/gtk.h>\nint clock_now() { return 0; }\n", "core_test",
     "gtk/gtk.h: No such file or directory"),
    ("the program: core calls a ui function nothing else pulls in",
     "int platform_time();\nint ui_helper();\nint clock_now() { return platform_time() + ui_helper(); }\n",
     "program",
     "backward reference detected: _Z9ui_helperv in libduv_core.a(clock.cpp.o) refers to libduv_ui.a(helper.cpp.o)"),
    ("core's test program: core calls a ui function the program pulls in", CALLS_UI_TITLE, "core_test",
     "backward reference detected: _Z8ui_titlev in libduv_core.a(clock.cpp.o) refers to libduv_ui.a(main_window.cpp.o)"),
]


class FloorLinkRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="floors_"))
        for path, text in FIXTURE.items():
            (cls.root / path).parent.mkdir(parents=True, exist_ok=True)
            (cls.root / path).write_text(text)
        subprocess.run(["cmake", "-S", str(cls.root), "-B", str(cls.root / "build"), "-G", "Ninja"],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def build(self, clock_source, target="all"):
        (self.root / "src/core/clock.cpp").write_text(clock_source)
        result = subprocess.run(["cmake", "--build", str(self.root / "build"), "--target", target],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def test_floors_as_they_should_be_link(self):
        status, output = self.build(FIXTURE["src/core/clock.cpp"])
        self.assertEqual(status, 0, output)

    def test_each_reach_up_fails_to_build(self):
        for tried, source, target, message in CASES:
            with self.subTest(tried):
                status, output = self.build(source, target)
                print(f"{tried} | build {target}: {message}")
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)

    def test_the_program_links_a_call_up_to_what_its_upper_floor_pulled_in(self):
        status, output = self.build(CALLS_UI_TITLE, "program")
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
