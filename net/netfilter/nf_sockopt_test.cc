// Socket-option ranges: overlapping ranges of one family refused, other families and adjacent
// ranges accepted, and IPv4's option calls reaching the registrant for the numbers it claims.
#include <norvo/ktest.h>
#include <norvo/uaccess.h>
#include <norvo/in.h>
#include <norvo/netfilter.h>
#include "../ipv4/ip_sock_fixture.h"

// What fx_set last received. ipv4_dispatch resets the number and the value before each row, so it
// can tell a call that reached the registrant from one refused earlier.
static int fx_set_opt, fx_set_val;
static unsigned int fx_set_len;

static int fx_set(struct sock *, int optval, void __user *user, unsigned int len)
{
	fx_set_opt = optval;
	fx_set_len = len;
	if (len != sizeof(int))
		return -EINVAL;
	return copy_from_user(&fx_set_val, user, sizeof(int)) ? -EFAULT : 0;
}

static int fx_get(struct sock *, int optval, void __user *user, int *len)
{
	// The value is derived from the option number, so a reader can see which number arrived: 68
	// reads back as 68000.
	int val = optval * 1000;

	if (*len < (int)sizeof(val))
		return -EINVAL;
	*len = sizeof(val);
	return copy_to_user(user, &val, sizeof(val)) ? -EFAULT : 0;
}

// The owner is left null by the initialiser, so no module reference stands behind these ranges.
static void fx_range(struct nf_sockopt_ops *ops, u8 pf, int set_min, int set_max, int get_min,
		     int get_max)
{
	*ops = (struct nf_sockopt_ops){
		.pf = pf,
		.set_optmin = set_min,
		.set_optmax = set_max,
		.set = fx_set,
		.get_optmin = get_min,
		.get_optmax = get_max,
		.get = fx_get,
	};
}

static void overlapping_ranges(struct ktest *t)
{
	// Each row is tried against [66, 70). Upper ends are exclusive: [64, 68) shares 66 and 67 and
	// is refused, while [60, 66) and [70, 72) only touch it. The empty range 0, 0 overlaps
	// nothing, so a refused row tests its set or its get range alone.
	static const struct {
		const char *name;
		u8 pf;
		int set_min, set_max, get_min, get_max;
		int ret;
	} cases[] = {
		{ "set range overlaps from below", NFPROTO_IPV4, 64, 68, 0, 0, -EBUSY },
		{ "set range inside", NFPROTO_IPV4, 67, 68, 0, 0, -EBUSY },
		{ "set range overlaps from above", NFPROTO_IPV4, 69, 80, 0, 0, -EBUSY },
		{ "get range overlaps", NFPROTO_IPV4, 0, 0, 60, 67, -EBUSY },
		{ "same numbers, other family", NFPROTO_IPV6, 64, 68, 64, 68, 0 },
		{ "adjacent below", NFPROTO_IPV4, 60, 66, 60, 66, 0 },
		{ "adjacent above", NFPROTO_IPV4, 70, 72, 70, 72, 0 },
	};
	// Registration links these structures into the global list, so each is unregistered before the
	// array goes out of scope.
	struct nf_sockopt_ops existing, ops[ARRAY_SIZE(cases)];

	fx_range(&existing, NFPROTO_IPV4, 66, 70, 66, 70);
	KTEST_ASSERT(t, nf_register_sockopt(&existing) == 0);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];

		fx_range(&ops[i], c.pf, c.set_min, c.set_max, c.get_min, c.get_max);
		int ret = nf_register_sockopt(&ops[i]);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.name, ret);
		// A refused range was never linked; unregistering it would delete a list node that is on
		// no list.
		if (!ret)
			nf_unregister_sockopt(&ops[i]);
	}
	// The same range again once the first is gone.
	nf_unregister_sockopt(&existing);
	fx_range(&ops[0], NFPROTO_IPV4, 64, 68, 64, 68);
	KTEST_EXPECT_EQ(t, nf_register_sockopt(&ops[0]), 0);
	nf_unregister_sockopt(&ops[0]);
}

// IPv4's option calls pass numbers IP does not know to the range that claims them.
static void ipv4_dispatch(struct ktest *t)
{
	// IPv4 claims [66, 70) for set but only [67, 70) for get, so 66 can be set and not read.
	// Number 64 lies in the IPv6 range alone and must stay unknown to an IPv4 call.
	static const struct {
		const char *name;
		int opt;
		bool get;
		int ret;
		int got; // value read back, or the value the registrant saw
	} cases[] = {
		{ "set, claimed", 67, false, 0, 4711 },
		{ "set, claimed by the other family only", 64, false, -ENOPROTOOPT, 0 },
		{ "set, unclaimed", 71, false, -ENOPROTOOPT, 0 },
		{ "get, claimed", 68, true, 0, 68000 },
		{ "get, in the set range only", 66, true, -ENOPROTOOPT, 0 },
		{ "get, unclaimed", 75, true, -ENOPROTOOPT, 0 },
	};
	struct nf_sockopt_ops v4, v6;

	fx_range(&v4, NFPROTO_IPV4, 66, 70, 67, 70);
	fx_range(&v6, NFPROTO_IPV6, 60, 66, 60, 66);
	KTEST_ASSERT(t, nf_register_sockopt(&v4) == 0);
	KTEST_ASSERT(t, nf_register_sockopt(&v6) == 0);
	struct socket *sock = ipsk_socket(t, SOCK_DGRAM, IPPROTO_UDP);
	if (!sock)
		goto out;
	for (const auto &c : cases) {
		int val = 0, ret;

		// No row uses -1, so a match with the option number below means that fx_set really ran for
		// this row.
		fx_set_opt = -1;
		fx_set_val = 0;
		if (c.get) {
			ret = ipsk_getint(sock, SOL_IP, c.opt, &val);
		} else {
			ret = ipsk_setint(sock, SOL_IP, c.opt, 4711);
			val = fx_set_opt == c.opt ? fx_set_val : 0;
		}
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.name, ret);
		KTEST_EXPECT_MSG(t, val == c.got, "%s: value %d", c.name, val);
	}
	sock_release(sock);
out:
	// Reached with or without a socket, so both ranges leave the list before their stack storage
	// goes.
	nf_unregister_sockopt(&v6);
	nf_unregister_sockopt(&v4);
}

KTEST_SUITE(nf_sockopt,
	KTEST_CASE(overlapping_ranges),
	KTEST_CASE(ipv4_dispatch));
