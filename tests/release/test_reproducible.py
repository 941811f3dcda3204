"""The release rebuilt from a clone (tests/release/rebuild), in another
folder, under another TZ, umask and locale, at another time and without
signing keys, gives the same bytes: identical bytes carry the tested
build's verdict over to the rebuild. A signed release's files are the
rebuild's plus their signatures: an RPM differs in its signature header
alone; the ZIP and the MSI hold the same files but the exe, which less its
signature is the rebuild's; the SBOM and SHA256SUMS differ in the
checksums of those files alone, and the manifest and SHA256SUMS list the
in-toto layout beside them. And the unsigned rebuild carries no
signature, and no provenance."""
import json
import struct
import zipfile

import pytest

from support import artifacts
from support import windows
from support.artifacts import run


def rebuilt_file(rebuilt, artifact):
    again = rebuilt / artifact.name
    assert again.is_file(), f"the rebuild made no {artifact.name}"
    return again


def test_rebuild_gives_the_same_bytes(unsigned_file, rebuilt):
    again = rebuilt_file(rebuilt, unsigned_file)
    if again.read_bytes() == unsigned_file.path.read_bytes():
        return
    # diffoscope shows where; its status is 1 when the files differ.
    shown = run("diffoscope", "--text", "-", str(unsigned_file.path), str(again), text=True)
    pytest.fail(f"the rebuild's {unsigned_file.name} differs:\n" + "\n".join(shown.stdout.splitlines()[:200])
                + ("\n" + shown.stderr if shown.returncode not in (0, 1) else ""), pytrace=False)


def rpm_parts(path):
    """An RPM's lead, signature header (with its padding to 8 bytes) and
    the rest: the header and the payload."""
    data = path.read_bytes()
    entries, size = struct.unpack(">II", data[96 + 8:96 + 16])
    end = 96 + 16 + 16 * entries + size
    end += -end % 8
    return data[:96], data[96:end], data[end:]


def without_checksums(value):
    """A JSON value with every checksums list, and the document namespace
    made from them, left out."""
    if isinstance(value, dict):
        return {k: without_checksums(v) for k, v in value.items() if k not in ("checksums", "documentNamespace")}
    if isinstance(value, list):
        return [without_checksums(v) for v in value]
    return value


def same_but_exe(signed_folder, unsigned_folder, tmp_path):
    """What differs between two folders of files, beside an exe that, less
    its signature, is the unsigned one."""
    signed = {p.relative_to(signed_folder): p for p in signed_folder.rglob("*") if p.is_file()}
    unsigned = {p.relative_to(unsigned_folder): p for p in unsigned_folder.rglob("*") if p.is_file()}
    problems = [] if set(signed) == set(unsigned) else [f"files {sorted(map(str, signed))}, the rebuild's "
                                                        f"{sorted(map(str, unsigned))}"]
    for name in sorted(set(signed) & set(unsigned)):
        data = signed[name]
        if name.suffix == ".exe":
            data = windows.without_authenticode(data, tmp_path)
        if data.read_bytes() != unsigned[name].read_bytes():
            problems.append(f"{name}{', less its signature,' if name.suffix == '.exe' else ''} differs")
    return problems


