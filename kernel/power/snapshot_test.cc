// The hibernation image of this machine: preallocated, copied on the boot CPU with interrupts
// off and every other CPU held, read out as a stream whose header and lists describe exactly
// what was copied, its frames returned afterwards; the image's return path taken once, which
// copies a page home and returns from the copy a second time. An image taken in by the loader:
// every page placed either in its own free frame or in a safe one with a restore record, live
// frames left alone; headers that do not fit this kernel refused with their reason. The
// preallocation's limits with hostile reserves and sizes.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/highmem.h>
#include <norvo/irqflags.h>
#include <norvo/mm.h>
#include <norvo/mmzone.h>
#include <norvo/oom.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <norvo/stop_machine.h>
#include <norvo/string.h>
#include <norvo/vmstat.h>
#include <asm/x86_init.h>
#include "power.h"

// ---- fixture ----------------------------------------------------------------------------------

static unsigned long saved_image_size, saved_reserved_size;

static bool session_begin(struct ktest *t)
{
	saved_image_size = image_size;
	saved_reserved_size = reserved_size;
	image_size = hibernate_image_size_default(totalram_pages);
	reserved_size = 1024 * 1024;
	if (create_basic_memory_bitmaps()) {
		KTEST_EXPECT_MSG(t, false, "no memory for the basic bitmaps");
		return false;
	}
	return true;
}

static void session_end(void)
{
	swsusp_free();
	free_basic_memory_bitmaps();
	image_size = saved_image_size;
	reserved_size = saved_reserved_size;
}

static long free_pages_now(void)
{
	drain_all_pages(NULL);
	return (long)global_page_state(NR_FREE_PAGES);
}

static void fill_page(struct page *page, u32 seed)
{
	u32 *p = (u32 *)kmap_atomic(page);

	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
		p[i] = seed ^ (i * 2654435761u);
	kunmap_atomic(p);
}

static bool page_holds(const void *kaddr, u32 seed)
{
	const u32 *p = (const u32 *)kaddr;

	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
		if (p[i] != (seed ^ (i * 2654435761u)))
			return false;
	return true;
}

static bool struct_page_holds(struct page *page, u32 seed)
{
	void *p = kmap_atomic(page);
	bool ok = page_holds(p, seed);

	kunmap_atomic(p);
	return ok;
}

static u32 present_pages(void)
{
	struct zone *zone;
	u32 n = 0;

	for_each_zone(zone)
		n += zone->present_pages;
	return n;
}

// ---- taking the image ---------------------------------------------------------------------------

#define SEED_BEFORE 0x5a5a0001u
#define SEED_AFTER 0x5a5a0002u
#define SEED_HOME 0x5a5a0003u
#define SEED_AWAY 0x5a5a0004u

// Kept in memory, not in the frame: the copy returns a second time with only the registers
// that the return path restores.
static struct {
	volatile int returns;
	volatile int first_result;
	volatile int second_result;
	volatile int resume_error;
	volatile bool irqs_were_off;
	volatile int cpu;
	struct page *markers[2];
	struct page *home, *away;
	struct page *scratch[THREAD_SIZE / PAGE_SIZE];
	struct pbe pbe, stack_pbe[THREAD_SIZE / PAGE_SIZE];
	int saves, restores;
} run;

static void count_save(void)
{
	run.saves++;
}

static void count_restore(void)
{
	run.restores++;
}

// The loader's view after a load: no frame is unsafe, so safe pages come from anywhere free.
static void forget_free_marks(void)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++)
			if (pfn_valid(pfn) && !swsusp_page_is_forbidden(pfn_to_page(pfn)))
				swsusp_unset_page_free(pfn_to_page(pfn));
}

