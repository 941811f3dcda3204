#!/bin/sh
# idfield's installer for any Linux: fetches the static binary of this
# machine's architecture from idfield's package repository, checks it
# against the release's SHA256SUMS, and SHA256SUMS against its OpenPGP
# signature with the repository's keys (written into this file below) when
# gpgv or sqv is there, refusing a key that is revoked or has expired,
# then installs it for you alone, without root:
#
#   curl -fsSL @REPO_URL@/install.sh | sh
#   curl -fsSL @REPO_URL@/install.sh | sh -s -- [OPTION...]
#
#   --prefix DIR     install into DIR/bin and DIR/share (such as /usr/local)
#                    instead of $XDG_BIN_HOME (or ~/.local/bin) and
#                    $XDG_DATA_HOME (or ~/.local/share)
#   --version V      install release V instead of the newest, older or newer
#                    than the one installed
#   --uninstall      remove what an earlier run installed there, and nothing else
#   --no-checksum    install even without sha256sum or shasum to check with
#
# Run again, it installs the newest release over an older one, or says that
# the newest is installed. It never goes back to an older release unless
# --version names it: a repository whose newest (linux/latest) is older
# than the one installed, such as an old copy of it, is refused. It changes
# no shell start-up file: if the bin folder is not on PATH it says which
# line to add. Its messages go to standard error. Exit status: 0 done (or
# up to date), 1 a download or a check failed, or the newest is older than
# the one installed, and nothing was changed, 2 a wrong option, 3 a machine
# or system idfield has no build for, 4 no checksum tool (see --no-checksum).
#
# Everything below is a function, run by the last line, which is a syntax
# error unless it arrived whole: a download cut off at any byte runs
# nothing.

repo_url='@REPO_URL@'

say() {
	printf 'idfield install: %s\n' "$*" >&2
}

fail() {
	status=$1
	shift
	say "$*"
	exit "$status"
}

# The repository's OpenPGP keys, as its keyring package carries them
# (binary, base64), written in by the repository's publisher.
keys() {
	base64 -d <<'KEYS'
@KEYS@
KEYS
}

# Whether each of those keys could sign when the repository was published:
# "FINGERPRINT EXPIRY REVOKED", written in by the publisher beside them.
standing() {
	cat <<'STANDING'
@STANDING@
STANDING
}

@CHECK_SIGNATURE@

# The release's Linux targets, as the target table gives them, written in
# by the publisher: "TARGET MACHINE,..." a line, each MACHINE what uname -m
# says, with /32 or /64 after it where the userland's bits decide (a 64-bit
# kernel may run a 32-bit system, which needs a 32-bit build).
targets() {
	cat <<'TARGETS'
@TARGETS@
TARGETS
}

# The release target of this machine, or a refusal naming what it is.
target() {
	system=$(uname -s)
	[ "$system" = Linux ] || fail 3 "idfield has builds for Linux here, not for $system"
	machine=$(uname -m)
	bits=$(userland_bits)
	found=$(targets | awk -v machine="$machine" -v bits="$bits" '{
		count = split($2, machines, ",")
		for (i = 1; i <= count; i++)
			if (machines[i] == machine || machines[i] == machine "/" bits) { print $1; exit }
	}')
	[ -n "$found" ] ||
		fail 3 "idfield has no build for this machine ($machine); it has builds for $(targets | awk '{
			split($2, machines, ","); sub("/.*", "", machines[1]); printf "%s%s", (NR > 1 ? ", " : ""), machines[1]
		}')"
	echo "$found"
}

# 32 or 64: the ELF class of the shell running this script (its fifth byte),
# or else what getconf says.
userland_bits() {
	class=$(od -A n -t x1 -j 4 -N 1 "/proc/$$/exe" 2>/dev/null | tr -d ' \n')
	case $class in
	01) echo 32 ;;
	02) echo 64 ;;
	*) getconf LONG_BIT 2>/dev/null || echo 64 ;;
	esac
}

