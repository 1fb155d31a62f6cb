// Device-number maps on a private map: the most specific range wins whatever the order of
// registration, a range over many majors reaches every number in it (also through buckets that
// majors 255 apart share), a probe's own narrower registration is consulted at once, a refusing
// lock ends the lookup, and unmapping takes only the exact registration.
#include <norvo/ktest.h>
#include <norvo/kobj_map.h>
#include <norvo/kobject.h>
#include <norvo/mutex.h>
#include <norvo/fs.h>
#include <norvo/errno.h>

static DEFINE_MUTEX(map_lock);
static struct kobj_map *map;

// The objects probes hand out are only compared, never used.
static struct kobject base_obj, obj_a, obj_b, obj_narrow;
static int base_calls;

static struct kobject *base_probe(dev_t, int *, void *)
{
	base_calls++;
	return &base_obj;
}

static struct kobject *probe_data(dev_t, int *, void *data)
{
	return (struct kobject *)data;
}

static struct kobj_map *test_map(struct ktest *t)
{
	if (!map)
		map = kobj_map_init(base_probe, &map_lock);
	KTEST_EXPECT(t, map);
	return map;
}

static void most_specific_wins(struct ktest *t)
{
	const dev_t narrow = MKDEV(4, 64), wide = MKDEV(4, 0);
	const unsigned long narrow_n = 192, wide_n = 1UL << MINORBITS;
	static const struct {
		dev_t dev;
		struct kobject *want;
		int index;
	} lookups[] = {
		{ MKDEV(4, 70), &obj_a, 6 },
		{ MKDEV(4, 10), &obj_b, 10 },
		{ MKDEV(4, 300), &obj_b, 300 },
		{ MKDEV(5, 0), &base_obj, (int)(MKDEV(5, 0) - 1) },
	};

	if (!test_map(t))
		return;
	// Both orders of registration: the bucket order, not the order of arrival, decides.
	for (int order = 0; order < 2; order++) {
		if (order == 0) {
			KTEST_ASSERT(t, kobj_map(map, narrow, narrow_n, NULL, probe_data, NULL, &obj_a) == 0);
			KTEST_ASSERT(t, kobj_map(map, wide, wide_n, NULL, probe_data, NULL, &obj_b) == 0);
		} else {
			KTEST_ASSERT(t, kobj_map(map, wide, wide_n, NULL, probe_data, NULL, &obj_b) == 0);
			KTEST_ASSERT(t, kobj_map(map, narrow, narrow_n, NULL, probe_data, NULL, &obj_a) == 0);
		}
		for (const auto &l : lookups) {
			int index = -1;

			KTEST_EXPECT(t, kobj_lookup(map, l.dev, &index) == l.want);
			KTEST_EXPECT_EQ(t, index, l.index);
		}
		kobj_unmap(map, narrow, narrow_n);
		kobj_unmap(map, wide, wide_n);
	}
}

// 300 majors from major 10: copies go into 255 buckets, so majors 265 to 309 are found through
// the copies of majors 10 to 54 that share their buckets.
static void range_over_many_majors(struct ktest *t)
{
	const dev_t first = MKDEV(10, 0);
	const unsigned long n = 300UL << MINORBITS;
	static const struct {
		unsigned int major, minor;
		bool inside;
	} lookups[] = {
		{ 10, 0, true }, { 264, 7, true }, { 265, 0, true }, { 309, 5, true },
		{ 310, 0, false }, { 9, 1048575, false },
	};

	if (!test_map(t))
		return;
	KTEST_ASSERT(t, kobj_map(map, first, n, NULL, probe_data, NULL, &obj_a) == 0);
	for (const auto &l : lookups) {
		dev_t dev = MKDEV(l.major, l.minor);
		int index = -1;

		KTEST_EXPECT(t, kobj_lookup(map, dev, &index) == (l.inside ? &obj_a : &base_obj));
		if (l.inside)
			KTEST_EXPECT_EQ(t, index, (int)(dev - first));
	}
	kobj_unmap(map, first, n);
	for (const auto &l : lookups) {
		int index;

		KTEST_EXPECT(t, kobj_lookup(map, MKDEV(l.major, l.minor), &index) == &base_obj);
	}
}