// The image's copy of a frame, in low memory so that the return path can read it.
static void *image_copy_of(unsigned long pfn, struct page *scratch)
{
	unsigned long orig, copy;
	struct page *page;
	void *kaddr;

	memory_bm_position_reset(&orig_bm);
	memory_bm_position_reset(&copy_bm);
	do {
		orig = memory_bm_next_pfn(&orig_bm);
		copy = memory_bm_next_pfn(&copy_bm);
		if (orig == BM_END_OF_MAP)
			return NULL;
	} while (orig != pfn);
	page = pfn_to_page(copy);
	if (!PageHighMem(page))
		return page_address(page);
	kaddr = kmap_atomic(page);
	memcpy(page_address(scratch), kaddr, PAGE_SIZE);
	kunmap_atomic(kaddr);
	return page_address(scratch);
}

// The way back as a restore takes it: this thread's stack as the image has it (the return
// address of the copy, the frames above it), and one page of ours, copied home; then the
// copy returns once more.
static int resume_from_image(void)
{
	struct pbe *list = NULL;

	forget_free_marks();
	run.pbe.address = page_address(run.away);
	run.pbe.orig_address = page_address(run.home);
	run.pbe.next = NULL;
	list = &run.pbe;
	for (unsigned int i = 0; i < THREAD_SIZE / PAGE_SIZE; i++) {
		char *home = (char *)task_stack_page(current) + i * PAGE_SIZE;
		void *copy = image_copy_of(__pa(home) >> PAGE_SHIFT, run.scratch[i]);

		if (!copy)
			return -ENOENT;
		run.stack_pbe[i].address = copy;
		run.stack_pbe[i].orig_address = home;
		run.stack_pbe[i].next = list;
		list = &run.stack_pbe[i];
	}
	restore_pblist = list;
	return swsusp_arch_resume();
}

static int take_image(void *)
{
	int ret;

	save_processor_state();
	ret = swsusp_arch_suspend();
	run.returns = run.returns + 1;
	if (run.returns == 1) {
		run.first_result = ret;
		run.irqs_were_off = irqs_disabled();
		run.cpu = smp_processor_id();
		if (!ret) {
			// What changes after the copy must not be in the image.
			for (struct page *m : run.markers)
				if (m)
					fill_page(m, SEED_AFTER);
			run.resume_error = resume_from_image();
		}
	} else {
		run.second_result = ret;
	}
	restore_pblist = NULL;
	restore_processor_state();
	return 0;
}

struct stream_result {
	unsigned long pages;
	struct swsusp_info header;
	unsigned long pfns;
	bool ascending, terminated, tail_zero, list_count_ok;
	long marker_index[2];
	bool marker_ok[2];
};

static int read_stream(struct stream_result *r)
{
	struct snapshot_handle handle = {};
	unsigned long last_pfn = 0, index = 0;
	int ret;

	memset(r, 0, sizeof(*r));
	r->ascending = true;
	r->tail_zero = true;
	r->marker_index[0] = r->marker_index[1] = -1;
	while ((ret = snapshot_read_next(&handle)) > 0) {
		const u32 *words = (const u32 *)handle.buffer;

		if (ret != (int)PAGE_SIZE)
			return -EINVAL;
		if (r->pages == 0) {
			memcpy(&r->header, handle.buffer, sizeof(r->header));
		} else if (r->pages <= nr_meta_pages) {
			unsigned int j;

			for (j = 0; j < PAGE_SIZE / 4 && words[j] != 0xFFFFFFFFu; j++) {
				if (r->pfns && words[j] <= last_pfn)
					r->ascending = false;
				last_pfn = words[j];
				for (int m = 0; m < 2; m++)
					if (run.markers[m] && words[j] == page_to_pfn(run.markers[m]))
						r->marker_index[m] = (long)r->pfns;
				r->pfns++;
			}
			if (j < PAGE_SIZE / 4) {
				r->terminated = true;
				for (j++; j < PAGE_SIZE / 4; j++)
					if (words[j])
						r->tail_zero = false;
			}
		} else {
			for (int m = 0; m < 2; m++)
				if (r->marker_index[m] == (long)index)
					r->marker_ok[m] = page_holds(handle.buffer, SEED_BEFORE);
			index++;
		}
		r->pages++;
	}
	r->list_count_ok = index == r->pfns;
	return ret;
}

// From 64 MB on, the test kernel leaves room for a copy of everything it uses.
#define IMAGE_FITS_PAGES 16384UL

