"""The release targets, as lib/target-table, the one reader of
config/targets, gives them: a dict by column name for each row."""
import subprocess
from pathlib import Path

TABLE = Path(__file__).resolve().parents[2] / "lib" / "target-table"


def rows():
    columns = subprocess.run(["bash", str(TABLE), "--columns"], capture_output=True, text=True,
                             check=True).stdout.split()
    table = subprocess.run(["bash", str(TABLE), *columns], capture_output=True, text=True, check=True).stdout
    return [dict(zip(columns, row.split())) for row in table.splitlines()]