static int probe_calls;

// Finds nothing itself, but registers the number's real owner while it runs, as a driver
// loaded on demand would.
static struct kobject *registering_probe(dev_t dev, int *, void *)
{
	probe_calls++;
	kobj_map(map, dev, 1, NULL, probe_data, NULL, &obj_narrow);
	return NULL;
}

static struct kobject *empty_probe(dev_t, int *, void *)
{
	probe_calls++;
	return NULL;
}

static int refusing_lock(dev_t, void *)
{
	return -EBUSY;
}

// After a probe that finds nothing only strictly narrower ranges are tried: the one the probe
// registered, and never the base or the probe's own range again.
static void probe_retries(struct ktest *t)
{
	const dev_t range = MKDEV(20, 0), dev = MKDEV(20, 5);
	int index;

	if (!test_map(t))
		return;
	probe_calls = 0;
	KTEST_ASSERT(t, kobj_map(map, range, 16, NULL, registering_probe, NULL, NULL) == 0);
	KTEST_EXPECT(t, kobj_lookup(map, dev, &index) == &obj_narrow);
	KTEST_EXPECT_EQ(t, index, 0);
	KTEST_EXPECT_EQ(t, probe_calls, 1);
	kobj_unmap(map, dev, 1);
	kobj_unmap(map, range, 16);

	probe_calls = 0;
	base_calls = 0;
	KTEST_ASSERT(t, kobj_map(map, range, 16, NULL, empty_probe, NULL, NULL) == 0);
	KTEST_EXPECT(t, kobj_lookup(map, dev, &index) == NULL);
	KTEST_EXPECT_EQ(t, probe_calls, 1);
	KTEST_EXPECT_EQ(t, base_calls, 0);
	kobj_unmap(map, range, 16);

	// A lock that refuses ends the lookup without calling the probe.
	probe_calls = 0;
	KTEST_ASSERT(t, kobj_map(map, range, 16, NULL, empty_probe, refusing_lock, NULL) == 0);
	KTEST_EXPECT(t, kobj_lookup(map, dev, &index) == NULL);
	KTEST_EXPECT_EQ(t, probe_calls, 0);
	KTEST_EXPECT_EQ(t, base_calls, 0);
	kobj_unmap(map, range, 16);
}

static void unmap_is_exact(struct ktest *t)
{
	const dev_t dev = MKDEV(30, 0);
	int index;

	if (!test_map(t))
		return;
	KTEST_ASSERT(t, kobj_map(map, dev, 8, NULL, probe_data, NULL, &obj_a) == 0);
	KTEST_ASSERT(t, kobj_map(map, dev, 8, NULL, probe_data, NULL, &obj_b) == 0);
	// Equal ranges: the newest comes first.
	KTEST_EXPECT(t, kobj_lookup(map, dev + 1, &index) == &obj_b);
	kobj_unmap(map, dev, 4);
	kobj_unmap(map, dev + 1, 8);
	KTEST_EXPECT(t, kobj_lookup(map, dev + 1, &index) == &obj_b);
	kobj_unmap(map, dev, 8);
	KTEST_EXPECT(t, kobj_lookup(map, dev + 1, &index) == &obj_a);
	kobj_unmap(map, dev, 8);
	KTEST_EXPECT(t, kobj_lookup(map, dev + 1, &index) == &base_obj);
}

KTEST_SUITE(kobj_map, KTEST_CASE(most_specific_wins), KTEST_CASE(range_over_many_majors),
	    KTEST_CASE(probe_retries), KTEST_CASE(unmap_is_exact));
