// The ip6frag_* knobs: defaults and modes, the time shown in seconds and kept in ticks, and the
// thresholds that bound each other.
#include "addrconf_fixture.h"
#include <norvo/sysctl.h>
#include <norvo/err.h>

// Drives the knobs through their proc files: defaults and modes first, then writes, comparing each
// write's result with the field of init_net behind the knob. That namespace state is shared, so
// whatever a step changes is put back before the case ends.
static void frag_knobs(struct ktest *t)
{
	static const struct {
		const char *name;
		long dflt;
	} knobs[] = {
		{ "ip6frag_high_thresh", 4194304 },
		{ "ip6frag_low_thresh", 3145728 },
		{ "ip6frag_time", 60 },
		{ "ip6frag_secret_interval", 0 },
	};
	char p[128];

	KTEST_ASSERT(t, ac_proc_mounted(t));
	for (const auto &k : knobs) {
		snprintf(p, sizeof(p), AC_SYS "%s", k.name);
		KTEST_EXPECT_MSG(t, ac_read_int(p) == k.dflt, "%s reads %ld", k.name, ac_read_int(p));
		KTEST_EXPECT_MSG(t, (ktest_mode_of(p) & 0777) == 0644, "%s mode %o", k.name,
				 ktest_mode_of(p) & 0777);
	}

	// A successful write returns one more than the number of digits: 2 for 5, and 8 for the seven
	// digits of 1048576.
	KTEST_EXPECT_EQ(t, ac_write_int(AC_SYS "ip6frag_time", 5), 2L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.frags.timeout, 5 * HZ);
	ac_write_int(AC_SYS "ip6frag_time", 60);
	KTEST_EXPECT_EQ(t, init_net.ipv6.frags.timeout, 60 * HZ);

	// Each threshold refuses to cross the other and keeps its value.
	static const struct {
		const char *name;
		long value, result;
		int *field;
		long after;
	} bounds[] = {
		{ "ip6frag_high_thresh", 3145727, -EINVAL, &init_net.ipv6.frags.high_thresh, 4194304 },
		{ "ip6frag_low_thresh", 4194305, -EINVAL, &init_net.ipv6.frags.low_thresh, 3145728 },
		{ "ip6frag_low_thresh", -1, -EINVAL, &init_net.ipv6.frags.low_thresh, 3145728 },
		{ "ip6frag_low_thresh", 1048576, 8, &init_net.ipv6.frags.low_thresh, 1048576 },
		{ "ip6frag_low_thresh", 3145728, 8, &init_net.ipv6.frags.low_thresh, 3145728 },
	};
	// Row order matters: 3145727 and 4194305 each miss the other threshold's default by one, and
	// the last row restores what the row before it lowered.
	for (const auto &c : bounds) {
		snprintf(p, sizeof(p), AC_SYS "%s", c.name);
		KTEST_EXPECT_MSG(t, ac_write_int(p, c.value) == c.result, "%s=%ld", c.name, c.value);
		KTEST_EXPECT_MSG(t, *c.field == c.after, "%s is %d", c.name, *c.field);
	}
}

KTEST_SUITE(ip6_frag_sysctl,
	KTEST_CASE(frag_knobs));
