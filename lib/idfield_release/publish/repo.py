"""tools/repo BASE_URL REPO [DIST]:
adds the signed release in the folder DIST to the package repository in
the folder REPO, whose files are served at BASE_URL (http://HOST[:PORT][/PATH]
or https://...), and signs it with the keys IDFIELD_GPG_KEY names; without
DIST, only makes it again with those keys. REPO is made when it is new;
what it holds stays, so every version it was given can be installed again:

  deb/pool/main/idfield_VERSION_ARCH.deb    every .deb it was given
  deb/pool/main/idfield-archive-keyring_N_all.deb
                                            the keyring package: the keys in
                                            /usr/share/keyrings, apt's entry for
                                            the repository bound to them, and
                                            the pin (idfield and this package
                                            may come from this host, nothing
                                            else may); N goes up when they change
  deb/dists/stable/                         apt's index of them: Release, signed
                                            inline (InRelease) and detached
                                            (Release.gpg), main/binary-ARCH/Packages(.gz)
  rpm/idfield-VERSION-1.ARCH.rpm            every RPM it was given
  rpm/repodata/                             dnf's and zypper's index, repomd.xml
                                            signed in repomd.xml.asc
  idfield-archive-keyring.deb               the newest keyring package
  idfield-archive-keyring.pgp, .asc         the keys, binary and armoured
  idfield.repo                              the repository for dnf and zypper
  windows/VERSION/                          every release's MSI and ZIP, with its
                                            SHA256SUMS(.asc)
  linux/VERSION/, linux/latest              every release's Linux tarballs, with
                                            its SHA256SUMS(.asc); the newest version
  releases/VERSION/                         every release's own manifest
                                            (idfield-VERSION-manifest.json) and its
                                            schema, container image (-oci.tar),
                                            SBOM, SHA256SUMS(.asc) and key, and its
                                            provenance: the in-toto layout
                                            (idfield-VERSION.layout) and links
                                            (STEP.KEYID.link): with the files
                                            above, all it holds
  install.sh                                the installer for any Linux
                                            (publish/install.sh.j2, rendered by
                                            lib/idfield_release/publish/installer.py),
                                            with BASE_URL, the keys, whether each can
                                            sign, the machines of the newest release's
                                            tarballs, and the signature check
                                            (publish/check-signature.sh) written in
  winget/, scoop/                           the Windows managers' manifests
                                            (lib/idfield_release/publish/windows.py)
  sigstore/                                 the images' signatures, which the
                                            maintainer's push writes (docs/publish.md);
                                            tools/repo takes out those for the tag
                                            latest of any image but the newest
                                            release's
  README.md, LICENSE, CHANGELOG.md          the checkout's, which they point to
  index.html, releases/VERSION/index.html,  the downloads page, a page per version and
  releases.atom, favicon.svg                the release feed
                                            (lib/idfield_release/publish/page.py)
  SHA256SUMS, SHA256SUMS.asc                the repository's own sums, signed: what
                                            it keeps that no release's signature
                                            covers (each release's SHA256SUMS, its
                                            signature and key, the keyring packages,
                                            the container signatures)
  sigstore/                                 container signatures skopeo writes (kept)

The keys are those IDFIELD_GPG_KEY names, fingerprints separated by blanks,
in the GnuPG home GNUPGHOME names (or gpg's default). The first is the new
releases' key and must be able to sign (not revoked, not expired). Every
one goes to users (the keyring package, the key files, install.sh), with
its revocation if it has one, and every one that can still sign signs the
indexes, so that while the repository moves to a new key a system that
knows only the old one still finds a good signature.

DIST and REPO are untrusted: only regular files and folders are read (a
link, device, FIFO or socket anywhere is refused, naming it), each opened
so that no link is followed, and copied into a stage beside REPO before it
is checked, so that what was checked is what is published.

DIST is a release folder as tools/dist makes it, copied anywhere: nothing
beside it is read. SHA256SUMS.asc must pass install.sh's own check with the
keys: a good signature by one of them that can sign now, not revoked and
not expired, whatever date the signature carries. SHA256SUMS's lines must
be "SHA-256  NAME", each name once; its own manifest
(idfield-VERSION-manifest.json) must be as SHA256SUMS lists it, match the
schema published beside it (lib/idfield_release/verify.py), be of the
format this script knows, name plain files of its version and notes that
the feed can carry, and name exactly the other files SHA256SUMS lists,
each with the digest listed. A release with a layout must pass in-toto's
check of it, signed with the release's key: in-toto-verify once a
rebuild's link is there, every other step until then; its links are
published beside it, and a rebuilder's link added to DIST later is
published by giving DIST again. idfield-signing-key.asc, which no signature
covers, is published as the export of the key that signed SHA256SUMS, and
DIST's copy is refused unless it is exactly that. A file that REPO holds
already, by the same name with other bytes, stops it: a published version
never changes.

REPO is checked as it was found before anything is signed, each file by
the rule of its area (lib/idfield_release/repository.py, KEPT): every
release's file must be listed, with its digest, by a kept release's signed
SHA256SUMS, whose signature must be good (a key since expired is accepted
for a signature made before the expiry, a revoked key never) or vouched
for by REPO's own signed SHA256SUMS; a keyring package must be one this
script made (the named keys, this repository's entry and pin, no
maintainer scripts) or be vouched for; a container signature must be a
good signature by a named key; an in-toto link must be signed by a key
its kept layout names for its step, or be vouched for; what every publish makes again is dropped
and made from checked data; anything else is refused, naming it. The feed
is parsed as XML. REPO changes only when every step has worked: the new
repository is made in a stage beside it and exchanged with it at once
(renameat2), while a lock beside it (.REPO.lock) keeps a second publisher
waiting; a stage left by a publisher that was stopped is removed, and a
REPO an older publisher left at .idfield-repo.*/old is put back.
"""
import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from debian.debian_support import Version

