"""pipeline/sbom/run DIST: writes the software bill of materials of the
release in the folder DIST, an SPDX 2.3 JSON document, as
DIST/idfield-VERSION.spdx.json, and adds it to the build state.

It reads the build state (tools/build-state): the version, its time
stamp (SOURCE_DATE_EPOCH), the git commit the release was built from and
whether the tree was clean, the copyright holder (the supplier), and each file that holds idfield's binary, with the binary's path inside
it, its SHA-1 and SHA-256, and the build folder it came from (whose
build-info names its linked-packages, objdump, executable and copyright
line). For each such artifact the document gives:

  the artifact        a package: file name, SHA-256, version, MIT, the
                      commit it was built from
  its binary          a file, CONTAINS from the artifact
  its scripts         for the ZIP and the MSI, PowerShell's completion
                      script beside the exe, a file, CONTAINS from the
                      artifact (its bytes read from the release's ZIP,
                      whose files the MSI installs)
  what the link took  each Debian package of the build's linked-packages
                      (the trace the licence notices are written from):
                      installed version, source package, purl, licence;
                      STATIC_LINK from the binary
  what it needs       at run time: the Debian packages a .deb depends on
                      (its Depends field), or the DLLs the exe imports
                      (parts of Windows); DYNAMIC_LINK from the binary

and one operating-system package, the Debian release this machine runs
(/etc/os-release), which CONTAINS every Debian package the link took code
from. That is the shape vulnerability scanners read: Trivy takes the
distribution from a package whose SPDXID starts SPDXRef-OperatingSystem,
the packages it holds from its relationships, and each package's source
package and version from a sourceInfo of exactly
"built package from: SOURCE VERSION"; Grype takes the distribution from
the purl's distro= and the source package from its upstream=.

The document's time is SOURCE_DATE_EPOCH and its namespace a name-based
UUID of the version and every artifact's SHA-256: the same release gives the
same bytes, and two different releases never share a namespace.
"""
import datetime
import hashlib
import json
import platform
import re
import subprocess
import sys
import uuid
import zipfile
from pathlib import Path

from debian.deb822 import PkgRelation

from idfield_release import build_info, build_state, repository

# The licence, as an SPDX expression, of the code a link takes from each
# Debian source package: the part linked in (start-up files, libgcc, musl's
# libc.a), not everything the source package holds; NOASSERTION where the
# linked parts carry licences that cannot be told apart (mingw-w64's
# runtime: ZPL-2.1, public-domain and other parts). A linked source package
# missing here stops the build of the document.
LICENCES = {
    "musl": "MIT",
    "glibc": "LGPL-2.1-or-later",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "mingw-w64": "NOASSERTION",
}

# Debian builds its cross compilers' target libraries from source packages
# of their own, which carry another package's source and build it for the
# target: cross-toolchain-base builds glibc, gcc-12-cross builds gcc-12.
# The code such a package holds is that other package's, at the version its
# own version starts with (2.36-8cross1 is glibc 2.36-8), and an advisory
# against it is filed against that package, never against the cross
# source: so the document names it, and the cross source stays in the
# package's comment.
CROSS_SOURCES = {
    "cross-toolchain-base": "glibc",
    "gcc-12-cross": "gcc-12",
}


def fail(message):
    sys.exit(f"sbom: {message}")


def spdx_id(*words):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", "-".join(words))


def os_release():
    """(ID, VERSION_ID) of the system the release is built on."""
    fields = platform.freedesktop_os_release()
    distribution, release = fields.get("ID", ""), fields.get("VERSION_ID", "")
    if distribution != "debian" or not release:
        fail(f"/etc/os-release names {distribution} {release}: the release is built on Debian")
    return distribution, release


def purl(name, version, architecture, distro, source=None, source_version=None):
    """pkg:deb/debian/NAME@VERSION?arch=ARCH&distro=DISTRO[&upstream=SOURCE[@SOURCE_VERSION]],
    upstream as Syft writes it: the source package where its name differs,
    with its version where that differs. '+' in a version is
    percent-encoded, as the purl rules allow for any character and require
    where a reader could take it for a blank."""
    def encoded(text):
        return text.replace("%", "%25").replace("+", "%2B")

    locator = f"pkg:deb/debian/{name}"
    if version:
        locator += "@" + encoded(version)
    locator += f"?arch={architecture}&distro={distro}"
    if source and (source != name or (source_version and source_version != version)):
        locator += f"&upstream={source}"
        if source_version and source_version != version:
            locator += "@" + encoded(source_version)
    return locator




def installed(package):
    """(architecture, version, source) of an installed Debian package."""
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Architecture}\t${Version}\t${source:Package}",
                             package], capture_output=True, text=True)
    return result.stdout.split("\t") if result.returncode == 0 else None


def licence(source, package):
    if source not in LICENCES:
        fail(f"the link took code from {package}, of the Debian source package {source}, "
             "which pipeline/sbom/run's LICENCES table lacks: add its licence")
    return LICENCES[source]