# fetch URL FILE
fetch() {
	if command -v curl >/dev/null 2>&1; then
		curl -fsSL -o "$2" "$1"
	elif command -v wget >/dev/null 2>&1; then
		wget -q -O "$2" "$1"
	else
		fail 1 "needs curl or wget to download"
	fi
}

# sha256 FILE: its SHA-256, with whichever tool the system has.
sha256() {
	if command -v sha256sum >/dev/null 2>&1; then
		sha256sum "$1" | cut -d ' ' -f 1
	elif command -v shasum >/dev/null 2>&1; then
		shasum -a 256 "$1" | cut -d ' ' -f 1
	else
		return 1
	fi
}

# check_sums_signature FOLDER: SHA256SUMS.asc against SHA256SUMS, with
# the keys, each as it stood.
check_sums_signature() {
	if ! keys >"$1/keys.pgp" || ! standing >"$1/standing"; then
		fail 1 "could not write the repository's keys"
	fi
	signed=$(check_signature "$1/keys.pgp" "$1/standing" "$1/SHA256SUMS.asc" "$1/SHA256SUMS")
	case $? in
	0) say "SHA256SUMS is signed by the repository's key ($signed)" ;;
	2) say "$signed: the signature of SHA256SUMS is not checked, its sums are" ;;
	*) fail 1 "SHA256SUMS.asc is not a good signature of SHA256SUMS by a key of the repository that can sign: $signed: nothing installed" ;;
	esac
}

# check_sum FOLDER NAME: NAME's line of SHA256SUMS against its bytes.
check_sum() {
	expected=$(awk -v name="$2" '$2 == name || $2 == "*" name { print $1; exit }' "$1/SHA256SUMS")
	[ -n "$expected" ] || fail 1 "SHA256SUMS lists no $2: nothing installed"
	if found=$(sha256 "$1/$2"); then
		[ "$found" = "$expected" ] || fail 1 "$2 has the SHA-256 $found, SHA256SUMS says $expected: nothing installed"
	elif [ "$no_checksum" = yes ]; then
		say "no sha256sum or shasum: $2 is not checked, as --no-checksum asks"
	else
		fail 4 "needs sha256sum or shasum to check $2; --no-checksum installs without"
	fi
}

# older A B: whether the version A comes before B, number by number.
older() {
	awk -v a="$1" -v b="$2" 'BEGIN {
		n = split(a, x, ".")
		m = split(b, y, ".")
		for (i = 1; i <= n || i <= m; i++)
			if (x[i] + 0 != y[i] + 0)
				exit !(x[i] + 0 < y[i] + 0)
		exit 1
	}'
}

# The receipt, in $share_dir/idfield-install: "version V", then "file
# PATH" for each file installed and "dir PATH" for each folder made.
receipt_version() {
	[ -f "$receipt" ] && sed -n 's/^version //p' "$receipt"
}

uninstall() {
	[ -f "$receipt" ] || fail 1 "no idfield installed by this script in $bin_dir ($receipt)"
	sed -n 's/^file //p' "$receipt" | while IFS= read -r path; do
		rm -f "$path"
	done
	made=$(sed -n 's/^dir //p' "$receipt" | sort -r)
	rm -f "$receipt"
	# The folders it made, deepest first, where nothing else is left in them.
	printf '%s\n' "$made" | while IFS= read -r path; do
		[ -z "$path" ] || rmdir "$path" 2>/dev/null || true
	done
	say "removed idfield from $bin_dir"
}

# make_dir PATH: makes PATH and each missing folder above it, recording
# each one made for the receipt.
make_dir() {
	[ -d "$1" ] && return 0
	make_dir "$(dirname "$1")"
	mkdir "$1" || fail 1 "could not make $1"
	echo "dir $1" >>"$work/dirs"
}

