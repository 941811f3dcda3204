# The start of every bash stage after the first (pipeline/STAGE/run DIST
# ...), sourced: from the project root, with DIST's build state (DIST.json
# beside it) begun. Sets dist and version, exports SOURCE_DATE_EPOCH,
# which every time stamp in the release is, and the locale, zone and umask
# that make the same source give the same bytes, and PYTHONPATH, where
# the shared Python (lib/idfield_release) is found; build_state runs
# tools/build-state on DIST.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PYTHONPATH=$PWD/lib${PYTHONPATH:+:$PYTHONPATH}
[ $# -ge 1 ] || { echo "usage: $0 DIST ..." >&2; exit 2; }
dist=$1
shift
build_state() {
	tools/build-state "$dist" "$@"
}
# shellcheck disable=SC2034 # for the stage that sources this
version=$(build_state get version)
SOURCE_DATE_EPOCH=$(build_state get source_date_epoch)
# zip records local time, and the mingw-w64 linker takes the PE time stamp
# from SOURCE_DATE_EPOCH.
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

# normalise TREE: owner-writable, world-readable modes and one time stamp.
normalise() {
	chmod -R u+rwX,go=rX "$1"
	find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
