"""Reads the includes of source files as the compiler finds them.

Shared by scripts/check_layering, scripts/check_include_circles and
scripts/check_test_files; scripts/check_env_switches and
scripts/list_string_literals take their string literals from the same reading
of the same files, and scripts/check_link_floors its headers from the same
files. Every file under src/ on disk counts, whatever
its suffix and whether git tracks it or not, since any file may be included
and CMake compiles what it globs; a symbolic link under src/ is refused,
because the file it names would be judged by the link's place rather than its
own.

A file is read as the compiler reads it: a byte-order mark at its start is
dropped, backslash-newlines are joined (line numbers stay those of the file),
and comments are found in one pass that also knows string, character and raw
string literals and digit separators, so a "/*" inside a string or a line
comment hides nothing. A directive starts with # or %: as the first token of a
line; a header name is taken as the compiler takes it, // and /* included.

An include is ours when it names a file under an include root, whatever its
spelling: "x.h" is looked up beside the including file first, then in the
roots; <x.h> in the roots alone. A name that no file answers is the system's
in either form, so <net/if.h> and "net/if.h" stay the system's while src/net/
has no if.h. Spellings the checks cannot follow are faults of their own: a path
that climbs with ../ or starts at /, and a name behind a macro."""
import bisect
import dataclasses
import os
import pathlib
import posixpath
import re

# What the compiler joins: a backslash at the end of a line, with white space
# after it (g++ warns of that space, but joins).
_SPLICE = re.compile(r"\\[ \t\f\v]*\n")
# The lexemes that decide what is code: a line end, a comment, a raw string,
# a string or character literal, a number (whose digit separators are no
# character literal) and the directive mark. Everything between them is code
# that is no directive mark.
_LEXEME = re.compile(r"""
    (?P<newline>\n)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?<![\w$])(?:u8|[uUL])?R"(?P<delimiter>[^\s()\\]{0,16})\(.*?(?:\)(?P=delimiter)"|\Z)
  | (?:u8|[uUL])?(?:"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)
  | (?<![\w$.])\.?\d(?:[eEpP][+-]|'\w|[\w.])*
  | (?P<mark>\#|%:)
""", re.S | re.X)
# Blanks and comments inside a directive, each read one way only: blanks one
# by one and a comment up to its first */, since a run that could split many
# ways (blanks into runs, comments joined across their */) backtracks without
# end where no include follows (# and 40 blanks before "define").
_BLANK = r"(?:[ \t\f\v\r]|/\*(?:[^*]|\*(?!/))*\*/)*"
_INCLUDE_NAME = re.compile(_BLANK + r"(?:include_next|include|import)(?![\w$])" + _BLANK)
_HEADER_NAME = re.compile(r'<([^>\n]*)>|"([^"\n]*)"')
# What stands before the header name of an include on its line.
_INCLUDE_LEAD = re.compile(_BLANK + r"(?:\#|%:)" + _BLANK + r"(?:include_next|include|import)(?![\w$])" + _BLANK)


@dataclasses.dataclass
class Directive:
    line: int
    spelling: str        # as written after the directive's name, comments as one space
    name: str | None     # the header name, None when the spelling is not one header name alone
    quoted: bool = False


@dataclasses.dataclass
class Include:
    file: str        # the including file, from the root (src/core/log.cpp)
    line: int
    spelling: str    # as written after the directive
    target: str | None = None   # the included file under a root, from the root; None: outside ours
    fault: str | None = None    # why the spelling is refused (a ../ path still has its target)


def tree_files(root: pathlib.Path, folder: str) -> tuple[list[str], list[str]]:
    """Every file under the folder as a path from the root, and the faults of
    its symbolic links (which are not followed)."""
    files, faults = [], []
    for directory, folders, names in os.walk(root / folder):
        for name in sorted(folders + names):
            path = pathlib.Path(directory, name)
            if path.is_symlink():
                faults.append(f"{path.relative_to(root)}: a symbolic link; put the file itself in its folder")
            elif name in names:
                files.append(str(path.relative_to(root)))
    return sorted(files), faults


def source_files(root: pathlib.Path) -> tuple[list[str], list[str]]:
    """Every file under src/, and the faults of the symbolic links there."""
    return tree_files(root, "src")


def _spliced(text: str) -> tuple[str, list[int], list[int]]:
    """The text with its backslash-newlines joined, the joined text's offsets
    where each was taken out, and how many characters were taken out up to
    and with each."""
    joined, spliced_at, taken_out = [], [], []
    position = length = taken = 0
    for splice in _SPLICE.finditer(text):
        joined.append(text[position:splice.start()])
        length += splice.start() - position
        taken += splice.end() - splice.start()
        spliced_at.append(length)
        taken_out.append(taken)
        position = splice.end()
    joined.append(text[position:])
    return "".join(joined), spliced_at, taken_out


