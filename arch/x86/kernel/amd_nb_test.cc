// The AMD northbridge table from fake PCI functions: nodes paired in enumeration order, the
// features each processor gets, the GART flush words, L3 partitioning with the BAN mode saved
// and given back, and the early check of a configuration dword.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <asm/amd_nb.h>
#include "../../../drivers/pci/pci_fixture.h"

// Two family-15h nodes (misc and link functions at 18.3/18.4 and 19.3/19.4) and a function of
// another vendor between them; added to the bus, so that PCI's own search finds them.
static struct fake_pci *two_nodes(struct fake_fn *misc[2], struct fake_fn *link[2])
{
	struct fake_pci *fp = fake_pci_new();

	if (!fp)
		return NULL;
	for (int n = 0; n < 2; n++) {
		misc[n] = fake_pci_add(fp, 0, PCI_DEVFN(0x18 + n, 3), 0x1022, 0x1603, 0x060000, 0x80);
		link[n] = fake_pci_add(fp, 0, PCI_DEVFN(0x18 + n, 4), 0x1022, 0x1604, 0x060000, 0x80);
		// Functions 0 of the slots, which the scan needs to look further.
		fake_pci_add(fp, 0, PCI_DEVFN(0x18 + n, 0), 0x1022, 0x1600, 0x060000, 0x80);
	}
	fake_pci_add(fp, 0, PCI_DEVFN(0x10, 0), 0x8086, 0x1603, 0x060000, 0);
	if (!fake_pci_scan(fp)) {
		fake_pci_free(fp);
		return NULL;
	}
	pci_bus_add_devices(fp->root);
	return fp;
}

static void nodes_and_features(struct ktest *t)
{
	static const struct {
		struct amd_nb_cpu cpu;
		u64 want;
	} cases[] = {
		{ { 0x0f, 0x41, 2, false }, AMD_NB_GART },
		// Index disable from family 10h model 8 stepping 1, or any later model.
		{ { 0x10, 0x09, 0, true }, AMD_NB_GART },
		{ { 0x10, 0x08, 1, true }, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE },
		{ { 0x10, 0x0a, 0, true }, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE },
		{ { 0x10, 0x0a, 0, false }, AMD_NB_GART },
		{ { 0x15, 0x01, 0, true }, AMD_NB_GART | AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING },
		{ { 0x15, 0x10, 0, true }, AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING },
		{ { 0x16, 0x00, 1, true }, 0 },
	};
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);

	KTEST_ASSERT(t, fp);
	for (const auto &c : cases) {
		struct amd_northbridge_info info = {};

		KTEST_ASSERT(t, amd_northbridges_fill(&info, &c.cpu) == 0);
		KTEST_EXPECT_MSG(t, info.flags == c.want, "family %#x model %#x stepping %u: %#llx",
				 c.cpu.family, c.cpu.model, c.cpu.stepping,
				 (unsigned long long)info.flags);
		KTEST_ASSERT(t, info.num == 2);
		for (int n = 0; n < 2; n++) {
			KTEST_EXPECT(t, info.nb[n].misc == fake_pci_dev(fp, 0, PCI_DEVFN(0x18 + n, 3)));
			KTEST_EXPECT(t, info.nb[n].link == fake_pci_dev(fp, 0, PCI_DEVFN(0x18 + n, 4)));
		}
		amd_northbridges_free(&info);
	}
	fake_pci_free(fp);

	// Without a misc function the table stays empty.
	struct amd_northbridge_info info = {};
	KTEST_EXPECT_EQ(t, amd_northbridges_fill(&info, &cases[0].cpu), 0);
	KTEST_EXPECT_EQ(t, info.num, 0);
	KTEST_EXPECT(t, info.nb == NULL);
}

