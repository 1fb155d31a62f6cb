// Endpoint migration: which requests are refused, how templates change (tunnel templates move,
// transport templates only count), and that a moved SA keeps its keys and sequence numbers.
#include "xfrm_fixture.h"
#include <norvo/errno.h>
#include <norvo/err.h>

static constexpr xfrm_address_t OLD_D = xfx_addr4(192, 0, 2, 1);
static constexpr xfrm_address_t OLD_S = xfx_addr4(192, 0, 2, 2);
static constexpr xfrm_address_t NEW_D = xfx_addr4(198, 51, 100, 1);
static constexpr xfrm_address_t NEW_S = xfx_addr4(198, 51, 100, 2);

static struct xfrm_migrate mig(xfrm_address_t od, xfrm_address_t os, xfrm_address_t nd,
			       xfrm_address_t ns, u8 mode)
{
	struct xfrm_migrate m = {};

	m.old_daddr = od;
	m.old_saddr = os;
	m.new_daddr = nd;
	m.new_saddr = ns;
	m.proto = IPPROTO_AH;
	m.mode = mode;
	m.reqid = 1;
	m.old_family = AF_INET;
	m.new_family = AF_INET;
	return m;
}

static struct xfrm_selector tunnel_sel(void)
{
	struct xfrm_selector sel = {};

	sel.family = AF_INET;
	sel.daddr.a4 = xfx_ip4(10, 1, 0, 0);
	sel.prefixlen_d = 16;
	sel.saddr.a4 = xfx_ip4(10, 2, 0, 0);
	sel.prefixlen_s = 16;
	return sel;
}

static struct xfrm_policy *tunnel_policy(struct net *net, u8 mode)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->selector = tunnel_sel();
	pol->xfrm_nr = 1;
	pol->xfrm_vec[0].id.daddr = OLD_D;
	pol->xfrm_vec[0].id.proto = IPPROTO_AH;
	pol->xfrm_vec[0].saddr = OLD_S;
	pol->xfrm_vec[0].encap_family = AF_INET;
	pol->xfrm_vec[0].mode = mode;
	pol->xfrm_vec[0].reqid = 1;
	if (xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0)) {
		pol->walk.dead = 1;
		xfrm_pol_put(pol);
		return NULL;
	}
	return pol; // the creator's reference stays with the caller
}

static void requests_refused(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_selector sel = tunnel_sel();
	struct xfrm_migrate m[XFRM_MAX_DEPTH + 1];
	static constexpr xfrm_address_t zero = {};

	KTEST_ASSERT(t, net);
	for (auto &e : m)
		e = mig(OLD_D, OLD_S, NEW_D, NEW_S, XFRM_MODE_TUNNEL);
	for (int i = 0; i <= XFRM_MAX_DEPTH; i++)
		m[i].reqid = i + 1; // distinct entries

	KTEST_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, m, 0, NULL, net), -EINVAL);
	KTEST_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, m, 7, NULL, net), -EINVAL);

	static const struct {
		const char *what;
		bool same, zero_new, dup, bad_family;
	} cases[] = {
		{ "new addresses equal the old", true, false, false, false },
		{ "new destination unspecified", false, true, false, false },
		{ "two equal entries", false, false, true, false },
		{ "unknown family", false, false, false, true },
	};
	for (const auto &c : cases) {
		struct xfrm_migrate r[2] = { mig(OLD_D, OLD_S, NEW_D, NEW_S, XFRM_MODE_TUNNEL),
					     mig(OLD_D, OLD_S, NEW_D, NEW_S, XFRM_MODE_TUNNEL) };
		r[1].reqid = 2;
		if (c.same)
			r[0] = mig(OLD_D, OLD_S, OLD_D, OLD_S, XFRM_MODE_TUNNEL);
		if (c.zero_new)
			r[0].new_daddr = zero;
		if (c.dup)
			r[1].reqid = r[0].reqid;
		if (c.bad_family)
			r[1].new_family = 99;
		KTEST_EXPECT_MSG(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, r, 2, NULL, net) == -EINVAL,
				 "%s", c.what);
	}
	// A valid request without a policy.
	KTEST_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, m, 1, NULL, net), -ENOENT);
	xfx_net_destroy(net);
}

