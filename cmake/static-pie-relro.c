/*
 * Start-up code for the musl static-pie builds: make the RELRO region
 * (GOT, init and fini arrays, relocated read-only data) read-only.
 *
 * A dynamic loader does this once it has applied the relocations. In a
 * static-pie, musl's rcrt1.o applies them itself and never protects the
 * region, so the program header promises what does not happen. This
 * constructor runs after the relocations and the C library's set-up, before
 * main, and leaves nothing that main can see: no symbol, no state.
 */
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>

/* The ELF header, placed by the linker at the start of the first segment:
 * its address is the load address of a position-independent program. */
extern const ElfW(Ehdr) __ehdr_start;

__attribute__((constructor)) static void
protect_relro(void)
{
	const char *base = (const char *)&__ehdr_start;
	const ElfW(Phdr) *ph = (const ElfW(Phdr) *)(base + __ehdr_start.e_phoff);
	unsigned long page = getauxval(AT_PAGESZ);

	for (int i = 0; i < __ehdr_start.e_phnum; i++) {
		if (ph[i].p_type != PT_GNU_RELRO)
			continue;
		/* As a dynamic loader does: whole pages from the one holding
		 * the start to the last one the region fills. */
		unsigned long start = ((unsigned long)base + ph[i].p_vaddr) & -page;
		unsigned long end = ((unsigned long)base + ph[i].p_vaddr + ph[i].p_memsz) & -page;
		if (end > start)
			mprotect((void *)start, end - start, PROT_READ);
	}
}
