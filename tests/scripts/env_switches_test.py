#!/usr/bin/env python3
"""scripts/check_env_switches over small fixture trees, then over this
checkout: each way of naming a switch in the code is found, so its missing row
fails the check; a row for a switch nothing reads fails it too; names in
comments and inside longer texts are not switches."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "check_env_switches"

# Every way the program names a switch, and two texts that only look like one.
BASE_SOURCES = {
    "src/net/scan.cpp": 'const char* subnets = std::getenv("ZEVADEZ_SCAN_SUBNETS");\n',
    "src/pipeline/config.cpp": 'int target() { return env_int("ZEVADEZ_DDR_LIVE_TARGET_MS", 60); }\n',
    "src/ui/window.cpp": 'constexpr const char* kLabSwitch = "DUVURAV_SHOW_T103_LAB";\nbool lab() { return env_flag(kLabSwitch); }\n',
    "src/sources/modes.cpp": 'constexpr Modes kSmall = {"DUVURAV_BETA1A_FILE_QUEUE_MAX_FRAMES", 2112,\n'
                             '                          "DUVURAV_BETA1A_FILE_QUEUE_LOW_FRAMES", 704};\n',
    "src/alac/hybrid.cpp": 'bool on() { return env_flag_yes("QOALAC352_ENABLE_" /* joined */ "COMPRESSED_SEND"); }\n'
                           'const char* why = "QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled";\n'
                           '// QOM_RTP_IP_TOS is only mentioned here\n'
                           '/* std::getenv("ZEVADEZ_COMMENTED_OUT") */\n',
    "src/rtp/udp.h": 'inline int tos() { return env_int(R"(QOM_RTP_IP_TOS)", 184); }\n',
    "src/core/home.cpp": 'const char* home = secure_getenv( "HOME" );\n',
    "src/app/demo.cpp": 'uint64_t demo_ms() { return clamp(1\'000, env_u64("DUVURAV_DEMO_MS", 5\'000)); }\n',
    "src/app/names.h": '// Names of the demo\'s switches.\n#define DEMO_RATE_SWITCH "DUVURAV_DEMO_" \\\n  "RATE"\n',
    "src/app/levels.inc": 'LEVEL("DUVURAV_DEMO_LEVEL", 3)\n',
    "src/app/rows": 'ROW("ZEVADEZ_DEMO_ROWS")\n',
    "src/ui/theme.cpp": 'const char* theme = g_getenv("GTK_THEME");\n',
}

# (how the code names it, the switch, where the check must report it)
NAMINGS = [
    ("given to getenv", "ZEVADEZ_SCAN_SUBNETS", "src/net/scan.cpp:1"),
    ("given to an env reader", "ZEVADEZ_DDR_LIVE_TARGET_MS", "src/pipeline/config.cpp:1"),
    ("kept in a constant", "DUVURAV_SHOW_T103_LAB", "src/ui/window.cpp:1"),
    ("second in a table", "DUVURAV_BETA1A_FILE_QUEUE_LOW_FRAMES", "src/sources/modes.cpp:2"),
    ("first in a table", "DUVURAV_BETA1A_FILE_QUEUE_MAX_FRAMES", "src/sources/modes.cpp:1"),
    ("split over adjacent literals", "QOALAC352_ENABLE_COMPRESSED_SEND", "src/alac/hybrid.cpp:1"),
    ("a raw literal in a header", "QOM_RTP_IP_TOS", "src/rtp/udp.h:1"),
    ("another prefix given to secure_getenv", "HOME", "src/core/home.cpp:1"),
    ("between numbers with digit separators", "DUVURAV_DEMO_MS", "src/app/demo.cpp:1"),
    ("split over the lines of a macro", "DUVURAV_DEMO_RATE", "src/app/names.h:2"),
    ("in a file only included, a .inc", "DUVURAV_DEMO_LEVEL", "src/app/levels.inc:1"),
    ("in an included file with no suffix", "ZEVADEZ_DEMO_ROWS", "src/app/rows:1"),
    ("another prefix given to GLib's g_getenv", "GTK_THEME", "src/ui/theme.cpp:1"),
]
SWITCHES = [name for _, name, _ in NAMINGS]


def map_page(names):
    """The switch section split under two ### headings, between tables of other sections."""
    def rows(part):
        return "".join(f"| `{name}` | what it changes | user |\n" for name in part)
    head = "| Switch | What it changes | User may set |\n|---|---|---|\n"
    return ("# Map\n\n## Code words\n| `NOT_A_SWITCH` | a row of another table |\n\n"
            "## Environment switches\n### First part\n" + head + rows(names[:3]) +
            "\n### Second part\n" + head + rows(names[3:]) +
            "\n## After the table\n| `ALSO_NOT_A_SWITCH` | ignored |\n")


