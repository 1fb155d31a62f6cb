// The AMD northbridge table from fake PCI functions: nodes paired in enumeration order, the
// features each processor gets, the GART flush words, L3 partitioning with the BAN mode saved
// and given back, the L3 leaf's index-disable and subcache files, and the early check of a
// configuration dword.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/device.h>
#include <norvo/string.h>
#include <norvo/sysfs.h>
#include <asm/amd_nb.h>
#include <asm/processor.h>
#include <asm/smp_ops.h>
#include "../../../drivers/pci/pci_fixture.h"
#include "cpu/cacheinfo.h"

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

static void l3_indices(struct ktest *t)
{
	static const struct {
		u8 family;
		u32 units_off; // misc register 0x1c4
		u8 subcaches[4];
		unsigned int indices;
	} cases[] = {
		{ 0x10, 0x0000, { 1, 1, 2, 2 }, 2047 },
		{ 0x15, 0x0000, { 2, 2, 2, 2 }, 2047 },
		// Family 10h has one unit in subcaches 0 and 1: bits 1 and 5 mean nothing there.
		{ 0x10, 0x0022, { 1, 1, 2, 2 }, 2047 },
		{ 0x10, 0x1111, { 0, 0, 1, 1 }, 1023 },
		{ 0x15, 0x0322, { 1, 1, 0, 2 }, 2047 },
		{ 0x15, 0x3333, { 0, 0, 0, 0 }, 0 },
	};
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);

	KTEST_ASSERT(t, fp);
	for (const auto &c : cases) {
		static const struct amd_nb_cpu cpu = { 0x15, 0x01, 0, true };
		struct amd_northbridge_info info = {};

		fake_pci_set(misc[1], 0x1c4, 4, c.units_off);
		KTEST_ASSERT(t, amd_northbridges_fill(&info, &cpu) == 0);
		amd_calc_l3_indices(&info.nb[1], c.family);
		const struct amd_l3_cache *l3 = &info.nb[1].l3_cache;
		KTEST_EXPECT_MSG(t, !memcmp(l3->subcaches, c.subcaches, 4) && l3->indices == c.indices,
				 "family %#x units off %#x: %u %u %u %u, %u", c.family, c.units_off,
				 l3->subcaches[0], l3->subcaches[1], l3->subcaches[2], l3->subcaches[3],
				 l3->indices);
		amd_northbridges_free(&info);
	}
	fake_pci_free(fp);
}

// An L3 leaf's directory as the cache directory makes it: a device whose data is the leaf.
struct l3_dir {
	struct device dev;
	struct cacheinfo leaf;
	const struct attribute_group *group;
};

static void l3_dir_init(struct l3_dir *d, unsigned int level, struct amd_northbridge *nb)
{
	memset(d, 0, sizeof(*d));
	d->leaf.level = level;
	d->leaf.priv = nb;
	cpumask_set_cpu(0, &d->leaf.shared_cpu_map);
	dev_set_drvdata(&d->dev, &d->leaf);
	d->group = cache_get_priv_group(&d->leaf);
}

static struct device_attribute *l3_file(struct l3_dir *d, const char *name)
{
	for (struct attribute **a = d->group->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return NULL;
}

static bool l3_visible(struct l3_dir *d, const char *name)
{
	struct device_attribute *a = l3_file(d, name);

	return a && d->group->is_visible(&d->dev.kobj, &a->attr, 0) != 0;
}

static ssize_t l3_read(struct l3_dir *d, const char *name, char *buf)
{
	memset(buf, 0, 64);
	return l3_file(d, name)->show(&d->dev, l3_file(d, name), buf);
}

static ssize_t l3_write(struct l3_dir *d, const char *name, const char *text)
{
	return l3_file(d, name)->store(&d->dev, l3_file(d, name), text, strlen(text));
}

// The table the files see is the system's: the fixture's takes its place for the case.
static struct amd_northbridge_info l3_swap_table(struct amd_northbridge_info *info)
{
	struct amd_northbridge_info old = amd_northbridges;

	amd_northbridges = *info;
	return old;
}

static void l3_files_visible(struct ktest *t)
{
	static const struct {
		struct amd_nb_cpu cpu;
		bool disable, subcaches;
	} cases[] = {
		{ { 0x10, 0x09, 0, true }, false, false },
		{ { 0x10, 0x09, 1, true }, true, false },
		{ { 0x15, 0x02, 0, true }, true, true },
		{ { 0x15, 0x02, 0, false }, false, false }, // no L3, no L3 features
	};
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);
	struct l3_dir d;

