// The typed minimum and maximum: each argument read once, and still usable where a constant is
// needed.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/types.h>

static_assert(min_t(int, 3, -2) == -2 && max_t(int, 3, -2) == 3);
static_assert(min_t(u8, 300, 7) == 7 && max_t(u8, 300, 7) == 44); // the cast comes first
static_assert(clamp_t(int, 12, 0, 10) == 10 && clamp_t(int, -1, 0, 10) == 0);

// A value that another CPU moves between two reads: the first read is below the bound, the next
// one is not.
struct moving_value {
	unsigned int reads;
	unsigned int values[2];

	unsigned int read() { return values[reads++ & 1]; }
};

static void minmax_reads_each_argument_once(struct ktest *t)
{
	static const struct {
		bool minimum;
		unsigned int first, second, bound, expect;
	} cases[] = {
		{ true, 5, 20, 10, 5 },	  // below the bound, then above it
		{ true, 20, 5, 10, 10 },  // above, then below
		{ false, 20, 5, 10, 20 }, // above the floor, then below it
		{ false, 5, 20, 10, 10 },
	};
	for (const auto &c : cases) {
		struct moving_value v = { 0, { c.first, c.second } };
		unsigned int got = c.minimum ? min_t(unsigned int, v.read(), c.bound)
					     : max_t(unsigned int, v.read(), c.bound);
		KTEST_EXPECT(t, got == c.expect);
		KTEST_EXPECT(t, v.reads == 1);
	}

	struct moving_value v = { 0, { 12, 3 } };
	KTEST_EXPECT(t, clamp_t(unsigned int, v.read(), 0u, 10u) == 10);
	KTEST_EXPECT(t, v.reads == 1);
}

KTEST_SUITE(minmax, KTEST_CASE(minmax_reads_each_argument_once));
