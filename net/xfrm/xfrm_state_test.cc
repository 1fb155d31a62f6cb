// The SA database: add, update, lookups and deletion; SPI allocation; template resolution with
// larval SAs and their expiry; lifetimes by traffic; flush filters; table growth.
#include "xfrm_fixture.h"
#include <norvo/errno.h>
#include <norvo/err.h>

static constexpr xfrm_address_t D1 = xfx_addr4(10, 0, 0, 1);
static constexpr xfrm_address_t D2 = xfx_addr4(10, 0, 0, 9);
static constexpr xfrm_address_t S1 = xfx_addr4(10, 0, 0, 2);

static struct xfrm_state *lookup_spi(struct net *net, xfrm_address_t d, u32 spi, u8 proto)
{
	return xfrm_state_lookup(net, 0, &d, htonl(spi), proto, AF_INET);
}

static void add_lookup_delete(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_state *x, *dup, *f;

	KTEST_ASSERT(t, net);
	x = xfx_state(net, IPPROTO_ESP, 0x100, D1, S1, 1, XFRM_MODE_TRANSPORT);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);

	dup = xfx_state(net, IPPROTO_ESP, 0x100, D1, S1, 2, XFRM_MODE_TUNNEL);
	KTEST_EXPECT_EQ(t, xfrm_state_add(dup), -EEXIST);
	dup->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(dup);

	f = lookup_spi(net, D1, 0x100, IPPROTO_ESP);
	KTEST_EXPECT(t, f == x);
	if (f)
		xfrm_state_put(f);
	KTEST_EXPECT(t, lookup_spi(net, D1, 0x100, IPPROTO_AH) == NULL);
	KTEST_EXPECT(t, lookup_spi(net, D2, 0x100, IPPROTO_ESP) == NULL);
	f = xfrm_state_lookup_byaddr(net, 0, &D1, &S1, IPPROTO_ESP, AF_INET);
	KTEST_EXPECT(t, f == x);
	if (f)
		xfrm_state_put(f);
	f = xfrm_state_lookup_byspi(net, htonl(0x100), AF_INET);
	KTEST_EXPECT(t, f == x);
	if (f)
		xfrm_state_put(f);

	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 1);

	KTEST_EXPECT_EQ(t, xfrm_state_delete(x), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_delete(x), -ESRCH);
	KTEST_EXPECT(t, lookup_spi(net, D1, 0x100, IPPROTO_ESP) == NULL);
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 0);
	xfx_net_destroy(net);
}

// Checked before anything indexes them: what a key manager hands in.
static void add_refuses_malformed_sas(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_state *x;

	KTEST_ASSERT(t, net);
	static const struct {
		const char *what;
		u16 family;
		u8 mode;
		u16 sel_family;
		u8 plen_d;
		int err;
	} cases[] = {
		{ "unknown family", 99, XFRM_MODE_TRANSPORT, 0, 0, -EAFNOSUPPORT },
		{ "mode beyond the table", AF_INET, 9, 0, 0, -EINVAL },
		{ "prefix longer than the address", AF_INET, XFRM_MODE_TUNNEL, AF_INET, 33, -EINVAL },
		{ "selector of another family", AF_INET, XFRM_MODE_TUNNEL, 77, 0, -EINVAL },
	};
	for (const auto &c : cases) {
		x = xfx_state(net, IPPROTO_ESP, 0x300, D1, S1, 1, c.mode);
		KTEST_ASSERT(t, x);
		x->props.family = c.family;
		x->sel.family = c.sel_family;
		x->sel.prefixlen_d = c.plen_d;
		KTEST_EXPECT_MSG(t, xfrm_state_add(x) == c.err, "%s", c.what);
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 0);
	xfx_net_destroy(net);
}

