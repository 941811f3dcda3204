# shellcheck shell=sh
# The one check of a release's signature, for install.sh (tools/repo
# writes these functions into it) and for tools/repo itself, which
# runs it before it publishes a release:
#
#   check_signature KEYRING STANDING SIGNATURE FILE
#
# Whether SIGNATURE is a good OpenPGP signature of FILE by a key of
# KEYRING (binary) that can sign now. A verifier's exit status does not
# say that: gpgv exits 0 on a good signature by a revoked or an expired
# key, and sqv judges a key at the time the signature claims, which the
# signer chooses. So the verifier only proves the signature and names its
# key, and STANDING says whether that key can sign: a line per key of
# KEYRING, "FINGERPRINT EXPIRY REVOKED" (EXPIRY in seconds since 1970, 0
# for never; REVOKED yes or no), as the keyring's publisher saw it.
# KEYRING holds primary keys alone (sqv names a subkey's signature by its
# primary key), so a subkey's signature is an unknown key's. Where gpgv and
# sqv would judge apart, the rule is the stricter one, for both: SIGNATURE
# is one armoured block holding exactly one signature, by SHA-256 or a
# stronger digest, dated at most half an hour after the clock (sqv's
# allowance).
# Checked with gpgv, or without it sqv. Prints the verifier and the
# signing key's fingerprint, status 0; or why the signature is refused,
# naming the verifier, status 1; with neither verifier, says so, status 2.

check_signature() {
	if command -v gpgv >/dev/null 2>&1; then
		signature_verifier=gpgv
	elif command -v sqv >/dev/null 2>&1; then
		signature_verifier=sqv
	else
		echo "neither gpgv nor sqv is here to check it"
		return 2
	fi
	signer=$(one_armoured_block "$3" && "${signature_verifier}_signer" "$1" "$3" "$4") || {
		echo "$signer ($signature_verifier)"
		return 1
	}
	# The signer must be a key of STANDING that can sign now.
	awk -v key="$signer" -v now="$(date +%s)" -v verifier="$signature_verifier" '
		{ expiry[$1] = $2; revoked[$1] = $3 }
		END {
			if (!(key in expiry)) refused = "signed by an unknown key, " key
			else if (revoked[key] == "yes") refused = "signed by a revoked key, " key
			else if (expiry[key] != 0 && expiry[key] <= now) refused = "signed by an expired key, " key
			if (refused != "") { print refused " (" verifier ")"; exit 1 }
			print verifier ": " key
		}' "$2"
}

# one_armoured_block SIGNATURE: whether the file holds one armoured
# signature block and no other (sqv reads the first block alone, gpgv
# every one), or says it does not.
one_armoured_block() {
	if [ "$(grep -c -e '-----BEGIN PGP' "$1")" = 1 ] && grep -q -x -e '-----BEGIN PGP SIGNATURE-----' "$1"; then
		return
	fi
	echo "not one armoured signature"
	return 1
}

# gpgv_signer KEYRING SIGNATURE FILE: the fingerprint of the key that made
# the one good signature gpgv finds, or why it finds none; its status
# lines, not its exit status, say which. gpgv emits NEWSIG before each
# signature, one of GOODSIG, BADSIG, EXPSIG, EXPKEYSIG, REVKEYSIG and
# ERRSIG for it, and VALIDSIG beside a good one whatever its key's state.
gpgv_signer() {
	# gpgv looks in ~/.gnupg for a keyring path without a slash.
	case $1 in
	*/*) keyring=$1 ;;
	*) keyring=./$1 ;;
	esac
	gpgv --status-fd 1 --keyring "$keyring" "$2" "$3" 2>/dev/null | awk -v now="$(date +%s)" '
		$1 != "[GNUPG:]" { next }
		$2 == "NEWSIG" { signatures++ }
		$2 == "BADSIG" { bad = 1 }
		$2 == "REVKEYSIG" { revoked = 1 }
		$2 == "EXPKEYSIG" { expired = 1 }
		$2 == "EXPSIG" { signature_expired = 1 }
		$2 == "NO_PUBKEY" { unknown = 1 }
		$2 == "ERRSIG" { error = 1 }
		$2 == "GOODSIG" { good = 1 }
		# The signing key, the signature time and the digest (8 to 11:
		# SHA-256, -384, -512, -224; 2 is SHA-1).
		$2 == "VALIDSIG" { signer = $3; dated = $5; digest = $10 }
		END {
			if (signatures > 1) refused = "more than one signature"
			else if (bad) refused = "a bad signature"
			else if (revoked) refused = "signed by a revoked key"
			else if (expired) refused = "signed by an expired key"
			else if (signature_expired) refused = "an expired signature"
			else if (unknown) refused = "signed by an unknown key"
			else if (error) refused = "a signature gpgv cannot check"
			else if (!good) refused = "no signature"
			else if (digest < 8 || digest > 11) refused = "a signature by a weak digest (SHA-1 or older)"
			else if (dated > now + 1800) refused = "a signature dated in the future"
			if (refused) { print refused; exit 1 }
			print signer
		}'
}

# sqv_signer KEYRING SIGNATURE FILE: the fingerprint of the key whose one
# good signature sqv finds (its standard output; "N of M signatures are
# valid" in its verbose account), or why it finds none, from what it says.
sqv_signer() {
	said=$(sqv --verbose --keyring "$1" "$2" "$3" 2>&1)
	checked=$?
	signatures=$(printf '%s\n' "$said" | sed -n 's/^[0-9]* of \([0-9]*\) signatures are valid.*/\1/p')
	case $signatures in
	1) ;;
	"" | 0) echo "no signature" && return 1 ;;
	*) echo "more than one signature" && return 1 ;;
	esac
	if [ $checked = 0 ]; then
		printf '%s\n' "$said" | grep -E '^[0-9A-F]{40}$'
		return
	fi
	case $said in
	*"Not live until"*) echo "a signature dated in the future" ;;
	*SHA1*) echo "a signature by a weak digest (SHA-1 or older)" ;;
	*revoked*) echo "signed by a revoked key" ;;
	*Expired* | *expired* | *"not live"*) echo "signed by an expired key" ;;
	*"Missing key"*) echo "signed by an unknown key" ;;
	*) echo "a bad signature" ;;
	esac
	return 1
}
