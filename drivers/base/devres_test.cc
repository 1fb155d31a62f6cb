// Managed device resources: release order, groups that nest, overlap, stay open or are
// dissolved, lookups, and the managed memory, action and page helpers with their misuse warnings.
#include <norvo/ktest.h>
#include <norvo/device.h>
#include <norvo/devres.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>

// ---- fixture: a bare device and resources that record their release --------------------------

static void kt_dev_release(struct device *dev)
{
	kfree(dev);
}

static struct device *kt_device(void)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (dev) {
		device_initialize(dev);
		dev_set_name(dev, "kt-devres");
		dev->release = kt_dev_release;
	}
	return dev;
}

static char released[32];

static void named_release(struct device *, void *res)
{
	size_t n = strlen(released);

	if (n + 1 < sizeof(released)) {
		released[n] = *(char *)res;
		released[n + 1] = '\0';
	}
}

static void *add_named(struct device *dev, char name)
{
	char *res = (char *)devres_alloc(named_release, sizeof(char), GFP_KERNEL);

	if (res) {
		*res = name;
		devres_add(dev, res);
	}
	return res;
}

// Group ids are the addresses of these bytes, so that tables can name them by number.
static char group_ids[4];

// Runs a script of space-separated steps: a letter adds a resource of that name, "oN" opens
// group N, "cN" closes it, "c" closes the newest open group.
static bool run_script(struct device *dev, const char *script)
{
	for (const char *p = script; *p; p++) {
		if (*p == ' ')
			continue;
		if (*p >= 'A' && *p <= 'Z') {
			if (!add_named(dev, *p))
				return false;
		} else if (*p == 'o') {
			p++;
			if (!devres_open_group(dev, &group_ids[*p - '0'], GFP_KERNEL))
				return false;
		} else if (*p == 'c') {
			if (p[1] >= '0' && p[1] <= '9')
				devres_close_group(dev, &group_ids[*++p - '0']);
			else
				devres_close_group(dev, NULL);
		}
	}
	return true;
}

static void release_order_and_groups(struct ktest *t)
{
	static const struct {
		const char *script;
		int group;	    // released first (0: everything)
		bool dissolve;	    // removed instead of released
		const char *first;  // what that releases, newest first
		int count;
		const char *rest;   // what releasing everything then releases
	} cases[] = {
		{ "A B C", 0, false, "CBA", 3, "" },
		{ "o1 A c1 B", 1, false, "A", 1, "B" },
		{ "o1 A o2 B c2 c1", 2, false, "B", 1, "A" },
		{ "o1 A o2 B c2 c1 C", 1, false, "BA", 2, "C" },
		// Still open: everything after its open marker goes.
		{ "A o1 B C", 1, false, "CB", 2, "A" },
		// G2 only overlaps G1: its resource inside G1's span goes, the group survives.
		{ "o1 A o2 B c1 C c2", 1, false, "BA", 2, "C" },
		// Dissolved: the resources stay, now outside any group.
		{ "o1 A c1 B", 1, true, "", 0, "BA" },
	};

	for (const auto &c : cases) {
		struct device *dev = kt_device();
		int n;

		KTEST_ASSERT(t, dev != NULL);
		KTEST_ASSERT(t, run_script(dev, c.script));
		released[0] = '\0';
		if (c.dissolve) {
			devres_remove_group(dev, &group_ids[c.group]);
			n = 0;
		} else if (c.group) {
			n = devres_release_group(dev, &group_ids[c.group]);
		} else {
			n = devres_release_all(dev);
		}
		KTEST_EXPECT_STREQ(t, released, c.first);
		KTEST_EXPECT_EQ(t, n, c.count);
		released[0] = '\0';
		KTEST_EXPECT_EQ(t, devres_release_all(dev), (int)strlen(c.rest));
		KTEST_EXPECT_STREQ(t, released, c.rest);
		KTEST_EXPECT(t, list_empty(&dev->devres_head));
		put_device(dev);
	}
}

static void group_ids_and_misuse(struct ktest *t)
{
	struct device *dev = kt_device();
	void *anon, *id;

	KTEST_ASSERT(t, dev != NULL);
	// Without an id the group is its own id, and a NULL close finds the newest open one.
	anon = devres_open_group(dev, NULL, GFP_KERNEL);
	KTEST_ASSERT(t, anon != NULL);
	id = devres_open_group(dev, &group_ids[3], GFP_KERNEL);
	KTEST_EXPECT(t, id == &group_ids[3]);
	add_named(dev, 'X');
	devres_close_group(dev, NULL);
	add_named(dev, 'Y');
	devres_close_group(dev, NULL);
	released[0] = '\0';
	KTEST_EXPECT_EQ(t, devres_release_group(dev, anon), 2);
	KTEST_EXPECT_STREQ(t, released, "YX");

	// Groups the device does not have: warnings, nothing else.
	KTEST_FAULT_BEGIN(t);
	devres_close_group(dev, &group_ids[1]);
	devres_remove_group(dev, &group_ids[1]);
	KTEST_EXPECT_EQ(t, devres_release_group(dev, &group_ids[1]), 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, list_empty(&dev->devres_head));
	put_device(dev);
}

static int match_name(struct device *, void *res, void *data)
{
	return *(char *)res == *(char *)data;
}

