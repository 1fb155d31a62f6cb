// The machine's DMA operations: the "iommu" option, mask admission (also behind a VIA bridge),
// the direct mapping's range test at the mask's edge, coherent buffers under narrow masks, the
// order of the detection table, and what boot installed.
#include <norvo/irqflags.h>
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/dma-mapping.h>
#include <norvo/swiotlb.h>
#include <norvo/scatterlist.h>
#include <norvo/device.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <norvo/bootmem.h>
#include <norvo/slab.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <asm/iommu.h>
#include "../../../drivers/pci/pci_fixture.h"

struct policy {
	int no_iommu, force_iommu, iommu_merge, panic_on_overflow, iommu_sac_force, forbid_dac,
		swiotlb, iommu_pass_through;
};

static void policy_take(struct policy *p)
{
	*p = { no_iommu, force_iommu, iommu_merge, panic_on_overflow, iommu_sac_force, forbid_dac,
	       swiotlb, iommu_pass_through };
}

static void policy_set(const struct policy *p)
{
	no_iommu = p->no_iommu;
	force_iommu = p->force_iommu;
	iommu_merge = p->iommu_merge;
	panic_on_overflow = p->panic_on_overflow;
	iommu_sac_force = p->iommu_sac_force;
	forbid_dac = p->forbid_dac;
	swiotlb = p->swiotlb;
	iommu_pass_through = p->iommu_pass_through;
}

static bool policy_eq(const struct policy *a, const struct policy *b)
{
	return !memcmp(a, b, sizeof(*a));
}

struct iommu_case {
	const char *value;
	struct policy want; // from all zeroes
};

// Tokens match by the keyword's length, every matching keyword applies, "usedac" ends the list.
static void iommu_option(struct ktest *t)
{
	static const struct iommu_case cases[] = {
		{ "off", { 1, 0, 1, 0, 0, 0, 0, 0 } },
		{ "forcesac", { 0, 1, 1, 0, 1, 0, 0, 0 } },
		{ "usedac,soft", { 0, 0, 1, 0, 0, -1, 0, 0 } },
		{ "soft,usedac", { 0, 0, 1, 0, 0, -1, 1, 0 } },
		{ "noforce", { 0, 0, 0, 0, 0, 0, 0, 0 } },
		{ "merge,nomerge", { 0, 1, 0, 0, 0, 0, 0, 0 } },
		{ "panic,nodac,pt", { 0, 0, 1, 1, 0, 1, 0, 1 } },
		{ "nodac,allowdac", { 0, 0, 1, 0, 0, 0, 0, 0 } },
		{ "panic,nopanic", { 0, 0, 1, 0, 0, 0, 0, 0 } },
		{ "biomerge", { 0, 1, 1, 0, 0, 0, 0, 0 } },
		{ "softly,,bogus", { 0, 0, 1, 0, 0, 0, 1, 0 } },
	};
	const struct obs_kernel_param *opt = NULL;
	struct policy saved, zero = {}, got;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, "iommu"))
			opt = p;
	KTEST_ASSERT(t, opt != NULL && opt->early);
	policy_take(&saved);
	for (const struct iommu_case &c : cases) {
		char value[32];

		strlcpy(value, c.value, sizeof(value));
		policy_set(&zero);
		opt->setup_func(value);
		policy_take(&got);
		KTEST_EXPECT_MSG(t, policy_eq(&got, &c.want),
				 "\"%s\": off %d force %d merge %d panic %d sac %d dac %d soft %d pt %d",
				 c.value, got.no_iommu, got.force_iommu, got.iommu_merge,
				 got.panic_on_overflow, got.iommu_sac_force, got.forbid_dac, got.swiotlb,
				 got.iommu_pass_through);
	}
	// No value at all.
	policy_set(&zero);
	KTEST_EXPECT_EQ(t, opt->setup_func(NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, iommu_merge, 1);
	policy_set(&saved);
}

static u64 test_mask;

static struct device *mask_device(void)
{
	static struct device dev;
	static bool registered;

	if (!registered) {
		dev.init_name = "pci-dma-test";
		dev.dma_mask = &test_mask;
		dev.release = [](struct device *) {};
		if (device_register(&dev))
			return NULL;
		registered = true;
	}
	test_mask = DMA_BIT_MASK(32);
	dev.coherent_dma_mask = DMA_BIT_MASK(32);
	return &dev;
}