static void image_of_this_machine(struct ktest *t)
{
	static struct stream_result r;
	struct page *low, *high = NULL;
	void (*save_hook)(void) = x86_platform.save_sched_clock_state;
	void (*restore_hook)(void) = x86_platform.restore_sched_clock_state;
	struct ktest_log log;
	long before;
	int ret;

	low = alloc_page(GFP_KERNEL);
	if (totalhigh_pages)
		high = alloc_page(GFP_HIGHUSER);
	run.home = alloc_page(GFP_KERNEL);
	run.away = alloc_page(GFP_KERNEL);
	for (auto &p : run.scratch) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	KTEST_ASSERT(t, low && run.home && run.away && (high || !totalhigh_pages));
	fill_page(low, SEED_BEFORE);
	if (high)
		fill_page(high, SEED_BEFORE);
	fill_page(run.home, SEED_HOME);
	fill_page(run.away, SEED_AWAY);
	run.markers[0] = low;
	run.markers[1] = high;
	run.returns = 0;
	run.saves = run.restores = 0;

	before = free_pages_now();
	if (!session_begin(t))
		goto out;
	oom_killer_disable();
	ktest_log_start(&log);
	ret = hibernate_preallocate_memory();
	if (totalram_pages >= IMAGE_FITS_PAGES) {
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_GT(t, alloc_normal + alloc_highmem, 0ul);
	} else if (ret) {
		// Half the smallest machine is this kernel: no image fits, and the refusal must
		// leave nothing behind (checked at the end).
		KTEST_EXPECT_EQ(t, ret, -ENOMEM);
		KTEST_EXPECT_EQ(t, alloc_normal + alloc_highmem, 0ul);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Preallocating image memory... "), 1);
	}

	// The sleep-clock hooks would move sched_clock back for every CPU: counted, not run.
	x86_platform.save_sched_clock_state = count_save;
	x86_platform.restore_sched_clock_state = count_restore;
	if (!ret)
		stop_machine(take_image, NULL, cpumask_of(0));
	x86_platform.save_sched_clock_state = save_hook;
	x86_platform.restore_sched_clock_state = restore_hook;
	oom_killer_enable();
	if (ret)
		goto end;

	KTEST_EXPECT_EQ(t, run.first_result, 0);
	KTEST_EXPECT(t, run.irqs_were_off);
	KTEST_EXPECT_EQ(t, run.cpu, 0);
	KTEST_EXPECT_EQ(t, run.returns, 2);
	KTEST_EXPECT_EQ(t, run.second_result, 0);
	KTEST_EXPECT_EQ(t, run.resume_error, 0);
	KTEST_EXPECT(t, struct_page_holds(run.home, SEED_AWAY));
	KTEST_EXPECT_EQ(t, run.saves, 1);
	KTEST_EXPECT_EQ(t, run.restores, 1);
	if (run.first_result)
		goto end;

	KTEST_EXPECT_GT(t, nr_copy_pages, 0u);
	KTEST_EXPECT_EQ(t, nr_meta_pages, (nr_copy_pages * 4 + PAGE_SIZE - 1) / PAGE_SIZE);
	KTEST_ASSERT(t, read_stream(&r) == 0);
	KTEST_EXPECT_EQ(t, r.pages, snapshot_get_image_size());
	KTEST_EXPECT_EQ(t, r.pages, 1ul + nr_meta_pages + nr_copy_pages);
	KTEST_EXPECT_EQ(t, r.header.version_code, SNAPSHOT_VERSION_CODE);
	KTEST_EXPECT_EQ(t, r.header.image_pages, nr_copy_pages);
	KTEST_EXPECT_EQ(t, r.header.pages, (u32)r.pages);
	KTEST_EXPECT_EQ(t, r.header.size, (u32)(r.pages * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, r.header.num_physpages, present_pages());
	KTEST_EXPECT_EQ(t, r.header.cpus, 0u);
	KTEST_EXPECT_MEMEQ(t, &r.header.uts, init_utsname(), sizeof(struct new_utsname));
	KTEST_EXPECT_EQ(t, r.pfns, (unsigned long)nr_copy_pages);
	KTEST_EXPECT(t, r.ascending);
	KTEST_EXPECT_EQ(t, r.terminated, nr_copy_pages % 1024 != 0);
	KTEST_EXPECT(t, r.tail_zero);
	KTEST_EXPECT(t, r.list_count_ok);
	// The markers are in the image with what they held at the copy.
	for (int m = 0; m < 2; m++) {
		if (!run.markers[m])
			continue;
		KTEST_EXPECT_GE(t, r.marker_index[m], 0l);
		KTEST_EXPECT(t, r.marker_ok[m]);
	}
	// The stream ends and stays ended.
	{
		struct snapshot_handle h = { .cur = r.pages, .buffer = NULL, .sync_read = 0 };

		KTEST_EXPECT_EQ(t, snapshot_read_next(&h), 0);
	}

end:
	session_end();
	KTEST_EXPECT_EQ(t, nr_copy_pages, 0u);
	// Everything hibernation took is back (give or take what the machine did meanwhile).
	KTEST_EXPECT_LE(t, before - free_pages_now(), 16l);
out:
	run.markers[0] = run.markers[1] = NULL;
	__free_page(low);
	if (high)
		__free_page(high);
	__free_page(run.home);
	__free_page(run.away);
	for (auto p : run.scratch)
		__free_page(p);
}

// ---- preallocation limits -----------------------------------------------------------------------

static void preallocation_limits(struct ktest *t)
{
	static const struct {
		unsigned long count, meta, reserved;
		int ret;
		unsigned long max_size;
	} cases[] = {
		// (count - (meta + 1024)) / 2 - 2 * ceil(reserved / 4096)
		{ 32768, 16, 1 << 20, 0, (32768 - 1040) / 2 - 512 },
		{ 32768, 16, 0, 0, (32768 - 1040) / 2 },
		{ 32768, 16, 4097, 0, (32768 - 1040) / 2 - 4 },
		// A reserve as large as the rest, or larger, or the largest the file takes.
		{ 4096, 0, (4096 - 1024) / 4 * 4096, -ENOMEM, 0 },
		{ 4096, 0, 1UL << 30, -ENOMEM, 0 },
		{ 262144, 64, ULONG_MAX, -ENOMEM, 0 },
		// Metadata and the I/O reserve eat everything.
		{ 1024, 0, 0, -ENOMEM, 0 },
		{ 1500, 600, 0, -ENOMEM, 0 },
		{ 100, 200, 0, -ENOMEM, 0 },
		{ 1027, 0, 0, 0, 1 },
	};

	for (const auto &c : cases) {
		unsigned long max_size = 0xdeadbeef;
		int ret = hibernate_max_image_pages(c.count, c.meta, c.reserved, &max_size);

		KTEST_EXPECT_EQ(t, ret, c.ret);
		if (!c.ret)
			KTEST_EXPECT_EQ(t, max_size, c.max_size);
		else
			KTEST_EXPECT_EQ(t, max_size, 0xdeadbeeful);
	}
}

static void image_size_default(struct ktest *t)
{
	static const struct {
		unsigned long ram_pages, bytes;
	} cases[] = {
		{ 32768, 13107UL * 4096 },		// 128 MB
		{ 8192, 3276UL * 4096 },		// 32 MB
		{ 5, 2UL * 4096 },
		{ 2621439, 1048575UL * 4096 },		// just under 10 GB
		{ 2621440, ULONG_MAX },			// 10 GB: 2^32 bytes no longer fit
		{ 16777216, ULONG_MAX },		// 64 GB
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, hibernate_image_size_default(c.ram_pages), c.bytes);
}

// A reserve the user wrote that leaves nothing for the image: refused, all memory given back.
static void preallocation_refuses_hostile_reserve(struct ktest *t)
{
	static const unsigned long reserves[] = { ULONG_MAX, ULONG_MAX - 4095 };
	struct ktest_log log;

	for (unsigned long reserve : reserves) {
		long before = free_pages_now();

		if (!session_begin(t))
			return;
		reserved_size = reserve;
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, hibernate_preallocate_memory(), -ENOMEM);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Preallocating image memory... "), 1);
		KTEST_EXPECT_EQ(t, alloc_normal + alloc_highmem, 0ul);
		session_end();
		KTEST_EXPECT_LE(t, before - free_pages_now(), 16l);
	}
}