static void gart_flush(struct ktest *t)
{
	static const struct amd_nb_cpu fam10 = { 0x10, 0x02, 0, true };
	static const u32 words[2] = { 0x00000a50, 0x00000b60 };
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);
	struct amd_northbridge_info info = {};

	KTEST_ASSERT(t, fp);
	for (int n = 0; n < 2; n++) {
		fake_pci_set(misc[n], 0x9c, 4, words[n]);
		// The flush bit reads 0 again once the node is done: here at once.
		misc[n]->wmask[0x9c >> 2] &= ~1u;
	}
	KTEST_ASSERT(t, amd_northbridges_fill(&info, &fam10) == 0);
	KTEST_ASSERT(t, amd_northbridges_cache_gart(&info) == 0);
	KTEST_ASSERT(t, info.flush_words);
	unsigned int writes[2] = { misc[0]->writes, misc[1]->writes };
	KTEST_EXPECT_EQ(t, amd_northbridges_flush_garts(&info), 2);
	for (int n = 0; n < 2; n++) {
		KTEST_EXPECT_EQ(t, info.flush_words[n], words[n]);
		KTEST_EXPECT_EQ(t, misc[n]->writes, writes[n] + 1);
		KTEST_EXPECT_EQ(t, fake_pci_get(misc[n], 0x9c, 4), words[n]);
	}
	amd_northbridges_free(&info);

	// No GART on this processor: nothing is read or flushed.
	static const struct amd_nb_cpu fam16 = { 0x16, 0x00, 0, true };
	KTEST_ASSERT(t, amd_northbridges_fill(&info, &fam16) == 0);
	KTEST_EXPECT_EQ(t, amd_northbridges_cache_gart(&info), 0);
	KTEST_EXPECT(t, info.flush_words == NULL);
	KTEST_EXPECT_EQ(t, amd_northbridges_flush_garts(&info), 0);
	amd_northbridges_free(&info);
	fake_pci_free(fp);
}

static void l3_partitioning(struct ktest *t)
{
	static const struct amd_nb_cpu fam15 = { 0x15, 0x01, 0, true };
	// As the firmware left it: compute unit 1's four subcaches, the other units' enables.
	const u32 reset = 0xfu << 4 | (0xfu ^ 2) << 26;
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);
	struct amd_northbridge_info info = {};
	struct amd_subcache_state saved = {};

	KTEST_ASSERT(t, fp);
	// Registers of the northbridges' extended configuration space.
	link[0]->wmask[0x1d4 >> 2] = ~0u;
	misc[0]->wmask[0x1b8 >> 2] = ~0u;
	fake_pci_set(link[0], 0x1d4, 4, reset);
	fake_pci_set(misc[0], 0x1b8, 4, 0x00180007);
	KTEST_ASSERT(t, amd_northbridges_fill(&info, &fam15) == 0);
	const struct amd_northbridge *nb = &info.nb[0];
	KTEST_EXPECT_EQ(t, amd_nb_get_subcaches(nb, 1), 0xf);

	KTEST_EXPECT_EQ(t, amd_nb_set_subcaches(nb, 1, 0x3, &saved), 0);
	KTEST_EXPECT_EQ(t, saved.reset, reset);
	KTEST_EXPECT_EQ(t, saved.ban, 0x00180000u);
	KTEST_EXPECT_EQ(t, fake_pci_get(link[0], 0x1d4, 4), 0x3u << 4 | (0xfu ^ 2) << 26);
	KTEST_EXPECT_EQ(t, fake_pci_get(misc[0], 0x1b8, 4), 0x00000007u);
	KTEST_EXPECT_EQ(t, amd_nb_get_subcaches(nb, 1), 0x3);

	unsigned int writes = link[0]->writes;
	KTEST_EXPECT_EQ(t, amd_nb_set_subcaches(nb, 1, 16, &saved), -EINVAL);
	KTEST_EXPECT_EQ(t, link[0]->writes, writes);

	// Back to the reset layout: BAN mode returns.
	KTEST_EXPECT_EQ(t, amd_nb_set_subcaches(nb, 1, 0xf, &saved), 0);
	KTEST_EXPECT_EQ(t, fake_pci_get(link[0], 0x1d4, 4), reset);
	KTEST_EXPECT_EQ(t, fake_pci_get(misc[0], 0x1b8, 4), 0x00180007u);
	amd_northbridges_free(&info);
	fake_pci_free(fp);
}

static void early_check(struct ktest *t)
{
	static const struct {
		u32 id;
		bool nb;
	} cases[] = {
		{ 0x11031022, true }, { 0x15831022, true },
		{ 0x16041022, false }, // a link function
		{ 0x11038086, false }, { 0xffffffff, false },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, early_is_amd_nb(c.id) == c.nb, "%#x", c.id);
}

KTEST_SUITE(amd_nb, KTEST_CASE(nodes_and_features), KTEST_CASE(gart_flush),
	    KTEST_CASE(l3_partitioning), KTEST_CASE(early_check));
