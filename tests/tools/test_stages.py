"""The stages that finish a release, alone, on a stand-in release made here
of one small RPM and a key made for the test: no tools/dist is needed.
The sign stage signs what the build state holds of the kinds it is given and
takes each signed file's digest again, so SHA256SUMS (the checksums stage,
from the build state's digests) lists the signed bytes; an unsigned release is
left unsigned, and one said to be signed with a key the environment lacks
is refused. And the release checks, given a release that lacks a file the
target table asks for, fail naming it."""
import json
import os
import time
from functools import partial

import pytest

import support
from support import ROOT
from support.openpgp_keys import Keys
from support.stand_in import made_elsewhere

from idfield_release.build_state import digest as sha256

VERSION = "9.9.9"
RPM = f"idfield-{VERSION}-1.x86_64.rpm"


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


def stage(name, *args, env):
    return run(ROOT / "pipeline" / name / "run", *args, env=env)


def build_state(dist, *args):
    return run(ROOT / "tools" / "build-state", dist, *args).stdout


@pytest.fixture
def keys(tmp_path):
    """A GnuPG home with one signing key, made now, and its fingerprint."""
    made = Keys()
    yield {"GNUPGHOME": str(made.home), "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}, made.make("stages").fingerprint
    made.close()


def stand_in(tmp_path, env, fingerprint):
    """A release of one RPM, built by the RPM stage's recipe from a tree of
    two files, described by its build state as signed by FINGERPRINT (or
    unsigned, for -); dated now, as a signature may not be older than its
    key."""
    tree = tmp_path / "tree"
    (tree / "bin").mkdir(parents=True)
    (tree / "share/man/man1").mkdir(parents=True)
    (tree / "bin/idfield").write_text("#!/bin/sh\n")
    (tree / "bin/idfield").chmod(0o755)
    (tree / "share/man/man1/idfield.1").write_text(".TH IDFIELD 1\n")
    dist = tmp_path / "dist"
    dist.mkdir()
    epoch = str(int(time.time()))
    run("bash", ROOT / "pipeline" / "rpm" / "package", tree, VERSION, "x86_64", dist / RPM,
        env={**env, "SOURCE_DATE_EPOCH": epoch})
    return made_elsewhere(dist, VERSION, [("rpm", RPM, "x86_64-linux-musl")], env, fingerprint, authenticode=False,
                          epoch=epoch, stages=())


def test_sign_stage_signs_the_rpm_and_sums_and_the_digests_follow(tmp_path, keys):
    env, fingerprint = keys
    dist = stand_in(tmp_path, env, fingerprint)
    unsigned = sha256(dist / RPM)
    stage("sign", dist, "rpm", env=env)
    stage("checksums", dist, env=env)
    stage("sign", dist, "sums", env=env)

    signed = sha256(dist / RPM)
    assert signed != unsigned, "the sign stage left the RPM as it was"
    assert (dist / "SHA256SUMS").read_text() == f"{signed}  {RPM}\n", "SHA256SUMS lists other bytes than the RPM's"
    document = json.loads((tmp_path / "dist.json").read_text())
    assert {f["name"]: f["kind"] for f in document["files"]} == {
        RPM: "rpm", "SHA256SUMS": "sums", "SHA256SUMS.asc": "sums_signature",
        "idfield-signing-key.asc": "signing_key"}
    assert next(f["sha256"] for f in document["files"] if f["name"] == RPM) == signed

    # Checked as users check them, with the public key the stage wrote.
    key = dist / "idfield-signing-key.asc"
    keyring = tmp_path / "keyring.gpg"
    run("gpg", "--batch", "--no-default-keyring", "--keyring", keyring, "--import", key, env=env)
    checked = run("gpgv", "--status-fd", "1", "--keyring", keyring, dist / "SHA256SUMS.asc", dist / "SHA256SUMS",
                  env=env, check=False)
    assert f"VALIDSIG {fingerprint}" in checked.stdout, checked.stderr
    database = tmp_path / "rpmdb"
    rpm_env = {**env, "HOME": str(tmp_path)}
    run("rpmkeys", "--dbpath", database, "--import", key, env=rpm_env)
    checked = run("rpmkeys", "--dbpath", database, "--checksig", "--verbose", dist / RPM, env=rpm_env, check=False)
    assert checked.returncode == 0 and "Signature" in checked.stdout and "OK" in checked.stdout, checked.stdout


def test_sign_stage_leaves_an_unsigned_release_unsigned(tmp_path, keys):
    env, _ = keys
    dist = stand_in(tmp_path, env, "-")
    unsigned = sha256(dist / RPM)
    for step in (("sign", "rpm"), ("checksums",), ("sign", "sums")):
        stage(step[0], dist, *step[1:], env=env)
    assert sorted(p.name for p in dist.iterdir()) == ["SHA256SUMS", RPM]
    assert sha256(dist / RPM) == unsigned
    assert build_state(dist, "names", "sums_signature", "signing_key") == ""


def test_sign_stage_refuses_a_release_said_signed_without_its_key(tmp_path, keys):
    """A build state that says Authenticode signs the release, with no
    certificate in the environment: the stage fails, naming what is
    missing, and leaves the exe as it was, rather than a release that says
    it is signed and is not."""
    env, _ = keys
    dist = tmp_path / "dist"
    dist.mkdir()
    install = tmp_path / "stage" / "idfield-9.9.9-win64"
    install.mkdir(parents=True)
    (install / "idfield.exe").write_bytes(b"MZ stand-in")
    build_state(dist, "start", VERSION, "none", "modified", "1700000000", "-", "yes")
    build_state(dist, "target", "win64", "build/windows", install, "idfield.exe")
    refused = run(ROOT / "pipeline" / "sign" / "run", dist, "exe", env=env, check=False)
    assert refused.returncode != 0 and "IDFIELD_AUTHENTICODE_PFX" in refused.stderr, refused
    assert (install / "idfield.exe").read_bytes() == b"MZ stand-in"


def test_release_checks_name_a_file_the_table_asks_for_and_the_release_lacks(tmp_path):
    """A release made as if config/targets' powerpc64le row named no RPM:
    every other file there (empty, as only the check of that one file
    runs), checked against the table as committed."""
    dist = tmp_path / "dist"
    dist.mkdir()
    build_state(dist, "start", VERSION, "none", "modified", "0", "-", "no")
    rows = run("bash", ROOT / "lib" / "target-table", "target", "archive", "deb", "rpm", "msi").stdout
    lacking = None
    for target, archive, deb, rpm, msi in (row.split() for row in rows.splitlines()):
        names = [f"idfield-{VERSION}-{target}.{archive}"]
        names += [name for arch, name in ((deb, f"idfield_{VERSION}_{deb}.deb"), (msi, f"idfield-{VERSION}-{msi}.msi"))
                  if arch != "-"]
        if rpm != "-":
            if target.startswith("powerpc64le"):
                lacking = f"idfield-{VERSION}-1.{rpm}.rpm"
            else:
                names.append(f"idfield-{VERSION}-1.{rpm}.rpm")
        for name in names:
            (dist / name).touch()
    for name in (f"idfield-{VERSION}.spdx.json", "SHA256SUMS"):
        (dist / name).touch()
    assert lacking, "config/targets has no powerpc64le row with an RPM"

    checked = run("/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "tests/release/test_rpm.py",
                  "--release-dir", dist, "-k", lacking, cwd=ROOT, check=False,
                  env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert checked.returncode == 1, checked.stdout
    assert f"the release lacks {lacking}" in checked.stdout, checked.stdout
    assert " passed" not in checked.stdout.splitlines()[-1], checked.stdout
