/*
 * idfield: print the vendor or device field of an identifier such as
 * 8086:1c3a.  The field is written bare, with no line ending, and every
 * failure is reported by the exit status alone.
 */
#include <stdio.h>
#include <string.h>

int
main(int argc, char *argv[])
{
	char field[5];

	if (argc != 3)
		return 1;
	/* Bytes 0 to 8 must all be present: two fields and the separator. */
	if (strlen(argv[1]) <= 8)
		return 1;
	if (strcmp(argv[2], "vendor") == 0)
		memcpy(field, argv[1], 4);
	else if (strcmp(argv[2], "device") == 0)
		memcpy(field, argv[1] + 5, 4);
	else
		return -1;
	field[4] = '\0';

	/*
	 * A caller must not be told it got a field it never received.  A
	 * buffered stream shows a failed write only when flushed, and an
	 * unbuffered one (the Windows runtime's, on a character device) may
	 * report success from printf: only the error indicator tells.
	 */
	if (printf("%s", field) < 0 || fflush(stdout) != 0 || ferror(stdout))
		return 2;
	return 0;
}
