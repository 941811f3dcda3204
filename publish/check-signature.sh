# shellcheck shell=sh
# The one check of a release's signature, for install.sh (publish/repo
# writes these functions into it) and for publish/repo itself, which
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
# Checked with gpgv, or without it sqv. Prints the verifier and the
# signing key's fingerprint, status 0; or why the signature is refused,
# naming the verifier, status 1; with neither verifier, says so, status 2.

check_signature() {
	if command -v gpgv >/dev/null 2>&1; then
		signature_verifier=gpgv
		signers=$(gpgv_signers "$1" "$3" "$4")
	elif command -v sqv >/dev/null 2>&1; then
		signature_verifier=sqv
		signers=$(sqv_signers "$1" "$3" "$4")
	else
		echo "neither gpgv nor sqv is here to check it"
		return 2
	fi || {
		echo "$signers ($signature_verifier)"
		return 1
	}
	# Every signer must be a key of STANDING that can sign now.
	awk -v signers="$signers" -v now="$(date +%s)" -v verifier="$signature_verifier" '
		{ expiry[$1] = $2; revoked[$1] = $3 }
		END {
			count = split(signers, signer, " ")
			if (count == 0) refused = "no signature"
			for (i = 1; i <= count && refused == ""; i++) {
				key = signer[i]
				if (!(key in expiry)) refused = "signed by an unknown key, " key
				else if (revoked[key] == "yes") refused = "signed by a revoked key, " key
				else if (expiry[key] != 0 && expiry[key] <= now) refused = "signed by an expired key, " key
				else good = good " " key
			}
			if (refused != "") { print refused " (" verifier ")"; exit 1 }
			print verifier ":" good
		}' "$2"
}

# gpgv_signers KEYRING SIGNATURE FILE: the fingerprint of each primary key
# whose good signature gpgv finds, or why it finds none; its status lines,
# not its exit status, say which. gpgv emits one of GOODSIG, BADSIG,
# EXPSIG, EXPKEYSIG, REVKEYSIG and ERRSIG per signature, and VALIDSIG
# beside a good one whatever its key's state.
gpgv_signers() {
	# gpgv looks in ~/.gnupg for a keyring path without a slash.
	case $1 in
	*/*) keyring=$1 ;;
	*) keyring=./$1 ;;
	esac
	gpgv --status-fd 1 --keyring "$keyring" "$2" "$3" 2>/dev/null | awk '
		$1 != "[GNUPG:]" { next }
		$2 == "BADSIG" { bad = 1 }
		$2 == "REVKEYSIG" { revoked = 1 }
		$2 == "EXPKEYSIG" { expired = 1 }
		$2 == "EXPSIG" { signature_expired = 1 }
		$2 == "NO_PUBKEY" { unknown = 1 }
		$2 == "ERRSIG" { error = 1 }
		$2 == "GOODSIG" { good = 1 }
		# The primary key is the last field, the signing key the third.
		$2 == "VALIDSIG" { signers = signers (signers ? " " : "") $NF }
		END {
			if (bad) refused = "a bad signature"
			else if (revoked) refused = "signed by a revoked key"
			else if (expired) refused = "signed by an expired key"
			else if (signature_expired) refused = "an expired signature"
			else if (unknown) refused = "signed by an unknown key"
			else if (error) refused = "a signature gpgv cannot check"
			else if (!good) refused = "no signature"
			if (refused) { print refused; exit 1 }
			print signers
		}'
}

# sqv_signers KEYRING SIGNATURE FILE: the fingerprint of each key whose
# good signature sqv finds (its standard output), or why it finds none,
# from what it says on failing.
sqv_signers() {
	if said=$(sqv --keyring "$1" "$2" "$3" 2>&1); then
		printf '%s\n' "$said" | grep -E '^[0-9A-F]{40}$' | tr '\n' ' '
		return
	fi
	case $said in
	*revoked*) echo "signed by a revoked key" ;;
	*Expired* | *expired* | *"not live"*) echo "signed by an expired key" ;;
	*"Missing key"*) echo "signed by an unknown key" ;;
	*) echo "a bad signature" ;;
	esac
	return 1
}
