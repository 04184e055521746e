#!/usr/bin/env python3
"""The structure checks of scripts/ over small fixture trees: each way past a
check that once passed fails it with its message, and the allowed spellings
pass. Each case copies the scripts into a fresh tree of its own. Also: the
README names the folders and rooms of the one list of floors, in its order."""
import dataclasses
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = REPO / "scripts"


@dataclasses.dataclass
class Link:
    """A symbolic link in a fixture tree, to a path relative to the link's folder."""
    to: str


# A tree that passes both include checks: floors core and ui, alac's codec
# room below the alac/ root, and a test header outside src/.
INCLUDE_BASE = {
    "src/core/clock.h": "#pragma once\nint clock_now();\n",
    "src/core/clock.cpp": '#include "core/clock.h"\n#include <net/if.h>\nint clock_now() { return 0; }\n',
    "src/core/timer.h": '#pragma once\n#include "clock.h"\n',
    "src/ui/main_window.h": '#pragma once\n#include "core/clock.h"\n',
    "src/alac/lanes.h": '#pragma once\n#include "alac/codec/bits.h"\n#include "codec/bits.h"\n',
    "src/alac/codec/bits.h": '#pragma once\n#include <core/clock.h>\n',
    "tests/support/text_lines.h": "#pragma once\n",
}

