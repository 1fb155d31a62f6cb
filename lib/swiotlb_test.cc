// Software I/O TLB on a pool set up late from the page allocator: slot counts and their
// renumbering on map and unmap, segment limits, the rotor and page stride, bouncing in every
// direction (also from high memory), syncs, a full pool, the boot option, and release.
#include <norvo/ktest.h>
#include <norvo/swiotlb.h>
#include <norvo/dma-mapping.h>
#include <norvo/device.h>
#include <norvo/scatterlist.h>
#include <trace/events/swiotlb.h>
#include <norvo/mm.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/ratelimit.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>

#define SLOT 2048

static bool pool_up(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, io_tlb_nslabs, 0UL); // no pool from boot: the suite owns the one it makes
	if (io_tlb_nslabs)
		return false;
	return swiotlb_late_init_with_default_size(2 << 20) == 0;
}

static bool list_pristine(void)
{
	for (unsigned long i = 0; i < io_tlb_nslabs; i++)
		if (io_tlb_list[i] != IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE) ||
		    io_tlb_orig_addr[i] != ~(phys_addr_t)0)
			return false;
	return true;
}

static unsigned long slot_of(phys_addr_t tlb)
{
	return (tlb - io_tlb_start) / SLOT;
}

static void late_pool_and_release(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct ktest_log r;
	char line[160];

	ktest_mem_take(&before);
	ktest_log_start(&r);
	KTEST_ASSERT(t, pool_up(t));
	KTEST_EXPECT_EQ(t, swiotlb_nr_tbl(), 1024UL);
	KTEST_EXPECT_EQ(t, swiotlb_size_or_default(), 2UL << 20);
	KTEST_EXPECT_EQ(t, io_tlb_end - io_tlb_start, 2ULL << 20);
	KTEST_EXPECT_LE(t, io_tlb_end, 16ULL << 20); // from the DMA zone (the end is exclusive)
	KTEST_EXPECT(t, list_pristine());
	KTEST_EXPECT(t, is_swiotlb_buffer(io_tlb_start) && is_swiotlb_buffer(io_tlb_end - 1));
	KTEST_EXPECT(t, !is_swiotlb_buffer(io_tlb_end));
	KTEST_ASSERT(t, ktest_log_next(&r, line, sizeof(line)));
	KTEST_EXPECT(t, !strncmp(line, "software IO TLB [mem 0x", 23) && strstr(line, "] (2MB) mapped at ["));

	phys_addr_t old_start = io_tlb_start;
	swiotlb_free();
	KTEST_EXPECT_EQ(t, io_tlb_nslabs, 0UL);
	KTEST_EXPECT(t, !is_swiotlb_buffer(old_start));
	KTEST_EXPECT_EQ(t, swiotlb_size_or_default(), 64UL << 20);
	swiotlb_free(); // nothing left: no second release
	KTEST_EXPECT_MEM_RESTORED(t, &before);

	// A pool the late allocator will not try (128 slots is below its smallest attempt).
	io_tlb_nslabs = 128;
	KTEST_EXPECT_EQ(t, swiotlb_late_init_with_default_size(0), -ENOMEM);
	KTEST_EXPECT_EQ(t, io_tlb_nslabs, 128UL);
	io_tlb_nslabs = 0;
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// 1 byte takes one slot; 4097 bytes take three from an even slot; slots below a run are
// renumbered within the segment, and freeing joins the free slots above.
static void slot_counts(struct ktest *t)
{
	KTEST_BIG(char, buf, 8192);
	phys_addr_t orig = virt_to_phys(buf);

	KTEST_ASSERT(t, pool_up(t));
	phys_addr_t a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 1, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, slot_of(a), 0UL);
	KTEST_EXPECT_EQ(t, io_tlb_index, 1U);
	phys_addr_t b = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 4097, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, slot_of(b), 2UL);
	KTEST_EXPECT(t, io_tlb_list[0] == 0 && io_tlb_list[1] == 1 && io_tlb_list[2] == 0 &&
			       io_tlb_list[4] == 0 && io_tlb_list[5] == 123);
	KTEST_EXPECT(t, io_tlb_orig_addr[3] == orig + SLOT && io_tlb_orig_addr[4] == orig + 2 * SLOT);

	swiotlb_tbl_unmap_single(NULL, a, 1, DMA_TO_DEVICE);
	KTEST_EXPECT(t, io_tlb_list[0] == 2 && io_tlb_list[1] == 1);
	swiotlb_tbl_unmap_single(NULL, b, 4097, DMA_TO_DEVICE);
	KTEST_EXPECT(t, list_pristine());

	// A single slot at 5: the free slots below it count down to it.
	io_tlb_index = 5;
	a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 100, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, slot_of(a), 5UL);
	KTEST_EXPECT(t, io_tlb_list[0] == 5 && io_tlb_list[4] == 1 && io_tlb_list[6] == 122);
	swiotlb_tbl_unmap_single(NULL, a, 100, DMA_TO_DEVICE);
	KTEST_EXPECT(t, list_pristine());

	// A run never spans two segments, and freeing it leaves the segment below alone.
	io_tlb_index = 127;
	a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 4096, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, slot_of(a), 128UL);
	KTEST_EXPECT_EQ(t, io_tlb_list[127], 1U);
	swiotlb_tbl_unmap_single(NULL, a, 4096, DMA_TO_DEVICE);
	KTEST_EXPECT(t, list_pristine());
	swiotlb_free();
}

