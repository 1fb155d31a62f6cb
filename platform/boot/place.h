// The boot loader's memory moves: where a module goes when it must leave the kernel's way, and the
// copy that takes it there. Free of the loader's own state (ranges in, an address out), so that
// the host test of the loader (place_test.cc) runs the very same code.
//
// Ranges are half-open, [start, end). A place is page-aligned and never overlaps a reserved range;
// it may overlap the moved block's own old place, which boot_move copies top-down when needed.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct boot_range {
	uint64_t start, end;
};

#define BOOT_PAGE_MASK 0xfffull

static inline bool boot_ranges_overlap(uint64_t a, uint64_t aend, uint64_t b, uint64_t bend)
{
	return a < bend && b < aend;
}

// The highest page-aligned place for size bytes inside one of the usable ranges `ram`, ending at
// or below `limit`, that overlaps none of `reserved`; 0 when there is none (address 0 is never
// usable for a module: the loader reserves everything below its own end).
static inline uint64_t boot_place_high(const struct boot_range *ram, int nram,
				       const struct boot_range *reserved, int nreserved,
				       uint64_t size, uint64_t limit)
{
	uint64_t best = 0;

	for (int i = 0; i < nram; i++) {
		uint64_t lo = ram[i].start, hi = ram[i].end < limit ? ram[i].end : limit;
		if (hi < lo || hi - lo < size)
			continue;
		uint64_t place = (hi - size) & ~BOOT_PAGE_MASK;
		// Each step lowers the place below the reserved range it met, so this ends.
		for (;;) {
			if (place < lo) {
				place = 0;
				break;
			}
			int hit = -1;
			for (int r = 0; r < nreserved; r++) {
				if (boot_ranges_overlap(place, place + size, reserved[r].start, reserved[r].end)) {
					hit = r;
					break;
				}
			}
			if (hit < 0)
				break;
			if (reserved[hit].start < size) {
				place = 0;
				break;
			}
			place = (reserved[hit].start - size) & ~BOOT_PAGE_MASK;
		}
		if (place > best)
			best = place;
	}
	return best;
}

// Copies n bytes (a RAM disk can be a hundred megabytes, and the loader runs under emulation); a
// destination above an overlapping source is copied from the top down. The direction flag is
// clear on entry and on return, as the ABI has it. Upwards the bulk goes 32 bytes a step through
// two registers: an emulator dispatches each step of a string instruction on its own, and the
// largest RAM disks (130 MB) took 0.12 s more of host time at every boot that way.
static inline void boot_move(void *d, const void *s, size_t n)
{
	unsigned char *dd = (unsigned char *)d;
	const unsigned char *ss = (const unsigned char *)s;
	size_t words = n >> 2, bytes = n & 3;

	if (dd <= ss || dd >= ss + n) {
		// Each step reads its 8 bytes before it writes them, below all it reads later.
		size_t blocks = words >> 3;
		words &= 7;
		if (blocks)
			asm volatile("1:\n\t"
				     "mov 0(%1), %%eax\n\tmov 4(%1), %%edx\n\t"
				     "mov %%eax, 0(%0)\n\tmov %%edx, 4(%0)\n\t"
				     "mov 8(%1), %%eax\n\tmov 12(%1), %%edx\n\t"
				     "mov %%eax, 8(%0)\n\tmov %%edx, 12(%0)\n\t"
				     "mov 16(%1), %%eax\n\tmov 20(%1), %%edx\n\t"
				     "mov %%eax, 16(%0)\n\tmov %%edx, 20(%0)\n\t"
				     "mov 24(%1), %%eax\n\tmov 28(%1), %%edx\n\t"
				     "mov %%eax, 24(%0)\n\tmov %%edx, 28(%0)\n\t"
				     "add $32, %1\n\tadd $32, %0\n\t"
				     "dec %2\n\tjnz 1b"
				     : "+r"(dd), "+r"(ss), "+r"(blocks)
				     :
				     : "eax", "edx", "memory", "cc");
		asm volatile("rep movsl\n\t"
			     "mov %3, %%ecx\n\t"
			     "rep movsb"
			     : "+D"(dd), "+S"(ss), "+c"(words)
			     : "r"((unsigned int)bytes)
			     : "memory");
		return;
	}
	// The odd bytes at the top first, then the words below them, downwards.
	while (bytes--) {
		n--;
		dd[n] = ss[n];
	}
	if (words) {
		dd += n - 4;
		ss += n - 4;
		asm volatile("std\n\t"
			     "rep movsl\n\t"
			     "cld"
			     : "+D"(dd), "+S"(ss), "+c"(words)
			     :
			     : "memory", "cc");
	}
}