# (what is tried, the files added or replaced, the script, a line it must print)
INCLUDE_CASES = [
    ("angle-bracket include of a higher floor", {"src/core/a.cpp": "#include <ui/main_window.h>\n"},
     "check_layering", "src/core/a.cpp:1: #include <ui/main_window.h>: core reaches ui, which is not on a floor below"),
    ("relative path up a floor", {"src/core/a.cpp": '#include "../ui/main_window.h"\n'},
     "check_layering", 'src/core/a.cpp:1: #include "../ui/main_window.h" climbs out with ../'),
    ("include behind a macro", {"src/core/a.cpp": '#define X "ui/main_window.h"\n#include X\n'},
     "check_layering", "src/core/a.cpp:2: #include X names its file through a macro"),
    ("macro include split by a comment and a continuation",
     {"src/core/a.cpp": '# /* x */ include \\\n  WINDOW_HEADER\n'},
     "check_layering", "src/core/a.cpp:1: #include WINDOW_HEADER names its file through a macro"),
    ("test header by a relative path", {"src/core/a.cpp": '#include "../../tests/support/text_lines.h"\n'},
     "check_layering", 'src/core/a.cpp:1: #include "../../tests/support/text_lines.h" climbs out with ../'),
    ("folder name with a digit", {"src/ui2/x.h": "#pragma once\n", "src/core/a.cpp": '#include "ui2/x.h"\n'},
     "check_layering", "src/ui2/x.h: folder ui2 has no floor"),
    ("digit folder's include is judged too", {"src/ui2/x.h": "#pragma once\n", "src/core/a.cpp": '#include "ui2/x.h"\n'},
     "check_layering", 'src/core/a.cpp:1: #include "ui2/x.h" reaches src/ui2/x.h, whose folder has no floor'),
    ("codec includes the alac root", {"src/alac/codec/bits.h": '#pragma once\n#include "alac/lanes.h"\n'},
     "check_layering", 'src/alac/codec/bits.h:2: #include "alac/lanes.h": alac/codec reaches alac, which is not on a floor below'),
    ("codec reaches the alac root by ../", {"src/alac/codec/bits.h": '#pragma once\n#include "../lanes.h"\n'},
     "check_layering", 'src/alac/codec/bits.h:2: #include "../lanes.h" climbs out with ../'),
    ("bare same-folder include closes a circle", {"src/core/clock.h": '#pragma once\n#include "timer.h"\n'},
     "check_include_circles", "src/core/clock.h includes core/timer"),
    ("angle-bracket include closes a circle", {"src/core/clock.h": '#pragma once\n#include <core/timer.h>\n'},
     "check_include_circles", "circle of includes: core/clock, core/timer"),
    (".hpp closes a circle", {"src/core/sleep.hpp": '#pragma once\n#include "core/timer.h"\n',
                              "src/core/timer.h": '#pragma once\n#include "core/clock.h"\n#include "core/sleep.hpp"\n'},
     "check_include_circles", "src/core/sleep.hpp includes core/timer"),
    ("circle check refuses a macro include", {"src/core/a.cpp": '#include X\n'},
     "check_include_circles", "src/core/a.cpp:1: #include X names its file through a macro"),
    ("linked file in a lower folder", {"src/core/window.h": Link("../ui/main_window.h"),
                                       "src/core/a.cpp": '#include "core/window.h"\n'},
     "check_layering", "src/core/window.h: a symbolic link"),
    ("linked folder in a lower folder", {"src/core/view": Link("../ui"),
                                         "src/core/a.cpp": '#include "core/view/main_window.h"\n'},
     "check_layering", "src/core/view: a symbolic link"),
    ("circle check refuses a link", {"src/core/window.h": Link("../ui/main_window.h")},
     "check_include_circles", "src/core/window.h: a symbolic link"),
    *[(f"part file {suffix} of a lower folder includes a higher floor",
       {f"src/core/clock_parts{suffix}": '#include "ui/main_window.h"\n',
        "src/core/a.cpp": f'#include "core/clock_parts{suffix}"\n'},
       "check_layering", f'src/core/clock_parts{suffix}:1: #include "ui/main_window.h": core reaches ui')
      for suffix in (".inl", ".tcc", ".def")],
    ("part file closes a circle", {"src/core/clock.h": '#pragma once\n#include "core/timer_parts.tcc"\n',
                                   "src/core/timer_parts.tcc": '#include "core/timer.h"\n'},
     "check_include_circles", "circle of includes: core/clock, core/timer, core/timer_parts"),
    ("/* in a line comment above an include",
     {"src/core/a.cpp": '// pattern: rtsp://*/\n#include "ui/main_window.h"\nint x;  // */\n'},
     "check_layering", 'src/core/a.cpp:2: #include "ui/main_window.h": core reaches ui'),
    ("/* in a string above an include",
     {"src/core/a.cpp": 'const char* kAny = "rtsp://*/";\n#include "ui/main_window.h"\n/* a window */\n'},
     "check_layering", 'src/core/a.cpp:2: #include "ui/main_window.h": core reaches ui'),
    ("/* in a raw string above an include",
     {"src/core/a.cpp": 'const char* kAny = R"x(/*")x";\n#include "ui/main_window.h"\n/* a window */\n'},
     "check_layering", 'src/core/a.cpp:2: #include "ui/main_window.h": core reaches ui'),
    ("%:include digraph", {"src/core/a.cpp": '%:include "ui/main_window.h"\n'},
     "check_layering", 'src/core/a.cpp:1: #include "ui/main_window.h": core reaches ui'),
    ("form feed after #", {"src/core/a.cpp": '#\finclude "ui/main_window.h"\n'},
     "check_layering", 'src/core/a.cpp:1: #include "ui/main_window.h": core reaches ui'),
    ("byte-order mark before line 1", {"src/core/a.cpp": '\ufeff#include "ui/main_window.h"\n'},
     "check_layering", 'src/core/a.cpp:1: #include "ui/main_window.h": core reaches ui'),
    ("line number after a continued line",
     {"src/core/a.cpp": '#define ONE \\\n  1\n#include "ui/main_window.h"\n'},
     "check_layering", 'src/core/a.cpp:3: #include "ui/main_window.h": core reaches ui'),
    # Each blank and comment read one way: one reading of many took 2^40 tries.
    ("an include after directives whose blanks or comments run long",
     {"src/core/a.cpp": "#" + " " * 40 + "define ONE 1\n#" + "/**/ " * 40 + "define TWO 2\n"
                        '#include "ui/main_window.h"\n'},
     "check_layering", 'src/core/a.cpp:3: #include "ui/main_window.h": core reaches ui'),
]

