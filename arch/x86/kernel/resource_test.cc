// Windows for new device memory lose the firmware's ROM window and the memory map's ranges,
// keeping the larger part outside each.
#include <norvo/ktest.h>
#include <norvo/ioport.h>
#include <norvo/bootmem.h>
#include <asm/page.h>

static void windows_trimmed(struct ktest *t)
{
	static const struct {
		resource_size_t start, end;
		unsigned long flags;
		resource_size_t want_start, want_end;
	} cases[] = {
		{ 0xffd00000, 0xffffffff, RES_FLAG_MEM, 0xffd00000, 0xffdfffff },
		// Inside the ROM window: nothing left, an empty window starting at 4 GiB.
		{ 0xfff00000, 0xffffffff, RES_FLAG_MEM, 0x100000000ULL, 0xffffffff },
		// Above the window, or not memory: untouched.
		{ 0x100000000ULL, 0x1ffffffffULL, RES_FLAG_MEM, 0x100000000ULL, 0x1ffffffffULL },
		{ 0xfff00000, 0xffffffff, RES_FLAG_IO, 0xfff00000, 0xffffffff },
	};

	for (const auto &c : cases) {
		struct resource r = {};

		r.start = c.start;
		r.end = c.end;
		r.flags = c.flags;
		arch_remove_reservations(&r);
		KTEST_EXPECT_EQ(t, r.start, c.want_start);
		KTEST_EXPECT_EQ(t, r.end, c.want_end);
	}
}

// RAM of the memory map is never handed out: a window that starts in RAM keeps what lies above.
static void ram_is_kept_out(struct ktest *t)
{
	struct resource r = {};

	r.start = 0x100000;
	r.end = 0xefffffff;
	r.flags = RES_FLAG_MEM;
	arch_remove_reservations(&r);
	KTEST_EXPECT_GE(t, r.start, (resource_size_t)max_pfn << PAGE_SHIFT);
	KTEST_EXPECT_EQ(t, page_is_ram((unsigned long)(r.start >> PAGE_SHIFT)), 0);
}

KTEST_SUITE(x86_resource, KTEST_CASE(windows_trimmed), KTEST_CASE(ram_is_kept_out));