// A whole segment (256 KiB) only at a segment start; one byte more never; a size near 4 GiB is
// refused, not rounded to nothing. Each failure reports once (rate limit permitting).
static void segment_limits(struct ktest *t)
{
	struct page *buf = alloc_pages(GFP_KERNEL, 6); // 256 KiB: unmapping copies back into it
	struct ratelimit_state saved = printk_ratelimit_state;
	struct ktest_log r;

	KTEST_ASSERT(t, buf != NULL);
	phys_addr_t orig = page_to_phys(buf);
	KTEST_ASSERT(t, pool_up(t));
	io_tlb_index = 3;
	phys_addr_t a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 256 << 10, DMA_FROM_DEVICE);
	KTEST_EXPECT_EQ(t, slot_of(a), 128UL);

	ratelimit_state_init(&printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL,
			     DEFAULT_RATELIMIT_BURST);
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, swiotlb_tbl_map_single(NULL, io_tlb_start, orig, (256 << 10) + 1,
						  DMA_FROM_DEVICE),
			SWIOTLB_MAP_ERROR);
	KTEST_EXPECT_EQ(t, swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 0xfffffff0U,
						  DMA_FROM_DEVICE),
			SWIOTLB_MAP_ERROR);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "(NULL device *): swiotlb buffer is full (sz: 262145 bytes)"), 1);
	printk_ratelimit_state = saved;

	swiotlb_tbl_unmap_single(NULL, a, 256 << 10, DMA_FROM_DEVICE);
	KTEST_EXPECT(t, list_pristine());
	swiotlb_free();
	__free_pages(buf, 6);
}

// Filling every slot: the next mapping fails; releasing everything restores the pool. Mapped for
// the device to write and released as if it had only read, nothing is copied either way.
static void full_pool(struct ktest *t)
{
	static char buf[64];
	phys_addr_t orig = virt_to_phys(buf), runs[8];

	KTEST_ASSERT(t, pool_up(t));
	for (auto &run : runs)
		run = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 256 << 10, DMA_FROM_DEVICE);
	for (auto run : runs)
		KTEST_EXPECT_NE(t, run, SWIOTLB_MAP_ERROR);
	KTEST_EXPECT_EQ(t, swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 1, DMA_FROM_DEVICE),
			SWIOTLB_MAP_ERROR);
	for (auto run : runs)
		swiotlb_tbl_unmap_single(NULL, run, 256 << 10, DMA_TO_DEVICE);
	KTEST_EXPECT(t, list_pristine());
	swiotlb_free();

	// Without a pool, every mapping fails.
	KTEST_EXPECT_EQ(t, swiotlb_tbl_map_single(NULL, 0, orig, 1, DMA_FROM_DEVICE),
			SWIOTLB_MAP_ERROR);
}

static void fill(char *p, size_t n, int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (char)(seed + i * 3);
}

