# fish completion for idfield
#
# idfield ID KEYWORD: the keyword, the second argument, is vendor or device.
# Identifiers are not file names, so no position offers files.

function __idfield_wants_keyword
	# The tokens before the one being completed: idfield and the identifier.
	test (count (commandline -opc)) -eq 2
end

complete -c idfield -f
complete -c idfield -n __idfield_wants_keyword -a vendor -d 'vendor field, bytes 0-3'
complete -c idfield -n __idfield_wants_keyword -a device -d 'device field, bytes 5-8'