struct mask_case {
	u64 mask;
	int sac_force, forbid;
	int supported;
};

static void mask_admission(struct ktest *t)
{
	static const struct mask_case cases[] = {
		{ DMA_BIT_MASK(24), 0, 0, 1 },
		{ DMA_BIT_MASK(23), 0, 0, 0 },
		{ DMA_BIT_MASK(64), 0, 0, 1 },
		{ DMA_BIT_MASK(40), 1, 0, 0 }, // forced single address cycle
		{ DMA_BIT_MASK(39), 1, 0, 1 },
		{ DMA_BIT_MASK(33), 0, 1, 0 }, // dual address cycle forbidden
		{ DMA_BIT_MASK(32), 0, 1, 1 },
		{ DMA_BIT_MASK(64), 0, -1, 1 },
	};
	struct device *dev = mask_device();
	struct policy saved;
	struct ktest_log r;

	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, dma_ops == &nommu_dma_ops); // the table's own test would answer otherwise
	policy_take(&saved);
	for (const struct mask_case &c : cases) {
		iommu_sac_force = c.sac_force;
		forbid_dac = c.forbid;
		ktest_log_start(&r);
		int ok = dma_supported(dev, c.mask);
		static const char *const wants[] = { "PCI: Disallowing DAC for device",
						     "Force SAC with mask" };
		int lines[2];
		ktest_log_counts(&r, wants, lines, 2);
		int dac_lines = lines[0], sac_lines = lines[1];
		KTEST_EXPECT_MSG(t, ok == c.supported, "mask %#llx sac %d dac %d: %d",
				 (unsigned long long)c.mask, c.sac_force, c.forbid, ok);
		KTEST_EXPECT_EQ(t, dac_lines, (c.forbid > 0 && !ok) ? 1 : 0);
		KTEST_EXPECT_EQ(t, sac_lines, (c.sac_force && !ok) ? 1 : 0);

		// The setters store an admitted mask and leave a refused one alone.
		test_mask = 0x1234;
		dev->coherent_dma_mask = 0x1234;
		KTEST_EXPECT_EQ(t, dma_set_mask(dev, c.mask), c.supported ? 0 : -EIO);
		KTEST_EXPECT_EQ(t, test_mask, c.supported ? c.mask : 0x1234);
		KTEST_EXPECT_EQ(t, dma_set_coherent_mask(dev, c.mask), c.supported ? 0 : -EIO);
		KTEST_EXPECT_EQ(t, dev->coherent_dma_mask, c.supported ? c.mask : 0x1234);
	}
	policy_set(&saved);

	// A device that does no DMA has no mask to set.
	dev->dma_mask = NULL;
	KTEST_EXPECT_EQ(t, dma_set_mask(dev, DMA_BIT_MASK(32)), -EIO);
	dev->dma_mask = &test_mask;
}

// A VIA PCI-to-PCI bridge found at the final pass forbids 64-bit addresses; a VIA function of
// another class, or an explicit "usedac", does not.
static void via_bridge_forbids_dac(struct ktest *t)
{
	struct device *dev = mask_device();
	struct policy saved;
	struct ktest_log r;

	KTEST_ASSERT(t, dev);
	policy_take(&saved);
	struct fake_pci *fp = fake_pci_new();
	KTEST_ASSERT(t, fp);
	struct fake_fn *br = fake_pci_add_bridge(fp, 0, PCI_DEVFN(1, 0), 1, 1, false);
	KTEST_ASSERT(t, br);
	fake_pci_set(br, PCI_VENDOR_ID, 2, 0x1106);
	fake_pci_set(br, PCI_DEVICE_ID, 2, 0xb198);
	fake_pci_add(fp, 0, PCI_DEVFN(2, 0), 0x1106, 0x3177, 0x060100, 0);
	KTEST_ASSERT(t, fake_pci_scan(fp));

	forbid_dac = 0;
	ktest_log_start(&r);
	pci_fixup_device(pci_fixup_final, fake_pci_dev(fp, 0, PCI_DEVFN(2, 0)));
	KTEST_EXPECT_EQ(t, forbid_dac, 0);
	pci_fixup_device(pci_fixup_final, fake_pci_dev(fp, 0, PCI_DEVFN(1, 0)));
	KTEST_EXPECT_EQ(t, forbid_dac, 1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "disabling DAC on VIA PCI bridge"), 1);
	KTEST_EXPECT_EQ(t, dma_set_mask(dev, DMA_BIT_MASK(64)), -EIO);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "pci-dma-test: PCI: Disallowing DAC for device"), 1);
	KTEST_EXPECT_EQ(t, dma_set_mask(dev, DMA_BIT_MASK(32)), 0);

	forbid_dac = -1;
	pci_fixup_device(pci_fixup_final, fake_pci_dev(fp, 0, PCI_DEVFN(1, 0)));
	KTEST_EXPECT_EQ(t, forbid_dac, -1);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "disabling DAC on VIA PCI bridge"), 0);
	fake_pci_free(fp);
	policy_set(&saved);
}