def code_origin(package, version, source, source_version):
    """The source package whose code a package holds, and its version: its
    own source package, or the one a cross source package builds."""
    if source not in CROSS_SOURCES:
        return source, source_version
    origin = re.fullmatch(r"(.+)cross[0-9]+", version)
    if not origin:
        fail(f"{package} {version}, of the cross source package {source}, has no crossN version suffix")
    return CROSS_SOURCES[source], origin[1]


class Document:
    """The packages, files and relationships, each element once."""

    def __init__(self):
        self.packages, self.files, self.relationships = [], [], []
        self.ids = set()

    def package(self, element):
        if element["SPDXID"] not in self.ids:
            self.ids.add(element["SPDXID"])
            self.packages.append(element)
        return element["SPDXID"]

    def relate(self, a, kind, b, comment=None):
        relationship = {"spdxElementId": a, "relationshipType": kind, "relatedSpdxElement": b}
        if comment:
            relationship["comment"] = comment
        if relationship not in self.relationships:
            self.relationships.append(relationship)


def operating_system(document, distribution, release):
    return document.package({
        "SPDXID": spdx_id("OperatingSystem", distribution, release),
        "name": distribution,
        "versionInfo": release,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "OPERATING_SYSTEM",
        "comment": f"The {distribution.capitalize()} {release} system the release was built on: the "
                   "packages it CONTAINS here are those of its packages whose code the link copied into "
                   "idfield's binaries, at the versions installed. It is not shipped, and idfield does not "
                   "need it to run.",
    })


def add_artifact(document, artifact, kind, artifact_sha256, version, supplier, holder, built_from):
    element = document.package({
        "SPDXID": spdx_id("Artifact", artifact),
        "name": "idfield",
        "versionInfo": version,
        "packageFileName": artifact,
        "supplier": supplier,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": artifact_sha256}],
        "sourceInfo": built_from,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "MIT",
        "copyrightText": holder,
        "primaryPackagePurpose": "CONTAINER" if kind == "image" else
                                 "ARCHIVE" if kind in ("tarball", "zip") else "INSTALL",
    })
    document.relate("SPDXRef-DOCUMENT", "DESCRIBES", element)
    return element


def add_binary(document, artifact, member, sha1, sha256):
    element = spdx_id("Binary", artifact)
    document.files.append({
        "SPDXID": element,
        "fileName": "./" + member,
        "fileTypes": ["BINARY"],
        "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                      {"algorithm": "SHA256", "checksumValue": sha256}],
        "licenseConcluded": "NOASSERTION",
        "copyrightText": "NOASSERTION",
    })
    return element


def add_script(document, artifact, member, data):
    element = spdx_id("Script", artifact, member)
    document.files.append({
        "SPDXID": element,
        "fileName": "./" + member,
        "fileTypes": ["SOURCE", "TEXT"],
        "checksums": [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                      {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
        "licenseConcluded": "MIT",
        "copyrightText": "NOASSERTION",
    })
    return element


def windows_scripts(dist, state):
    """The ZIP's PowerShell scripts, for each Windows target: their path
    beside the exe, and their bytes."""
    scripts = {}
    for held in (f for f in state["files"] if f["kind"] == "zip"):
        with zipfile.ZipFile(dist / held["name"]) as archive:
            scripts[held["target"]] = {name.rsplit("/", 1)[-1]: archive.read(name)
                                       for name in archive.namelist() if name.endswith(".ps1")}
    return scripts


def add_linked_packages(document, binary, linked_packages, system, distro):
    """STATIC_LINK from the binary to each Debian package the link took code
    from, each CONTAINS from the operating system."""
    for row in Path(linked_packages).read_text().splitlines():
        dpkg_name, architecture, version, source, source_version, files = row.split("\t")
        name = dpkg_name.split(":")[0]
        origin, origin_version = code_origin(name, version, source, source_version)
        comment = f"Linked in: {files}."
        if origin != source:
            comment += (f" Debian builds this package from the source package {source} {source_version},"
                        f" which builds {origin} {origin_version}'s source for a cross compiler; its code is"
                        f" {origin}'s, so it is named as built from {origin} {origin_version}, the source"
                        " package that advisories against it are filed under.")
        element = document.package({
            "SPDXID": spdx_id("Debian", name, architecture, version),
            "name": name,
            "versionInfo": version,
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"built package from: {origin} {origin_version}",
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": licence(origin, dpkg_name),
            "copyrightText": "NOASSERTION",
            "comment": comment,
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(name, version, architecture, distro, origin,
                                                       origin_version)}],
        })
        document.relate(binary, "STATIC_LINK", element)
        document.relate(system, "CONTAINS", element)


