"""The one reader of a build's description of itself, build/PRESET/build-info,
which CMake writes (KEY=VALUE lines): the version, the executable and its
link map, its toolchain's tools, the emulator that runs it here, the
copyright holder. Python imports it; scripts run it as a module, with
lib/ on PYTHONPATH:

  python3 -m idfield_release.build_info BUILD KEY   prints the value of KEY in BUILD's build-info
"""
import sys
from pathlib import Path


def read(build):
    """BUILD's build-info as a dict; the emulator, its words, as a list."""
    lines = (Path(build) / "build-info").read_text().splitlines()
    info = dict(line.partition("=")[::2] for line in lines if line)
    info["emulator"] = info.get("emulator", "").split()
    return info


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: python3 -m idfield_release.build_info BUILD KEY")
    value = read(sys.argv[1]).get(sys.argv[2])
    if value is None:
        sys.exit(f"python3 -m idfield_release.build_info: {sys.argv[1]}/build-info has no {sys.argv[2]}")
    print(" ".join(value) if isinstance(value, list) else value)


if __name__ == "__main__":
    main()