// The data moves: in at map for to-device and both ways, back at unmap for from-device and both
// ways, and the syncs, with an offset inside the first slot.
static void bounce_directions(struct ktest *t)
{
	static char buf[3000], want[3000];
	phys_addr_t orig = virt_to_phys(buf);
	char *slots;

	KTEST_ASSERT(t, pool_up(t));
	fill(buf, sizeof(buf), 1);
	phys_addr_t a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, sizeof(buf), DMA_TO_DEVICE);
	slots = (char *)phys_to_virt(a);
	KTEST_EXPECT_MEMEQ(t, slots, buf, sizeof(buf));
	fill(slots, sizeof(buf), 2); // the device does not write back for to-device
	swiotlb_tbl_unmap_single(NULL, a, sizeof(buf), DMA_TO_DEVICE);
	fill(want, sizeof(want), 1);
	KTEST_EXPECT_MEMEQ(t, buf, want, sizeof(buf));

	a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, sizeof(buf), DMA_FROM_DEVICE);
	slots = (char *)phys_to_virt(a);
	fill(slots, sizeof(buf), 3);
	// to-device syncs of a from-device mapping do nothing
	swiotlb_tbl_sync_single(NULL, a, sizeof(buf), DMA_FROM_DEVICE, SYNC_FOR_DEVICE);
	fill(want, sizeof(want), 3);
	KTEST_EXPECT_MEMEQ(t, slots, want, sizeof(buf));
	// A sync for the CPU of a part: bytes 100..199 come back, the rest of buf does not yet.
	swiotlb_tbl_sync_single(NULL, a + 100, 100, DMA_FROM_DEVICE, SYNC_FOR_CPU);
	fill(want, sizeof(want), 1);
	KTEST_EXPECT_MEMEQ(t, buf, want, 100);
	KTEST_EXPECT_MEMEQ(t, buf + 100, slots + 100, 100);
	KTEST_EXPECT_MEMEQ(t, buf + 200, want + 200, sizeof(buf) - 200);
	swiotlb_tbl_unmap_single(NULL, a, sizeof(buf), DMA_FROM_DEVICE);
	fill(want, sizeof(want), 3);
	KTEST_EXPECT_MEMEQ(t, buf, want, sizeof(buf));

	fill(buf, sizeof(buf), 4);
	a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, sizeof(buf), DMA_BIDIRECTIONAL);
	slots = (char *)phys_to_virt(a);
	KTEST_EXPECT_MEMEQ(t, slots, buf, sizeof(buf));
	fill(buf, sizeof(buf), 5);
	swiotlb_tbl_sync_single(NULL, a, sizeof(buf), DMA_BIDIRECTIONAL, SYNC_FOR_DEVICE);
	KTEST_EXPECT_MEMEQ(t, slots, buf, sizeof(buf));
	fill(slots, sizeof(buf), 6);
	swiotlb_tbl_unmap_single(NULL, a, sizeof(buf), DMA_BIDIRECTIONAL);
	fill(want, sizeof(want), 6);
	KTEST_EXPECT_MEMEQ(t, buf, want, sizeof(buf));
	swiotlb_free();
}

// A buffer in two consecutive pages that may be high memory, reached page by page.
static void bounce_across_pages(struct ktest *t)
{
	struct page *pages = alloc_pages(GFP_HIGHUSER, 1);
	char want[6000];
	char *p;

	KTEST_ASSERT(t, pages != NULL);
	KTEST_ASSERT(t, pool_up(t));
	for (int k = 0; k < 2; k++) {
		p = (char *)kmap(pages + k);
		fill(p, PAGE_SIZE, 7 + k);
		kunmap(pages + k);
	}
	phys_addr_t orig = page_to_phys(pages) + 3000;
	phys_addr_t a = swiotlb_tbl_map_single(NULL, io_tlb_start, orig, 3000, DMA_BIDIRECTIONAL);
	char *slots = (char *)phys_to_virt(a);
	fill(want, PAGE_SIZE, 7);
	KTEST_EXPECT_MEMEQ(t, slots, want + 3000, 1096);
	fill(want, PAGE_SIZE, 8);
	KTEST_EXPECT_MEMEQ(t, slots + 1096, want, 1904);
	fill(slots, 3000, 9);
	swiotlb_tbl_unmap_single(NULL, a, 3000, DMA_BIDIRECTIONAL);
	fill(want, 3000, 9);
	p = (char *)kmap(pages);
	KTEST_EXPECT_MEMEQ(t, p + 3000, want, 1096);
	kunmap(pages);
	p = (char *)kmap(pages + 1);
	KTEST_EXPECT_MEMEQ(t, p, want + 1096, 1904);
	kunmap(pages + 1);
	swiotlb_free();
	__free_pages(pages, 1);
	kmap_flush_unused(); // no persistent mapping outlives the pages
}

struct option_case {
	const char *value;
	unsigned long nslabs;
	int force;
};

