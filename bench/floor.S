/*
 * The floor for bench/startup: the least a program can do to give the same
 * result as idfield 8086:1c3a vendor. It writes the four bytes and exits,
 * with no C library and no start-up code: two system calls.
 */
	.globl	_start
	.text
_start:
	mov	$1, %eax		/* write(1, field, 4) */
	mov	$1, %edi
	lea	field(%rip), %rsi
	mov	$4, %edx
	syscall
	mov	$60, %eax		/* exit(0) */
	xor	%edi, %edi
	syscall

	.section .rodata
field:
	.ascii	"8086"

	.section .note.GNU-stack, "", @progbits
