# bash completion for idfield                              -*- shell-script -*-
#
# idfield ID KEYWORD: the keyword, the second argument, is vendor or device.
# Identifiers are not file names, so no position offers files. Loaded by
# bash-completion, whose helpers it uses.

_idfield()
{
	# _init_completion sets all four; declared here so none leaks out.
	# shellcheck disable=SC2034
	local cur prev words cword
	# An identifier such as 8086:1c3a or 8086=1c3a is one word, not three.
	_init_completion -n := || return

	COMPREPLY=()
	if ((cword == 2)); then
		mapfile -t COMPREPLY < <(compgen -W 'vendor device' -- "$cur")
	fi
} &&
	complete -F _idfield idfield idfield.exe