# Spellings that must stay allowed, on top of the base tree's.
INCLUDE_PASSES = [
    ("a system header under a name we also use", {"src/core/a.cpp": "#include <net/if.h>\n#include <sys/socket.h>\n"}),
    ("a commented-out include", {"src/core/a.cpp": '// #include "ui/main_window.h"\n/* #include X */\n'}),
    ("a doubled slash in the path", {"src/core/a.cpp": '#include "core//clock.h"\n'}),
    ("a quoted system header under a name we also use",
     {"src/net/socket.h": "#pragma once\n", "src/core/a.cpp": '#include "net/if.h"\n'}),
    ("quotes and slashes in literals, a digit separator, a # inside a line",
     {"src/core/a.cpp": 'char q = \'"\'; int n = 1\'000; const char* s = "//\\"";\n'
                        'const char* r = R"(\n#include "ui/main_window.h"\n)";\n#define QUOTE(x) #x\n'}),
    ("an include inside a block comment that a string's */ does not end",
     {"src/core/a.cpp": '/* "*/\nint x;\n/* a\n#include "ui/main_window.h"\n*/\n'}),
]


def write_files(root, files):
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, Link):
            (root / path).symlink_to(text.to)
        else:
            (root / path).write_text(text)


def make_tree(base, files, git=True):
    """A fixture tree with the scripts and, unless the base has its own, the
    project's list of floors."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="checks_"))
    shutil.copytree(SCRIPTS, root / "scripts", ignore=shutil.ignore_patterns("__pycache__"))
    write_files(root, {"cmake/floors.txt": (REPO / "cmake/floors.txt").read_text(), **base})
    if git:
        # The base is committed; a case's files stay untracked, as a new file
        # is while CMake already compiles it.
        subprocess.run(["git", "init", "-q"], cwd=root, check=True)
        subprocess.run(["git", "add", "-A"], cwd=root, check=True)
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "base"], cwd=root, check=True)
    write_files(root, files)
    return root


def compiler_reads(root, file):
    """The headers g++ reads for a file of the tree, as its -H lists them."""
    result = subprocess.run(["g++", "-std=c++20", "-fsyntax-only", "-H", "-x", "c++", "-I", "src", file], cwd=root,
                            capture_output=True, text=True)
    return re.findall(r"^\.+ (\S+)$", result.stderr, re.M)


def run(root, script, *args):
    result = subprocess.run([sys.executable, str(root / "scripts" / script), *args], cwd=root,
                            capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


class IncludeChecks(unittest.TestCase):
    def test_base_tree_passes_both(self):
        root = make_tree(INCLUDE_BASE, {})
        for script in ("check_layering", "check_include_circles"):
            status, output = run(root, script)
            self.assertEqual(status, 0, f"{script}:\n{output}")
        shutil.rmtree(root)

    def test_each_way_past_fails_with_its_message(self):
        for tried, files, script, message in INCLUDE_CASES:
            with self.subTest(tried):
                root = make_tree(INCLUDE_BASE, files)
                status, output = run(root, script)
                print(f"{tried} | {script}: {message}", file=sys.stderr)
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)
                if "core reaches ui" in message:
                    # The compiler reads the header the check names, as the check says.
                    self.assertIn("src/ui/main_window.h", compiler_reads(root, message.split(":")[0]))
                shutil.rmtree(root)

    def test_allowed_spellings_pass(self):
        for allowed, files in INCLUDE_PASSES:
            with self.subTest(allowed):
                root = make_tree(INCLUDE_BASE, files)
                for script in ("check_layering", "check_include_circles"):
                    status, output = run(root, script)
                    self.assertEqual(status, 0, f"{script}:\n{output}")
                # Nor does the compiler read anything of ui.
                self.assertFalse([h for h in compiler_reads(root, "src/core/a.cpp") if h.startswith("src/ui/")])
                shutil.rmtree(root)


class FloorList(unittest.TestCase):
    def test_readme_names_every_room_from_the_top_floor_down(self):
        sys.path.insert(0, str(SCRIPTS))
        from floors import read_floors
        rooms = [room for floor in read_floors(REPO) for room in floor]
        listed = re.findall(r"^  - `src/([\w/]+)/`:", (REPO / "README.md").read_text(), re.M)
        self.assertEqual(listed, rooms)


# A test tree: a suite's file, the helper it includes by its bare name, the
# support header that helper includes, a precompiled header that CMake names,
# a Python peer (with a class of a test class's name), a mixin of test methods
# that derives from nothing, and a Python and a shell suite that a test runs.
TEST_TREE_BASE = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(test_files_fixture LANGUAGES CXX)
add_executable(core_tests tests/core/clock_test.cpp)
target_precompile_headers(core_tests PRIVATE tests/support/precompiled.h)
include(cmake/test_files.cmake)
duv_add_script_suites(scripts tests/scripts/layers_test.py tests/scripts/rooms_test.sh)
duv_check_test_files(${PROJECT_SOURCE_DIR})
""",
    "cmake/test_files.cmake": (REPO / "cmake/test_files.cmake").read_text(),
    "tests/core/clock_test.cpp": '#include "clock_fixture.h"\nint main() {}\n',
    "tests/core/clock_fixture.h": '#pragma once\n#include "support/text_lines.h"\n',
    "tests/support/text_lines.h": "#pragma once\n",
    "tests/support/precompiled.h": "#pragma once\n",
    "tests/peers/peer.py": "class Layers:\n    pass\n\n\nprint('a peer')\n",
    "tests/peers/shared_checks.py": "class SharedChecks:\n    def test_shared(self):\n        pass\n",
    "tests/scripts/layers_test.py": "import unittest\n\n\nclass Layers(unittest.TestCase):\n"
                                    "    def test_floors(self):\n        pass\n",
    "tests/scripts/rooms_test.sh": "#!/bin/sh\ntest -d src\n",
}