def test_signed_file_is_the_rebuilt_one_plus_its_signature(signed_file, rebuilt, release, tmp_path):
    again = rebuilt_file(rebuilt, signed_file)
    if signed_file.kind == "rpm":
        signed, unsigned = rpm_parts(signed_file.path), rpm_parts(again)
        assert signed[0] == unsigned[0], "the lead differs"
        assert signed[2] == unsigned[2], "the header or the payload differs, not the signature header alone"
        assert signed[1] != unsigned[1], "the signature header is the unsigned one's"
    elif signed_file.kind == "zip":
        with zipfile.ZipFile(signed_file.path) as one, zipfile.ZipFile(again) as other:
            listed = [(i.filename, i.date_time, i.external_attr) for i in one.infolist()]
            assert listed == [(i.filename, i.date_time, i.external_attr) for i in other.infolist()], \
                "its members, their dates or their modes differ"
            one.extractall(tmp_path / "signed")
            other.extractall(tmp_path / "unsigned")
        problems = same_but_exe(tmp_path / "signed", tmp_path / "unsigned", tmp_path)
        assert not problems, "\n".join(problems)
    elif signed_file.kind == "msi":
        problems = same_but_exe(artifacts.unpack_msi(signed_file.path, tmp_path / "signed"),
                                artifacts.unpack_msi(again, tmp_path / "unsigned"), tmp_path)
        assert not problems, "\n".join(problems)
    elif signed_file.kind == "sbom":
        assert without_checksums(json.loads(signed_file.path.read_text())) == \
            without_checksums(json.loads(again.read_text())), "it differs in more than the checksums"
    elif signed_file.kind == "manifest":
        # What signing changes: what signed it, and the signed files' digests and sizes.
        same = {a.name for a in release.artifacts if a.kind in artifacts.LISTED_KINDS - release.signed_kinds}

        def unsigned_part(document):
            document = {**document, "signed": None}
            document["files"] = [entry if entry["name"] in same else {**entry, "sha256": None, "size": None}
                                 for entry in document["files"] if entry["kind"] != "layout"]
            return document
        signed, unsigned = (unsigned_part(json.loads(path.read_text())) for path in (signed_file.path, again))
        assert signed == unsigned, "it differs in more than what signed the release and the signed files' digests " \
            "and sizes"
    else:
        # The layout is the signed release's own.
        layout = {a.name for a in release.of_kind("layout")}
        signed = [line.split("  ", 1) for line in signed_file.path.read_text().splitlines()]
        signed = [(digest, name) for digest, name in signed if name not in layout]
        unsigned = [line.split("  ", 1) for line in again.read_text().splitlines()]
        assert [name for _, name in signed] == [name for _, name in unsigned], "it lists other files"
        same = {a.name for a in release.artifacts if a.kind in artifacts.LISTED_KINDS - release.signed_kinds}
        differ = [name for (digest, name), (other, _) in zip(signed, unsigned) if name in same and digest != other]
        assert not differ, f"the sums of files that signing leaves alone differ: {differ}"


def test_unsigned_rebuild_has_no_signature_files(sums, rebuilt, release):
    found = [name for name in ("SHA256SUMS.asc", "idfield-signing-key.asc", f"idfield-{release.version}.layout")
             if (rebuilt / name).exists()] + [path.name for path in rebuilt.glob("*.link")]
    assert not found, f"the unsigned rebuild has {found}"


def test_unsigned_rebuild_says_it_has_no_provenance(rebuilt):
    """tools/dist says an unsigned release has no provenance, and why."""
    said = (rebuilt.parent / "rebuild.log").read_text()
    assert "tools/dist: no provenance (no layout, no links): IDFIELD_GPG_KEY is not set" in said, said[-2000:]


def test_unsigned_rebuild_rpm_carries_no_signature(rpm, rebuilt, tmp_path):
    again = rebuilt_file(rebuilt, rpm)
    signatures = run("rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig} %{DSAHEADER:pgpsig}", str(again), text=True,
                     env=artifacts.rpm_env(tmp_path)).stdout
    assert signatures == "(none) (none)", f"the unsigned rebuild's {rpm.name} is signed: {signatures}"


def test_unsigned_rebuild_exe_and_msi_carry_no_signature(windows_signed, rebuilt, tmp_path):
    again = rebuilt_file(rebuilt, windows_signed)
    if windows_signed.kind == "zip":
        with zipfile.ZipFile(again) as archive:
            archive.extractall(tmp_path)
        (again,) = tmp_path.rglob("idfield.exe")
    shown = run("osslsigncode", "verify", "-in", str(again), text=True)
    said = shown.stdout + shown.stderr
    assert shown.returncode != 0 and ("No signature found" in said or "MSI file has no signature" in said), \
        f"the unsigned rebuild's {again.name} carries a signature: {said}"
