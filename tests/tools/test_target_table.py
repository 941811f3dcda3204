"""config/targets has one reader, lib/idfield_release/targets.py: columns
by the header's names, in any order; a row of more or fewer words than
the header, a header naming a column twice, and a column asked for that
the header lacks are refused, naming the line or the column.
lib/target-table, the command scripts and CMake run, prints the columns
asked for as the reader gives them."""
import subprocess

import pytest

from support import ROOT

from idfield_release import targets

TABLE = "# a comment\n\nname  b  c\nx     1  2\ny     3  -\n"


def test_the_command_prints_what_the_reader_reads():
    printed = subprocess.run(["bash", ROOT / "lib" / "target-table", "platform", "target"], capture_output=True,
                             text=True, check=True).stdout
    assert printed == "".join(f"{row['platform']} {row['target']}\n" for row in targets.rows())
    assert "x86_64-linux-musl" in printed and "windows/amd64 win64" in printed


@pytest.mark.parametrize("text, rows", [
    (TABLE, [{"name": "x", "b": "1", "c": "2"}, {"name": "y", "b": "3", "c": "-"}]),
    ("c  name  b\n2  x     1\n", [{"name": "x", "b": "1", "c": "2"}]),
    ("name\tb\n# between\nx\t\t1\n", [{"name": "x", "b": "1"}]),
])
def test_columns_by_name(tmp_path, text, rows):
    (tmp_path / "targets").write_text(text)
    assert targets.rows(tmp_path / "targets") == rows


@pytest.mark.parametrize("text, said", [
    ("name  b  c\nx  1\n", "targets:2 has 2 columns, not the header's 3"),
    ("name  b\nx  1  2\n", "targets:2 has 3 columns, not the header's 2"),
    ("name  b  name\nx  1  2\n", "names a column twice"),
    ("# only a comment\n", "no header line"),
])
def test_refuses_a_table_out_of_shape(tmp_path, text, said):
    (tmp_path / "targets").write_text(text)
    with pytest.raises(targets.Unfit, match=said):
        targets.rows(tmp_path / "targets")


@pytest.mark.parametrize("args", [["target", "nonesuch"], []])
def test_the_command_refuses_a_column_the_table_lacks(args):
    refused = subprocess.run(["bash", ROOT / "lib" / "target-table", *args], capture_output=True, text=True)
    assert refused.returncode == 2 and refused.stdout == "" and "Traceback" not in refused.stderr, refused
    assert ("no column nonesuch" if args else "usage: lib/target-table") in refused.stderr