// ---- taking an image in -----------------------------------------------------------------------

static void make_header(struct swsusp_info *info, u32 image_pages)
{
	memset(info, 0, sizeof(*info));
	memcpy(&info->uts, init_utsname(), sizeof(info->uts));
	info->version_code = SNAPSHOT_VERSION_CODE;
	info->num_physpages = present_pages();
	info->image_pages = image_pages;
	info->pages = image_pages + (image_pages + 1023) / 1024 + 1;
	info->size = info->pages * PAGE_SIZE;
}

static int write_header(struct snapshot_handle *h, const struct swsusp_info *info)
{
	int ret = snapshot_write_next(h);

	if (ret != (int)PAGE_SIZE)
		return ret;
	memcpy(h->buffer, info, PAGE_SIZE);
	return snapshot_write_next(h);
}

static void mismatched_header_refused(struct ktest *t)
{
	enum { VERSION, SYSNAME, RELEASE, VERSION_STR, MACHINE, MEMORY, PAGES_SHORT, PAGES_EQUAL,
	       META_EXTRA, META_MISSING, META_WRAP, NODENAME, NONE };
	static const struct {
		int change;
		const char *reason;
	} cases[] = {
		{ VERSION, "kernel version" }, { SYSNAME, "system type" },
		{ RELEASE, "kernel release" }, { VERSION_STR, "version" },
		{ MACHINE, "machine" },	       { MEMORY, "memory size" },
		{ PAGES_SHORT, "image size" }, { PAGES_EQUAL, "image size" },
		{ META_EXTRA, "image size" },  { META_MISSING, "image size" },
		{ META_WRAP, "image size" },
		// The node name may differ: the host was renamed since.
		{ NODENAME, NULL },	       { NONE, NULL },
	};
	static struct swsusp_info info;
	char want[64];
	struct ktest_log log;

	for (const auto &c : cases) {
		struct snapshot_handle h = {};
		int ret;

		make_header(&info, 2000);
		switch (c.change) {
		case VERSION: info.version_code++; break;
		case SYSNAME: info.uts.sysname[0] ^= 1; break;
		case RELEASE: memset(info.uts.release, 'x', sizeof(info.uts.release)); break;
		case VERSION_STR: info.uts.version[strlen(info.uts.version)] = '+'; break;
		case MACHINE: strcpy(info.uts.machine, "x86_64"); break;
		case MEMORY: info.num_physpages--; break;
		case PAGES_SHORT: info.pages = 1000; break;
		case PAGES_EQUAL: info.pages = 2000; break;
		case META_EXTRA: info.pages++; break;
		case META_MISSING: info.pages--; break;
		// A list count that only fits after the sum wraps.
		case META_WRAP: info.image_pages = 0xFFFFFFFFu; info.pages = 0x400001u; break;
		case NODENAME: info.uts.nodename[0] ^= 1; break;
		}
		if (!session_begin(t))
			return;
		ktest_log_start(&log);
		ret = write_header(&h, &info);
		if (c.reason) {
			snprintf(want, sizeof(want), "PM: Image mismatch: %s", c.reason);
			KTEST_EXPECT_EQ(t, ret, -EPERM);
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, want), 1);
			KTEST_EXPECT_EQ(t, h.cur, 1u);
		} else {
			KTEST_EXPECT_EQ(t, ret, (int)PAGE_SIZE);
			KTEST_EXPECT_EQ(t, nr_copy_pages, 2000u);
			KTEST_EXPECT_EQ(t, nr_meta_pages, 2u);
			KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Image mismatch"), 0);
		}
		session_end();
	}
}

