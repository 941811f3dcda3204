"""The binary each artifact ships, as the artifact holds it: the one the
suite tested, passing the suite's cases as shipped, with the notices of
exactly the packages whose code it holds, hardened as tests/release/hardening.md
shows, free of this checkout's path; beside a Linux install's binary, shell
completion that works with it.
"""
import pytest

from support import artifacts
from support import windows
from support.artifacts import ROOT, run

# The C library each kind of artifact's binary is built on.
C_LIBRARY = {"tarball": "musl", "rpm": "musl", "deb": "glibc", "zip": "mingw-w64", "msi": "mingw-w64"}


def test_is_the_tested_binary(binary_artifact, found_in, build_of, tested_stripped, release, tmp_path):
    """A tarball's and an RPM's idfield is its preset's tested executable,
    stripped; the exe in the ZIP and the MSI is the tested exe itself, with
    its Authenticode signature when the release is signed; a
    .deb's has the code of the executable its package build's suite
    tested (debhelper strips it its own way)."""
    info = build_of(binary_artifact)
    shipped = found_in(binary_artifact).binary
    if binary_artifact.kind in ("tarball", "rpm"):
        assert shipped.read_bytes() == tested_stripped(binary_artifact.row["preset"]), \
            f"{shipped.name} is not the tested {info['executable']}, stripped"
    elif binary_artifact.kind == "deb":
        sections = []
        for number, binary in enumerate((shipped, info["executable"])):
            text = tmp_path / f"{number}.text"
            run(info["objcopy"], "-O", "binary", "--only-section=.text", str(binary), str(text), check=True)
            sections.append(text.read_bytes())
        assert sections[0] == sections[1], f"usr/bin/idfield has not the code of the tested {info['executable']}"
    else:
        # Signed, it is the tested exe plus its signature.
        exe = windows.without_authenticode(shipped, tmp_path) if release.authenticode else shipped
        assert exe.read_bytes() == open(info["executable"], "rb").read(), \
            f"idfield.exe{', less its signature,' if release.authenticode else ''} is not the tested " \
            f"{info['executable']}"


def test_runs_the_cases(binary_artifact, found_in, build_of, request):
    """The shipped binary, run as shipped (under its build's emulator: qemu
    for a foreign Linux binary, Wine for the exe)."""
    info = build_of(binary_artifact)
    if binary_artifact.kind == "deb" and binary_artifact.row["qemu"] != "-" and not info["emulator"]:
        pytest.fail("the .deb was built with nocheck (tools/dist --no-tests), so its build names no emulator to "
                    "run it: run tools/dist with its tests before this check", pytrace=False)
    emulator = request.getfixturevalue("wine") if binary_artifact.kind in ("zip", "msi") else info["emulator"]
    failures = artifacts.case_failures([*emulator, str(found_in(binary_artifact).binary)])
    assert not failures, "\n".join(failures)


def test_notices_of_exactly_the_linked_packages(binary_artifact, found_in):
    problems = artifacts.notice_problems(found_in(binary_artifact).notices_text, C_LIBRARY[binary_artifact.kind])
    assert not problems, "\n".join(problems)


ROW_NAMES = {"tarball": "{target}.tar.gz", "zip": "{target}.zip", "deb": "{deb}.deb", "rpm": "{rpm}.rpm"}


def test_hardening_as_documented(hardened, found_in, build_of):
    """check-hardening's row for the binary is a row of the table
    tests/release/hardening.md, word for word."""
    row_name = ROW_NAMES[hardened.kind].format(**hardened.row)
    status, row, said = artifacts.hardening_row(row_name, found_in(hardened).binary, build_of(hardened))
    assert status == 0, f"check-hardening failed: {said}"
    assert row in artifacts.hardening_table(), \
        f"{row}\nis not a row of the hardening table, tests/release/hardening.md: update the table, or the build"


def test_holds_no_checkout_path(binary_artifact, opened):
    folder, _ = opened(binary_artifact)
    holding = artifacts.files_holding(folder, ROOT)
    assert not holding, f"these files hold the build path {ROOT}: {holding}"


COMPLETIONS = {"bash": "share/bash-completion/completions", "zsh": "share/zsh/site-functions",
               "fish": "share/fish/vendor_completions.d"}


@pytest.mark.parametrize("shell", COMPLETIONS)
def test_completion_works(native_unix_install, shell, opened):
    """The install's completion file, in the shell's own completion system,
    with the install's idfield (tests/completion/check)."""
    folder, _ = opened(native_unix_install)
    if native_unix_install.kind == "rpm":
        prefix = folder / "usr"
    else:
        prefix = folder / native_unix_install.name.removesuffix(".tar.gz")
    result = run("bash", str(ROOT / "tests" / "completion" / "check"), shell, str(prefix),
                 str(prefix / COMPLETIONS[shell]), text=True)
    assert result.returncode == 0, "\n".join(line for line in result.stdout.splitlines() if not line.startswith("ok:"))
