"""The floors of src/, read from cmake/floors.txt: the one list that CMake
builds the libraries from and the checks judge by."""
import pathlib

LIST = "cmake/floors.txt"


def read_floors(root: pathlib.Path) -> list[list[str]]:
    """The floors from the top down, each the folders and rooms on it."""
    lines = (root / LIST).read_text().splitlines()
    return [line.split() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def levels(floors: list[list[str]]) -> dict[str, int]:
    """Each folder's or room's level: the higher the floor, the larger."""
    return {room: len(floors) - index for index, floor in enumerate(floors) for room in floor}


def room_of(path: str, level: dict[str, int]) -> str | None:
    """The room of a file under src/: its folder, or the innermost listed folder around it."""
    folders = path.split("/")[1:-1]
    for depth in range(len(folders), 0, -1):
        room = "/".join(folders[:depth])
        if room in level:
            return room
    return None


def library(room: str) -> str:
    return "duv_" + room.replace("/", "_")