	KTEST_ASSERT(t, fp);
	for (const auto &c : cases) {
		struct amd_northbridge_info info = {};

		KTEST_ASSERT(t, amd_northbridges_fill(&info, &c.cpu) == 0);
		struct amd_northbridge_info old = l3_swap_table(&info);
		l3_dir_init(&d, 3, &info.nb[0]);
		KTEST_EXPECT(t, d.group);
		if (d.group) {
			bool disable0 = l3_visible(&d, "cache_disable_0");
			bool disable1 = l3_visible(&d, "cache_disable_1");
			bool sub = l3_visible(&d, "subcaches");
			KTEST_EXPECT_MSG(t, disable0 == c.disable && disable1 == c.disable &&
					 sub == c.subcaches,
					 "family %#x model %#x stepping %u: %d %d %d", c.cpu.family,
					 c.cpu.model, c.cpu.stepping, disable0, disable1, sub);
		}
		// Only the L3 leaf with a northbridge has the group.
		l3_dir_init(&d, 2, &info.nb[0]);
		KTEST_EXPECT(t, d.group == NULL);
		l3_dir_init(&d, 3, NULL);
		KTEST_EXPECT(t, d.group == NULL);
		amd_northbridges = old;
		amd_northbridges_free(&info);
	}
	fake_pci_free(fp);
}

static struct cred *l3_creds_without_admin(void)
{
	struct cred *weak = prepare_creds();

	if (weak)
		cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
	return weak;
}

static void l3_cache_disable(struct ktest *t)
{
	static const struct amd_nb_cpu fam10 = { 0x10, 0x0a, 0, true };
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);
	struct amd_northbridge_info info = {};
	struct ktest_log log;
	struct l3_dir d;
	char buf[64];

	KTEST_ASSERT(t, fp);
	// The two slots, free, in the misc function's extended configuration space.
	for (int reg = 0x1bc; reg <= 0x1c0; reg += 4) {
		misc[0]->wmask[reg >> 2] = ~0u;
		fake_pci_set(misc[0], reg, 4, 0);
	}
	fake_pci_set(misc[0], 0x1c4, 4, 0x0000); // units 1, 1, 2, 2: indices up to 2047
	KTEST_ASSERT(t, amd_northbridges_fill(&info, &fam10) == 0);
	amd_calc_l3_indices(&info.nb[0], fam10.family);
	struct amd_northbridge_info old = l3_swap_table(&info);
	l3_dir_init(&d, 3, &info.nb[0]);
	KTEST_ASSERT(t, d.group);

	KTEST_EXPECT_EQ(t, l3_read(&d, "cache_disable_0", buf), 5);
	KTEST_EXPECT_STREQ(t, buf, "FREE\n");

	// Each of the four subcaches is marked, then made final: two writes apiece.
	unsigned int writes = misc[0]->writes;
	// As "echo" writes it, newline and all.
	KTEST_EXPECT_EQ(t, l3_write(&d, "cache_disable_0", "1500\n"), 5);
	KTEST_EXPECT_EQ(t, misc[0]->writes, writes + 8);
	KTEST_EXPECT_EQ(t, fake_pci_get(misc[0], 0x1bc, 4), 1500u | 3u << 20 | 3u << 30);
	KTEST_EXPECT_EQ(t, l3_read(&d, "cache_disable_0", buf), 5);
	KTEST_EXPECT_STREQ(t, buf, "1500\n");
	KTEST_EXPECT_EQ(t, l3_read(&d, "cache_disable_1", buf), 5);
	KTEST_EXPECT_STREQ(t, buf, "FREE\n");

	static const struct {
		const char *file, *text;
		ssize_t want;
		bool warned;
	} refused[] = {
		{ "cache_disable_1", "1500", -EEXIST, true }, // the other slot has it
		{ "cache_disable_0", "7", -EEXIST, true },    // the slot is in use
		{ "cache_disable_1", "2048", -EINVAL, false }, // beyond the cache
		{ "cache_disable_1", "x12", -EINVAL, false },
		{ "cache_disable_1", "", -EINVAL, false },
	};
	for (const auto &r : refused) {
		writes = misc[0]->writes;
		ktest_log_start(&log);
		ssize_t got = l3_write(&d, r.file, r.text);
		int warnings = ktest_log_count(&log, "in use/index already disabled!");
		KTEST_EXPECT_MSG(t, got == r.want && warnings == (r.warned ? 1 : 0),
				 "%s \"%s\": %d, %d warnings", r.file, r.text, (int)got, warnings);
		KTEST_EXPECT_EQ(t, misc[0]->writes, writes);
	}

	// Without the administration capability nothing is written.
	struct cred *weak = l3_creds_without_admin();
	KTEST_ASSERT(t, weak);
	const struct cred *saved = override_creds(weak);
	writes = misc[0]->writes;
	ssize_t got = l3_write(&d, "cache_disable_1", "12");
	revert_creds(saved);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, got, -EPERM);
	KTEST_EXPECT_EQ(t, misc[0]->writes, writes);

	// A second index in the other slot, on a family-15h-style cache of one subcache only.
	info.nb[0].l3_cache.subcaches[0] = info.nb[0].l3_cache.subcaches[1] = 0;
	info.nb[0].l3_cache.subcaches[2] = 0;
	writes = misc[0]->writes;
	KTEST_EXPECT_EQ(t, l3_write(&d, "cache_disable_1", "12"), 2);
	KTEST_EXPECT_EQ(t, misc[0]->writes, writes + 2);
	KTEST_EXPECT_EQ(t, fake_pci_get(misc[0], 0x1c0, 4), 12u | 3u << 20 | 3u << 30);
	KTEST_EXPECT_EQ(t, l3_read(&d, "cache_disable_1", buf), 3);
	KTEST_EXPECT_STREQ(t, buf, "12\n");

	amd_northbridges = old;
	amd_northbridges_free(&info);
	fake_pci_free(fp);
}

