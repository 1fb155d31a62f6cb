// kexec_load: the flags and counts the call refuses, the segment lists an image refuses (in a
// table: unaligned, past memory, overlapping, wrapping, too large data, outside the crash
// region), a normal image's entry list, and crash segments that land in the region and nowhere
// else. The crash cases borrow a few pages of their own as the "reserved" region, with a guard
// page on each side that must come out untouched.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/kexec.h>
#include <norvo/syscalls.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/highmem.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bootmem.h>
#include <norvo/ktest_task.h>
#include "kexec_internal.h"

// Eight pages: guard, six pages of region, guard.
struct crash_fixture {
	struct page *pages;
	struct resource saved;
	unsigned long base; // physical address of the region
};

static const unsigned char GUARD = 0xa5;

static bool crash_fixture_open(struct ktest *t, struct crash_fixture *f)
{
	f->pages = alloc_pages(GFP_KERNEL, 3);
	KTEST_EXPECT(t, f->pages != NULL);
	if (!f->pages)
		return false;
	memset(page_address(f->pages), GUARD, 8 * PAGE_SIZE);
	f->saved = crashk_res;
	f->base = (unsigned long)page_to_phys(f->pages) + PAGE_SIZE;
	crashk_res.start = f->base;
	crashk_res.end = f->base + 6 * PAGE_SIZE - 1;
	return true;
}

static bool crash_guards_intact(const struct crash_fixture *f)
{
	const unsigned char *p = (const unsigned char *)page_address(f->pages);

	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		if (p[i] != GUARD || p[7 * PAGE_SIZE + i] != GUARD)
			return false;
	return true;
}

static void crash_fixture_close(struct crash_fixture *f)
{
	struct kimage *image = xchg(&kexec_crash_image, (struct kimage *)NULL);

	kimage_free(image);
	crashk_res.start = f->saved.start;
	crashk_res.end = f->saved.end;
	__free_pages(f->pages, 3);
}

static long load(unsigned long entry, unsigned long nr, struct kexec_segment *segs,
		 unsigned long flags)
{
	return sys_kexec_load(entry, nr, ktest_user_ptr(segs), flags);
}

static void kexec_load_flags(struct ktest *t)
{
	struct kexec_segment seg[KEXEC_SEGMENT_MAX + 1] = {};
	static const struct {
		unsigned long nr, flags;
		long want;
	} cases[] = {
		{ 0, 0, 0 },                          // unloads the empty slot
		{ 0, KEXEC_ARCH_386, 0 },
		{ 0, KEXEC_ON_CRASH | KEXEC_ARCH_386, 0 },
		{ 0, KEXEC_PRESERVE_CONTEXT, -EINVAL },
		{ 0, 0x100, -EINVAL },
		{ 0, 62u << 16, -EINVAL },           // another architecture
		{ KEXEC_SEGMENT_MAX + 1, 0, -EINVAL },
	};

	for (auto &c : cases)
		KTEST_EXPECT_MSG(t, load(0, c.nr, seg, c.flags) == c.want, "nr %lu flags %#lx: %ld",
				 c.nr, c.flags, load(0, c.nr, seg, c.flags));
	KTEST_EXPECT(t, kexec_image == NULL);
	KTEST_EXPECT_EQ(t, sys_kexec_load(0, 1, (struct kexec_segment __user *)16, 0), -EFAULT);
}

