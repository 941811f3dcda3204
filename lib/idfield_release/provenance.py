#!/usr/bin/python3
"""A signed release's provenance, as in-toto (Debian's in-toto 1.3.1, its
classic layout and link metadata) states and checks it: a link per stage
of pipeline/stages, signed with the release key; a rebuilder's link,
signed with their own key; and the layout, signed with the release key,
which requires the chain from the source to the published files. The
stages (pipeline/run), the layout's stage (pipeline/provenance/run),
tools/rebuild and tools/repo all go through here.

Artifacts are named by their paths from the checkout's root: the source
tree is the files git tracks, the release folder's files are under DIST
(build/dist) and the staged installs under DIST-stage.

  provenance.py run DIST STAGE [ARGUMENT...]
                                           runs pipeline/STAGE/run DIST ARGUMENT...,
                                           and when it succeeds writes its link,
                                           DIST/STEP.KEYID.link (STEP: the words
                                           joined by -), signed with
                                           IDFIELD_GPG_KEY's first key
  provenance.py layout DIST                writes the layout of the release
                                           so far into DIST (the build
                                           state, DIST.json, names its files)
  provenance.py rebuild DIST               compares DIST's files that no
                                           signature changes with this
                                           checkout's build/dist, and writes
                                           the rebuilder's link, signed with
                                           IDFIELD_REBUILDER_KEY, into DIST
                                           when every one is the same bytes
  provenance.py get DIST FIELD             the release manifest's version,
                                           commit or source_date_epoch
  provenance.py links DIST                 the link files of DIST that its
                                           layout names, one a line
"""
import contextlib
import json
import os
import re
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from pathlib import Path

from in_toto import verifylib
from in_toto.models.layout import Inspection, Layout, Step
from in_toto.models.link import FILENAME_FORMAT, Link
from in_toto.models.metadata import Metablock
from in_toto.runlib import record_artifacts_as_dict
from securesystemslib.gpg import functions as gpg_functions
from securesystemslib.gpg.functions import export_pubkey, export_pubkeys

from idfield_release import build_state, repository

ROOT = Path(__file__).resolve().parents[2]
# Where tools/dist builds a release, from the root (pipeline/run).
RELEASE_FOLDER = "build/dist"
STAGES = ROOT / "pipeline" / "stages"
REBUILD = "rebuild"
# What the rebuilder runs, in a clone of the release's tag (tools/rebuild).
REBUILD_COMMAND = ["bash", "tools/dist", "--no-tests"]
# What a user's in-toto-verify inspects: their download folder, which in-toto
# records around the inspection's command, and whose every file of the
# release must be the one the last stage made. Its rules do the checking,
# naming a file that differs; the command does nothing, as in-toto-verify
# discards what a command says and would report only its status.
DOWNLOAD = "download"
DOWNLOAD_COMMAND = ["true"]
# The files the sign stage adds once SHA256SUMS is written: what the
# release holds beside what SHA256SUMS lists.
SIGNED_SUMS = (repository.SUMS, repository.SUMS_SIGNATURE, repository.SIGNING_KEY)
# How long a layout vouches for its release, from the release's date.
LIFETIME_DAYS = 3 * 365
LINK = re.compile(r"^[A-Za-z0-9-]+\.[0-9a-f]{8}\.link$")


class Refused(Exception):
    pass


def step(dist, stage, *arguments):
    """A stage's step: its name, and the command the runner runs."""
    return "-".join((stage, *arguments)), [f"pipeline/{stage}/run", str(dist), *arguments]


def steps(dist):
    """The release's stages, in order, as steps, from pipeline/stages."""
    found = []
    for line in STAGES.read_text().splitlines():
        words = line.split()
        if words and not words[0].startswith("#"):
            found.append(step(dist, *words))
    return found


def source_files(root=ROOT):
    """The files git tracks in ROOT's checkout, as they are there."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True).stdout
    return [name for name in listed.decode().split("\0") if name and (Path(root) / name).is_file()]


def working_set(dist):
    """The folders a stage reads and writes: the release folder and its
    staged installs."""
    return [str(dist), f"{dist}-stage"]


def record(paths, root=ROOT):
    # Links are not artifacts: in-toto's default exclusions, written out.
    return record_artifacts_as_dict(paths, exclude_patterns=["*.link*", ".git"], base_path=str(root),
                                    follow_symlink_dirs=False)


def gnupg_home():
    return os.environ.get("GNUPGHOME") or str(Path.home() / ".gnupg")


def sign_link(link, folder, fingerprint):
    """LINK signed with FINGERPRINT's key, written into FOLDER under the
    name in-toto-verify looks for."""
    block = Metablock(signed=link)
    signature = block.sign_gpg(fingerprint, gpg_home=gnupg_home())
    path = Path(folder) / FILENAME_FORMAT.format(step_name=link.name, keyid=signature["keyid"])
    block.dump(str(path))
    return path


def run_stage(dist, stage, arguments):
    """Runs the stage from the root, recording what it read and wrote; its
    status is the stage's, and a failed stage has no link."""
    fingerprint = os.environ["IDFIELD_GPG_KEY"].split()[0]
    name, command = step(dist, stage, *arguments)
    first = name == steps(dist)[0][0]
    # The first stage reads the source alone; every later one its
    # predecessor's folders too.
    materials = record(source_files() + ([] if first else working_set(dist)))
    status = subprocess.run(command, cwd=ROOT).returncode
    if status != 0:
        return status
    products = record(working_set(dist))
    sign_link(Link(name=name, materials=materials, products=products, command=command,
                   byproducts={"return-value": status}), ROOT / dist, fingerprint)
    return 0