from idfield_release import folders, keys, provenance, repository, verify
from idfield_release.publish import ROOT, image_signatures, indexes, installer, keyring_package, page, windows
from idfield_release.verify import Refused

def signature_refused(keyring, standing, signature, signed):
    """Why check-signature.sh, which install.sh carries too, refuses
    SIGNATURE of the file SIGNED, or None when it is a good signature by a
    key that can sign now."""
    checked = subprocess.run(["sh", "-c", '. "$0" && check_signature "$@"', str(installer.CHECK_SIGNATURE),
                              str(keyring), str(standing), str(signature), str(signed)],
                             capture_output=True, text=True)
    return None if checked.returncode == 0 else checked.stdout.strip()


class Publisher:
    def __init__(self, base_url, repo, dist, named_keys, stage):
        self.base_url, self.repo, self.dist, self.keys, self.stage = base_url, repo, dist, named_keys, stage
        self.dist_given, self.new = dist, stage / "new"

    def check_keys(self):
        for key in self.keys:
            if not keys.is_known(key):
                raise Refused(f"gpg has no key {key}")
        why_not = {}
        for key in self.keys:
            try:
                keys.signing_fingerprint(key)
            except keys.CannotSign as why:
                why_not[key] = str(why)
        self.signers = [key for key in self.keys if key not in why_not]
        if not self.signers:
            raise Refused("no key IDFIELD_GPG_KEY names can sign here: each has expired, is revoked or has no "
                          "secret part")
        if self.keys[0] in why_not:
            raise Refused(f"the first key IDFIELD_GPG_KEY names cannot sign: {why_not[self.keys[0]]}; name the key "
                          "new releases are signed with first")
        self.keyring = self.stage / "keys.pgp"
        self.keyring.write_bytes(keys.keyring(self.keys))
        self.standing = self.stage / "standing"
        self.standing.write_text(keys.standing(self.keys))
        self.key_standing = keys.read_standing(self.standing.read_text())

    def check_release(self):
        """The release's files, as its own manifest names them and its signed
        SHA256SUMS vouches for them: kind to names. Each is copied into the
        stage first, and its copy checked."""
        verify.regular_files(self.dist)
        copied = self.stage / "dist"
        copied.mkdir()
        for name in (repository.SUMS, repository.SUMS_SIGNATURE):
            if not (self.dist / name).is_file():
                raise Refused(f"{self.dist} holds no {name}: not a signed release")
            verify.copy_in(self.dist / name, copied / name)
        sums, signature = copied / repository.SUMS, copied / repository.SUMS_SIGNATURE
        refused = signature_refused(self.keyring, self.standing, signature, sums)
        if refused:
            raise Refused(f"{self.dist / signature.name} is not a good signature of {self.dist / sums.name} by a key "
                          f"IDFIELD_GPG_KEY names that can sign: {refused}")
        try:
            self.signer = verify.kept_signer(self.keyring, self.key_standing, signature, sums)
        except Refused as why:
            raise Refused(f"{self.dist / signature.name} is not a good signature of {self.dist / sums.name}: {why}")
        listed = verify.parse_sums(sums.read_bytes(), self.dist / sums.name)
        found = sorted(self.dist.glob(repository.release_manifest_name("*")))
        if len(found) != 1:
            raise Refused(f"{self.dist} holds {len(found)} release manifests (idfield-VERSION-manifest.json), not one")
        name = found[0].name
        if verify.copy_in(found[0], copied / name) != listed.get(name):
            raise Refused(f"{name} is not as {self.dist / sums.name} lists it")
        manifest = verify.check_manifest((copied / name).read_bytes(), name, listed)
        self.manifest_name, self.version, self.dist = name, manifest["version"], copied
        for entry in manifest["files"]:
            if verify.copy_in(self.dist_given / entry["name"], copied / entry["name"]) != listed[entry["name"]]:
                raise Refused(f"{entry['name']} is not as {self.dist_given / sums.name} lists it")
        self.check_dist_key()
        files = {kind: [entry["name"] for entry in manifest["files"] if entry["kind"] == kind]
                 for kind in ("deb", "rpm", "msi", "zip", "tarball", "image", "sbom", "layout")}
        self.links = self.check_provenance(files["layout"], manifest["signed"]["openpgp"])
        return files

    def check_dist_key(self):
        """DIST's copy of the signing key: exactly the export of the key
        that signed its SHA256SUMS, or none."""
        given = self.dist_given / repository.SIGNING_KEY
        if given.exists() or given.is_symlink():
            if verify.read_plain(given) != keys.keyring([self.signer], armor=True):
                raise Refused(f"{given} is not the key that signed {self.dist_given / repository.SUMS_SIGNATURE} "
                              f"({self.signer}), as gpg exports it")

    def check_provenance(self, layouts, fingerprint):
        """The release's in-toto links, once in-toto has checked them and
        the files against its layout, signed with the release's key
        (lib/idfield_release/provenance.py); none without a layout."""
        if not layouts:
            return []
        if len(layouts) != 1 or fingerprint not in self.keys:
            raise Refused(f"{self.manifest_name} names {len(layouts)} layouts, signed by {fingerprint}: one, by "
                          "a key IDFIELD_GPG_KEY names, is the release's")
        for name in provenance.links(self.dist_given, self.dist / layouts[0]):
            verify.copy_in(self.dist_given / name, self.dist / name)
        refused = provenance.verify(self.dist, fingerprint, self.keyring)
        if refused:
            raise Refused(f"in-toto refuses the provenance of {self.dist} ({layouts[0]}): {refused}")
        if not provenance.rebuilt(self.dist, self.dist / layouts[0]):
            print(f"tools/repo: {self.version} has no rebuild's link yet: in-toto-verify refuses its layout until "
                  "a rebuilder's is published (tools/rebuild DIST, then tools/repo with DIST again)")
        return provenance.links(self.dist, self.dist / layouts[0])

    def publish(self, name, into):
        """The checked copy of DIST's file NAME at INTO, unless it is there
        already."""
        if into.exists():
            if into.read_bytes() != (self.dist / name).read_bytes():
                raise Refused(f"{self.repo} already holds {name} with other bytes: a published version never "
                              "changes; release the next one")
            return
        verify.copy_in(self.dist / name, into)

    def add_release(self, files):
        own = {"manifest": [self.manifest_name], "sums": [repository.SUMS],
               "sums_signature": [repository.SUMS_SIGNATURE],
               "link": self.links}
        for kind, names in {**files, **own}.items():
            for name in names:
                self.publish(name, self.new / repository.path_of(kind, name, self.version))
        # The checksums that vouch for them beside the Linux tarballs and the
        # Windows files.
        for kinds in (("tarball",), ("msi", "zip")):
            if any(files[kind] for kind in kinds):
                for name in (repository.SUMS, repository.SUMS_SIGNATURE):
                    self.publish(name, self.new / repository.path_of(kinds[0], name, self.version))
        self.signers_of[self.version] = self.signer

    def release_keys(self):
        """Beside each release, the schema that explains its manifest, and
        the key that signed its SHA256SUMS, its primary key as gpg exports
        it now (kept as it was for a release whose key is no longer named)."""
        for version, signer in self.signers_of.items():
            manifest = self.new / repository.path_of("manifest", repository.release_manifest_name(version), version)
            # Under the name its "$schema" gives, the schema of its own format.
            shutil.copyfile(verify.SCHEMAS[json.loads(manifest.read_text())["format"]],
                            self.new / repository.path_of("manifest", verify.SCHEMA.name, version))
            if signer:
                (self.new / repository.path_of("signing_key", repository.SIGNING_KEY, version)).write_bytes(
                    keys.keyring([signer], armor=True))

    def own_sums(self):
        """The repository's own SHA256SUMS, signed: what it keeps that no
        release's signature covers (verify.LIST), which vouches for it
        once the key that made it is no longer named, or is revoked."""
        (self.new / verify.LIST).write_text(verify.listing(self.new))
        keys.sign(self.signers, ["--armor", "--detach-sign"], self.new / f"{verify.LIST}.asc", self.new / verify.LIST)

    def user_files(self):
        """The keys, the repository for dnf and zypper, install.sh, and the
        Windows managers' manifests with what they point to."""
        for name in ("README.md", "LICENSE", "CHANGELOG.md"):
            shutil.copyfile(ROOT / name, self.new / name)
        windows.write(self.base_url, self.new)
        shutil.copyfile(self.keyring, self.new / "idfield-archive-keyring.pgp")
        (self.new / "idfield-archive-keyring.asc").write_bytes(keys.keyring(self.keys, armor=True))
        # metadata_expire: dnf looks for a new release after six hours, not
        # two days. skip_if_unavailable: Debian's dnf.conf skips a
        # repository whose metadata fails its check, and exits 0; this one
        # is an error everywhere.
        (self.new / "idfield.repo").write_text(
            f"[idfield]\nname=idfield\nbaseurl={self.base_url}/rpm\ntype=rpm-md\nenabled=1\nautorefresh=1\n"
            f"gpgcheck=1\nrepo_gpgcheck=1\ngpgkey={self.base_url}/idfield-archive-keyring.asc\n"
            f"skip_if_unavailable=False\nmetadata_expire=6h\n")
        linux = self.new / "linux"
        newest_linux = None
        if linux.is_dir():
            versions = sorted((folder.name for folder in linux.iterdir() if folder.is_dir()), key=Version)
            (self.new / repository.LATEST).write_text(versions[-1] + "\n")
            name = repository.release_manifest_name(versions[-1])
            newest_linux = verify.read_manifest(self.new / repository.path_of("manifest", name, versions[-1]))
        # install.sh offers the machines of the newest release's tarballs
        # alone, as its checked manifest names them.
        (self.new / "install.sh").write_text(installer.render(self.base_url, self.keyring.read_bytes(),
                                                              self.standing.read_text(), newest_linux))
        # The front door: the pages and the feed, from what REPO now holds.
        try:
            page.write(self.base_url, self.new, self.signers_of)
        except Refused as refused:
            raise Refused(str(refused).replace(str(self.new), str(self.repo))) from None
        try:
            ElementTree.parse(self.new / "releases.atom")
        except ElementTree.ParseError as error:
            raise Refused(f"the feed it would publish, releases.atom, is not well-formed XML: {error}")

    def kept_rules(self):
        """The checks of repository.KEPT's rules that need more than REPO."""
        def keyring(repo, path, copy):
            keyring_package.check(copy, self.base_url, self.key_standing, repo / path)

        def container(repo, path, copy):
            # One by a key since revoked vouches for nothing: it is taken
            # out below (image_signatures.prune).
            try:
                verify.kept_signer(self.keyring, self.key_standing, copy)
            except verify.RevokedSigner:
                pass
            except Refused as why:
                raise Refused(f"{repo / path} is not a container signature by a key IDFIELD_GPG_KEY names: {why}")

        def link(repo, path, copy):
            version = path.split("/")[1]
            why = provenance.link_refused(self.new / repository.path_of("layout", repository.layout_name(version),
                                                                         version), copy)
            if why:
                raise Refused(f"{repo / path} is not an in-toto link its version's layout names: {why}")
        return {"keyring": keyring, "container": container, "link": link}

    def make(self):
        self.check_keys()
        self.signers_of = {}
        self.new.mkdir()
        if self.repo.is_dir():
            self.signers_of = verify.kept_repository(self.repo, self.keyring, self.key_standing, self.new,
                                                     self.kept_rules())
        files = self.check_release() if self.dist else None
        if not files and not self.repo.is_dir():
            raise Refused(f"{self.repo} is no repository yet: give it a release (DIST)")
        for kind in ("deb", "rpm"):
            (self.new / repository.FOLDERS[kind]).mkdir(parents=True, exist_ok=True)
        if files:
            self.add_release(files)
        self.release_keys()
        image_signatures.prune(self.new, self.keyring, self.key_standing)
        keyring_package.make(self.new, self.stage, self.keyring, self.base_url)
        self.own_sums()
        indexes.apt(self.new, self.signers)
        indexes.rpm(self.new, self.signers)
        self.user_files()
        folders.readable(self.new)
        folders.replace(self.repo, self.new)
        count = {kind: len(list(self.repo.glob(repository.path_of(kind, f"*.{kind}", "*"))))
                 for kind in ("deb", "rpm", "msi")}
        print(f"tools/repo: {self.repo}, served at {self.base_url}, holds {count['deb']} .debs, {count['rpm']} RPMs "
              f"and {count['msi']} Windows releases")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: tools/repo BASE_URL REPO [DIST]")
    base_url, repo = sys.argv[1].rstrip("/"), Path(sys.argv[2].rstrip("/"))
    dist = Path(sys.argv[3]) if len(sys.argv) == 4 else None
    named_keys = os.environ.get("IDFIELD_GPG_KEY", "").split()
    try:
        if not named_keys:
            raise Refused("set IDFIELD_GPG_KEY to the fingerprints of the signing keys, the newest first")
        installer.check_address(base_url)
        keyring_package.host_of(base_url)
        repo.parent.mkdir(parents=True, exist_ok=True)
        if repo.is_symlink() or (repo.exists() and not repo.is_dir()):
            raise Refused(f"{repo} is not a folder: REPO must be a folder of its own, not a link")
        with folders.only_writer(repo, "tools/repo"):
            folders.restore_stopped(repo, "tools/repo")
            with folders.stage_of(repo, "tools/repo") as stage:
                Publisher(base_url, repo, dist, named_keys, Path(stage)).make()
    except Refused as refused:
        sys.exit(f"tools/repo: {refused}")


if __name__ == "__main__":
    main()