// Segment lists refused before anything is allocated or written.
static void kexec_bad_segments(struct ktest *t)
{
	const unsigned long mem_end = max_pfn << PAGE_SHIFT;
	const unsigned long P = PAGE_SIZE;
	static char data[16];
	struct crash_fixture f;

	if (!crash_fixture_open(t, &f))
		return;
	const unsigned long b = f.base;
	void __user *u = ktest_user_ptr((void *)data);
	const struct {
		const char *what;
		unsigned long flags, entry;
		unsigned nr;
		struct kexec_segment seg[3];
		int want;
	} cases[] = {
		{ "unaligned start", 0, 0, 1, { { u, 0, 0x100100, P } }, -EADDRNOTAVAIL },
		{ "unaligned end", 0, 0, 1, { { u, 0, 0x100000, 100 } }, -EADDRNOTAVAIL },
		{ "beyond memory", 0, 0, 1, { { u, 0, mem_end, P } }, -EADDRNOTAVAIL },
		{ "ends at 4 GiB", 0, 0, 1, { { u, 0, 0xfffff000, P } }, -EADDRNOTAVAIL },
		{ "overlapping by a page", 0, 0, 2,
		  { { u, 0, 0x100000, 2 * P }, { u, 0, 0x101000, P } }, -EINVAL },
		{ "inside another", 0, 0, 3,
		  { { u, 0, 0x200000, P }, { u, 0, 0x100000, 8 * P }, { u, 0, 0x103000, P } },
		  -EINVAL },
		{ "data larger than memory", 0, 0, 1, { { u, P + 1, 0x100000, P } }, -EINVAL },
		{ "crash entry outside", KEXEC_ON_CRASH, b - 1, 1, { { u, 0, b, P } },
		  -EADDRNOTAVAIL },
		{ "crash segment below", KEXEC_ON_CRASH, b, 1, { { u, 0, b - P, 2 * P } },
		  -EADDRNOTAVAIL },
		{ "crash segment past the end", KEXEC_ON_CRASH, b, 1, { { u, 0, b + 5 * P, 2 * P } },
		  -EADDRNOTAVAIL },
		// mem + memsz wraps to a small 32-bit value below the region's end.
		{ "crash segment wrapping", KEXEC_ON_CRASH, b, 1,
		  { { u, 0, b, (size_t)(0x100000000ULL - b + P) } }, -EADDRNOTAVAIL },
		{ "crash segments overlapping", KEXEC_ON_CRASH, b, 2,
		  { { u, 0, b, 2 * P }, { u, 0, b + P, P } }, -EINVAL },
	};
	for (auto &c : cases) {
		struct kexec_segment seg[3];

		memcpy(seg, c.seg, sizeof(seg));
		long got = load(c.entry, c.nr, seg, c.flags);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %ld, want %d", c.what, got, c.want);
	}
	KTEST_EXPECT(t, kexec_image == NULL && kexec_crash_image == NULL);
	KTEST_EXPECT(t, crash_guards_intact(&f));
	crash_fixture_close(&f);
}

// A crash image's data go straight into the region, the rest of each segment zeroed; the guard
// pages around the region stay as they were. Touching segments are accepted.
static void kexec_crash_load(struct ktest *t)
{
	KTEST_BIG(unsigned char, data, PAGE_SIZE + 100);
	struct crash_fixture f;

	if (!crash_fixture_open(t, &f))
		return;
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)(i * 7 + 1);
	struct kexec_segment seg[2] = {
		{ ktest_user_ptr((void *)data), sizeof(data), f.base, 3 * PAGE_SIZE },
		{ ktest_user_ptr((void *)data), 10, f.base + 3 * PAGE_SIZE, PAGE_SIZE },
	};
	KTEST_EXPECT_EQ(t, load(f.base, 2, seg, KEXEC_ON_CRASH), 0);
	KTEST_EXPECT(t, kexec_crash_image != NULL);
	const unsigned char *r = (const unsigned char *)page_address(f.pages) + PAGE_SIZE;
	KTEST_EXPECT_MEMEQ(t, r, data, sizeof(data));
	bool zero = true;
	for (size_t i = sizeof(data); i < 3 * PAGE_SIZE; i++)
		zero = zero && r[i] == 0;
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT_MEMEQ(t, r + 3 * PAGE_SIZE, data, 10);
	KTEST_EXPECT(t, crash_guards_intact(&f));
	// Unloading empties the slot.
	KTEST_EXPECT_EQ(t, load(0, 0, seg, KEXEC_ON_CRASH), 0);
	KTEST_EXPECT(t, kexec_crash_image == NULL);
	crash_fixture_close(&f);
}