def final_names(working, layout):
    """The release's files once it is signed: what SHA256SUMS will list
    (those of the listed kinds made so far, this layout, the release's own
    manifest), and SHA256SUMS, its signature and the key."""
    listed = build_state.names(working, *build_state.LISTED)
    return listed + [layout, repository.release_manifest_name(working["version"]), *SIGNED_SUMS]


def unchanged_by_signing(signed, files):
    """The names, of FILES (entries with a name and a kind), that a
    signature leaves alone, so that an unsigned rebuild gives the same
    bytes: not the RPMs (OpenPGP), the ZIP and the MSI (Authenticode), nor
    the SBOM, the manifest and the layout, which state the others' digests
    or what signed them."""
    changed = {"sbom", "manifest", "layout", "sums", "sums_signature", "signing_key"}
    if signed["openpgp"]:
        changed.add("rpm")
    if signed["authenticode"]:
        changed |= {"zip", "msi"}
    return [entry["name"] for entry in files if entry["kind"] not in changed]


def public_key(fingerprint):
    key = export_pubkey(fingerprint.lower(), homedir=gnupg_home())
    if key["keyid"] != fingerprint.lower():
        raise Refused(f"{fingerprint} is a subkey: name a primary key's fingerprint")
    return key


def make_layout(dist):
    """The layout of the release in DIST, signed with its key, written into
    DIST; its name."""
    working = build_state.read(dist)
    fingerprint = working["signed"]["openpgp"]
    rebuilders = os.environ.get("IDFIELD_REBUILDER_KEYS", "").split()
    if not rebuilders:
        raise Refused("set IDFIELD_REBUILDER_KEYS to the fingerprints of the keys whose rebuild of the release "
                      "the layout accepts")
    layout_file = repository.layout_name(working["version"])
    released = datetime.fromtimestamp(working["source_date_epoch"], timezone.utc)
    layout = Layout()
    layout.expires = (released + timedelta(days=LIFETIME_DAYS)).strftime("%Y-%m-%dT%H:%M:%SZ")
    layout.readme = (f"idfield {working['version']} from commit {working['commit']}: the stages of pipeline/stages, "
                     "signed with the release key, and a rebuild from a clone of the commit, signed by a rebuilder")
    release_key = public_key(fingerprint)
    layout.add_functionary_key(release_key)
    rebuilder_keys = [public_key(key) for key in rebuilders]
    for key in rebuilder_keys:
        layout.add_functionary_key(key)
    base = str(dist)
    final = final_names(working, layout_file)
    chain = steps(dist)
    first, last = chain[0][0], chain[-1][0]
    for index, (name, command) in enumerate(chain):
        stage = Step(name=name)
        stage.pubkeys = [release_key["keyid"]]
        stage.expected_command = command
        if index:
            stage.add_material_rule_from_string(f"MATCH {base}* WITH PRODUCTS FROM {chain[index - 1][0]}")
            stage.add_material_rule_from_string(f"MATCH * WITH MATERIALS FROM {first}")
            stage.add_material_rule_from_string("DISALLOW *")
        if name == last:
            # Its products are exactly the signed release's files.
            for file in final:
                stage.add_product_rule_from_string(f"REQUIRE {base}/{file}")
            for file in final:
                stage.add_product_rule_from_string(f"ALLOW {base}/{file}")
            stage.add_product_rule_from_string(f"ALLOW {base}-stage/*")
            stage.add_product_rule_from_string("DISALLOW *")
        layout.steps.append(stage)
    rebuild = Step(name=REBUILD)
    rebuild.pubkeys = [key["keyid"] for key in rebuilder_keys]
    rebuild.threshold = 1
    rebuild.expected_command = REBUILD_COMMAND
    rebuild.add_material_rule_from_string(f"MATCH * WITH MATERIALS FROM {first}")
    rebuild.add_material_rule_from_string("DISALLOW *")
    for file in unchanged_by_signing(working["signed"], working["files"]):
        rebuild.add_product_rule_from_string(f"REQUIRE {base}/{file}")
    rebuild.add_product_rule_from_string(f"MATCH {base}/* WITH PRODUCTS FROM {last}")
    rebuild.add_product_rule_from_string("DISALLOW *")
    layout.steps.append(rebuild)
    download = Inspection(name=DOWNLOAD)
    download.set_run_from_string(" ".join(DOWNLOAD_COMMAND))
    download.add_material_rule_from_string("REQUIRE SHA256SUMS")
    for file in final:
        download.add_material_rule_from_string(f"MATCH {file} WITH PRODUCTS IN {base} FROM {last}")
        download.add_material_rule_from_string(f"DISALLOW {file}")
    layout.inspect.append(download)
    block = Metablock(signed=layout)
    block.sign_gpg(fingerprint, gpg_home=gnupg_home())
    block.dump(str(Path(dist) / layout_file))
    return layout_file