# put SOURCE DEST MODE: SOURCE's bytes at DEST with MODE, or, SOURCE a
# link, the same link; written as a new file of its own beside DEST
# (mktemp makes it) and renamed over it, so that DEST is never half
# written and no path planted there redirects the write; only that new
# file's mode is changed.
put() {
	new=$(mktemp "$(dirname "$2")/.idfield-new.XXXXXX") || fail 1 "could not write in $(dirname "$2"): nothing more installed"
	if [ -L "$1" ]; then
		ln -sf "$(readlink "$1")" "$new" && mv -f "$new" "$2"
	else
		cat "$1" >"$new" && chmod "$3" "$new" && mv -f "$new" "$2"
	fi || {
		rm -f "$new"
		fail 1 "could not install $2"
	}
}

# place SOURCE DEST MODE: the unpacked file SOURCE put at DEST, its folders
# made, recorded for the receipt.
place() {
	make_dir "$(dirname "$2")"
	put "$1" "$2" "$3"
	echo "file $2" >>"$work/files"
}

# plain DEST: refuses a DEST that is a folder, or a link to one (mv would
# move the new file into it), or that is there and is not a file. A link
# to a file is replaced, never written through.
plain() {
	if [ -d "$1" ] || { [ -e "$1" ] && [ ! -f "$1" ]; }; then
		fail 1 "$1 is there and is not a file: nothing installed"
	fi
}

