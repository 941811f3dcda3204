"""The pipeline's manifest, build/dist.json: a document of the format its
"$schema" names, a file in the checkout; it records each target of
config/targets, with its staged binary's digests, and lists exactly the files the release must hold (from
the table, not from what tools/dist made), of the kinds they are; its
version is the checkout's and its signer the key that made SHA256SUMS.asc.
The release's own manifest, idfield-VERSION-manifest.json, a file of the
release: valid against its schema, which explains each field, it describes
every other file SHA256SUMS lists and carries the version's notes."""
import json
import tarfile

import jsonschema
import pytest

import artifacts
from artifacts import ROOT, run


@pytest.fixture(scope="module")
def manifest(release):
    return artifacts.release_manifest.read(release.dist)


def schema_errors(schema_path, document):
    """The schema at SCHEMA_PATH (draft 2020-12, itself checked) and what it
    finds wrong with DOCUMENT."""
    schema = json.loads(schema_path.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema, [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
                    for e in jsonschema.Draft202012Validator(schema).iter_errors(document)]


def test_valid_against_its_schema(manifest):
    schema_path = ROOT / manifest["$schema"]
    assert schema_path.is_file(), f"the manifest names {manifest['$schema']}, not a file in the checkout"
    _, errors = schema_errors(schema_path, manifest)
    assert not errors, "\n".join(errors)


def test_lists_the_files_the_release_must_hold(manifest, release):
    expected = {a.name: a.kind for a in release.artifacts}
    listed = {f["name"]: f["kind"] for f in manifest["files"]}
    missing = sorted(set(expected) - set(listed))
    assert not missing, f"the manifest lacks {missing}"
    extra = sorted(set(listed) - set(expected))
    assert not extra, f"the manifest lists {extra}, which the release does not hold"
    wrong = {name: kind for name, kind in listed.items() if expected[name] != kind}
    assert not wrong, f"the manifest gives {wrong} the wrong kind"


def test_states_the_version_of_the_checkout(manifest):
    checkout = run("bash", str(ROOT / "tools" / "version"), text=True, check=True).stdout.strip()
    assert manifest["version"] == checkout, f"the manifest says {manifest['version']}, project() {checkout}"


def test_names_the_key_that_signed(manifest, sums_signature, openpgp_key):
    """The fingerprint the manifest gives is the key whose signature
    SHA256SUMS.asc is (gpgv, with that key alone)."""
    checked = run("gpgv", "--status-fd", "1", "--keyring", str(openpgp_key), str(sums_signature.path),
                  str(sums_signature.path.with_suffix("")), text=True)
    valid = [line.split()[2] for line in checked.stdout.splitlines() if line.startswith("[GNUPG:] VALIDSIG")]
    assert valid == [manifest["signed"]["openpgp"]], \
        f"SHA256SUMS.asc: VALIDSIG {valid}, the manifest names {manifest['signed']['openpgp']}"


def test_records_each_target_of_the_table(manifest):
    """Each row of config/targets, in order, with the packages it names,
    as the stages after the build read them; and the folders it records are
    the build's and the install's of that row."""
    packages = ("deb", "rpm", "msi")
    expected = [{"name": row["target"], "preset": row["preset"], "archive": row["archive"],
                 **{kind: None if row[kind] == "-" else row[kind] for kind in packages}}
                for row in artifacts.targets()]
    recorded = [{key: target[key] for key in ("name", "preset", "archive", *packages)}
                for target in manifest["targets"]]
    assert recorded == expected
    for target in manifest["targets"]:
        assert (ROOT / target["build"] / "build-info").is_file(), f"{target['name']}: no build {target['build']}"
        staged = ROOT / target["install"] / target["binary"]
        assert staged.is_file(), f"{target['name']}: no {target['binary']} in {target['install']}"
        assert target["staged"]["sha256"] == artifacts.sha256(staged), \
            f"{target['name']}: the staged binary's digest stated is not its bytes' (signed after it was taken?)"


@pytest.fixture(scope="module")
def published_manifest(release_manifest_file):
    return json.loads(release_manifest_file.path.read_text())


def test_release_manifest_valid_against_its_schema(published_manifest, release_manifest_file):
    """The release's own manifest meets the schema its "$schema" names,
    the checkout's pipeline/describe/ file of that name, and the schema
    explains every field it has."""
    schema_path = ROOT / "pipeline" / "describe" / published_manifest["$schema"]
    assert schema_path.is_file(), f"{release_manifest_file} names {published_manifest['$schema']}, not " \
        f"a schema in pipeline/describe/"
    schema, errors = schema_errors(schema_path, published_manifest)
    assert not errors, "\n".join(errors)

    def unexplained(properties, where):
        for name, rule in properties.items():
            if "description" not in rule:
                yield f"{where}{name}"
            yield from unexplained(rule.get("properties", {}), f"{where}{name}/")
            yield from unexplained(rule.get("items", {}).get("properties", {}), f"{where}{name}/")
    missing = list(unexplained(schema["properties"], ""))
    assert not missing, f"the schema explains no {missing}"


def test_release_manifest_describes_every_other_listed_file(published_manifest, release, sums, build_info):
    """Each file SHA256SUMS lists but the manifest itself, with its kind,
    size and SHA-256 as the file has them, the target of its row and that
    row's platform, a tarball's machines (the row's uname) and a package's
    architecture (the row's deb, rpm or msi column), and for the image the
    digest its index.json names, which a registry serves it by; the
    version, commit, time stamp and signer the pipeline's manifest states;
    the copyright holder the build read from LICENSE; the version's
    CHANGELOG.md notes."""
    listed = dict(reversed(line.split("  ", 1)) for line in sums.path.read_text().splitlines())
    own = f"idfield-{release.version}-manifest.json"
    expected = []
    for artifact in release.artifacts:
        if artifact.name not in listed or artifact.name == own:
            continue
        entry = {"name": artifact.name, "kind": artifact.kind, "size": artifact.path.stat().st_size,
                 "sha256": artifacts.sha256(artifact.path)}
        if artifact.row:
            entry.update(target=artifact.row["target"], platform=artifact.row["platform"])
            if artifact.kind == "tarball":
                entry["machines"] = artifact.row["uname"].split(",")
            if artifact.kind in ("deb", "rpm", "msi"):
                entry["architecture"] = artifact.row[artifact.kind]
        if artifact.kind == "image":
            with tarfile.open(artifact.path) as image:
                (index,) = json.load(image.extractfile("index.json"))["manifests"]
            entry["image_digest"] = index["digest"]
        expected.append(entry)
    key = lambda entry: entry["name"]  # noqa: E731
    assert sorted(published_manifest["files"], key=key) == sorted(expected, key=key)
    assert set(listed) == {entry["name"] for entry in expected} | {own}
    working = artifacts.release_manifest.read(release.dist)
    for field in ("version", "commit", "source_date_epoch", "signed"):
        assert published_manifest[field] == working[field], f"{field}: {published_manifest[field]!r}"
    assert published_manifest["copyright_holder"] == build_info("release")["copyright_holder"]
    changelog = (ROOT / "CHANGELOG.md").read_text()
    section = changelog.split(f"## [{release.version}] - ", 1)[1].split("\n", 1)[1].split("\n## [", 1)[0]
    assert published_manifest["notes"] == section.strip() + "\n", \
        f"the notes are not CHANGELOG.md's for {release.version}: {published_manifest['notes'][:300]!r}"