static void bad_list_refused(struct ktest *t)
{
	static const struct {
		u32 pfns[4];
	} cases[] = {
		// A frame no zone of this machine covers, near and far.
		{ { 0x100, 0x00FFFFF0u, 0xFFFFFFFFu } },
		{ { 0x100, 0xFFFFFFFEu, 0xFFFFFFFFu } },
		// More frames than the header's two data pages.
		{ { 0x100, 0x101, 0x102, 0xFFFFFFFFu } },
	};
	static struct swsusp_info info;

	for (const auto &c : cases) {
		struct snapshot_handle h = {};
		u32 *list;

		if (!session_begin(t))
			return;
		make_header(&info, 2);
		KTEST_ASSERT(t, write_header(&h, &info) == (int)PAGE_SIZE);
		list = (u32 *)h.buffer;
		memset(list, 0, PAGE_SIZE);
		memcpy(list, c.pfns, sizeof(c.pfns));
		KTEST_EXPECT_EQ(t, snapshot_write_next(&h), -EFAULT);
		session_end();
	}
}

// Frames the loader must put back: some we hold (live), some we just freed; in low memory and,
// where the machine has it, in high memory.
#define LOAD_MAX 1100

struct load_frame {
	struct page *page;
	unsigned long pfn;
	bool live, high;
};

