#!/usr/bin/env python3
"""scripts/list_string_literals over a small fixture tree: it lists the
program's texts as the compiler reads them, from every file under src/, with
nothing a digit separator, a comment, a character literal or a header name
could add or hide."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]

# (what is read, the file, its text, the literals it holds)
ROWS = [
    ("a string between numbers with digit separators", "src/core/sizes.cpp",
     "int most = 1'000; const char* tag = \"sizes\"; int least = 2'000;\n", ["sizes"]),
    ("a quote in a comment and in a character literal", "src/core/quotes.cpp",
     "// a \"quoted\" word\nchar q = '\"'; const char* label = \"Play\";\n", ["Play"]),
    ("adjacent literals joined, a raw one among them", "src/ui/labels.h",
     "const char* joined = \"Stop \" \"now\";\nconst char* raw = R\"x(a \"b\")x\";\n", ["Stop now", 'a "b"']),
    ("a header name, which is no literal", "src/ui/window.cpp",
     "#include \"ui/labels.h\"\n  # /* c */ include \"core/sizes.h\"\nconst char* title = \"Window\";\n",
     ["Window"]),
    ("a table in a file only included, which git does not track", "src/app/levels.inc",
     "LEVEL(\"quiet\", 1'0)\n", ["quiet"]),
    # Read once each: a reading that could join the comments across their */ took 2^40 tries.
    ("a literal behind 40 comments on its line", "src/app/tags.cpp",
     "/*a*/ " * 40 + "const char* tag = \"tag\";\n", ["tag"]),
]


class ListStringLiteralsTest(unittest.TestCase):
    def test_lists_each_literal_of_each_file_once(self):
        for what, file, text, literals in ROWS:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                shutil.copytree(REPO / "scripts", root / "scripts")
                (root / file).parent.mkdir(parents=True)
                (root / file).write_text(text)
                result = subprocess.run([str(root / "scripts" / "list_string_literals")], capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), sorted(literals))


if __name__ == "__main__":
    sys.exit(unittest.main())
