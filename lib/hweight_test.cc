// Population counts: values, the register contract of the assembly routines, and memweight over
// every alignment.
#include <norvo/ktest.h>
#include <norvo/bitmap.h>

// Checks the population counts in three independent cases that share no state. The first compares
// the assembly routines and their wrappers with a table of known counts. The second calls each
// routine from inline assembly with patterned registers and looks at what comes back. The last
// compares memweight with a plain bit-by-bit count over many starts and lengths of one small
// buffer.
static void hweight_values(struct ktest *t)
{
	static const struct {
		u64 w;
		unsigned int c8, c16, c32, c64;
	} cases[] = {
		{ 0, 0, 0, 0, 0 },
		{ 0xffffffffffffffffULL, 8, 16, 32, 64 },
		{ 0x8000000000000001ULL, 1, 1, 1, 2 },
		{ 0x00000001ffff0080ULL, 1, 1, 17, 18 },
		{ 0x123456789abcdef0ULL, 4, 10, 19, 32 },
		{ 0xaaaaaaaa55555555ULL, 4, 8, 16, 32 },
	};

	for (auto &c : cases) {
		KTEST_EXPECT_EQ(t, __sw_hweight8((u32)c.w), c.c8);
		KTEST_EXPECT_EQ(t, __sw_hweight16((u32)c.w), c.c16);
		KTEST_EXPECT_EQ(t, __sw_hweight32((u32)c.w), c.c32);
		KTEST_EXPECT_EQ(t, __sw_hweight64(c.w), c.c64);
		KTEST_EXPECT_EQ(t, hweight64(c.w), c.c64);
		KTEST_EXPECT_EQ(t, hweight32((u32)c.w), c.c32);
	}
	// Bits above the width of the narrow forms are ignored.
	KTEST_EXPECT_EQ(t, __sw_hweight8(0xffffff00), 0u);
	KTEST_EXPECT_EQ(t, __sw_hweight16(0xffff0000), 0u);
}

// Each routine returns in eax and leaves ebx, ecx, edx, esi and edi as they were, as the popcnt
// instruction that may replace the call would.
static void hweight_keeps_registers(struct ktest *t)
{
	static const struct {
		const char *name;
		// Each 0xf0 byte in eax has four set bits, so the widths give 4, 8 and 16; the 64-bit form
		// adds the 13 bits of edx.
		unsigned int want;
	} fns[] = { { "8", 4 }, { "16", 8 }, { "32", 16 }, { "64", 16 + 13 } };
	unsigned int res, b, c, d, si, di;

	for (auto &f : fns) {
		b = c = d = si = di = 0;
		// The call target has to be a string literal inside the asm, so the first character of the
		// name picks a separate expansion.
		switch (f.name[0] == '8' ? 8 : f.name[0] == '1' ? 16 : f.name[0] == '3' ? 32 : 64) {
#define HW_CALL(fn, dval)                                                                   \
	asm volatile("movl %6, %%edx\n\t"                                                   \
		     "movl $0xb0b0b0b0, %%ebx\n\t"                                          \
		     "movl $0xc0c0c0c0, %%ecx\n\t"                                          \
		     "movl $0x51515151, %%esi\n\t"                                          \
		     "movl $0xd1d1d1d1, %%edi\n\t"                                          \
		     "call " fn                                                             \
		     : "=a"(res), "=b"(b), "=c"(c), "=d"(d), "=S"(si), "=D"(di)             \
		     : "i"(dval), "a"(0xf0f0f0f0)                                           \
		     : "cc", "memory")
		case 8: HW_CALL("__sw_hweight8", 0x12345678); break;
		case 16: HW_CALL("__sw_hweight16", 0x12345678); break;
		case 32: HW_CALL("__sw_hweight32", 0x12345678); break;
		default: HW_CALL("__sw_hweight64", 0x12345678); break; // high half 0x12345678: 13 bits
#undef HW_CALL
		}
		KTEST_EXPECT_EQ(t, res, f.want);
		// The patterns all differ, so two swapped registers would show up as well as an
		// overwritten one.
		KTEST_EXPECT_EQ(t, b, 0xb0b0b0b0u);
		KTEST_EXPECT_EQ(t, c, 0xc0c0c0c0u);
		KTEST_EXPECT_EQ(t, d, 0x12345678u);
		KTEST_EXPECT_EQ(t, si, 0x51515151u);
		KTEST_EXPECT_EQ(t, di, 0xd1d1d1d1u);
	}
}

static void memweight_alignments(struct ktest *t)
{
	// The alignment makes start % 4 the true misalignment of the address passed in.
	static u8 area[80] __aligned(4);
	u32 xs = 0xfeedface;

	for (int i = 0; i < 7; i++)
		area[1 + i] = 0xff;
	KTEST_EXPECT_EQ(t, memweight(area + 1, 7), 56u);

	// A xorshift generator with a fixed nonzero seed: the bytes are the same on every run.
	for (unsigned int i = 0; i < sizeof(area); i++) {
		xs ^= xs << 13;
		xs ^= xs >> 17;
		xs ^= xs << 5;
		area[i] = (u8)xs;
	}
	int bad = 0;
	// Lengths step by 3, which shares no factor with the word size, so the tail lengths vary too;
	// length 0 must give 0.
	for (unsigned int start = 0; start < 8; start++)
		for (unsigned int len = 0; start + len <= sizeof(area); len += 3) {
			size_t want = 0;
			for (unsigned int i = start; i < start + len; i++)
				for (int b = 0; b < 8; b++)
					want += (area[i] >> b) & 1;
			bad += memweight(area + start, len) != want;
		}
	KTEST_EXPECT_EQ(t, bad, 0);
}

KTEST_SUITE(hweight, KTEST_CASE(hweight_values), KTEST_CASE(hweight_keeps_registers),
	    KTEST_CASE(memweight_alignments));