def read_json(path):
    """A JSON file of an untrusted folder: a regular file, not a link."""
    path = Path(path)
    if path.is_symlink() or not path.is_file():
        raise Refused(f"{path} is not a file")
    try:
        return json.loads(path.read_text())
    except (ValueError, UnicodeDecodeError) as error:
        raise Refused(f"{path} is not JSON: {error}") from None


def release_manifest(dist):
    """The release manifest of the untrusted folder DIST."""
    found = sorted(Path(dist).glob(repository.release_manifest_name("*")))
    if len(found) != 1:
        raise Refused(f"{dist} holds {len(found)} release manifests (idfield-VERSION-manifest.json), not one")
    described = read_json(found[0])
    if not isinstance(described, dict) or not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", str(described.get("version"))):
        raise Refused(f"{found[0]} names no version MAJOR.MINOR.PATCH")
    return described


def links(dist, layout_path):
    """The link files in DIST of the steps LAYOUT_PATH names, by the keys it
    names for each: the names, sorted."""
    layout = read_json(layout_path).get("signed", {})
    wanted = {FILENAME_FORMAT.format(step_name=step["name"], keyid=key)
              for step in layout.get("steps", []) for key in step.get("pubkeys", [])}
    return sorted(name for name in wanted
                  if LINK.match(name) and (Path(dist) / name).is_file() and not (Path(dist) / name).is_symlink())


def link_refused(layout_path, link_path):
    """Why the link at LINK_PATH is not one the layout at LAYOUT_PATH
    names: a link of one of its steps, named for that step and the key
    that signed it, by a key the layout names for the step; None when it
    is. The key's standing is not judged here: a kept link outlives its
    key as the release it belongs to does."""
    name = Path(link_path).name
    try:
        layout = Metablock.load(str(layout_path)).signed
        link = Metablock.load(str(link_path))
        step = next(step for step in layout.steps if step.name == link.signed.name)
    except StopIteration:
        return f"{name} is not of a step {Path(layout_path).name} names"
    except Exception as error:  # in-toto reports bad metadata by many kinds of error
        return f"in-toto cannot read it: {error}"
    for keyid in step.pubkeys:
        if name == FILENAME_FORMAT.format(step_name=step.name, keyid=keyid):
            key = layout.keys.get(keyid)
            signed_by = [signature for signature in link.signatures if signature.get("keyid") == keyid]
            if key and signed_by and gpg_signature_good(signed_by[0], key, link.signed):
                return None
            return f"{name} is not signed by the key {keyid} of step {step.name}"
    return f"{name} is named for no key of step {step.name}"


def gpg_signature_good(signature, key, signed):
    """Whether SIGNATURE, one of a link's, is by the gpg KEY over SIGNED,
    whatever the key's expiry."""
    timeless = {field: value for field, value in key.items() if field != "validity_period"}
    try:
        return gpg_functions.verify_signature(signature, timeless, signed.signable_bytes)
    except Exception:  # an unreadable signature is not a good one
        return False