# destination MEMBER: where the archive's bin/ or share/ MEMBER goes.
destination() {
	case $1 in
	bin/*) echo "$bin_dir/${1#bin/}" ;;
	share/*) echo "$share_dir/${1#share/}" ;;
	esac
}

# unpack ARCHIVE TOP FOLDER: ARCHIVE's folder TOP unpacked into FOLDER,
# refused unless it holds, all under TOP, folders, regular files, and
# links to a file beside them (a name with no slash, as the completion of
# idfield.exe links to idfield's); so nothing it holds leads outside it.
unpack() {
	if ! tar -tzf "$1" >"$work/names" || ! tar -tvzf "$1" >"$work/listing"; then
		fail 1 "$(basename "$1") cannot be read: nothing installed"
	fi
	# Each member's kind is its mode's first letter; a link's listing names
	# its target after " -> " (a hard link's, after " link to " or " -> ").
	if grep -qvE "^$2/" "$work/names" || grep -qE '(^|/)\.\.(/|$)' "$work/names" || ! awk '
		{ kind = substr($1, 1, 1); links = split($0, parts, / -> /) }
		kind == "d" || (kind == "-" && links == 1 && index($0, " link to ") == 0) { next }
		kind == "l" && links == 2 && parts[2] !~ /\// && parts[2] != "." && parts[2] != ".." { next }
		{ bad = 1 }
		END { exit bad }' "$work/listing"; then
		fail 1 "$(basename "$1") holds something other than files, folders and links beside them, under $2/: nothing installed"
	fi
	if ! mkdir "$3" || ! tar -xzf "$1" -C "$3"; then
		fail 1 "$(basename "$1") did not unpack: nothing installed"
	fi
	find "$3" -type l >"$work/links"
	if [ -n "$(find "$3" ! -type f ! -type d ! -type l)" ] || [ -n "$(find "$3" -type f -links +1)" ]; then
		fail 1 "$(basename "$1") holds something other than files, folders and links beside them: nothing installed"
	fi
	while IFS= read -r link; do
		[ -f "$link" ] || fail 1 "$(basename "$1") holds a link to no file, ${link#"$3"/}: nothing installed"
	done <"$work/links"
}

main() {
	prefix=
	version=
	action=install
	no_checksum=no
	while [ $# -gt 0 ]; do
		case $1 in
		--prefix)
			[ $# -ge 2 ] || fail 2 "--prefix needs a folder"
			prefix=$2
			shift
			;;
		--version)
			[ $# -ge 2 ] || fail 2 "--version needs a version, such as 1.0.0"
			version=$2
			shift
			;;
		--uninstall) action=uninstall ;;
		--no-checksum) no_checksum=yes ;;
		*) fail 2 "unknown option $1 (options: --prefix DIR, --version V, --uninstall, --no-checksum)" ;;
		esac
		shift
	done
	[ -n "${HOME:-}" ] || [ -n "$prefix" ] || fail 2 "HOME is not set: give --prefix DIR"
	if [ -n "$prefix" ]; then
		bin_dir=$prefix/bin
		share_dir=$prefix/share
	else
		bin_dir=${XDG_BIN_HOME:-$HOME/.local/bin}
		share_dir=${XDG_DATA_HOME:-$HOME/.local/share}
	fi
	receipt=$share_dir/idfield-install/receipt
	if [ "$action" = uninstall ]; then
		uninstall
		return
	fi

	target=$(target) || exit
	work=$(mktemp -d "${TMPDIR:-/tmp}/idfield-install.XXXXXX") || fail 1 "could not make a temporary folder"
	trap 'rm -rf "$work"' EXIT
	trap 'exit 1' HUP INT TERM
	installed=$(receipt_version)
	asked=$version
	if [ -z "$version" ]; then
		fetch "$repo_url/linux/latest" "$work/latest" || fail 1 "could not download $repo_url/linux/latest"
		version=$(cat "$work/latest")
	fi
	case $version in
	*[!0-9.]* | '') fail 1 "not a version: $version" ;;
	esac
	# Only a user's own --version goes back: an old copy of the repository,
	# or one whose linux/latest was set back, must not.
	if [ -z "$asked" ] && [ -n "$installed" ] && older "$version" "$installed"; then
		fail 1 "the repository's newest idfield, $version ($repo_url/linux/latest), is older than the $installed installed in $bin_dir: nothing changed (an old copy of the repository?); --version $version would go back to it"
	fi
	if [ "$installed" = "$version" ] && [ -x "$bin_dir/idfield" ]; then
		say "idfield $version is installed in $bin_dir already: up to date"
		return 0
	fi

	name=idfield-$version-$target.tar.gz
	base=$repo_url/linux/$version
	say "downloading idfield $version for $target from $base"
	for file in SHA256SUMS SHA256SUMS.asc "$name"; do
		fetch "$base/$file" "$work/$file" || fail 1 "could not download $base/$file: nothing installed"
	done
	check_sums_signature "$work"
	check_sum "$work" "$name"

	# Unpacked in the temporary folder, and moved into place only once
	# every file is out and every place is checked: a damaged archive, or a
	# planted path, installs nothing.
	unpack "$work/$name" "idfield-$version-$target" "$work/unpacked"
	top=$work/unpacked/idfield-$version-$target
	[ -f "$top/bin/idfield" ] || fail 1 "$name holds no bin/idfield: nothing installed"

	: >"$work/files"
	: >"$work/dirs"
	(cd "$top" && find bin share ! -type d) >"$work/members"
	while IFS= read -r member; do
		plain "$(destination "$member")"
	done <"$work/members"
	plain "$receipt"
	while IFS= read -r member; do
		case $member in
		bin/*) mode=755 ;;
		*) mode=644 ;;
		esac
		place "$top/$member" "$(destination "$member")" "$mode"
	done <"$work/members"

	# What the older version installed and this one does not; the folders
	# it made are still the install's.
	if [ -f "$receipt" ]; then
		sed -n 's/^file //p' "$receipt" | while IFS= read -r path; do
			grep -qxF "file $path" "$work/files" || rm -f "$path"
		done
		grep '^dir ' "$receipt" >>"$work/dirs"
	fi
	make_dir "$(dirname "$receipt")"
	{
		echo "version $version"
		cat "$work/files"
		sort -u "$work/dirs"
	} >"$work/receipt" || fail 1 "could not write the receipt"
	put "$work/receipt" "$receipt" 644

	if [ -n "$installed" ]; then
		say "idfield $installed replaced by $version in $bin_dir"
	else
		say "idfield $version installed in $bin_dir"
	fi
	case ":$PATH:" in
	*":$bin_dir:"*) ;;
	*) say "$bin_dir is not on PATH: add this line to ~/.profile, and start a new login shell:
  export PATH=\"$bin_dir:\$PATH\"" ;;
	esac
}

{ main "$@"; }
