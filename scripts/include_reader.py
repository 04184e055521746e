"""Reads the includes of the sources under src/ as the compiler finds them.

Shared by scripts/check_layering and scripts/check_include_circles. Every file
on disk counts, tracked by git or not, since CMake compiles what it globs.
An include is ours when it names a file under src/, whatever its spelling:
"x.h" is looked up beside the including file first, then from src/ (every
library has src/ on its include path); <x/y.h> is ours only when src/x/y.h
exists, so a system header such as <net/if.h> stays the system's while
src/net/ has no if.h. Spellings the checks cannot follow are faults of their
own: a path that climbs with ../ or starts at /, and a name behind a macro."""
import dataclasses
import functools
import pathlib
import posixpath
import re

SOURCE_SUFFIXES = {".h", ".hpp", ".hh", ".hxx", ".inc", ".ipp", ".c", ".cc", ".cpp", ".cxx"}

# A directive may hide behind a backslash-newline or comments between its
# parts; both are taken out before the lines are read.
_CONTINUATION = re.compile(r"\\\n")
_BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
_DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(include|include_next|import)\b[ \t]*(.*)$")
_QUOTED = re.compile(r'"([^"]*)"')
_ANGLED = re.compile(r"<([^>]*)>")


@dataclasses.dataclass
class Include:
    file: str        # the including file, from the root (src/core/log.cpp)
    line: int
    spelling: str    # as written after the directive
    target: str | None = None   # the included file under src/, from the root; None: outside ours
    fault: str | None = None    # why the spelling is refused (a ../ path still has its target)


def source_files(root: pathlib.Path) -> list[str]:
    """Every source file under src/, as a path from the root."""
    src = root / "src"
    return sorted(str(path.relative_to(root)) for path in src.rglob("*")
                  if path.is_file() and path.suffix in SOURCE_SUFFIXES)


def _without_comments(text: str) -> str:
    text = _CONTINUATION.sub("", text)
    # A block comment keeps its line breaks so that line numbers hold.
    text = _BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n") + " ", text)
    return text


@functools.cache
def _src_folders(root: pathlib.Path) -> frozenset[str]:
    return frozenset(p.name for p in (root / "src").iterdir() if p.is_dir())


def _resolve(root: pathlib.Path, file: str, name: str, quoted: bool) -> str | None:
    if quoted:
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(file), name))
        if beside.startswith("src/") and (root / beside).is_file():
            return beside
    from_src = posixpath.normpath(posixpath.join("src", name))
    if from_src.startswith("src/") and (root / from_src).is_file():
        return from_src
    # A quoted name of one of our folders is ours even before the file exists.
    if quoted and "/" in name and name.split("/")[0] in _src_folders(root):
        return from_src
    return None


def read_includes(root: pathlib.Path, file: str) -> list[Include]:
    text = _without_comments((root / file).read_text(errors="replace"))
    found = []
    for number, line in enumerate(text.split("\n"), 1):
        line = line.split("//")[0]
        directive = _DIRECTIVE.match(line)
        if not directive:
            continue
        spelling = directive.group(2).strip()
        include = Include(file, number, spelling)
        quoted, angled = _QUOTED.fullmatch(spelling), _ANGLED.fullmatch(spelling)
        if not (quoted or angled):
            include.fault = "names its file through a macro; write the name itself"
        else:
            name = (quoted or angled).group(1)
            if name.startswith("/") or ".." in name.split("/"):
                include.fault = "climbs out with ../ or starts at /; name the file from src/"
            include.target = _resolve(root, file, name, quoted is not None)
        found.append(include)
    return found