// A normal image: the entry list names each destination and one source page per destination
// page, in order, and the source pages hold the data; a list longer than one indirection page
// continues in the next one.
static void kexec_normal_image(struct ktest *t)
{
	const unsigned long npages = 1100; // more entries than one indirection page holds
	KTEST_BIG(unsigned char, data, 2 * PAGE_SIZE);
	struct kexec_segment seg[2] = {
		{ ktest_user_ptr((void *)data), sizeof(data), 0x800000, 2 * PAGE_SIZE },
		{ NULL, 0, 0x1000000 + 0x3000000, npages * PAGE_SIZE },
	};
	cpumask_t saved;

	if ((max_pfn << PAGE_SHIFT) < 0x1000000 + 0x3000000 + npages * PAGE_SIZE) {
		seg[1].mem = 0x400000; // small machines: below the kernel
		seg[1].memsz = 0x300000;
	}
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)(i ^ 0x5a);
	// Pages freed on another CPU would wait in that CPU's lists, out of the snapshot's sight.
	KTEST_ASSERT(t, ktest_pin_to_cpu0(&saved));
	// A first load and unload lets what is made once and kept (object slabs) settle; a leak
	// shows in the second round all the same.
	KTEST_EXPECT_EQ(t, load(0x800000, 2, seg, 0), 0);
	KTEST_EXPECT_EQ(t, load(0, 0, seg, 0), 0);
	unsigned long free_before = ktest_free_pages();
	if (load(0x800000, 2, seg, 0) != 0 || !kexec_image) {
		KTEST_EXPECT(t, kexec_image != NULL);
		ktest_unpin(&saved);
		return;
	}
	struct kimage *image = kexec_image;

	unsigned long dest = 0, sources = 0, indirections = 0;
	bool order_ok = true, data_ok = true, done = false;
	kimage_entry_t *ptr = &image->head;
	for (;;) {
		kimage_entry_t e = *ptr;

		if (!e || (e & IND_DONE)) {
			done = e & IND_DONE;
			break;
		}
		if (e & IND_DESTINATION) {
			dest = e & PAGE_MASK;
			ptr++;
		} else if (e & IND_INDIRECTION) {
			indirections++;
			ptr = (kimage_entry_t *)phys_to_virt(e & PAGE_MASK);
		} else if (e & IND_SOURCE) {
			unsigned long want_lo = seg[0].mem, want_hi = seg[0].mem + seg[0].memsz;
			if (dest >= want_lo && dest < want_hi) {
				void *src = kmap(pfn_to_page((e & PAGE_MASK) >> PAGE_SHIFT));
				data_ok = data_ok && !memcmp(src, data + (dest - want_lo), PAGE_SIZE);
				kunmap(pfn_to_page((e & PAGE_MASK) >> PAGE_SHIFT));
			} else if (dest < seg[1].mem || dest >= seg[1].mem + seg[1].memsz) {
				order_ok = false;
			}
			// A source page is its own destination or no destination at all.
			unsigned long src = e & PAGE_MASK;
			for (int i = 0; i < 2; i++)
				if (src >= seg[i].mem && src < seg[i].mem + seg[i].memsz && src != dest)
					order_ok = false;
			sources++;
			dest += PAGE_SIZE;
			ptr++;
		} else {
			order_ok = false;
			break;
		}
	}
	KTEST_EXPECT(t, done);
	KTEST_EXPECT(t, order_ok);
	KTEST_EXPECT(t, data_ok);
	KTEST_EXPECT_EQ(t, sources, (seg[0].memsz + seg[1].memsz) / PAGE_SIZE);
	// 1023 entries fit a page beside its link.
	if (sources + 2 > 1023)
		KTEST_EXPECT_GE(t, indirections, 1ul);
	// Unloading gives every page back.
	KTEST_EXPECT_EQ(t, load(0, 0, seg, 0), 0);
	KTEST_EXPECT(t, kexec_image == NULL);
	// Making the control page executable may split a large page of the kernel's mapping, and
	// the split table stays: one page at most; a leaked source, indirection or control page
	// would show as more.
	unsigned long free_after = ktest_free_pages();
	KTEST_EXPECT_MSG(t, free_after + 1 >= free_before, "free pages: %lu before, %lu after",
			 free_before, free_after);
	ktest_unpin(&saved);
}

// The reboot command refuses, and the machine goes on, while a load holds the mutex or nothing
// is loaded.
static void kexec_start_refused(struct ktest *t)
{
	KTEST_ASSERT(t, kexec_image == nullptr);
	KTEST_EXPECT_EQ(t, kernel_kexec(), -EINVAL);
	KTEST_EXPECT(t, !kexec_in_progress);
	mutex_lock(&kexec_mutex);
	KTEST_EXPECT_EQ(t, kernel_kexec(), -EBUSY);
	mutex_unlock(&kexec_mutex);
	// Unlocked on the way out: the next load may go ahead.
	KTEST_EXPECT(t, mutex_trylock(&kexec_mutex));
	mutex_unlock(&kexec_mutex);
}

KTEST_SUITE(kexec, KTEST_CASE(kexec_load_flags), KTEST_CASE(kexec_bad_segments),
	    KTEST_CASE(kexec_crash_load), KTEST_CASE(kexec_normal_image),
	    KTEST_CASE(kexec_start_refused));