static void boot_option(struct ktest *t)
{
	static const struct option_case cases[] = {
		{ "100", 128, 0 },
		{ "force", 0, 1 },
		{ "4096,force", 4096, 1 },
		{ "0x81", 256, 0 },
		{ "99999999999", 0, 0 },  // the pool would not fit in 32 bits: ignored
		{ "2097024", 2097024, 0 }, // the largest that fits
		{ "2097025", 0, 0 },
		{ "7,forced", 128, 0 },
	};
	const struct obs_kernel_param *opt = NULL;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "swiotlb"))
			opt = p;
	KTEST_ASSERT(t, opt != NULL && opt->early);
	for (const struct option_case &c : cases) {
		char value[32];

		strlcpy(value, c.value, sizeof(value));
		io_tlb_nslabs = 0;
		swiotlb_force = 0;
		opt->setup_func(value);
		if (io_tlb_nslabs != c.nslabs || swiotlb_force != c.force)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %lu slots, force %d", c.value,
				   io_tlb_nslabs, swiotlb_force);
		t->checks++;
	}
	io_tlb_nslabs = 0;
	swiotlb_force = 0;
}

KTEST_SUITE(swiotlb, KTEST_CASE(late_pool_and_release), KTEST_CASE(slot_counts),
	    KTEST_CASE(segment_limits), KTEST_CASE(full_pool), KTEST_CASE(bounce_directions),
	    KTEST_CASE(bounce_across_pages), KTEST_CASE(boot_option));

// ---- the DMA operations over the pool ------------------------------------------------------------

static u64 ops_dev_mask;

// A device with a mask of the case's choosing, registered once so that reports can name it.
static struct device *ops_device(u64 mask)
{
	static struct device dev;
	static bool registered;

	if (!registered) {
		dev.init_name = "swiotlb-test";
		dev.dma_mask = &ops_dev_mask;
		dev.release = [](struct device *) {};
		if (device_register(&dev))
			return NULL;
		registered = true;
	}
	ops_dev_mask = mask;
	dev.coherent_dma_mask = mask;
	return &dev;
}

// Buffers the pool's devices cannot reach with a 24-bit mask: the kernel image, and so its data,
// lies above ISA DMA memory, where the late pool lies, at every memory size.
static char high_buf[2 * PAGE_SIZE] __aligned(PAGE_SIZE);

// What the bounce event last saw, and how often it fired.
static struct {
	int count;
	struct device *dev;
	dma_addr_t dev_addr;
	size_t size;
	int force;
} bounced;

static void bounced_probe(void *, struct device *dev, dma_addr_t dev_addr, size_t size, int force)
{
	bounced.count++;
	bounced.dev = dev;
	bounced.dev_addr = dev_addr;
	bounced.size = size;
	bounced.force = force;
}

