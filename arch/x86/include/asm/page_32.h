// Address conversions of the 32-bit kernel: see page.h.
#pragma once
#include <asm/page.h>

// A page is whole words: one string store of zeros, without memset's pattern set-up and byte
// tail. Every anonymous fault and zeroed allocation clears a page this way.
static inline void clear_page(void *page)
{
	int d0, d1;

	asm volatile("rep stosl"
		     : "=&c"(d0), "=&D"(d1)
		     : "a"(0), "0"(PAGE_SIZE / 4), "1"(page)
		     : "memory");
}