def add_run_time_needs(document, binary, artifact_path, kind, info, distro):
    """DYNAMIC_LINK from the binary to what it needs at run time: the
    packages a .deb depends on, or the DLLs the exe imports."""
    headers = subprocess.run([info["objdump"], "-p", info["executable"]], capture_output=True,
                             text=True, check=True).stdout
    needed = re.findall(r"^\s+NEEDED\s+(\S+)", headers, re.M)
    dlls = re.findall(r"^\s*DLL Name: (\S+)", headers, re.M)
    if needed and kind != "deb":
        fail(f"{artifact_path.name}'s binary needs {needed}, and only a .deb says which packages give them")
    if needed:
        def field(name):
            return subprocess.run(["dpkg-deb", "-f", str(artifact_path), name], capture_output=True,
                                  text=True, check=True).stdout.strip()
        architecture, depends = field("Architecture"), field("Depends")
        # The first of each requirement's alternatives.
        for name in (alternatives[0]["name"] for alternatives in PkgRelation.parse_relations(depends)):
            found = installed(f"{name}:{architecture}")
            if not found:
                fail(f"{artifact_path.name} depends on {name}:{architecture}, which is not installed here")
            document.relate(binary, "DYNAMIC_LINK", document.package({
                "SPDXID": spdx_id("Debian", name, architecture, "run-time"),
                "name": name,
                "supplier": "Organization: Debian",
                "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False,
                "comment": f"Not in the package: the system's own, which it requires as {depends}.",
                "licenseConcluded": "NOASSERTION",
                "licenseDeclared": licence(found[2], name),
                "copyrightText": "NOASSERTION",
                "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                  "referenceLocator": purl(name, None, architecture, distro, found[2])}],
            }))
    for dll in dlls:
        document.relate(binary, "DYNAMIC_LINK", document.package({
            "SPDXID": spdx_id("Windows", dll),
            "name": dll,
            "supplier": "Organization: Microsoft Corporation",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "comment": "Part of Windows, which every Windows system has; not shipped with idfield.",
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        }))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline/sbom/run DIST")
    dist = Path(sys.argv[1])
    state = build_state.read(dist)
    version, commit, tree = state["version"], state["commit"], state["tree"]
    epoch = state["source_date_epoch"]
    supplier = "Organization: " + state["copyright_holder"]
    distribution, release = os_release()
    distro = f"{distribution}-{release}"
    built_from = f"built from idfield's git commit {commit}" + (
        ", a clean tree" if tree == "clean" else ", with uncommitted changes on top of it")

    document = Document()
    system = operating_system(document, distribution, release)
    digests, holder = [], None
    scripts = windows_scripts(dist, state)
    for held in (f for f in state["files"] if "binary" in f):
        artifact, binary_info = held["name"], held["binary"]
        info = build_info.read(binary_info["build"])
        holder = info["copyright"]
        digests.append(held["sha256"])
        package = add_artifact(document, artifact, held["kind"], held["sha256"], version, supplier, holder,
                               built_from)
        binary = add_binary(document, artifact, binary_info["path"], binary_info["sha1"], binary_info["sha256"])
        document.relate(package, "CONTAINS", binary)
        if held["kind"] in ("zip", "msi"):
            folder = binary_info["path"].rpartition("/")[0]
            for name, data in sorted(scripts[held["target"]].items()):
                member = f"{folder}/{name}" if folder else name
                document.relate(package, "CONTAINS", add_script(document, artifact, member, data))
        # SPDX 2.3 has no type for "built on": OTHER, said in the comment.
        # Trivy takes the distribution from such a relationship to the
        # operating-system package, of whatever type.
        document.relate(package, "OTHER", system, f"built on {distribution} {release}, from its packages")
        add_linked_packages(document, binary, info["linked_packages"], system, distro)
        add_run_time_needs(document, binary, dist / artifact, held["kind"], info, distro)
    # The image holds the binaries of the Linux tarballs, one per platform.
    tarballs = {f["target"]: f["name"] for f in state["files"] if f["kind"] == "tarball"}
    for held in (f for f in state["files"] if f["kind"] == "image"):
        digests.append(held["sha256"])
        package = add_artifact(document, held["name"], "image", held["sha256"], version, supplier, holder,
                               built_from)
        for target in held["holds"]:
            document.relate(package, "CONTAINS", spdx_id("Binary", tarballs[target]))

    name = uuid.uuid5(uuid.NAMESPACE_URL, f"idfield {version} " + " ".join(digests))
    text = json.dumps({
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"idfield-{version}",
        "documentNamespace": f"https://spdx.org/spdxdocs/idfield-{version}-{name}",
        "comment": f"idfield {version}, {built_from}.",
        "creationInfo": {
            "created": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: idfield-pipeline-sbom", supplier],
        },
        "packages": document.packages,
        "files": document.files,
        "relationships": document.relationships,
    }, indent=2) + "\n"
    name = repository.sbom_name(version)
    (dist / name).write_text(text)
    build_state.add(dist, "sbom", name)


if __name__ == "__main__":
    main()
