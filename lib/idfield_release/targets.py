"""The one reader of config/targets, the release targets' table: plain
rows of blank-separated columns, the first line that is not a comment
naming the columns. A reader asks for columns by name, never by where they
stand. Python imports it; scripts and CMake run lib/target-table, which
prints the columns asked for:

  python3 -m idfield_release.targets COLUMN...   the columns of every row, one row a line
  python3 -m idfield_release.targets --columns   the columns' names, in the table's order

A column the table does not name, a header naming one twice, and a row of
more or fewer words than the header are refused, naming the line."""
import sys
from pathlib import Path

TABLE = Path(__file__).resolve().parents[2] / "config" / "targets"


class Unfit(Exception):
    pass


def _lines(table):
    for number, line in enumerate(Path(table).read_text().splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            yield number, line.split()


def columns(table=TABLE):
    """The columns' names, in the table's order."""
    for _, words in _lines(table):
        if len(set(words)) != len(words):
            raise Unfit(f"{Path(table).name}'s header names a column twice: {' '.join(words)}")
        return words
    raise Unfit(f"{Path(table).name} has no header line naming its columns")


def rows(table=TABLE):
    """Every row, a dict by column name, in the table's order."""
    named = columns(table)
    found = []
    for number, words in list(_lines(table))[1:]:
        if len(words) != len(named):
            raise Unfit(f"{Path(table).name}:{number} has {len(words)} columns, not the header's {len(named)}")
        found.append(dict(zip(named, words)))
    return found


def row(target, table=TABLE):
    """The row whose target column is TARGET."""
    found = next((r for r in rows(table) if r["target"] == target), None)
    if found is None:
        raise Unfit(f"{Path(table).name} has no row for the target {target}")
    return found


def machines(found):
    """A row's uname column as a list: the machines whose install.sh
    installs its tarball, as written (aarch64/64); none for -."""
    return [] if found["uname"] == "-" else found["uname"].split(",")


def refuse(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def main():
    wanted = sys.argv[1:]
    try:
        if wanted == ["--columns"]:
            print("\n".join(columns()))
            return
        if not wanted or "--columns" in wanted:
            refuse("usage: lib/target-table COLUMN... | --columns")
        unknown = [name for name in wanted if name not in columns()]
        if unknown:
            refuse(f"lib/target-table: config/targets has no column {' '.join(unknown)}")
        for found in rows():
            print(" ".join(found[name] for name in wanted))
    except Unfit as unfit:
        refuse(f"lib/target-table: {unfit}")


if __name__ == "__main__":
    main()