# (what is tried, the files added or replaced, the file the configure step must name)
TEST_TREE_CASES = [
    ("a header of test cases that nothing includes", {"tests/core/clock_cases.h": "TEST(Clock, Ticks) {}\n"},
     "tests/core/clock_cases.h"),
    ("a test file that no program builds", {"tests/core/timer_test.cpp": "TEST(Timer, Fires) {}\n"},
     "tests/core/timer_test.cpp"),
    ("test cases in a file of another suffix", {"tests/core/clock_cases.txt": "  TEST_F(Clock, Ticks) {}\n"},
     "tests/core/clock_cases.txt"),
    ("a header of test cases included only in a comment",
     {"tests/core/clock_test.cpp": '#include "clock_fixture.h"\n// #include "clock_cases.h"\nint main() {}\n',
      "tests/core/clock_cases.h": "TEST(Clock, Ticks) {}\n"},
     "tests/core/clock_cases.h"),
    ("a Python suite that no test runs",
     {"tests/scripts/floors_test.py": "import unittest\n\n\nclass Floors(unittest.TestCase):\n"
                                      "    def test_top(self):\n        pass\n"},
     "tests/scripts/floors_test.py"),
    ("a Python suite known by its name alone", {"tests/scripts/rooms_test.py": "def test_rooms():\n    assert True\n"},
     "tests/scripts/rooms_test.py"),
    ("a Python suite named as a test runner collects it", {"tests/scripts/test_rooms.py": "import rooms\n"},
     "tests/scripts/test_rooms.py"),
    ("a Python suite of test functions, in a helper's name", {"tests/peers/rooms.py": "def test_rooms():\n    assert True\n"},
     "tests/peers/rooms.py"),
    ("asynchronous test functions, in a helper's name",
     {"tests/peers/rooms.py": "async def test_rooms():\n    assert True\n"}, "tests/peers/rooms.py"),
    ("a test class over a helper base the check cannot see, in a helper's name",
     {"tests/peers/rooms.py": "from suite_base import SuiteBase\n\n\nclass Rooms(SuiteBase):\n"
                              "    async def test_rooms(self):\n        pass\n"}, "tests/peers/rooms.py"),
    ("a test class that takes every test from a suite's class, in a helper's name",
     {"tests/peers/rooms.py": "import layers_test\n\n\nclass Rooms(layers_test.Layers):\n    pass\n"},
     "tests/peers/rooms.py"),
    ("a test class that takes its tests from a mixin, in a helper's name",
     {"tests/peers/rooms.py": "import unittest\nfrom shared_checks import SharedChecks\n\n\n"
                              "class Rooms(SharedChecks,\n            unittest.IsolatedAsyncioTestCase):\n    pass\n"},
     "tests/peers/rooms.py"),
    ("a test class over a helper base whose TestCase is imported under another name, in a helper's name",
     {"tests/scripts/layers_test.py": "import unittest\nfrom unittest import TestCase as Case\n\n\n"
                                      "class Layers(unittest.TestCase):\n    def test_floors(self):\n        pass\n\n\n"
                                      "class RoomsBase(Case):\n    pass\n",
      "tests/peers/rooms.py": "from layers_test import RoomsBase\n\n\nclass Rooms(RoomsBase):\n"
                              "    def test_rooms(self):\n        pass\n"}, "tests/peers/rooms.py"),
    ("a shell suite with the .bash suffix", {"tests/scripts/halls_test.bash": "#!/bin/bash\ntest -d src\n"},
     "tests/scripts/halls_test.bash"),
    ("a test class named as pytest collects it, in a helper's name",
     {"tests/peers/rooms.py": "class TestRooms:\n    def test_rooms(self):\n        pass\n"}, "tests/peers/rooms.py"),
    ("a Python test class in a script with no suffix",
     {"tests/tools/rooms": "#!/usr/bin/python3\nimport unittest\n\n\nclass Rooms(unittest.TestCase):\n"
                           "    def test_rooms(self):\n        pass\n"}, "tests/tools/rooms"),
    ("a shell suite that no test runs", {"tests/tools/stalls_test.sh": "#!/bin/sh\nexit 0\n"},
     "tests/tools/stalls_test.sh"),
    ("a GoogleTest case of the long name, in a file of another suffix",
     {"tests/core/clock_cases.txt": "GTEST_TEST(Clock, Ticks) {}\n"}, "tests/core/clock_cases.txt"),
    ("a GoogleTest fixture's case of the long name, in a file of another suffix",
     {"tests/core/clock_cases.txt": "GTEST_TEST_F(ClockFixture, Ticks) {}\n"}, "tests/core/clock_cases.txt"),
    ("a GoogleTest case registered at run time, in a file of another suffix",
     {"tests/core/clock_cases.txt": "  ::testing::RegisterTest(\"Clock\", \"Ticks\", nullptr, nullptr, __FILE__, __LINE__,\n"
                                    "                          [] { return new ClockTicks; });\n"},
     "tests/core/clock_cases.txt"),
]