// A reachable buffer maps to itself; one the mask cannot reach, or any buffer when forced,
// bounces: in at map, back with a sync for the CPU, in again with a sync for the device, and
// back at unmap.
static void map_page_bounces(struct ktest *t)
{
	struct page *page = virt_to_page(high_buf);
	struct device *dev = ops_device(DMA_BIT_MASK(32));
	char want[600];

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, virt_to_phys(high_buf) > DMA_BIT_MASK(24));
	KTEST_ASSERT(t, pool_up(t));
	char *buf = high_buf;
	phys_addr_t phys = page_to_phys(page);

	memset(&bounced, 0, sizeof(bounced));
	KTEST_ASSERT(t, register_trace_swiotlb_bounced(bounced_probe, NULL) == 0);
	dma_addr_t a = swiotlb_map_page(dev, page, 100, 600, DMA_TO_DEVICE, NULL);
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)phys + 100);
	KTEST_EXPECT(t, list_pristine());
	KTEST_EXPECT_EQ(t, bounced.count, 0); // nothing bounced, nothing recorded
	swiotlb_unmap_page(dev, a, 600, DMA_TO_DEVICE, NULL);

	struct { u64 mask; int force; } ways[] = { { DMA_BIT_MASK(24), 0 }, { DMA_BIT_MASK(32), 1 } };
	for (auto &w : ways) {
		ops_device(w.mask);
		swiotlb_force = w.force;
		fill(buf + 100, 600, 1);
		int events = bounced.count;
		a = swiotlb_map_page(dev, page, 100, 600, DMA_BIDIRECTIONAL, NULL);
		KTEST_EXPECT(t, is_swiotlb_buffer(a) && !swiotlb_dma_mapping_error(dev, a));
		// The event names the buffer's own address, not the slots'.
		KTEST_EXPECT_EQ(t, bounced.count, events + 1);
		KTEST_EXPECT(t, bounced.dev == dev && bounced.dev_addr == phys + 100 &&
				       bounced.size == 600 && bounced.force == w.force);
		char *slots = (char *)phys_to_virt(a);
		KTEST_EXPECT_MEMEQ(t, slots, buf + 100, 600);
		fill(slots, 600, 2); // the device writes
		swiotlb_sync_single_for_cpu(dev, a, 600, DMA_BIDIRECTIONAL);
		fill(want, 600, 2);
		KTEST_EXPECT_MEMEQ(t, buf + 100, want, 600);
		fill(buf + 100, 600, 3); // the CPU writes
		swiotlb_sync_single_for_device(dev, a, 600, DMA_BIDIRECTIONAL);
		fill(want, 600, 3);
		KTEST_EXPECT_MEMEQ(t, slots, want, 600);
		fill(slots, 600, 4);
		swiotlb_unmap_page(dev, a, 600, DMA_BIDIRECTIONAL, NULL);
		fill(want, 600, 4);
		KTEST_EXPECT_MEMEQ(t, buf + 100, want, 600);
		KTEST_EXPECT(t, list_pristine());
	}
	swiotlb_force = 0;
	unregister_trace_swiotlb_bounced(bounced_probe, NULL);
	synchronize_sched(); // no probe call may still be running

	// Slots beyond the device's reach are no use: given back, the overflow address handed out.
	ops_device(io_tlb_start - 1);
	a = swiotlb_map_page(dev, page, 0, 64, DMA_TO_DEVICE, NULL);
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)io_tlb_overflow_buffer);
	KTEST_EXPECT(t, swiotlb_dma_mapping_error(dev, a));
	KTEST_EXPECT(t, list_pristine());

	// The table's own mask test: the pool's last byte decides.
	KTEST_EXPECT(t, swiotlb_dma_supported(dev, io_tlb_end - 1));
	KTEST_EXPECT(t, !swiotlb_dma_supported(dev, io_tlb_end - 2));
	swiotlb_free();
}

// Lists: reachable entries map to themselves, the others bounce; a list that does not fit
// unmaps what it had done, marks its first entry empty and returns 0, without panicking.
static void map_sg_and_full_pool(struct ktest *t)
{
	struct page *high = virt_to_page(high_buf);
	struct page *low = alloc_page(GFP_DMA);
	struct device *dev = ops_device(DMA_BIT_MASK(24));
	struct scatterlist sg[2];
	struct ktest_log r;

	KTEST_ASSERT(t, low && dev);
	KTEST_ASSERT(t, pool_up(t));
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], low, 200, 8);
	sg_set_page(&sg[1], high, 300, 16);
	fill((char *)page_address(high) + 16, 300, 5);
	KTEST_EXPECT_EQ(t, swiotlb_map_sg_attrs(dev, sg, 2, DMA_FROM_DEVICE, NULL), 2);
	KTEST_EXPECT_EQ(t, sg_dma_address(&sg[0]), (dma_addr_t)page_to_phys(low) + 8);
	KTEST_EXPECT(t, is_swiotlb_buffer(sg_dma_address(&sg[1])));
	KTEST_EXPECT(t, sg_dma_len(&sg[0]) == 200 && sg_dma_len(&sg[1]) == 300);
	fill((char *)phys_to_virt(sg_dma_address(&sg[1])), 300, 6);
	swiotlb_sync_sg_for_cpu(dev, sg, 2, DMA_FROM_DEVICE);
	char want[300];
	fill(want, 300, 6);
	KTEST_EXPECT_MEMEQ(t, (char *)page_address(high) + 16, want, 300);
	swiotlb_unmap_sg_attrs(dev, sg, 2, DMA_FROM_DEVICE, NULL);
	KTEST_EXPECT(t, list_pristine());

	// Fill the pool.
	phys_addr_t runs[8];
	for (auto &run : runs)
		run = swiotlb_tbl_map_single(NULL, io_tlb_start, page_to_phys(low), 256 << 10,
					     DMA_FROM_DEVICE);
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], high, 100, 0);
	sg_set_page(&sg[1], high, 100, 512);
	// Room for exactly one slot: the first entry bounces, the second does not fit.
	swiotlb_tbl_unmap_single(NULL, runs[7] + 127 * SLOT, SLOT, DMA_TO_DEVICE);
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, swiotlb_map_sg_attrs(dev, sg, 2, DMA_TO_DEVICE, NULL), 0);
	KTEST_EXPECT_EQ(t, sg_dma_len(&sg[0]), 0U);
	KTEST_EXPECT_EQ(t, io_tlb_list[slot_of(runs[7]) + 127], 1U); // the first entry's slot is free again
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "DMA: Out of SW-IOMMU space for 100 bytes at device swiotlb-test"), 1);

	// A page mapping within the overflow buffer's size gets its address, after the report.
	ktest_log_start(&r);
	swiotlb_tbl_map_single(NULL, io_tlb_start, page_to_phys(low), SLOT, DMA_TO_DEVICE);
	dma_addr_t a = swiotlb_map_page(dev, high, 0, 16384, DMA_FROM_DEVICE, NULL);
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)io_tlb_overflow_buffer);
	KTEST_EXPECT(t, swiotlb_dma_mapping_error(dev, a));
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "DMA: Out of SW-IOMMU space for 16384 bytes at device swiotlb-test"), 1);
	swiotlb_free();
	__free_page(low);
}