static struct load_frame frames[LOAD_MAX];

static bool has_pbe(unsigned long pfn)
{
	for (struct pbe *p = restore_pblist; p; p = p->next)
		if (__pa(p->orig_address) >> PAGE_SHIFT == pfn)
			return true;
	return false;
}

struct load_case {
	unsigned int live, freed, live_high, freed_high;
};

static void load_one(struct ktest *t, const struct load_case &c)
{
	static struct swsusp_info info;
	unsigned int live_high = totalhigh_pages ? c.live_high : 0;
	unsigned int freed_high = totalhigh_pages ? c.freed_high : 0;
	unsigned int n = c.live + c.freed + live_high + freed_high;
	unsigned int data = 0, pbes = 0, in_place = 0, k = 0, low_frames = 0;
	struct snapshot_handle h = {};
	bool pbe_ok = true, live_intact = true, loaded_ok = true, high_ok = true;
	int ret;

	// The high-memory variant of the full list needs high memory to be full.
	if (!totalhigh_pages && c.live_high &&
	    (c.live + c.freed + c.live_high + c.freed_high) % 1024 == 0)
		return;
	for (unsigned int i = 0; i < n; i++) {
		bool high = i >= c.live + c.freed;

		frames[i].high = high;
		frames[i].live = high ? i - c.live - c.freed < live_high : i < c.live;
		frames[i].page = alloc_page(high ? GFP_HIGHUSER : GFP_KERNEL);
		KTEST_ASSERT(t, frames[i].page);
		frames[i].pfn = page_to_pfn(frames[i].page);
		// A high-memory request is served from low memory once high memory runs
		// short: the frame's own zone decides.
		frames[i].high = PageHighMem(frames[i].page);
		low_frames += !frames[i].high;
	}
	// The lists are sorted by frame.
	for (unsigned int i = 1; i < n; i++)
		for (unsigned int j = i; j > 0 && frames[j - 1].pfn > frames[j].pfn; j--) {
			struct load_frame tmp = frames[j];

			frames[j] = frames[j - 1];
			frames[j - 1] = tmp;
		}
	for (unsigned int i = 0; i < n; i++)
		fill_page(frames[i].page, SEED_HOME + i);

	if (!session_begin(t))
		return;
	// The freed ones the loading kernel sees as free frames.
	for (unsigned int i = 0; i < n; i++)
		if (!frames[i].live)
			__free_page(frames[i].page);
	make_header(&info, n);
	ret = write_header(&h, &info);
	KTEST_ASSERT(t, ret == (int)PAGE_SIZE);
	for (unsigned int list = 0; list < nr_meta_pages; list++) {
		u32 *words = (u32 *)h.buffer;

		memset(words, 0, PAGE_SIZE);
		for (unsigned int j = 0; j < 1024; j++, k++) {
			if (k == n) {
				words[j] = 0xFFFFFFFFu;
				break;
			}
			words[j] = frames[k].pfn;
		}
		ret = snapshot_write_next(&h);
		KTEST_ASSERT(t, ret == (int)PAGE_SIZE);
	}
	while (ret == (int)PAGE_SIZE) {
		// Image data: every word its own, so a page placed at the wrong frame shows.
		u32 *words = (u32 *)h.buffer;

		for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
			words[i] = (SEED_AWAY + data) ^ (i * 2654435761u);
		data++;
		// A stream that stopped here has not been taken in.
		if (data < n)
			KTEST_EXPECT(t, !snapshot_image_loaded(&h));
		ret = snapshot_write_next(&h);
	}
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, data, n);
	snapshot_write_finalize(&h);
	KTEST_EXPECT(t, snapshot_image_loaded(&h));

	// Each record: an image frame in low memory home, a safe frame holding its data.
	for (struct pbe *p = restore_pblist; p; p = p->next) {
		unsigned long home = __pa(p->orig_address) >> PAGE_SHIFT;
		unsigned long away = __pa(p->address) >> PAGE_SHIFT;
		unsigned int i;

		for (i = 0; i < n && frames[i].pfn != home; i++)
			;
		if (i == n || frames[i].high) {
			KTEST_EXPECT_MSG(t, false, "record for frame %#lx, not a low image frame",
					 home);
			pbe_ok = false;
			continue;
		}
		for (unsigned int j = 0; j < n; j++)
			if (frames[j].pfn == away) {
				KTEST_EXPECT_MSG(t, false, "frame %#lx parked in image frame %#lx",
						 home, away);
				pbe_ok = false;
			}
		if (!page_holds(p->address, SEED_AWAY + i)) {
			KTEST_EXPECT_MSG(t, false, "frame %u (%#lx, live %d) parked in %#lx "
					 "without its data", i, home, frames[i].live, away);
			pbe_ok = false;
		}
		pbes++;
	}
	for (unsigned int i = 0; i < n; i++) {
		if (frames[i].high)
			continue;
		if (has_pbe(frames[i].pfn)) {
			// Only the last copy may write a live frame.
			if (frames[i].live && !struct_page_holds(frames[i].page, SEED_HOME + i))
				live_intact = false;
			continue;
		}
		// No record: loaded straight into its own free frame.
		if (frames[i].live) {
			KTEST_EXPECT_MSG(t, false, "live frame %u (%#lx) loaded in place", i,
					 frames[i].pfn);
			pbe_ok = false;
		}
		in_place++;
		if (!page_holds(__va(frames[i].pfn << PAGE_SHIFT), SEED_AWAY + i))
			loaded_ok = false;
	}
	// High memory: live frames untouched until the swap, then every frame holds its
	// data; a second swap puts the live frames' own contents back.
	for (unsigned int i = 0; i < n; i++)
		if (frames[i].high && frames[i].live &&
		    !struct_page_holds(frames[i].page, SEED_HOME + i))
			live_intact = false;
	KTEST_EXPECT_EQ(t, restore_highmem(), 0);
	for (unsigned int i = 0; i < n; i++)
		if (frames[i].high && !struct_page_holds(pfn_to_page(frames[i].pfn), SEED_AWAY + i)) {
			KTEST_EXPECT_MSG(t, false, "high frame %u (%#lx, live %d) lacks its data",
					 i, frames[i].pfn, frames[i].live);
			high_ok = false;
		}
	KTEST_EXPECT_EQ(t, restore_highmem(), 0);
	for (unsigned int i = 0; i < n; i++)
		if (frames[i].high && frames[i].live &&
		    !struct_page_holds(frames[i].page, SEED_HOME + i))
			high_ok = false;

	KTEST_EXPECT(t, pbe_ok);
	KTEST_EXPECT(t, live_intact);
	KTEST_EXPECT(t, loaded_ok);
	KTEST_EXPECT(t, high_ok);
	KTEST_EXPECT_EQ(t, pbes + in_place, low_frames);
	KTEST_EXPECT_GE(t, pbes, c.live);
	// The freed frames wait for the loader only where no other CPU can take them meanwhile:
	// with others running, every page may well come through a record. Even alone, the
	// machine's own work between the free and the load (a console line's buffers, a timer's
	// work) can take a handful of hot frames first: only a case that frees many must see some.
	if (num_online_cpus() == 1 && c.freed >= 100)
		KTEST_EXPECT_GT(t, in_place, 0u);
	session_end();
	for (unsigned int i = 0; i < n; i++)
		if (frames[i].live)
			__free_page(frames[i].page);
}

