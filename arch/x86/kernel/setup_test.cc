// Steps of setup_arch run again on boot data of the tests' own, while boot memory is still the
// early allocator's: the EDD copy with the loader's counts bounded, the Sandy Bridge graphics
// reservations, and a slot of early remapping; and the slots' page table still the live one once
// the page tables are final.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/edd.h>
#include <norvo/memblock.h>
#include <norvo/string.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/early_ioremap.h>

static void edd_copied_and_bounded(struct ktest *t)
{
	static const struct {
		u8 sigs, infos;         // the loader's counts
		u8 want_sigs, want_infos;
	} cases[] = {
		{ 2, 1, 2, 1 },
		{ 16, 6, 16, 6 },
		{ 17, 7, 16, 6 },
		{ 255, 255, 16, 6 },
	};
	struct boot_params saved_params = boot_params;
	struct edd saved_edd = edd;

	for (unsigned int i = 0; i < ARRAY_SIZE(boot_params.edd_mbr_sig_buffer); i++)
		boot_params.edd_mbr_sig_buffer[i] = 0x5a5a0000u + i;
	for (unsigned int i = 0; i < sizeof(boot_params.eddbuf); i++)
		boot_params.eddbuf[i] = (u8)(i * 7);
	for (const auto &c : cases) {
		boot_params.edd_mbr_sig_buf_entries = c.sigs;
		boot_params.eddbuf_entries = c.infos;
		memset(&edd, 0, sizeof(edd));
		copy_edd();
		KTEST_EXPECT_MSG(t, edd.mbr_signature_nr == c.want_sigs && edd.edd_info_nr == c.want_infos,
				 "counts %u %u: %u %u", c.sigs, c.infos, edd.mbr_signature_nr,
				 edd.edd_info_nr);
		KTEST_EXPECT(t, !memcmp(edd.mbr_signature, boot_params.edd_mbr_sig_buffer,
					sizeof(edd.mbr_signature)));
		// The sixth record ends the 492 bytes: the layouts agree to the last byte.
		KTEST_EXPECT(t, !memcmp(edd.edd_info, boot_params.eddbuf, sizeof(boot_params.eddbuf)));
	}
	KTEST_EXPECT_EQ(t, edd.edd_info[1].device, (u8)(82 * 7));
	KTEST_EXPECT_EQ(t, edd.edd_info[5].params[73], (u8)(491 * 7));
	boot_params = saved_params;
	edd = saved_edd;
}

static void snb_graphics_pages_reserved(struct ktest *t)
{
	static const unsigned long bad[] = { 0x20050000, 0x20110000, 0x20130000, 0x20138000,
					     0x40004000 };
	static const struct {
		u16 vendor, device;
		bool snb;
	} others[] = {
		{ 0x8086, 0x0104 }, // the Sandy Bridge host bridge: not the graphics
		{ 0x8086, 0x0162 }, // Ivy Bridge graphics
		{ 0x1234, 0x0116 }, // another vendor's ID
		{ 0xffff, 0xffff }, // no function at 00:02.0
	};
	struct ktest_log log;

	for (const auto &c : others) {
		ktest_log_start(&log);
		trim_snb_memory(c.vendor, c.device);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, "reserving inaccessible SNB gfx pages") == 0,
				 "%04x:%04x", c.vendor, c.device);
		KTEST_EXPECT_MSG(t, !memblock_is_region_reserved(bad[4], PAGE_SIZE), "%04x:%04x",
				 c.vendor, c.device);
	}

	static const u16 snb[] = { 0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a };
	for (u16 id : snb)
		KTEST_EXPECT_MSG(t, snb_gfx_device(0x8086, id), "%04x", id);
	ktest_log_start(&log);
	trim_snb_memory(0x8086, 0x0126);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "reserving inaccessible SNB gfx pages"), 1);
	// Every page below 1 MB, not merely something there.
	unsigned int free_low = 0;
	for (unsigned long a = 0; a < 1ul << 20; a += PAGE_SIZE)
		free_low += !memblock_is_reserved(a);
	KTEST_EXPECT_EQ(t, free_low, 0u);
	for (unsigned long page : bad)
		KTEST_EXPECT_MSG(t, memblock_is_region_reserved(page, PAGE_SIZE), "%#lx", page);
}

static u8 early_map_target[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));

static void early_slot_maps_and_clears(struct ktest *t)
{
	const enum fixed_addresses slot = FIX_BTMAP_END;
	volatile u8 *va = (volatile u8 *)fix_to_virt(slot);
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)va, &level);

	KTEST_ASSERT(t, pte && is_early_ioremap_ptep(pte));
	// The lowest slot is the last any window reaches: free here.
	KTEST_ASSERT(t, pte_none(*pte));
	for (unsigned int i = 0; i < sizeof(early_map_target); i++)
		early_map_target[i] = (u8)(i ^ 0xa5);

	__early_set_fixmap(slot, __pa(early_map_target), PAGE_KERNEL);
	KTEST_EXPECT_EQ(t, pte_pfn(*pte), (unsigned long)(__pa(early_map_target) >> PAGE_SHIFT));
	KTEST_EXPECT_EQ(t, va[0], (u8)0xa5);
	KTEST_EXPECT_EQ(t, va[PAGE_SIZE - 1], (u8)((PAGE_SIZE - 1) ^ 0xa5));
	va[17] = 0x3c;
	KTEST_EXPECT_EQ(t, early_map_target[17], (u8)0x3c);

	__early_set_fixmap(slot, 0, __pgprot(0));
	KTEST_EXPECT(t, pte_none(*pte));
}

KTEST_EARLY_SUITE(setup_arch_steps, KTEST_CASE(edd_copied_and_bounded),
		  KTEST_CASE(snb_graphics_pages_reserved), KTEST_CASE(early_slot_maps_and_clears));

// Once the page tables are final, the slots are still served by the early table (the later
// set-up keeps it), and nothing outside them is.
static void early_slots_table_kept(struct ktest *t)
{
	static const struct {
		enum fixed_addresses slot;
		bool early;
	} cases[] = {
		{ FIX_BTMAP_BEGIN, true },
		{ FIX_BTMAP_END, true },
		{ (enum fixed_addresses)(FIX_BTMAP_END + 200), true },
		{ FIX_WP_TEST, false },
		{ FIX_TEXT_POKE0, false },
	};

	for (const auto &c : cases) {
		unsigned int level;
		pte_t *pte = lookup_address(fix_to_virt(c.slot), &level);

		KTEST_EXPECT_MSG(t, pte && is_early_ioremap_ptep(pte) == c.early, "slot %d", (int)c.slot);
	}
}

KTEST_SUITE(setup_arch_late, KTEST_CASE(early_slots_table_kept));