# (what is tried, the map's switch rows, files added, lines the check must print)
FAILING = [
    ("one switch unlisted and one row stale",
     [n for n in SWITCHES if n != "QOM_RTP_IP_TOS"] + ["ZEVADEZ_RETIRED_SWITCH"],
     {"src/net/extra.cpp": 'int size = env_int("ZEVADEZ_MDNS_RCVBUF", 2097152);\n'},
     ["ZEVADEZ_MDNS_RCVBUF: read in src/net/extra.cpp:1, no row in docs/map.md",
      "QOM_RTP_IP_TOS: read in src/rtp/udp.h:1, no row in docs/map.md",
      "docs/map.md:26: row for ZEVADEZ_RETIRED_SWITCH, which nothing in src/ reads"]),
    ("a row for a name only a comment mentions", SWITCHES + ["ZEVADEZ_COMMENTED_OUT"], {},
     ["docs/map.md:27: row for ZEVADEZ_COMMENTED_OUT, which nothing in src/ reads"]),
    ("a row for a name only a longer text holds", SWITCHES + ["QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled"], {},
     ["docs/map.md:27: row for QOALAC352_ENABLE_COMPRESSED_SEND_not_enabled, which nothing in src/ reads"]),
]


def make_tree(rows, extra_files, page=True):
    root = pathlib.Path(tempfile.mkdtemp(prefix="env_switches_"))
    files = dict(BASE_SOURCES, **extra_files)
    if page:
        files["docs/map.md"] = map_page(rows)
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    return root


def run_check(root):
    result = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class EnvSwitchTable(unittest.TestCase):
    def test_fixture_with_every_row_passes(self):
        root = make_tree(SWITCHES, {})
        status, output = run_check(root)
        self.assertEqual(status, 0, output)
        self.assertIn(f"all {len(SWITCHES)} switches read in src/", output)
        shutil.rmtree(root)

    def test_each_way_of_naming_a_switch_is_found(self):
        for way, name, where in NAMINGS:
            with self.subTest(way):
                root = make_tree([n for n in SWITCHES if n != name], {})
                status, output = run_check(root)
                print(f"{way} | {name}", file=sys.stderr)
                self.assertNotEqual(status, 0, output)
                self.assertIn(f"{name}: read in {where}, no row in docs/map.md", output)
                shutil.rmtree(root)

    def test_each_disagreement_fails_with_its_lines(self):
        for tried, rows, extra_files, messages in FAILING:
            with self.subTest(tried):
                root = make_tree(rows, extra_files)
                status, output = run_check(root)
                print(f"{tried} | {messages}", file=sys.stderr)
                self.assertNotEqual(status, 0, output)
                for message in messages:
                    self.assertIn(message, output)
                shutil.rmtree(root)

    def test_missing_page_fails(self):
        root = make_tree([], {}, page=False)
        status, output = run_check(root)
        self.assertNotEqual(status, 0, output)
        self.assertIn('docs/map.md: no "## Environment switches" table', output)
        self.assertIn("HOME: read in src/core/home.cpp:1, no row in docs/map.md", output)
        shutil.rmtree(root)

    def test_this_checkout_lists_every_switch(self):
        status, output = run_check(REPO)
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