static void spi_allocation(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_state *used, *x;

	KTEST_ASSERT(t, net);
	static const struct {
		u8 proto;
		u32 min, max;
		int err;
	} verify[] = {
		{ IPPROTO_ESP, 0x100, 0xffffffff, 0 },
		{ IPPROTO_AH, 5, 5, 0 },
		{ IPPROTO_COMP, 0x100, 0xffff, 0 },
		{ IPPROTO_COMP, 0x100, 0x10000, -EINVAL },
		{ IPPROTO_ESP, 10, 9, -EINVAL },
		{ IPPROTO_TCP, 1, 2, -EINVAL },
	};
	for (const auto &v : verify)
		KTEST_EXPECT_MSG(t, verify_spi_info(v.proto, v.min, v.max) == v.err,
				 "proto %u %u..%u", v.proto, v.min, v.max);

	used = xfx_state(net, IPPROTO_ESP, 0x500, D1, S1, 0, XFRM_MODE_TRANSPORT);
	KTEST_EXPECT_EQ(t, xfrm_state_add(used), 0);

	// A single SPI that is taken.
	x = xfrm_find_acq(net, &used->mark, XFRM_MODE_TRANSPORT, 7, IPPROTO_ESP, &D1, &S1, 1,
			  AF_INET);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x500, 0x500), -ENOENT);
	KTEST_EXPECT_EQ(t, x->id.spi, 0);

	// The full range: every value is a candidate, and one is found.
	KTEST_EXPECT_EQ(t, xfrm_alloc_spi(x, 0, 0xffffffff), 0);
	KTEST_EXPECT_NE(t, x->id.spi, 0);
	struct xfrm_state *f = xfrm_state_lookup(net, 0, &D1, x->id.spi, IPPROTO_ESP, AF_INET);
	KTEST_EXPECT(t, f == x);
	if (f)
		xfrm_state_put(f);
	// An SPI once set stays.
	__be32 spi = x->id.spi;
	KTEST_EXPECT_EQ(t, xfrm_alloc_spi(x, 0x600, 0x700), 0);
	KTEST_EXPECT_EQ(t, x->id.spi, spi);

	// Dead SAs get nothing.
	struct xfrm_state *y = xfrm_find_acq(net, &used->mark, XFRM_MODE_TRANSPORT, 8, IPPROTO_ESP,
					     &D1, &S1, 1, AF_INET);
	KTEST_ASSERT(t, y);
	xfrm_state_delete(y);
	KTEST_EXPECT_EQ(t, xfrm_alloc_spi(y, 0x600, 0x700), -ENOENT);
	xfrm_state_put(y);
	xfrm_state_put(x);
	xfx_net_destroy(net);
}

static struct xfrm_policy *out_policy(struct net *net, u8 mode, u32 reqid)
{
	struct xfrm_policy *pol = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!pol)
		return NULL;
	pol->family = AF_INET;
	pol->xfrm_nr = 1;
	pol->xfrm_vec[0].id.proto = IPPROTO_ESP;
	pol->xfrm_vec[0].encap_family = AF_INET;
	pol->xfrm_vec[0].mode = mode;
	pol->xfrm_vec[0].reqid = reqid;
	pol->walk.dead = 1; // never inserted: its creator's put may free it
	return pol;
}

static void acquire_creates_one_larval_sa_that_expires(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy *pol;
	struct xfx_km *km;
	struct xfrm_state *x;
	struct flowi fl = xfx_flow4(S1.a4, D1.a4, IPPROTO_UDP, 1000, 53);
	struct xfrmk_sadinfo si;
	int err = 0;

	KTEST_ASSERT(t, net);
	xfx_engine_ready();
	pol = out_policy(net, XFRM_MODE_TRANSPORT, 0);
	KTEST_ASSERT(t, pol);

	// Nobody to negotiate: nothing is created.
	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_EXPECT(t, x == NULL);
	KTEST_EXPECT_EQ(t, err, -ESRCH);

	// A key manager that refuses leaves no trace.
	km = xfx_km_start(net);
	km->acquire_result = -EINVAL;
	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_EXPECT(t, x == NULL);
	KTEST_EXPECT_EQ(t, err, -ESRCH);
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 0);

	net->xfrm.sysctl_acq_expires = 3;
	km->acquire_result = 0;
	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_ASSERT(t, x);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_ACQ);
	KTEST_EXPECT_EQ(t, x->sel.daddr.a4, D1.a4);
	KTEST_EXPECT_EQ(t, x->lft.hard_add_expires_seconds, 3);
	xfrm_state_put(x);

	// A second resolution while the first is pending asks nobody and creates nothing.
	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_EXPECT(t, x == NULL);
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	KTEST_EXPECT_EQ(t, km->acquires, 2);
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 1);

	// Unanswered, the larval SA expires: deleted, with a hard expire event.
	msleep(4500);
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 0);
	KTEST_EXPECT_EQ(t, km->expires_hard, 1);
	xfx_km_stop(km);
	xfrm_pol_put(pol);
	xfx_net_destroy(net);
}