// Coherent buffers: normal pages when they fit the mask, slots of the pool when they do not, and
// nothing (with the report) when the pool is out of reach too.
static void coherent_from_the_pool(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct device *dev = ops_device(DMA_BIT_MASK(32));
	struct ktest_log r;
	dma_addr_t h;

	KTEST_ASSERT(t, dev);
	ktest_mem_take(&before);
	KTEST_ASSERT(t, pool_up(t));
	void *v = swiotlb_alloc_coherent(dev, 5000, &h, GFP_KERNEL);
	KTEST_ASSERT(t, v);
	KTEST_EXPECT(t, !is_swiotlb_buffer(h) && h == (dma_addr_t)virt_to_phys(v));
	swiotlb_free_coherent(dev, 5000, v, h);

	// A mask that ends at the pool's last byte: normal pages when some below it are free (small
	// machines, whose normal zone the kernel fills), else slots of the pool.
	ops_device(io_tlb_end - 1);
	memset(phys_to_virt(io_tlb_start), 0x5a, 2 * SLOT);
	v = swiotlb_alloc_coherent(dev, 3000, &h, GFP_KERNEL);
	KTEST_ASSERT(t, v);
	KTEST_EXPECT_LE(t, h + 2999, io_tlb_end - 1);
	KTEST_EXPECT_EQ(t, (void *)phys_to_virt(h), v);
	bool zero = true;
	for (int i = 0; i < 3000; i++)
		zero &= ((char *)v)[i] == 0;
	KTEST_EXPECT(t, zero);
	if (is_swiotlb_buffer(h))
		KTEST_EXPECT(t, io_tlb_orig_addr[slot_of(h)] == 0); // nothing to copy either way
	swiotlb_free_coherent(dev, 3000, v, h);
	KTEST_EXPECT(t, list_pristine());

	// A mask that ends below the pool and below every normal page the allocator has: nothing,
	// after the slots were tried and given back.
	ops_device(DMA_BIT_MASK(12));
	ktest_log_start(&r);
	KTEST_EXPECT(t, swiotlb_alloc_coherent(dev, 3000, &h, GFP_KERNEL) == NULL);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "hwdev DMA mask = 0x0000000000000fff"), 1);
	KTEST_EXPECT(t, list_pristine());
	swiotlb_free();
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

KTEST_SUITE(swiotlb_ops, KTEST_CASE(map_page_bounces), KTEST_CASE(map_sg_and_full_pool),
	    KTEST_CASE(coherent_from_the_pool));

// A full pool and a page mapping, larger than the overflow buffer, that the device is to write:
// it would write into random memory, so the kernel stops. Run only when named.
static void full_pool_large_write(struct ktest *t)
{
	struct device *dev = ops_device(DMA_BIT_MASK(24));

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, pool_up(t));
	while (swiotlb_tbl_map_single(NULL, io_tlb_start, virt_to_phys(high_buf), 256 << 10,
				      DMA_TO_DEVICE) != SWIOTLB_MAP_ERROR)
		;
	printk("ktest: mapping 64 KiB for the device to write into a full pool\n");
	swiotlb_map_page(dev, virt_to_page(high_buf), 0, 64 << 10, DMA_FROM_DEVICE, NULL);
}

KTEST_SUITE(crash_swiotlb_full, KTEST_CASE(full_pool_large_write));