static void load_places_every_page(struct ktest *t)
{
	static const struct load_case cases[] = {
		{ 3, 4, 2, 3 },
		// Exactly one full list: no end marker in it.
		{ 24, 1000, 0, 0 },
		{ 24, 980, 10, 10 },
	};
	static cpumask_t allowed;

	// The freed frames wait on this CPU's page lists, and the loader's allocations find them
	// there only if it runs on the same CPU: a migration in between would leave no frame to
	// load in place.
	cpumask_copy(&allowed, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	for (const auto &c : cases)
		load_one(t, c);
	set_cpus_allowed_ptr(current, &allowed);
}

static void image_loaded_only_when_complete(struct ktest *t)
{
	static struct swsusp_info info;
	struct snapshot_handle h = {};

	// No data pages: taken in, but nothing to restore.
	if (!session_begin(t))
		return;
	make_header(&info, 0);
	KTEST_EXPECT_EQ(t, write_header(&h, &info), (int)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, snapshot_write_next(&h), 0);
	snapshot_write_finalize(&h);
	KTEST_EXPECT(t, !snapshot_image_loaded(&h));
	session_end();
}

// ---- no-save regions ----------------------------------------------------------------------------

// Registered regions are for good: the two frames stay allocated and forbidden after the case.
static void nosave_region_never_saved(struct ktest *t)
{
	struct page *pair = alloc_pages(GFP_KERNEL, 1);
	unsigned long pfn;
	char want[96];
	struct ktest_log log;

	KTEST_ASSERT(t, pair);
	pfn = page_to_pfn(pair);
	ktest_log_start(&log);
	__register_nosave_region(pfn, pfn, 1);
	__register_nosave_region(pfn + 1, pfn, 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Registered nosave memory"), 0);
	__register_nosave_region(pfn, pfn + 1, 1);
	// Continues the region before: extended, and the range just added is what is logged.
	__register_nosave_region(pfn + 1, pfn + 2, 1);
	snprintf(want, sizeof(want), "PM: Registered nosave memory: [mem %#010llx-%#010llx]",
		 (unsigned long long)(pfn + 1) << PAGE_SHIFT,
		 ((unsigned long long)(pfn + 2) << PAGE_SHIFT) - 1);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, want), 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Registered nosave memory"), 2);

	// Beyond this machine's memory: nothing to mark, nothing to trip over.
	__register_nosave_region(0xFFFF0, 0xFFFF8, 1);

	KTEST_EXPECT(t, !swsusp_page_is_forbidden(pair));
	if (!session_begin(t))
		return;
	KTEST_EXPECT(t, swsusp_page_is_forbidden(pair));
	KTEST_EXPECT(t, swsusp_page_is_forbidden(pair + 1));
	KTEST_EXPECT(t, !swsusp_page_is_free(pair));
	session_end();
	KTEST_EXPECT(t, !swsusp_page_is_forbidden(pair));
}

KTEST_SUITE(snapshot_image, KTEST_CASE(image_of_this_machine), KTEST_CASE(preallocation_limits),
	    KTEST_CASE(image_size_default), KTEST_CASE(preallocation_refuses_hostile_reserve),
	    KTEST_CASE(mismatched_header_refused), KTEST_CASE(bad_list_refused),
	    KTEST_CASE(load_places_every_page), KTEST_CASE(image_loaded_only_when_complete),
	    KTEST_CASE(nosave_region_never_saved));