class TestFilesCheck(unittest.TestCase):
    def configure(self, files, through_link=False):
        root = make_tree(TEST_TREE_BASE, files, git=False)
        source = root
        if through_link:
            source = root.with_name(root.name + "_link")
            source.symlink_to(root)
        result = subprocess.run(["cmake", "-S", str(source), "-B", str(source / "build"), "-G", "Ninja"],
                                capture_output=True, text=True)
        if through_link:
            source.unlink()
        shutil.rmtree(root)
        return result.returncode, result.stdout + result.stderr

    def test_base_tree_configures(self):
        for through_link in (False, True):
            with self.subTest(through_link=through_link):
                status, output = self.configure({}, through_link)
                self.assertEqual(status, 0, output)

    def test_without_its_list_says_how_to_call_it(self):
        root = make_tree(TEST_TREE_BASE, {}, git=False)
        for args in ((), ("one", "two")):
            with self.subTest(args=args):
                status, output = run(root, "check_test_files", *args)
                self.assertEqual(status, 1, output)
                self.assertEqual(output, "usage: scripts/check_test_files <list of the built sources, one path a line>\n")
        shutil.rmtree(root)

    def test_each_file_outside_every_program_stops_the_configure_step(self):
        for tried, files, orphan in TEST_TREE_CASES:
            with self.subTest(tried):
                status, output = self.configure(files)
                print(f"{tried} | configure: {orphan}", file=sys.stderr)
                self.assertNotEqual(status, 0, output)
                self.assertIn("no test program builds or includes these 1 files under tests/", output)
                self.assertIn(orphan, output)