def rebuild(dist, fingerprint, root=ROOT):
    """The rebuilder's link of the release in DIST, written there, when the
    files of DIST that no signature changes are the bytes of those in
    build/dist, which this checkout (ROOT) built unsigned; otherwise
    Refused, naming those that differ."""
    described = release_manifest(dist)
    rebuilt = Path(root) / RELEASE_FOLDER
    try:
        made = build_state.read(rebuilt)
    except (OSError, ValueError):
        raise Refused(f"{rebuilt} is no release tools/dist made") from None
    if made["commit"] != described.get("commit") or made["signed"] != {"openpgp": None, "authenticode": False}:
        raise Refused(f"{rebuilt} is not an unsigned build of commit {described.get('commit')} (it is "
                      f"{'a signed' if made['signed']['openpgp'] else 'an unsigned'} build of {made['commit']})")
    expected = unchanged_by_signing(described["signed"], described["files"])
    differ = []
    for name in expected:
        if "/" in name or name.startswith("."):
            raise Refused(f"the release manifest names a file {name!r}")
        mine, theirs = rebuilt / name, Path(dist) / name
        if theirs.is_symlink() or not theirs.is_file():
            raise Refused(f"{dist} holds no file {name}")
        if not mine.is_file() or build_state.digest(mine) != build_state.digest(theirs):
            differ.append(name)
    if differ:
        raise Refused(f"the rebuild does not reproduce {', '.join(differ)}: no link written")
    materials = record(source_files(root), root)
    products = record([f"{RELEASE_FOLDER}/{name}" for name in expected], root)
    return sign_link(Link(name=REBUILD, materials=materials, products=products, command=REBUILD_COMMAND,
                          byproducts={"return-value": 0}), dist, fingerprint)


def rebuilt(dist, layout_path):
    """Whether DIST holds a link of the layout's rebuild step."""
    return any(name.startswith(f"{REBUILD}.") for name in links(dist, layout_path))


def verify(dist, fingerprint, keyring):
    """The provenance of the release folder DIST checked with the layout
    key FINGERPRINT, from the binary keyring KEYRING, in DIST: by
    in-toto-verify, as a user runs it, once a rebuild's link is there;
    until then every step but the rebuild, by in-toto's own checks
    (verify_stages). None when it passes, or what in-toto
    said."""
    described = release_manifest(dist)
    layout = repository.layout_name(described["version"])
    with tempfile.TemporaryDirectory(prefix="gnupg-", dir="/tmp") as home:
        subprocess.run(["gpg", "--batch", "--quiet", "--homedir", home, "--import", str(keyring)], check=True,
                       capture_output=True)
        try:
            if rebuilt(dist, Path(dist) / layout):
                checked = subprocess.run(["in-toto-verify", "--layout", layout, "--gpg", fingerprint,
                                          "--gpg-home", home], cwd=dist, capture_output=True, text=True)
                return None if checked.returncode == 0 else (checked.stdout + checked.stderr).strip()
            # in-toto reads the links and files of the working folder.
            with contextlib.chdir(dist):
                verify_stages(layout, fingerprint, home)
            return None
        except Exception as error:  # in-toto's and securesystemslib's errors have no common base
            return f"{type(error).__name__}: {error}"
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)


def verify_stages(layout_path, fingerprint, home):
    """in-toto-verify's checks, in order, of the layout at LAYOUT_PATH and
    the links and files in the working folder, but for the rebuild step,
    whose link is not there yet."""
    block = Metablock.load(layout_path)
    verifylib.verify_layout_signatures(block, export_pubkeys([fingerprint.lower()], homedir=home))
    layout = block.signed
    verifylib.verify_layout_expiration(layout)
    layout.steps = [stage for stage in layout.steps if stage.name != REBUILD]
    chain = verifylib.load_links_for_layout(layout, ".")
    chain = verifylib.verify_link_signature_thresholds(layout, chain)
    verifylib.verify_all_steps_command_alignment(layout, chain)
    verifylib.verify_threshold_constraints(layout, chain)
    reduced = verifylib.reduce_chain_links(chain)
    verifylib.verify_all_item_rules(layout.steps, reduced)
    inspected = verifylib.run_all_inspections(layout, False)
    verifylib.verify_all_item_rules(layout.inspect, {**reduced, **inspected})


def main():
    args = sys.argv[1:]
    try:
        if len(args) >= 3 and args[0] == "run":
            sys.exit(run_stage(args[1], args[2], args[3:]))
        elif len(args) == 2 and args[0] == "layout":
            name = make_layout(args[1])
            build_state.add(args[1], "layout", name)
        elif len(args) == 2 and args[0] == "rebuild":
            fingerprint = os.environ.get("IDFIELD_REBUILDER_KEY", "")
            if not fingerprint:
                raise Refused("set IDFIELD_REBUILDER_KEY to your key's fingerprint")
            print(rebuild(args[1], fingerprint))
        elif len(args) == 3 and args[0] == "get" and args[2] in ("version", "commit", "source_date_epoch"):
            print(release_manifest(args[1])[args[2]])
        elif len(args) == 2 and args[0] == "links":
            described = release_manifest(args[1])
            for name in links(args[1], Path(args[1]) / repository.layout_name(described["version"])):
                print(name)
        else:
            sys.exit(__doc__)
    except Refused as refused:
        sys.exit(f"{'tools/rebuild' if args[:1] == ['rebuild'] else 'tools/dist'}: {refused}")


if __name__ == "__main__":
    main()