// The direct mapping hands out physical addresses while the last byte is within the mask.
static void direct_mapping_at_the_mask(struct ktest *t)
{
	struct device *dev = mask_device();
	struct page *page = alloc_page(GFP_KERNEL);
	struct ktest_log r;

	KTEST_ASSERT(t, dev && page);
	KTEST_ASSERT(t, dma_ops == &nommu_dma_ops);
	phys_addr_t phys = page_to_phys(page);

	test_mask = phys + 99 + 100 - 1; // the last byte of [phys + 99, +100) is the mask
	ktest_log_start(&r);
	dma_addr_t a = dma_map_page(dev, page, 99, 100, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)phys + 99);
	KTEST_EXPECT(t, !dma_mapping_error(dev, a));
	dma_unmap_page(dev, a, 100, DMA_TO_DEVICE);
	a = dma_map_page(dev, page, 99, 101, DMA_TO_DEVICE);
	KTEST_EXPECT_EQ(t, a, (dma_addr_t)0);
	KTEST_EXPECT(t, dma_mapping_error(dev, a));
	// Below 32 bits the overflow is the device's business: no report.
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "nommu_map_single: overflow"), 0);

	// Through the kernel address: the same physical range.
	test_mask = DMA_BIT_MASK(32);
	char *buf = (char *)page_address(page);
	KTEST_EXPECT_EQ(t, dma_map_single(dev, buf + 5, 10, DMA_FROM_DEVICE), (dma_addr_t)phys + 5);

	// Lists: every entry gets its address and length until one falls outside the mask.
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], page, 64, 0);
	sg_set_page(&sg[1], page, 64, 1024);
	sg_set_page(&sg[2], page, 64, 2048);
	KTEST_EXPECT_EQ(t, dma_map_sg(dev, sg, 3, DMA_BIDIRECTIONAL), 3);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, sg_dma_address(&sg[i]), (dma_addr_t)phys + 1024 * i);
		KTEST_EXPECT_EQ(t, sg_dma_len(&sg[i]), 64U);
	}
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], page, 64, 0);
	sg_set_page(&sg[1], page, 64, 1024);
	sg_set_page(&sg[2], page, 64, 2048);
	test_mask = phys + 1024 + 63;
	KTEST_EXPECT_EQ(t, dma_map_sg(dev, sg, 3, DMA_BIDIRECTIONAL), 0);
	KTEST_EXPECT_EQ(t, sg_dma_len(&sg[1]), 64U);
	KTEST_EXPECT_EQ(t, sg_dma_len(&sg[2]), 0U);
	dma_unmap_sg(dev, sg, 3, DMA_BIDIRECTIONAL);
	__free_page(page);
}

struct coherent_case {
	u64 mask;
	size_t size;
	u64 below; // the buffer's last byte must lie below this
};