static void resolution_prefers_live_and_newer_sas(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy *pol;
	struct xfrm_state *a, *b, *x;
	struct flowi fl = xfx_flow4(S1.a4, D1.a4, IPPROTO_UDP, 1000, 53);
	int err;

	KTEST_ASSERT(t, net);
	pol = out_policy(net, XFRM_MODE_TRANSPORT, 4);
	a = xfx_state(net, IPPROTO_ESP, 0x10, D1, S1, 4, XFRM_MODE_TRANSPORT);
	b = xfx_state(net, IPPROTO_ESP, 0x11, D1, S1, 4, XFRM_MODE_TRANSPORT);
	KTEST_ASSERT(t, pol && a && b);
	b->curlft.add_time = a->curlft.add_time + 5;
	KTEST_EXPECT_EQ(t, xfrm_state_add(a), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_add(b), 0);

	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_EXPECT(t, x == b);
	if (x)
		xfrm_state_put(x);

	b->km.dying = 1; // the newer one reached a soft limit: the older live one wins
	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_EXPECT(t, x == a);
	if (x)
		xfrm_state_put(x);

	// A selector that does not cover the flow takes the SA out of the running.
	a->sel.family = AF_INET;
	a->sel.daddr.a4 = D2.a4;
	a->sel.prefixlen_d = 32;
	x = xfrm_state_find(&D1, &S1, &fl, &pol->xfrm_vec[0], pol, &err, AF_INET);
	KTEST_EXPECT(t, x == b);
	if (x)
		xfrm_state_put(x);
	xfrm_pol_put(pol);
	xfx_net_destroy(net);
}

static void traffic_limits(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfx_km *km;
	struct xfrm_state *x;

	KTEST_ASSERT(t, net);
	km = xfx_km_start(net);
	x = xfx_state(net, IPPROTO_ESP, 0x20, D1, S1, 0, XFRM_MODE_TRANSPORT);
	x->lft.soft_byte_limit = 1000;
	x->lft.hard_packet_limit = 5;
	KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);
	xfrm_state_hold(x);

	spin_lock_bh(&x->lock);
	x->curlft.bytes = 999;
	x->curlft.packets = 1;
	KTEST_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
	KTEST_EXPECT_EQ(t, x->km.dying, 0);
	KTEST_EXPECT_NE(t, x->curlft.use_time, 0);
	x->curlft.bytes = 1000;
	KTEST_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
	KTEST_EXPECT_EQ(t, x->km.dying, 1);
	x->curlft.packets = 5;
	KTEST_EXPECT_EQ(t, xfrm_state_check_expire(x), -EINVAL);
	spin_unlock_bh(&x->lock);
	KTEST_EXPECT_EQ(t, km->expires_soft, 1); // told once

	msleep(100);
	KTEST_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
	KTEST_EXPECT_EQ(t, km->expires_hard, 1);
	KTEST_EXPECT(t, lookup_spi(net, D1, 0x20, IPPROTO_ESP) == NULL);
	xfrm_state_put(x);
	xfx_km_stop(km);
	xfx_net_destroy(net);
}

static void add_replaces_the_matching_acquire_only(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_mark nomark = {};
	struct xfrm_state *acq, *x, *f;

	KTEST_ASSERT(t, net);
	acq = xfrm_find_acq(net, &nomark, XFRM_MODE_TRANSPORT, 3, IPPROTO_ESP, &D1, &S1, 1,
			    AF_INET);
	KTEST_ASSERT(t, acq);
	acq->km.seq = 77;

	// Same sequence, other destination: the acquire stays.
	x = xfx_state(net, IPPROTO_ESP, 0x30, D2, S1, 9, XFRM_MODE_TRANSPORT);
	x->km.seq = 77;
	KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);
	KTEST_EXPECT_EQ(t, acq->km.state, XFRM_STATE_ACQ);
	f = xfrm_find_acq_byseq(net, 0, 77);
	KTEST_EXPECT(t, f == acq);
	if (f)
		xfrm_state_put(f);

	// Same destination and protocol: replaced.
	x = xfx_state(net, IPPROTO_ESP, 0x31, D1, S1, 3, XFRM_MODE_TRANSPORT);
	x->km.seq = 77;
	KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);
	KTEST_EXPECT_EQ(t, acq->km.state, XFRM_STATE_DEAD);
	KTEST_EXPECT(t, xfrm_find_acq_byseq(net, 0, 77) == NULL);
	xfrm_state_put(acq);
	xfx_net_destroy(net);
}

