/*
 * Preloaded into Wine's loader (LD_PRELOAD, with setarch -R for a fixed
 * layout): grows the heap over 0x7ffe0000, the address where Wine must map
 * the shared user data page. Without wine64-preloader, which reserves that
 * address before anything else is loaded, the heap lands there by chance in
 * about one start in 8,000 and Wine exits 1 before running the program;
 * this makes it happen on every start, so the suite can show that it cannot.
 */
#include <stdint.h>
#include <unistd.h>

__attribute__((constructor)) static void
grow_heap_over_shared_user_data(void)
{
	uintptr_t past_page = 0x7ffe1000;
	uintptr_t end = (uintptr_t)sbrk(0);

	if (end < past_page)
		sbrk((intptr_t)(past_page - end));
}