// Coherent buffers under narrow masks: a buffer above the mask is given back and sought again
// in ISA DMA memory; whatever comes back is zeroed over the size asked for.
static void coherent_under_masks(struct ktest *t)
{
	static const struct coherent_case cases[] = {
		{ DMA_BIT_MASK(28), 4096, 256ULL << 20 },
		{ DMA_BIT_MASK(28), 20000, 256ULL << 20 },
		{ DMA_BIT_MASK(24), 3000, 16ULL << 20 },
		{ DMA_BIT_MASK(32), 8192, 4ULL << 30 },
		{ DMA_BIT_MASK(64), 100, 4ULL << 30 },
	};
	KTEST_MEM_SNAPSHOT(before);
	struct device *dev = mask_device();

	KTEST_ASSERT(t, dev);
	ktest_mem_take(&before);
	for (const struct coherent_case &c : cases) {
		dma_addr_t handle = 0;

		dev->coherent_dma_mask = c.mask;
		unsigned char *v = (unsigned char *)dma_alloc_coherent(dev, c.size, &handle,
								       GFP_KERNEL | __GFP_HIGHMEM);
		KTEST_ASSERT(t, v);
		KTEST_EXPECT_MSG(t, handle + c.size - 1 < c.below, "mask %#llx: buffer at %#llx",
				 (unsigned long long)c.mask, (unsigned long long)handle);
		KTEST_EXPECT_EQ(t, handle, (dma_addr_t)virt_to_phys(v));
		size_t nonzero = 0;
		for (size_t i = 0; i < c.size; i++)
			nonzero += v[i] != 0;
		KTEST_EXPECT_EQ(t, nonzero, (size_t)0);
		memset(v, 0xa5, c.size);
		dma_free_coherent(dev, c.size, v, handle);
	}

	// No device: the fallback device, which reaches ISA DMA memory only.
	dma_addr_t handle;
	void *v = dma_alloc_coherent(NULL, 4096, &handle, GFP_KERNEL);
	KTEST_ASSERT(t, v);
	KTEST_EXPECT_LE(t, handle + 4095, DMA_BIT_MASK(24));
	dma_free_coherent(NULL, 4096, v, handle);

	// A buffer whose last byte is the mask's is reachable: kept, not sent to the ISA zone. The
	// page just freed is the one handed out next on this CPU, as long as nothing on it
	// allocates in between and the free does not push the CPU's list over its limit (which
	// would hand the page back to the zone): a second page held meanwhile keeps it below.
	unsigned long irqflags;
	phys_addr_t edge = 0;
	local_irq_save(irqflags);
	struct page *p = alloc_page(GFP_ATOMIC);
	struct page *held = alloc_page(GFP_ATOMIC);
	if (p && held) {
		edge = page_to_phys(p);
		__free_page(p);
		dev->coherent_dma_mask = edge + PAGE_SIZE - 1;
		v = dma_generic_alloc_coherent(dev, PAGE_SIZE, &handle, GFP_ATOMIC, NULL);
	}
	else if (p)
		__free_page(p);
	if (held)
		__free_page(held);
	local_irq_restore(irqflags);
	KTEST_ASSERT(t, p && held && v);
	KTEST_EXPECT_EQ(t, handle, (dma_addr_t)edge);
	dma_generic_free_coherent(dev, PAGE_SIZE, v, handle, NULL);

	// Asked without the ISA zone, the generic allocator itself gives back what lies above a
	// narrow mask and tries that zone once.
	dev->coherent_dma_mask = DMA_BIT_MASK(24);
	v = dma_generic_alloc_coherent(dev, 4096, &handle, GFP_KERNEL, NULL);
	KTEST_ASSERT(t, v);
	KTEST_EXPECT_LE(t, handle + 4095, DMA_BIT_MASK(24));
	dma_generic_free_coherent(dev, 4096, v, handle, NULL);

	// The generic allocator's own reading of a zero mask: the zone decides.
	dev->coherent_dma_mask = 0;
	v = dma_generic_alloc_coherent(dev, 4096, &handle, GFP_KERNEL | GFP_DMA, NULL);
	KTEST_ASSERT(t, v);
	KTEST_EXPECT_LE(t, handle + 4095, DMA_BIT_MASK(24));
	dma_generic_free_coherent(dev, 4096, v, handle, NULL);

	// A device that does no DMA gets nothing.
	dev->coherent_dma_mask = DMA_BIT_MASK(32);
	dev->dma_mask = NULL;
	KTEST_EXPECT(t, dma_alloc_coherent(dev, 4096, &handle, GFP_KERNEL) == NULL);
	dev->dma_mask = &test_mask;
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Entries named by their detect routines; the order they were called in is recorded.
static char detect_order[8];
static int detect_a(void) { strcat(detect_order, "a"); return 0; }
static int detect_b(void) { strcat(detect_order, "b"); return 1; }
static int detect_c(void) { strcat(detect_order, "c"); return 1; }
static int detect_d(void) { strcat(detect_order, "d"); return 0; }

static void detection_table_order(struct ktest *t)
{
	struct ktest_log r;

	// c depends on b, b on a: written backwards, sorted forwards.
	struct iommu_table_entry table[] = {
		{ detect_c, detect_b, NULL, NULL, 0 },
		{ detect_d, NULL, NULL, NULL, 0 },
		{ detect_b, detect_a, NULL, NULL, 0 },
		{ detect_a, NULL, NULL, NULL, 0 },
	};
	ktest_log_start(&r);
	sort_iommu_table(table, table + 4);
	check_iommu_entries(table, table + 4);
	int pos[4] = {};
	for (int i = 0; i < 4; i++) {
		detect_order[0] = 0;
		table[i].detect();
		pos[detect_order[0] - 'a'] = i;
	}
	KTEST_EXPECT_MSG(t, pos[0] < pos[1] && pos[1] < pos[2], "a at %d, b at %d, c at %d",
			 pos[0], pos[1], pos[2]);
	static const char *const reports[] = { "CYCLIC DEPENDENCY", "EXECUTION ORDER INVALID" };
	int lines[2];
	ktest_log_counts(&r, reports, lines, 2);
	KTEST_EXPECT(t, lines[0] == 0 && lines[1] == 0);

	// Two entries that depend on each other: reported, and the first one's dependency dropped.
	struct iommu_table_entry cyclic[] = {
		{ detect_a, detect_b, NULL, NULL, 0 },
		{ detect_b, detect_a, NULL, NULL, 0 },
	};
	ktest_log_start(&r);
	sort_iommu_table(cyclic, cyclic + 2);
	check_iommu_entries(cyclic, cyclic + 2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "CYCLIC DEPENDENCY FOUND! detect_"), 1);
	KTEST_EXPECT(t, cyclic[0].depend == NULL && cyclic[1].depend != NULL);

	// An order left wrong (not sorted first) is reported.
	struct iommu_table_entry wrong[] = {
		{ detect_c, detect_d, NULL, NULL, 0 },
		{ detect_d, NULL, NULL, NULL, 0 },
	};
	ktest_log_start(&r);
	check_iommu_entries(wrong, wrong + 2);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "EXECUTION ORDER INVALID! detect_d"), 1);
}

