// IPv6 multicast source filters through the socket options: blocking and admitting sources
// merged over several sockets, the refusals of the per-source operations and their limit,
// replacing and reading back a whole filter, and which operations find a membership made on
// interface 0.
#include "mld_fixture.h"
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/slab.h>

// Whether the interface admits src for g, and whether socket s does.
static bool mcst_if(struct ndt_fx *fx, const struct in6_addr *g, const struct in6_addr *src)
{
	return ipv6_chk_mcast_addr(fx->dev, g, src);
}

static bool mcst_sk(struct socket *s, const struct in6_addr *g, const struct in6_addr *src)
{
	return inet6_mc_check(s->sk, g, src);
}

// A block on a plain membership excludes the source there; the interface drops it only while
// every exclude-mode user excludes it.
static void block_merges(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(0x21);
	static const struct in6_addr s1 = MLDT_SRC(1), s2 = MLDT_SRC(2);
	struct ndt_fx fx;
	struct socket *a = nullptr, *b = nullptr;

	if (ndt_start(t, &fx)) {
		int ifx = fx.dev->ifindex;

		mldt_reset(&fx);
		a = mldt_socket(t);
		b = mldt_socket(t);
		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT_EQ(t, mldt_group_opt(a, MCAST_JOIN_GROUP, ifx, &g), 0);
		KTEST_EXPECT_EQ(t, mldt_source_opt(a, MCAST_BLOCK_SOURCE, ifx, &g, &s1), 0);
		KTEST_EXPECT(t, !mcst_sk(a, &g, &s1) && mcst_sk(a, &g, &s2));
		KTEST_EXPECT(t, !mcst_if(&fx, &g, &s1) && mcst_if(&fx, &g, &s2));

		KTEST_EXPECT_EQ(t, mldt_group_opt(b, MCAST_JOIN_GROUP, ifx, &g), 0);
		KTEST_EXPECT(t, mcst_if(&fx, &g, &s1));
		KTEST_EXPECT(t, mcst_sk(b, &g, &s1));
		KTEST_EXPECT_EQ(t, mldt_source_opt(b, MCAST_BLOCK_SOURCE, ifx, &g, &s1), 0);
		KTEST_EXPECT(t, !mcst_if(&fx, &g, &s1));

		// Closing one socket withdraws its filter, not the other's.
		sock_release(a);
		a = nullptr;
		KTEST_EXPECT(t, !mcst_if(&fx, &g, &s1) && mcst_if(&fx, &g, &s2));
		KTEST_EXPECT_EQ(t, mldt_source_opt(b, MCAST_UNBLOCK_SOURCE, ifx, &g, &s1), 0);
		KTEST_EXPECT(t, mcst_if(&fx, &g, &s1));
		KTEST_EXPECT_EQ(t, mldt_users(fx.idev, &g), 1);
	}
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// The per-source operations in sequence on one socket, with the result each must give.
static void source_op_results(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(0x22), g2 = MLDT_GROUP(0x23);
	static const struct in6_addr s1 = MLDT_SRC(1), s2 = MLDT_SRC(2), s3 = MLDT_SRC(3);
	static const struct in6_addr unicast = MLDT_SRC(9);
	static const struct {
		const char *name;
		int opt;
		const struct in6_addr *group, *src;
		int bad_if; // use an interface that does not exist
		int want;
		int users;  // of g afterwards
	} steps[] = {
		{ "unblock without membership", MCAST_UNBLOCK_SOURCE, &g, &s1, 0, -EINVAL, 0 },
		{ "join source, unicast group", MCAST_JOIN_SOURCE_GROUP, &unicast, &s1, 0, -EINVAL, 0 },
		{ "join source, no interface", MCAST_JOIN_SOURCE_GROUP, &g, &s1, 1, -ENODEV, 0 },
		{ "join source S1", MCAST_JOIN_SOURCE_GROUP, &g, &s1, 0, 0, 1 },
		{ "join source S1 again", MCAST_JOIN_SOURCE_GROUP, &g, &s1, 0, -EADDRNOTAVAIL, 1 },
		{ "join source S2", MCAST_JOIN_SOURCE_GROUP, &g, &s2, 0, 0, 1 },
		{ "block on an include filter", MCAST_BLOCK_SOURCE, &g, &s3, 0, -EINVAL, 1 },
		{ "leave source never joined", MCAST_LEAVE_SOURCE_GROUP, &g, &s3, 0, -EADDRNOTAVAIL, 1 },
		{ "leave source S1", MCAST_LEAVE_SOURCE_GROUP, &g, &s1, 0, 0, 1 },
		{ "leave last source S2", MCAST_LEAVE_SOURCE_GROUP, &g, &s2, 0, 0, 0 },
		{ "leave source after leaving", MCAST_LEAVE_SOURCE_GROUP, &g, &s2, 0, -EINVAL, 0 },
		{ "join a second group", MCAST_JOIN_GROUP, &g2, nullptr, 0, 0, 0 },
		{ "unblock never blocked", MCAST_UNBLOCK_SOURCE, &g2, &s1, 0, -EADDRNOTAVAIL, 0 },
	};
	struct ndt_fx fx;
	struct socket *s = nullptr;

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		for (const auto &st : steps) {
			int ifx = st.bad_if ? 0x7ffe : fx.dev->ifindex;
			int err = st.src ? mldt_source_opt(s, st.opt, ifx, st.group, st.src)
					 : mldt_group_opt(s, st.opt, ifx, st.group);

			KTEST_EXPECT_MSG(t, err == st.want, "%s: %d, want %d", st.name, err, st.want);
			KTEST_EXPECT_MSG(t, mldt_users(fx.idev, &g) == st.users, "%s: %d users of the group",
					 st.name, mldt_users(fx.idev, &g));
		}
		// The failed unblock left the plain membership admitting every source.
		KTEST_EXPECT(t, mcst_sk(s, &g2, &s1));
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// A socket's list holds at most net.ipv6.mld_max_msf (64) sources, per source or whole.
static void source_limit(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(0x24);
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct group_filter *gf = nullptr;
	struct in6_addr *srcs = nullptr;

	if (ndt_start(t, &fx)) {
		int ifx = fx.dev->ifindex;

		mldt_reset(&fx);
		KTEST_ASSERT(t, sysctl_mld_max_msf == 64);
		srcs = (struct in6_addr *)kmalloc(65 * sizeof(*srcs), GFP_KERNEL);
		KTEST_ASSERT(t, srcs);
		for (int i = 0; i < 65; i++)
			srcs[i] = (struct in6_addr)MLDT_SRC(0x200 + i);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, ifx, &g), 0);
		int err = 0;

		for (int i = 0; i < 64 && !err; i++)
			err = mldt_source_opt(s, MCAST_BLOCK_SOURCE, ifx, &g, &srcs[i]);
		KTEST_EXPECT_EQ(t, err, 0);
		KTEST_EXPECT_EQ(t, mldt_source_opt(s, MCAST_BLOCK_SOURCE, ifx, &g, &srcs[64]), -ENOBUFS);
		KTEST_EXPECT(t, !mcst_sk(s, &g, &srcs[63]) && mcst_sk(s, &g, &srcs[64]));

		gf = mldt_filter(ifx, &g, MCAST_EXCLUDE, srcs, 65);
		KTEST_ASSERT(t, gf);
		KTEST_EXPECT_EQ(t, mldt_setsockopt(s, MCAST_SET_GROUP_FILTER, gf,
						   (unsigned int)GROUP_FILTER_SIZE(65)), -ENOBUFS);
		gf->gf_numsrc = 64;
		KTEST_EXPECT_EQ(t, mldt_setsockopt(s, MCAST_SET_GROUP_FILTER, gf,
						   (unsigned int)GROUP_FILTER_SIZE(64)), 0);
	}
	kfree(gf);
	kfree(srcs);
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// Replacing a filter switches mode and sources at both levels; reading it back with room for
// one source gives the full count, that one source and the length of one entry; an include
// filter without sources leaves the group.
static void replace_and_read(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(0x25);
	static const struct in6_addr s1 = MLDT_SRC(1), s2 = MLDT_SRC(2), s3 = MLDT_SRC(3),
				     s4 = MLDT_SRC(4);
	static const struct in6_addr three[3] = { s1, s2, s3 };
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct group_filter *gf = nullptr, *out = nullptr;

	if (ndt_start(t, &fx)) {
		int ifx = fx.dev->ifindex;

		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, ifx, &g), 0);
		gf = mldt_filter(ifx, &g, MCAST_INCLUDE, three, 3);
		KTEST_ASSERT(t, gf);
		KTEST_EXPECT_EQ(t, mldt_setsockopt(s, MCAST_SET_GROUP_FILTER, gf,
						   (unsigned int)GROUP_FILTER_SIZE(3)), 0);
		KTEST_EXPECT(t, mcst_sk(s, &g, &s1) && !mcst_sk(s, &g, &s4));
		KTEST_EXPECT(t, mcst_if(&fx, &g, &s3) && !mcst_if(&fx, &g, &s4));

		// Room for the head and one entry, and more room than the count says.
		out = (struct group_filter *)kzalloc(GROUP_FILTER_SIZE(2), GFP_KERNEL);
		KTEST_ASSERT(t, out);
		out->gf_interface = (u32)ifx;
		mldt_storage(&out->gf_group, &g);
		out->gf_numsrc = 1;
		int len = (int)GROUP_FILTER_SIZE(2);

		KTEST_EXPECT_EQ(t, mldt_getsockopt(s, MCAST_SET_GROUP_FILTER, out, &len), 0);
		KTEST_EXPECT_EQ(t, len, 268);
		KTEST_EXPECT_EQ(t, out->gf_numsrc, 3u);
		KTEST_EXPECT_EQ(t, out->gf_fmode, (u32)MCAST_INCLUDE);
		const struct sockaddr_in6 *e = (const struct sockaddr_in6 *)&out->gf_slist[0];

		KTEST_EXPECT_EQ(t, e->sin6_family, AF_INET6);
		KTEST_EXPECT(t, ipv6_addr_equal(&e->sin6_addr, &s1));
		// Nothing past the one entry asked for.
		const u8 *after = (const u8 *)&out->gf_slist[1];
		bool untouched = true;

		for (unsigned int i = 0; i < sizeof(out->gf_slist[1]); i++)
			untouched &= after[i] == 0;
		KTEST_EXPECT(t, untouched);

		// A count larger than the buffer: only what fits is written.
		memset(out, 0, GROUP_FILTER_SIZE(2));
		out->gf_interface = (u32)ifx;
		mldt_storage(&out->gf_group, &g);
		out->gf_numsrc = 50;
		len = (int)GROUP_FILTER_SIZE(2);
		KTEST_EXPECT_EQ(t, mldt_getsockopt(s, MCAST_SET_GROUP_FILTER, out, &len), 0);
		KTEST_EXPECT_EQ(t, len, (int)GROUP_FILTER_SIZE(2));

		kfree(gf);
		gf = mldt_filter(ifx, &g, MCAST_EXCLUDE, &s2, 1);
		KTEST_ASSERT(t, gf);
		KTEST_EXPECT_EQ(t, mldt_setsockopt(s, MCAST_SET_GROUP_FILTER, gf,
						   (unsigned int)GROUP_FILTER_SIZE(1)), 0);
		KTEST_EXPECT(t, mcst_sk(s, &g, &s1) && !mcst_sk(s, &g, &s2));
		KTEST_EXPECT(t, mcst_if(&fx, &g, &s1) && !mcst_if(&fx, &g, &s2));

		kfree(gf);
		gf = mldt_filter(ifx, &g, MCAST_INCLUDE, nullptr, 0);
		KTEST_ASSERT(t, gf);
		KTEST_EXPECT_EQ(t, mldt_setsockopt(s, MCAST_SET_GROUP_FILTER, gf,
						   (unsigned int)GROUP_FILTER_SIZE(0)), 0);
		KTEST_EXPECT_EQ(t, mldt_users(fx.idev, &g), 0);
		len = (int)GROUP_FILTER_SIZE(2);
		KTEST_EXPECT_EQ(t, mldt_getsockopt(s, MCAST_SET_GROUP_FILTER, out, &len), -EADDRNOTAVAIL);
	}
	kfree(gf);
	kfree(out);
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// A membership joined with interface 0 records the interface its route gave: replace and read
// need that exact interface, the per-source operations find it with 0 as well.
static void interface_zero_membership(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(0x26);
	static const struct in6_addr s1 = MLDT_SRC(1);
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct group_filter *gf = nullptr;

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, 0, &g), 0);
		struct ipv6_mc_socklist *ml = inet6_sk(s->sk)->ipv6_mc_list;

		KTEST_ASSERT(t, ml && ml->ifindex != 0);
		gf = mldt_filter(0, &g, MCAST_EXCLUDE, &s1, 1);
		KTEST_ASSERT(t, gf);
		KTEST_EXPECT_EQ(t, mldt_setsockopt(s, MCAST_SET_GROUP_FILTER, gf,
						   (unsigned int)GROUP_FILTER_SIZE(1)), -EINVAL);
		int len = (int)GROUP_FILTER_SIZE(1);

		KTEST_EXPECT_EQ(t, mldt_getsockopt(s, MCAST_SET_GROUP_FILTER, gf, &len), -EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, mldt_source_opt(s, MCAST_BLOCK_SOURCE, 0, &g, &s1), 0);
		KTEST_EXPECT(t, !mcst_sk(s, &g, &s1));
		// The block reached the group on the membership's own interface.
		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(&init_net, ml->ifindex);

		KTEST_EXPECT(t, dev && !ipv6_chk_mcast_addr(dev, &g, &s1));
		rcu_read_unlock();
	}
	kfree(gf);
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

KTEST_SUITE(net_mcfilter6, KTEST_CASE(block_merges), KTEST_CASE(source_op_results),
	    KTEST_CASE(source_limit), KTEST_CASE(replace_and_read),
	    KTEST_CASE(interface_zero_membership));
