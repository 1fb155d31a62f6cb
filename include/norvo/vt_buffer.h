// Access to console cells. A cell may live in the console's own buffer or in the adapter's text
// memory, so every access is volatile: the compiler must neither merge nor drop them.
#pragma once
#include <norvo/types.h>

static inline void scr_writew(u16 val, u16 *addr)
{
	*(volatile u16 *)addr = val;
}

static inline u16 scr_readw(const u16 *addr)
{
	return *(const volatile u16 *)addr;
}

static inline void scr_memsetw(u16 *s, u16 c, unsigned int count)
{
	for (count /= 2; count; count--)
		scr_writew(c, s++);
}

static inline void scr_memcpyw(u16 *d, const u16 *s, unsigned int count)
{
	for (count /= 2; count; count--)
		scr_writew(scr_readw(s++), d++);
}

static inline void scr_memmovew(u16 *d, const u16 *s, unsigned int count)
{
	if (d < s) {
		scr_memcpyw(d, s, count);
	} else {
		count /= 2;
		d += count;
		s += count;
		while (count--)
			scr_writew(scr_readw(--s), --d);
	}
}