static void update_paths(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_mark nomark = {};
	struct xfrm_state *x, *n, *acq;

	KTEST_ASSERT(t, net);
	n = xfx_state(net, IPPROTO_ESP, 0x40, D1, S1, 0, XFRM_MODE_TRANSPORT);
	KTEST_EXPECT_EQ(t, xfrm_state_update(n), -ESRCH);
	n->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(n);

	x = xfx_state(net, IPPROTO_ESP, 0x40, D1, S1, 0, XFRM_MODE_TRANSPORT);
	KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);
	n = xfx_state(net, IPPROTO_ESP, 0x40, D1, S1, 0, XFRM_MODE_TRANSPORT);
	n->lft.hard_byte_limit = 12345;
	xfrm_state_hold(n);
	KTEST_EXPECT_EQ(t, xfrm_state_update(n), 0);
	KTEST_EXPECT_EQ(t, x->lft.hard_byte_limit, 12345);
	KTEST_EXPECT_EQ(t, n->km.state, XFRM_STATE_DEAD); // the carrier is not kept
	xfrm_state_put(n);

	// Kernel-owned SAs are not updated.
	atomic_inc(&x->tunnel_users);
	n = xfx_state(net, IPPROTO_ESP, 0x40, D1, S1, 0, XFRM_MODE_TRANSPORT);
	KTEST_EXPECT_EQ(t, xfrm_state_update(n), -EEXIST);
	n->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(n);
	atomic_dec(&x->tunnel_users);

	// An update of a larval SA hashes the new one in its place.
	acq = xfrm_find_acq(net, &nomark, XFRM_MODE_TUNNEL, 5, IPPROTO_AH, &D2, &S1, 1, AF_INET);
	KTEST_ASSERT(t, acq);
	KTEST_EXPECT_EQ(t, xfrm_alloc_spi(acq, 0x41, 0x41), 0);
	n = xfx_state(net, IPPROTO_AH, 0x41, D2, S1, 5, XFRM_MODE_TUNNEL);
	KTEST_EXPECT_EQ(t, xfrm_state_update(n), 0);
	KTEST_EXPECT_EQ(t, acq->km.state, XFRM_STATE_DEAD);
	struct xfrm_state *f = lookup_spi(net, D2, 0x41, IPPROTO_AH);
	KTEST_EXPECT(t, f == n);
	if (f)
		xfrm_state_put(f);
	xfrm_state_put(acq);
	xfx_net_destroy(net);
}

static void flush_spares_other_protocols_and_kernel_sas(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_state *esp, *rh, *kern;
	struct xfrmk_sadinfo si;

	KTEST_ASSERT(t, net);
	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, IPSEC_PROTO_ANY, false), -ESRCH);
	esp = xfx_state(net, IPPROTO_ESP, 0x50, D1, S1, 0, XFRM_MODE_TRANSPORT);
	rh = xfx_state(net, NEXTHDR_ROUTING, 0, D1, S1, 0, XFRM_MODE_ROUTEOPTIMIZATION);
	kern = xfx_state(net, IPPROTO_AH, 0x51, D1, S1, 0, XFRM_MODE_TUNNEL);
	KTEST_EXPECT_EQ(t, xfrm_state_add(esp), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_add(rh), 0);
	KTEST_EXPECT_EQ(t, xfrm_state_add(kern), 0);
	atomic_inc(&kern->tunnel_users);

	KTEST_EXPECT_EQ(t, xfrm_state_flush(net, IPSEC_PROTO_ANY, false), 0);
	xfrm_sad_getinfo(net, &si);
	KTEST_EXPECT_EQ(t, si.sadcnt, 2);
	KTEST_EXPECT_NE(t, rh->km.state, XFRM_STATE_DEAD);
	KTEST_EXPECT_NE(t, kern->km.state, XFRM_STATE_DEAD);
	atomic_dec(&kern->tunnel_users);
	xfx_net_destroy(net);
}

static void tables_grow_and_keep_every_sa(struct ktest *t)
{
	struct net *net = xfx_net_create();
	const int n = 40;

	KTEST_ASSERT(t, net);
	for (int i = 0; i < n; i++) {
		struct xfrm_state *x = xfx_state(net, IPPROTO_ESP, 0x1000 + i,
						 xfx_addr4(10, 2, 0, (u8)i), S1, 0,
						 XFRM_MODE_TRANSPORT);
		KTEST_EXPECT_EQ(t, xfrm_state_add(x), 0);
	}
	flush_work(&net->xfrm.state_hash_work);
	KTEST_EXPECT_GT(t, net->xfrm.state_hmask, 7u);
	for (int i = 0; i < n; i++) {
		struct xfrm_state *x = lookup_spi(net, xfx_addr4(10, 2, 0, (u8)i), 0x1000 + i,
						  IPPROTO_ESP);
		KTEST_EXPECT_MSG(t, x != NULL, "SA %d", i);
		if (x)
			xfrm_state_put(x);
	}
	xfx_net_destroy(net);
}

KTEST_SUITE(xfrm_state,
	    KTEST_CASE(add_lookup_delete),
	    KTEST_CASE(add_refuses_malformed_sas),
	    KTEST_CASE(spi_allocation),
	    KTEST_CASE(acquire_creates_one_larval_sa_that_expires),
	    KTEST_CASE(resolution_prefers_live_and_newer_sas),
	    KTEST_CASE(traffic_limits),
	    KTEST_CASE(add_replaces_the_matching_acquire_only),
	    KTEST_CASE(update_paths),
	    KTEST_CASE(flush_spares_other_protocols_and_kernel_sas),
	    KTEST_CASE(tables_grow_and_keep_every_sa));