# Four floors below the program's: ui, the core root, core's codec room and
# platform. ui alone links the outside "toolkit", and declares the
# process-wide mutex that the process objects' unit defines. The program's
# main starts the window and has a helper of its own; an inline function that
# main and core both hold a copy of is no call from core into main.
LINK_BASE = {
    "cmake/floors.txt": "app\nui\ncore\ncore/codec\nplatform\n",
    "src/platform/time.cpp": "int platform_time() { return 0; }\n",
    "src/core/codec/bits.cpp": "int platform_time();\nint codec_bits() { return platform_time(); }\n",
    "src/core/clock.cpp": "int codec_bits();\nint clock_now() { return codec_bits(); }\n",
    "src/ui/process_threads.h": "#pragma once\n#include <mutex>\nextern std::mutex g_playback_thread_mutex;\n",
    "src/ui/main_window.cpp": '#include "ui/process_threads.h"\nint toolkit_init();\nint clock_now();\n'
                              "int ui_window() { std::lock_guard lock(g_playback_thread_mutex); return toolkit_init() + clock_now(); }\n",
    "src/app/process_objects.cpp": '#include "ui/process_threads.h"\nstd::mutex g_playback_thread_mutex;\n',
    "src/app/main.cpp": "int ui_window();\nint app_exit_code(int window) { return window == 3 ? 0 : 1; }\n"
                        "inline int shared_inline() { return 7; }\n"
                        "int main() { return app_exit_code(ui_window()) + shared_inline(); }\n",
    "src/core/shared.cpp": "inline int shared_inline() { return 7; }\nint core_shared() { return shared_inline(); }\n",
}

LINK_CASES = [
    ("core calls a ui function", {"src/core/extra.cpp": "int ui_window();\nint core_extra() { return ui_window(); }\n"},
     "duv_core (extra.cpp.o) uses ui_window(), defined only by duv_ui"),
    ("core locks ui's process-wide mutex through its own extern",
     {"src/core/extra.cpp": "#include <mutex>\nextern std::mutex g_playback_thread_mutex;\n"
                            "void core_extra() { std::lock_guard lock(g_playback_thread_mutex); }\n"},
     "duv_core (extra.cpp.o) uses g_playback_thread_mutex, the process-wide object declared in ui/process_threads.h"),
    ("core calls the toolkit", {"src/core/extra.cpp": "int toolkit_init();\nint core_extra() { return toolkit_init(); }\n"},
     "duv_core (extra.cpp.o) uses toolkit_init(), from libtoolkit.so, which duv_core does not link"),
    ("the codec room calls the core root through a declaration of its own",
     {"src/core/codec/extra.cpp": "int clock_now();\nint codec_extra() { return clock_now(); }\n"},
     "duv_core_codec (extra.cpp.o) uses clock_now(), defined only by duv_core"),
    ("core uses a process-wide object that a .hpp header of ui declares",
     {"src/ui/counters.hpp": "#pragma once\nextern int g_counter;\n",
      "src/app/process_objects.cpp": '#include "ui/process_threads.h"\n#include "ui/counters.hpp"\n'
                                     "std::mutex g_playback_thread_mutex;\nint g_counter = 1;\n",
      "src/core/extra.cpp": "extern int g_counter;\nint core_extra() { return g_counter; }\n"},
     "duv_core (extra.cpp.o) uses g_counter, the process-wide object declared in ui/counters.hpp"),
    ("a process-wide object no header declares",
     {"src/app/process_objects.cpp": '#include "ui/process_threads.h"\nstd::mutex g_playback_thread_mutex;\nint g_orphan = 1;\n'},
     "process-wide object g_orphan must be declared extern in exactly one header of a subsystem; declared in: none"),
    ("core calls a function of the program's main",
     {"src/core/extra.cpp": "int app_exit_code(int window);\nint core_extra() { return app_exit_code(3); }\n"},
     "duv_core (extra.cpp.o) uses app_exit_code(int), defined only by the program's own main.cpp.o"),
    ("core calls a weak hook of the program's main",
     {"src/app/main.cpp": LINK_BASE["src/app/main.cpp"] + "__attribute__((weak)) int app_hook() { return 1; }\n",
      "src/core/extra.cpp": "int app_hook();\nint core_extra() { return app_hook(); }\n"},
     "duv_core (extra.cpp.o) uses app_hook(), defined only by the program's own main.cpp.o"),
    ("core calls a template the program's main instantiates",
     {"src/app/main.cpp": LINK_BASE["src/app/main.cpp"] + "template <class T> T app_twice(T v) { return v + v; }\n"
                                                          "template int app_twice<int>(int);\n",
      "src/core/extra.cpp": "template <class T> T app_twice(T v);\nint core_extra() { return app_twice(3); }\n"},
     "duv_core (extra.cpp.o) uses int app_twice<int>(int), defined only by the program's own main.cpp.o"),
    # The linker takes main's definition before it opens the library.
    ("the program's main defines a function of a library below",
     {"src/app/main.cpp": LINK_BASE["src/app/main.cpp"] + "int platform_time() { return 9; }\n"},
     "duv_core_codec (bits.cpp.o) uses platform_time(), defined by the program's own main.cpp.o (and by duv_platform)"),
]