static void l3_subcaches_file(struct ktest *t)
{
	static const struct amd_nb_cpu fam15 = { 0x15, 0x01, 0, true };
	const u32 reset = 0xfu << 4 | (0xfu ^ 2) << 26; // compute unit 1 as the firmware left it
	struct fake_fn *misc[2], *link[2];
	struct fake_pci *fp = two_nodes(misc, link);
	struct amd_northbridge_info info = {};
	struct l3_dir d;
	char buf[64];

	KTEST_ASSERT(t, fp);
	link[0]->wmask[0x1d4 >> 2] = ~0u;
	misc[0]->wmask[0x1b8 >> 2] = ~0u;
	fake_pci_set(link[0], 0x1d4, 4, reset);
	KTEST_ASSERT(t, amd_northbridges_fill(&info, &fam15) == 0);
	struct amd_northbridge_info old = l3_swap_table(&info);
	// The leaf's first CPU is on node 0, in compute unit 1.
	u16 llc_id = per_cpu(cpu_llc_id, 0);
	u8 cuid = cpu_data(0).compute_unit_id;
	per_cpu(cpu_llc_id, 0) = 0;
	cpu_data(0).compute_unit_id = 1;
	l3_dir_init(&d, 3, &info.nb[0]);
	KTEST_ASSERT(t, d.group);

	KTEST_EXPECT_EQ(t, l3_read(&d, "subcaches", buf), 2);
	KTEST_EXPECT_STREQ(t, buf, "f\n");
	KTEST_EXPECT_EQ(t, l3_write(&d, "subcaches", "5\n"), 2);
	KTEST_EXPECT_EQ(t, fake_pci_get(link[0], 0x1d4, 4), 0x5u << 4 | (0xfu ^ 2) << 26);
	KTEST_EXPECT_EQ(t, l3_read(&d, "subcaches", buf), 2);
	KTEST_EXPECT_STREQ(t, buf, "5\n");

	static const char *const refused[] = { "10", "g", "" };
	for (const char *text : refused) {
		unsigned int writes = link[0]->writes;
		ssize_t got = l3_write(&d, "subcaches", text);
		KTEST_EXPECT_MSG(t, got == -EINVAL, "\"%s\": %d", text, (int)got);
		KTEST_EXPECT_EQ(t, link[0]->writes, writes);
	}
	struct cred *weak = l3_creds_without_admin();
	KTEST_ASSERT(t, weak);
	const struct cred *saved = override_creds(weak);
	ssize_t got = l3_write(&d, "subcaches", "f");
	revert_creds(saved);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, got, -EPERM);
	KTEST_EXPECT_EQ(t, fake_pci_get(link[0], 0x1d4, 4), 0x5u << 4 | (0xfu ^ 2) << 26);

	per_cpu(cpu_llc_id, 0) = llc_id;
	cpu_data(0).compute_unit_id = cuid;
	amd_northbridges = old;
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
	    KTEST_CASE(l3_partitioning), KTEST_CASE(l3_indices), KTEST_CASE(l3_files_visible),
	    KTEST_CASE(l3_cache_disable), KTEST_CASE(l3_subcaches_file), KTEST_CASE(early_check));