static void tunnel_sa_moves_with_its_sequence_numbers(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_selector sel = tunnel_sel();
	struct xfrm_migrate m = mig(OLD_D, OLD_S, NEW_D, NEW_S, XFRM_MODE_TUNNEL);
	struct xfrm_policy *pol;
	struct xfrm_state *x, *moved, *old;
	int genid;

	KTEST_ASSERT(t, net);
	xfx_engine_ready();
	pol = tunnel_policy(net, XFRM_MODE_TUNNEL);
	KTEST_ASSERT(t, pol);
	genid = atomic_read(&pol->genid);

	x = xfx_state(net, IPPROTO_AH, 0x700, OLD_D, OLD_S, 1, XFRM_MODE_TUNNEL);
	KTEST_ASSERT(t, x);
	x->props.replay_window = 32;
	KTEST_ASSERT(t, xfrm_init_state(x) == 0);
	KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);
	xfrm_state_hold(x);
	x->replay.oseq = 5000; // packets already sent under this SPI
	x->replay.seq = 4000;
	x->replay.bitmap = 0xffff;

	KTEST_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &m, 1, NULL,
					net),
			0);

	KTEST_EXPECT_EQ(t, pol->xfrm_vec[0].id.daddr.a4, NEW_D.a4);
	KTEST_EXPECT_EQ(t, pol->xfrm_vec[0].saddr.a4, NEW_S.a4);
	KTEST_EXPECT_NE(t, atomic_read(&pol->genid), genid);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);

	old = xfrm_state_lookup(net, 0, &OLD_D, htonl(0x700), IPPROTO_AH, AF_INET);
	KTEST_EXPECT(t, old == NULL);
	moved = xfrm_state_lookup(net, 0, &NEW_D, htonl(0x700), IPPROTO_AH, AF_INET);
	KTEST_ASSERT(t, moved);
	KTEST_EXPECT_EQ(t, moved->props.saddr.a4, NEW_S.a4);
	KTEST_EXPECT_EQ(t, moved->km.state, XFRM_STATE_VALID);
	// The peer has seen numbers up to 5000: starting again at 1 would be refused as replays.
	KTEST_EXPECT_EQ(t, moved->replay.oseq, 5000);
	KTEST_EXPECT_EQ(t, moved->replay.seq, 4000);
	KTEST_EXPECT_EQ(t, moved->replay.bitmap, 0xffff);
	xfrm_state_put(moved);
	if (old)
		xfrm_state_put(old);
	xfrm_state_put(x);
	xfrm_pol_put(pol);
	xfx_net_destroy(net);
}

static void transport_template_counts_but_does_not_move(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_selector sel = tunnel_sel();
	struct xfrm_migrate m = mig(OLD_D, OLD_S, NEW_D, NEW_S, XFRM_MODE_TRANSPORT);
	struct xfrm_policy *pol;
	int genid;

	KTEST_ASSERT(t, net);
	pol = tunnel_policy(net, XFRM_MODE_TRANSPORT);
	KTEST_ASSERT(t, pol);
	genid = atomic_read(&pol->genid);
	KTEST_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &m, 1, NULL,
					net),
			0);
	KTEST_EXPECT_EQ(t, pol->xfrm_vec[0].id.daddr.a4, OLD_D.a4);
	KTEST_EXPECT_EQ(t, atomic_read(&pol->genid), genid);

	// A request no template matches changes nothing and says so.
	m = mig(OLD_D, OLD_S, NEW_D, NEW_S, XFRM_MODE_BEET);
	KTEST_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &m, 1, NULL,
					net),
			-ENODATA);
	xfrm_pol_put(pol);
	xfx_net_destroy(net);
}

KTEST_SUITE(xfrm_migrate,
	    KTEST_CASE(requests_refused),
	    KTEST_CASE(tunnel_sa_moves_with_its_sequence_numbers),
	    KTEST_CASE(transport_template_counts_but_does_not_move));