def compile_object(root, source, output):
    """Compiled as the sanitizer build that CI checks, with the symbols AddressSanitizer adds."""
    output.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["c++", "-std=c++20", "-fsanitize=address", "-I", str(root / "src"), "-c", "-o", str(output),
                    str(source)], check=True)


def build_link_tree(files, base=None):
    """The fixture's floors as archives laid out as the CMake build does. From
    a built base tree, only the case's files are compiled again."""
    if base is None:
        root = make_tree(LINK_BASE, files, git=False)
        build = root / "build"
        toolkit = build / "outside" / "libtoolkit.so"
        toolkit.parent.mkdir(parents=True)
        (build / "toolkit.cpp").write_text("int toolkit_init() { return 3; }\n")
        subprocess.run(["c++", "-shared", "-fPIC", "-o", str(toolkit), str(build / "toolkit.cpp")], check=True)
        (build / "outside_libraries.txt").write_text(
            f"duv_platform \nduv_core_codec \nduv_core \nduv_ui {toolkit}\n")
        changed = [path for path in LINK_BASE if path.endswith(".cpp")]
    else:
        root = pathlib.Path(tempfile.mkdtemp(prefix="checks_"))
        shutil.copytree(base, root, dirs_exist_ok=True)
        write_files(root, files)
        changed = [path for path in files if path.endswith(".cpp")]
    build = root / "build"
    for path in changed:
        room = "/".join(path.split("/")[1:-1])
        if room == "app":
            target = "duv_process_objects" if path.endswith("/process_objects.cpp") else "duvurav"
            compile_object(root, root / path, build / f"CMakeFiles/{target}.dir" / f"{path}.o")
        else:
            objects = build / "objects" / room
            compile_object(root, root / path, objects / f"{pathlib.Path(path).name}.o")
            archive = build / f"libduv_{room.replace('/', '_')}.a"
            archive.unlink(missing_ok=True)
            subprocess.run(["ar", "qc", str(archive), *map(str, sorted(objects.glob("*.o")))], check=True)
    return root


class LinkFloorCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = build_link_tree({})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base)

    def test_base_tree_passes(self):
        status, output = run(self.base, "check_link_floors", str(self.base / "build"))
        self.assertEqual(status, 0, output)

    def test_each_reach_up_or_outside_fails_with_its_message(self):
        for tried, files, message in LINK_CASES:
            with self.subTest(tried):
                root = build_link_tree(files, self.base)
                status, output = run(root, "check_link_floors", str(root / "build"))
                print(f"{tried} | check_link_floors: {message}", file=sys.stderr)
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)
                shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