def string_literals(text: str) -> list[tuple[int, str]]:
    """(offset, value) of every string literal of a C++ text, adjacent ones
    joined into one as the compiler joins them; the value is what stands
    between the quotes, a raw string's between its parentheses, with the
    text's backslash-newlines joined first. Read in the same pass that finds
    comments, character literals and digit separators, so a quote in a
    comment or in 5'000 starts nothing. The header name of an include is no
    string literal. The offset is the literal's in the text as given."""
    text, spliced_at, taken_out = _spliced(text)
    joined, last_end = [], None
    for lexeme in _LEXEME.finditer(text):
        found, kind = lexeme.group(), lexeme.lastgroup
        adjacent = last_end is not None and not text[last_end:lexeme.start()].strip()
        if kind == "delimiter":
            value = found[found.index("(") + 1:].removesuffix(")" + lexeme.group("delimiter") + '"')
        elif kind is None and found.lstrip("u8UL").startswith('"'):
            value = found.lstrip("u8UL")[1:].removesuffix('"')
        else:
            last_end = lexeme.end() if adjacent and kind in ("newline", "comment") else None
            continue
        if _INCLUDE_LEAD.fullmatch(text, text.rfind("\n", 0, lexeme.start()) + 1, lexeme.start()):
            last_end = None
            continue
        if adjacent:
            joined[-1] = (joined[-1][0], joined[-1][1] + value)
        else:
            splices = bisect.bisect_right(spliced_at, lexeme.start())
            joined.append((lexeme.start() + (taken_out[splices - 1] if splices else 0), value))
        last_end = lexeme.end()
    return joined


def _rest_of_line(text: str, start: int) -> tuple[str, int]:
    """The directive's text from start to its line end, comments as one space."""
    parts, position = [], start
    while (lexeme := _LEXEME.search(text, position)) and lexeme.lastgroup != "newline":
        parts.append(text[position:lexeme.start()])
        parts.append(" " if lexeme.lastgroup == "comment" else lexeme.group())
        position = lexeme.end()
    end = lexeme.start() if lexeme else len(text)
    parts.append(text[position:end])
    return "".join(parts).strip(), end


def directives(text: str) -> list[Directive]:
    """The include directives of a source text, in order."""
    text, spliced_at, _ = _spliced(text.removeprefix("\ufeff"))

    found, position, line_start = [], 0, True
    while lexeme := _LEXEME.search(text, position):
        if text[position:lexeme.start()].strip(" \t\f\v\r"):
            line_start = False
        position = lexeme.end()
        kind = lexeme.lastgroup
        if kind == "newline":
            line_start = True
        elif kind == "mark" and line_start:
            line_start = False
            include = _INCLUDE_NAME.match(text, position)
            if not include:
                continue
            line = text.count("\n", 0, lexeme.start()) + 1 + bisect.bisect_right(spliced_at, lexeme.start())
            header = _HEADER_NAME.match(text, include.end())
            after = header.end() if header else include.end()
            rest, position = _rest_of_line(text, after)
            spelling = ((header.group() + " ") if header else "") + rest
            if header and not rest:
                found.append(Directive(line, spelling.strip(), header.group(1) or header.group(2),
                                       header.group(2) is not None))
            else:
                found.append(Directive(line, spelling.strip(), None))
        elif kind != "comment":
            line_start = False
    return found


def _resolve(root: pathlib.Path, file: str, name: str, quoted: bool, roots: tuple[str, ...]) -> str | None:
    places = [posixpath.dirname(file)] if quoted else []
    for place in places + list(roots):
        path = posixpath.normpath(posixpath.join(place, name))
        if any(path.startswith(r + "/") for r in roots) and (root / path).is_file():
            return path
    return None


def read_includes(root: pathlib.Path, file: str, roots: tuple[str, ...] = ("src",)) -> list[Include]:
    """The includes of a file, each with the file it reaches under the roots."""
    found = []
    for directive in directives((root / file).read_text(encoding="utf-8", errors="replace")):
        include = Include(file, directive.line, directive.spelling)
        if directive.name is None:
            include.fault = "names its file through a macro; write the name itself"
        else:
            if directive.name.startswith("/") or ".." in directive.name.split("/"):
                include.fault = "climbs out with ../ or starts at /; name the file from src/"
            include.target = _resolve(root, file, directive.name, directive.quoted, roots)
        found.append(include)
    return found