KTEST_SUITE(pci_dma, KTEST_CASE(iommu_option), KTEST_CASE(mask_admission),
	    KTEST_CASE(via_bridge_forbids_dac), KTEST_CASE(direct_mapping_at_the_mask),
	    KTEST_CASE(coherent_under_masks), KTEST_CASE(detection_table_order));

// What boot chose: the bounce-buffer operations when "iommu=soft" or the force word of
// "swiotlb=" asked for them, and their pool (when one could be had) holding the slots asked for,
// rounded to whole segments, in mapped memory below 4 GiB.
static void boot_choice(struct ktest *t)
{
	bool want = swiotlb_force || strstr(boot_command_line, "iommu=soft");

	KTEST_EXPECT_EQ(t, swiotlb, want ? 1 : 0);
	if (!want) {
		KTEST_EXPECT(t, dma_ops == &nommu_dma_ops);
		return;
	}
	KTEST_EXPECT(t, dma_ops == &swiotlb_dma_ops);
	KTEST_EXPECT_EQ(t, io_tlb_nslabs % IO_TLB_SEGSIZE, 0UL);
	if (!io_tlb_start) // no low memory for it: reported at boot
		return;
	KTEST_EXPECT_EQ(t, io_tlb_end - io_tlb_start, (phys_addr_t)io_tlb_nslabs << IO_TLB_SHIFT);
	KTEST_EXPECT_LE(t, io_tlb_end, (phys_addr_t)max_low_pfn << PAGE_SHIFT);
	KTEST_EXPECT(t, io_tlb_overflow_buffer != 0 && !is_swiotlb_buffer(io_tlb_overflow_buffer));
	KTEST_EXPECT(t, swiotlb_dma_supported(NULL, DMA_BIT_MASK(32)));
}

KTEST_SUITE(dma_boot, KTEST_CASE(boot_choice));