static void lookups(struct ktest *t)
{
	struct device *dev = kt_device();
	char *a, *b, *dup, *got;
	char want;

	KTEST_ASSERT(t, dev != NULL);
	a = (char *)add_named(dev, 'A');
	b = (char *)add_named(dev, 'B');
	KTEST_ASSERT(t, a && b);

	// Newest first without a match; with one, the one it accepts.
	KTEST_EXPECT(t, devres_find(dev, named_release, NULL, NULL) == b);
	want = 'A';
	KTEST_EXPECT(t, devres_find(dev, named_release, match_name, &want) == a);
	want = 'Z';
	KTEST_EXPECT(t, devres_find(dev, named_release, match_name, &want) == NULL);

	// An equal one present: it is returned and the new one is never added.
	dup = (char *)devres_alloc(named_release, sizeof(char), GFP_KERNEL);
	KTEST_ASSERT(t, dup != NULL);
	*dup = 'A';
	want = 'A';
	got = (char *)devres_get(dev, dup, match_name, &want);
	KTEST_EXPECT(t, got == a);
	// None present: the new one is added.
	dup = (char *)devres_alloc(named_release, sizeof(char), GFP_KERNEL);
	KTEST_ASSERT(t, dup != NULL);
	*dup = 'C';
	want = 'C';
	got = (char *)devres_get(dev, dup, match_name, &want);
	KTEST_EXPECT(t, got == dup);

	released[0] = '\0';
	want = 'B';
	KTEST_EXPECT(t, devres_remove(dev, named_release, match_name, &want) == b);
	devres_free(b);
	want = 'A';
	KTEST_EXPECT_EQ(t, devres_destroy(dev, named_release, match_name, &want), 0);
	KTEST_EXPECT_EQ(t, devres_destroy(dev, named_release, match_name, &want), -ENOENT);
	KTEST_EXPECT_STREQ(t, released, "");
	want = 'C';
	KTEST_EXPECT_EQ(t, devres_release(dev, named_release, match_name, &want), 0);
	KTEST_EXPECT_STREQ(t, released, "C");
	KTEST_EXPECT_EQ(t, devres_release(dev, named_release, match_name, &want), -ENOENT);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 0);
	put_device(dev);
}

static void count_each(struct device *, void *res, void *data)
{
	strncat((char *)data, (char *)res, 1);
}

static void for_each_res_newest_first(struct ktest *t)
{
	struct device *dev = kt_device();
	char seen[8] = "";
	char want = 'B';

	KTEST_ASSERT(t, dev != NULL);
	KTEST_ASSERT(t, run_script(dev, "A B C B"));
	devres_for_each_res(dev, named_release, NULL, NULL, count_each, seen);
	KTEST_EXPECT_STREQ(t, seen, "BCBA");
	seen[0] = '\0';
	devres_for_each_res(dev, named_release, match_name, &want, count_each, seen);
	KTEST_EXPECT_STREQ(t, seen, "BB");
	devres_for_each_res(dev, named_release, NULL, NULL, NULL, seen);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 4);
	put_device(dev);
}

// ---- managed helpers -------------------------------------------------------------------------

static int action_runs;

static void count_action(void *data)
{
	action_runs += (int)(long)data;
}

static void managed_helpers(struct ktest *t)
{
	struct device *dev = kt_device();
	char *s, *p;
	void *plain;
	unsigned long pages;

	KTEST_ASSERT(t, dev != NULL);
	KTEST_EXPECT(t, devm_kstrdup(dev, NULL, GFP_KERNEL) == NULL);
	s = devm_kstrdup(dev, "board", GFP_KERNEL);
	KTEST_ASSERT(t, s != NULL);
	KTEST_EXPECT_STREQ(t, s, "board");
	p = devm_kasprintf(dev, GFP_KERNEL, "%s-%d", s, 42);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_STREQ(t, p, "board-42");
	p = (char *)devm_kmemdup(dev, "abc", 3, GFP_KERNEL);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT_MEMEQ(t, p, "abc", 3);
	p = (char *)devm_kzalloc(dev, 64, GFP_KERNEL);
	KTEST_ASSERT(t, p != NULL);
	KTEST_EXPECT(t, !memchr_inv(p, 0, 64));
	devm_kfree(dev, p);

	// Memory the device does not manage: a warning, and it is not freed.
	plain = kmalloc(16, GFP_KERNEL);
	KTEST_ASSERT(t, plain != NULL);
	KTEST_FAULT_BEGIN(t);
	devm_kfree(dev, plain);
	KTEST_FAULT_END(t);
	kfree(plain);

	action_runs = 0;
	KTEST_EXPECT_EQ(t, devm_add_action(dev, count_action, (void *)1L), 0);
	KTEST_EXPECT_EQ(t, devm_add_action(dev, count_action, (void *)10L), 0);
	devm_remove_action(dev, count_action, (void *)10L);
	KTEST_FAULT_BEGIN(t);
	devm_remove_action(dev, count_action, (void *)10L);
	KTEST_FAULT_END(t);

	pages = devm_get_free_pages(dev, GFP_KERNEL, 1);
	KTEST_ASSERT(t, pages != 0);
	devm_free_pages(dev, pages);
	KTEST_FAULT_BEGIN(t);
	devm_free_pages(dev, pages);
	KTEST_FAULT_END(t);
	KTEST_EXPECT(t, devm_get_free_pages(dev, GFP_KERNEL, 0) != 0);

	// Left: the string, the printed one, the copy, one action and one page.
	KTEST_EXPECT_EQ(t, action_runs, 0);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 5);
	KTEST_EXPECT_EQ(t, action_runs, 1);
	put_device(dev);
}

static void release_all_needs_a_list(struct ktest *t)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);

	KTEST_ASSERT(t, dev != NULL);
	KTEST_FAULT_BEGIN(t);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), -ENODEV);
	KTEST_FAULT_END(t);
	kfree(dev);
}

KTEST_SUITE(devres, KTEST_CASE(release_order_and_groups), KTEST_CASE(group_ids_and_misuse),
	    KTEST_CASE(lookups), KTEST_CASE(for_each_res_newest_first),
	    KTEST_CASE(managed_helpers), KTEST_CASE(release_all_needs_a_list));
