// Multicast listener discovery on the neighbour-discovery test device: the version-2 reports of
// joins and leaves with their retransmissions and their exact packet form, the fall-back to
// version 1 after a version-1 query, the decoding of a query's codes and the answers it
// schedules, queries that must change nothing, the records that source-filter changes produce,
// the truncation of a long exclude record, the initial report after address completion, and
// /proc/net/mcfilter6.
#include "mld_fixture.h"
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include "../../fs/proc/proc_fixture.h"

#define MLDT_MNT "/mld6-proc"

// A join sends a change-to-exclude record with no source, as often as the robustness value
// says, in a report of the exact form routers expect; a leave sends change-to-include records
// as often, then forgets the left group.
static void v2_join_leave_reports(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(1);
	static const u8 hbh[8] = { IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0 };
	static const u8 mcr_mac[ETH_ALEN] = { 0x33, 0x33, 0, 0, 0, 0x16 };
	static struct mldt_msg m;
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct mldt_rec r;

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		KTEST_EXPECT_EQ(t, fx.idev->mc_qrv, 2);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);

		int sends = 0;

		for (int waited = 0; waited < 4000; waited += 10) {
			while (mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m)) {
				if (!mldt_find(&m, &g, 0, &r))
					continue;
				sends++;
				KTEST_EXPECT_EQ(t, r.type, MLD2_CHANGE_TO_EXCLUDE);
				KTEST_EXPECT_EQ(t, r.nsrcs, 0);
				KTEST_EXPECT_MEMEQ(t, m.eth_dst, mcr_mac, ETH_ALEN);
				KTEST_EXPECT(t, ipv6_addr_equal(&m.ip6.daddr, &mldt_all_mcr));
				KTEST_EXPECT(t, ipv6_addr_type(&m.ip6.saddr) & IPV6_ADDR_LINKLOCAL);
				KTEST_EXPECT_EQ(t, m.ip6.hop_limit, 1);
				KTEST_EXPECT_EQ(t, m.ip6.nexthdr, NEXTHDR_HOP);
				KTEST_EXPECT_EQ(t, (int)ntohs(m.ip6.payload_len), m.len + 8);
				KTEST_EXPECT_MEMEQ(t, m.hbh, hbh, 8);
				KTEST_EXPECT(t, m.csum_ok);
			}
			msleep(10);
		}
		KTEST_EXPECT_EQ(t, sends, 2);

		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_LEAVE_GROUP, fx.dev->ifindex, &g), 0);
		KTEST_EXPECT(t, mldt_tomb_has(fx.idev, &g));
		sends = 0;
		for (int waited = 0; waited < 4000; waited += 10) {
			while (mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m)) {
				if (!mldt_find(&m, &g, 0, &r))
					continue;
				sends++;
				KTEST_EXPECT_EQ(t, r.type, MLD2_CHANGE_TO_INCLUDE);
				KTEST_EXPECT_EQ(t, r.nsrcs, 0);
			}
			msleep(10);
		}
		KTEST_EXPECT_EQ(t, sends, 2);
		KTEST_EXPECT(t, !mldt_tomb_has(fx.idev, &g));
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// A 24-byte query turns the interface to version 1 for robustness x query interval + query
// response interval; joins then send version-1 reports to the group, a neighbour's report
// makes this host no longer the last reporter (so no done), and the last reporter's leave
// sends a done to all routers.
static void v1_fallback(struct ktest *t)
{
	static const struct in6_addr g1 = MLDT_GROUP(2), g2 = MLDT_GROUP(3);
	static struct mldt_msg m;
	struct ndt_fx fx;
	struct socket *s = nullptr;
	u8 q[64];

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		mldt_send_query(fx.dev, &mldt_all_nodes, q, mldt_query(q, nullptr, 1000, false));
		long left = (long)(READ_ONCE(fx.idev->mc_v1_seen) - jiffies);

		KTEST_EXPECT_MSG(t, left > 259 * HZ && left <= 260 * HZ, "version 1 for %ld ticks", left);
		KTEST_EXPECT(t, mld_in_v1_mode(fx.idev));

		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g1), 0);
		KTEST_ASSERT(t, mldt_wait(fx.dev, ICMPV6_MGM_REPORT, &m, 100));
		u8 mac[ETH_ALEN];

		ipv6_eth_mc_map(&g1, mac);
		KTEST_EXPECT_MEMEQ(t, m.eth_dst, mac, ETH_ALEN);
		KTEST_EXPECT(t, ipv6_addr_equal(&m.ip6.daddr, &g1));
		KTEST_EXPECT_EQ(t, m.len, 24);
		KTEST_EXPECT_EQ(t, (int)ntohs(m.ip6.payload_len), 32);
		KTEST_EXPECT_MEMEQ(t, m.body + 8, &g1, 16);
		KTEST_EXPECT(t, m.csum_ok);
		struct ifmcaddr6 *mc = mldt_group(fx.idev, &g1);

		KTEST_ASSERT(t, mc);
		KTEST_EXPECT_EQ(t, mc->mca_flags & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER),
				(unsigned int)(MAF_TIMER_RUNNING | MAF_LAST_REPORTER));
		// The report waits a random part of version 1's ten seconds, and arming its timer adds
		// the automatic slack, up to 1/256 of the wait.
		long wait = (long)(mc->mca_timer.expires - jiffies);

		KTEST_EXPECT_MSG(t, wait <= 10 * HZ + 10 * HZ / 256, "report in %ld ticks", wait);

		// Another listener's report for the group.
		u8 rep[24] = { ICMPV6_MGM_REPORT };
		struct mldt_in in = { ndt_ll_peer, g1, 1, 0, rep, 24 };

		memcpy(rep + 8, &g1, 16);
		mldt_deliver(fx.dev, &in);
		KTEST_EXPECT_EQ(t, mc->mca_flags & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER), 0u);
		netkit_flush(fx.dev);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_LEAVE_GROUP, fx.dev->ifindex, &g1), 0);
		KTEST_EXPECT(t, !mldt_take(fx.dev, ICMPV6_MGM_REDUCTION, &m));

		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g2), 0);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_LEAVE_GROUP, fx.dev->ifindex, &g2), 0);
		KTEST_ASSERT(t, mldt_wait(fx.dev, ICMPV6_MGM_REDUCTION, &m, 100));
		KTEST_EXPECT(t, ipv6_addr_equal(&m.ip6.daddr, &mldt_all_routers));
		KTEST_EXPECT_MEMEQ(t, m.body + 8, &g2, 16);
		KTEST_EXPECT(t, m.csum_ok);
		// Version 1 sends no change reports.
		KTEST_EXPECT(t, !mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m));
		KTEST_EXPECT(t, !mldt_tomb_has(fx.idev, &g2));
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// The codes of a general version-2 query become the interface's maximum delay, query
// interval, response interval and robustness; a robustness below 2 is raised to 2; the answer
// is scheduled within the maximum delay.
static void query_decoding(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 mrc;
		u8 qqic, qrv;
		unsigned long delay_ms, qi_s;
		unsigned char want_qrv;
	} rows[] = {
		{ "plain", 1000, 125, 2, 1000, 125, 2 },
		{ "exponent 0 codes", 0x8000, 0x80, 3, 32768, 128, 3 },
		{ "largest codes", 0xffff, 0xff, 7, 8387584, 31744, 7 },
		{ "zero delay", 0, 10, 4, 0, 10, 4 },
		{ "robustness 1 clamped", 500, 125, 1, 500, 125, 2 },
		{ "robustness 0 keeps", 500, 125, 0, 500, 125, 2 },
	};
	struct ndt_fx fx;
	u8 q[64];

	if (ndt_start(t, &fx)) {
		for (const auto &r : rows) {
			mldt_reset(&fx);
			mldt_send_query(fx.dev, &mldt_all_nodes, q,
					mldt_query(q, nullptr, r.mrc, true, r.qrv, r.qqic));
			unsigned long want = max(msecs_to_jiffies((unsigned int)r.delay_ms), 1UL);
			// The answer goes out within the delay plus the two ticks the timer adds, and the
			// timer layer may round a long timer up by its slack, 1/256 of the time left.
			long limit = (long)want + 2 + ((long)want + 2) / 256;

			KTEST_EXPECT_MSG(t, fx.idev->mc_maxdelay == want, "%s: delay %lu, want %lu",
					 r.name, fx.idev->mc_maxdelay, want);
			KTEST_EXPECT_MSG(t, fx.idev->mc_qri == msecs_to_jiffies((unsigned int)r.delay_ms),
					 "%s: qri %lu", r.name, fx.idev->mc_qri);
			KTEST_EXPECT_MSG(t, fx.idev->mc_qi == r.qi_s * HZ, "%s: qi %lu", r.name,
					 fx.idev->mc_qi);
			KTEST_EXPECT_MSG(t, fx.idev->mc_qrv == r.want_qrv, "%s: qrv %u", r.name,
					 fx.idev->mc_qrv);
			KTEST_EXPECT_MSG(t, fx.idev->mc_gq_running && timer_pending(&fx.idev->mc_gq_timer) &&
						 (long)(fx.idev->mc_gq_timer.expires - jiffies) <= limit,
					 "%s: answer not scheduled within the delay", r.name);
			KTEST_EXPECT_MSG(t, !mld_in_v1_mode(fx.idev), "%s: version 1", r.name);
		}
		mldt_reset(&fx);
	}
	ndt_stop(&fx);
}

// The answer to a general query: one report with a current-state record per reportable group
// (exclude mode for an any-source group, include with its sources for a source-specific one),
// none for the all-nodes group.
static void general_query_answer(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(4), gs = MLDT_GROUP(5);
	static const struct in6_addr s1 = MLDT_SRC(1);
	static struct mldt_msg m;
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct mldt_rec r;
	u8 q[64];

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);
		KTEST_EXPECT_EQ(t, mldt_source_opt(s, MCAST_JOIN_SOURCE_GROUP, fx.dev->ifindex, &gs, &s1), 0);
		mldt_settle(&fx);

		mldt_send_query(fx.dev, &mldt_all_nodes, q, mldt_query(q, nullptr, 100));
		KTEST_ASSERT(t, mldt_wait(fx.dev, ICMPV6_MLD2_REPORT, &m, 1000));
		KTEST_EXPECT(t, mldt_find(&m, &g, 0, &r) && r.type == MLD2_MODE_IS_EXCLUDE && r.nsrcs == 0);
		KTEST_EXPECT(t, mldt_find(&m, &gs, 0, &r) && r.type == MLD2_MODE_IS_INCLUDE &&
					r.nsrcs == 1 && ipv6_addr_equal(&r.srcs[0], &s1));
		KTEST_EXPECT(t, !mldt_find(&m, &mldt_all_nodes, 0, &r));
		KTEST_EXPECT(t, m.csum_ok);
		KTEST_EXPECT(t, !fx.idev->mc_gq_running);
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// Group queries: the group's timer answers within the asked delay; the all-nodes group is never
// queried; a group-and-source query about sources an include filter does not want is not
// answered, one naming a wanted source gets a record of just that source.
static void group_query_answers(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(6), gs = MLDT_GROUP(7);
	static const struct in6_addr s1 = MLDT_SRC(1), s2 = MLDT_SRC(2), s3 = MLDT_SRC(3);
	struct ndt_fx fx;
	struct socket *s = nullptr;
	u8 q[128];

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);
		KTEST_EXPECT_EQ(t, mldt_source_opt(s, MCAST_JOIN_SOURCE_GROUP, fx.dev->ifindex, &gs, &s1), 0);
		KTEST_EXPECT_EQ(t, mldt_source_opt(s, MCAST_JOIN_SOURCE_GROUP, fx.dev->ifindex, &gs, &s3), 0);
		mldt_settle(&fx);
		struct ifmcaddr6 *mc = mldt_group(fx.idev, &g), *mcs = mldt_group(fx.idev, &gs);
		struct ifmcaddr6 *all = mldt_group(fx.idev, &mldt_all_nodes);

		KTEST_ASSERT(t, mc && mcs && all);

		mldt_send_query(fx.dev, &g, q, mldt_query(q, &g, 500));
		KTEST_EXPECT(t, mc->mca_flags & MAF_TIMER_RUNNING);
		KTEST_EXPECT(t, (long)(mc->mca_timer.expires - jiffies) <= (long)msecs_to_jiffies(500));
		KTEST_EXPECT(t, !(mcs->mca_flags & MAF_TIMER_RUNNING));
		KTEST_EXPECT(t, mldt_wait_rec(fx.dev, &g, MLD2_MODE_IS_EXCLUDE, nullptr, 0, 1000));

		mldt_send_query(fx.dev, &mldt_all_nodes, q, mldt_query(q, &mldt_all_nodes, 500));
		KTEST_EXPECT(t, !(all->mca_flags & MAF_TIMER_RUNNING));

		mldt_send_query(fx.dev, &gs, q, mldt_query(q, &gs, 500, true, 2, 125, 1, &s2));
		KTEST_EXPECT(t, !(mcs->mca_flags & (MAF_TIMER_RUNNING | MAF_GSQUERY)));

		const struct in6_addr asked[2] = { s2, s3 };

		mldt_send_query(fx.dev, &gs, q, mldt_query(q, &gs, 500, true, 2, 125, 2, asked));
		KTEST_EXPECT(t, (mcs->mca_flags & (MAF_TIMER_RUNNING | MAF_GSQUERY)) ==
					(MAF_TIMER_RUNNING | MAF_GSQUERY));
		KTEST_EXPECT(t, mldt_wait_rec(fx.dev, &gs, MLD2_MODE_IS_INCLUDE, &s3, 1, 1000));
		KTEST_EXPECT(t, !(mcs->mca_flags & MAF_GSQUERY));
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// Queries that are malformed or not from an on-link querier change nothing; the well-formed
// one in the table shows that the same path does act.
static void malformed_queries(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(8);
	static const struct in6_addr s1 = MLDT_SRC(1), s2 = MLDT_SRC(2), s3 = MLDT_SRC(3);
	static const struct in6_addr unicast = MLDT_SRC(9);
	static const struct in6_addr three[3] = { s1, s2, s3 };
	enum { GENERAL, GROUP, GROUP_SRCS_SHORT, GENERAL_SRCS, UNICAST_GROUP };
	static const struct {
		const char *name;
		int kind;
		bool global_src;
		u8 hop_limit;
		int ra;
		int len; // 0: as built
		int force;
		bool acts;
	} rows[] = {
		{ "well-formed general query", GENERAL, false, 1, 0, 0, 0, true },
		{ "well-formed group query", GROUP, false, 1, 0, 0, 0, true },
		{ "global source", GENERAL, true, 1, 0, 0, 0, false },
		{ "hop limit 2", GENERAL, false, 2, 0, 0, 0, false },
		{ "no router alert", GENERAL, false, 1, -1, 0, 0, false },
		{ "router alert for another protocol", GENERAL, false, 1, 1, 0, 0, false },
		{ "20 bytes", GENERAL, false, 1, 0, 20, 0, false },
		{ "26 bytes", GENERAL, false, 1, 0, 26, 0, false },
		{ "general query naming a source", GENERAL_SRCS, false, 1, 0, 0, 0, false },
		{ "3 sources announced, 1 present", GROUP_SRCS_SHORT, false, 1, 0, 0, 0, false },
		{ "unicast group address", UNICAST_GROUP, false, 1, 0, 0, 0, false },
		{ "version 1 while version 2 is forced", GENERAL, false, 1, 0, 24, 2, false },
	};
	struct ndt_fx fx;
	struct socket *s = nullptr;
	u8 q[128];

	if (ndt_start(t, &fx)) {
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);
		struct ifmcaddr6 *mc = mldt_group(fx.idev, &g);

		KTEST_ASSERT(t, mc);
		for (const auto &r : rows) {
			int len;

			mldt_reset(&fx);
			fx.idev->cnf.force_mld_version = r.force;
			// Values no query in the table would produce.
			fx.idev->mc_maxdelay = 3;
			fx.idev->mc_qrv = 5;
			switch (r.kind) {
			case GROUP:
				len = mldt_query(q, &g, 1000, true, 2);
				break;
			case GROUP_SRCS_SHORT:
				len = mldt_query(q, &g, 1000, true, 2, 125, 3, three, 1);
				break;
			case GENERAL_SRCS:
				len = mldt_query(q, nullptr, 1000, true, 2, 125, 1, three);
				break;
			case UNICAST_GROUP:
				len = mldt_query(q, &unicast, 1000, true, 2);
				break;
			default:
				len = mldt_query(q, nullptr, 1000, true, 2);
				break;
			}
			if (r.len)
				len = r.len;
			struct mldt_in in = { r.global_src ? ndt_peer : mldt_ll_querier,
					      r.kind == GENERAL || r.kind == GENERAL_SRCS ? mldt_all_nodes : g,
					      r.hop_limit, r.ra, q, len };

			mldt_deliver(fx.dev, &in);
			bool acted = fx.idev->mc_maxdelay != 3 || fx.idev->mc_qrv != 5 ||
				     fx.idev->mc_v1_seen || fx.idev->mc_gq_running ||
				     (mc->mca_flags & MAF_TIMER_RUNNING);

			KTEST_EXPECT_MSG(t, acted == r.acts, "%s: %s", r.name,
					 acted ? "acted on" : "ignored");
		}
		mldt_reset(&fx);
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// Source-filter changes of one socket, each followed by the record the next change report must
// carry (robustness 1: one report per change).
static void filter_change_records(struct ktest *t)
{
	static const struct in6_addr gx = MLDT_GROUP(9), gi = MLDT_GROUP(10);
	static const struct in6_addr s1 = MLDT_SRC(1), s2 = MLDT_SRC(2);
	enum { JOIN, LEAVE, BLOCK, UNBLOCK, JOIN_SRC, LEAVE_SRC };
	static const struct {
		const char *name;
		int op;
		const struct in6_addr *group, *src;
		int type;
		const struct in6_addr *want; // the record's one source, or none
	} steps[] = {
		{ "join", JOIN, &gx, nullptr, MLD2_CHANGE_TO_EXCLUDE, nullptr },
		{ "block S1", BLOCK, &gx, &s1, MLD2_BLOCK_OLD_SOURCES, &s1 },
		{ "block S2", BLOCK, &gx, &s2, MLD2_BLOCK_OLD_SOURCES, &s2 },
		{ "unblock S1", UNBLOCK, &gx, &s1, MLD2_ALLOW_NEW_SOURCES, &s1 },
		{ "leave (exclude)", LEAVE, &gx, nullptr, MLD2_CHANGE_TO_INCLUDE, nullptr },
		{ "join source S1", JOIN_SRC, &gi, &s1, MLD2_CHANGE_TO_INCLUDE, &s1 },
		{ "join source S2", JOIN_SRC, &gi, &s2, MLD2_ALLOW_NEW_SOURCES, &s2 },
		{ "leave source S1", LEAVE_SRC, &gi, &s1, MLD2_BLOCK_OLD_SOURCES, &s1 },
		{ "leave last source S2", LEAVE_SRC, &gi, &s2, MLD2_BLOCK_OLD_SOURCES, &s2 },
	};
	static const int opt[] = {
		MCAST_JOIN_GROUP,	 // JOIN
		MCAST_LEAVE_GROUP,	 // LEAVE
		MCAST_BLOCK_SOURCE,	 // BLOCK
		MCAST_UNBLOCK_SOURCE,	 // UNBLOCK
		MCAST_JOIN_SOURCE_GROUP, // JOIN_SRC
		MCAST_LEAVE_SOURCE_GROUP // LEAVE_SRC
	};
	struct ndt_fx fx;
	struct socket *s = nullptr;

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		for (const auto &st : steps) {
			int err;

			fx.idev->mc_qrv = 1;
			if (st.src)
				err = mldt_source_opt(s, opt[st.op], fx.dev->ifindex, st.group, st.src);
			else
				err = mldt_group_opt(s, opt[st.op], fx.dev->ifindex, st.group);
			KTEST_EXPECT_MSG(t, err == 0, "%s: %d", st.name, err);
			KTEST_EXPECT_MSG(t, mldt_wait_rec(fx.dev, st.group, st.type, st.want, st.want ? 1 : 0),
					 "%s: no record of type %d", st.name, st.type);
			mldt_settle(&fx);
		}
		// Both groups were left: their records went with their last reports.
		KTEST_EXPECT(t, !mldt_tomb_has(fx.idev, &gx) && !mldt_tomb_has(fx.idev, &gi));
		KTEST_EXPECT_EQ(t, mldt_users(fx.idev, &gi), 0);
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// An exclude filter of 200 sources on a 1500-byte link: the change's block records carry all
// of them over several packets, but the current-state exclude record is cut to the 89 sources
// that fit one packet, never split across two.
static void long_exclude_record_truncated(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(11);
	static struct mldt_msg m;
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct group_filter *gf = nullptr;
	struct in6_addr *srcs = nullptr;
	struct mldt_rec r;

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		KTEST_ASSERT(t, fx.dev->mtu == 1500);
		srcs = (struct in6_addr *)kmalloc(200 * sizeof(*srcs), GFP_KERNEL);
		KTEST_ASSERT(t, srcs);
		for (int i = 0; i < 200; i++)
			srcs[i] = (struct in6_addr)MLDT_SRC(0x100 + i);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);
		mldt_settle(&fx);
		fx.idev->mc_qrv = 1;
		gf = mldt_filter(fx.dev->ifindex, &g, MCAST_EXCLUDE, srcs, 200);
		KTEST_ASSERT(t, gf);
		// Past the socket option's own limit: the filter layer takes any count.
		rtnl_lock();
		lock_sock(s->sk);
		KTEST_EXPECT_EQ(t, ip6_mc_msfilter(s->sk, gf), 0);
		release_sock(s->sk);
		rtnl_unlock();

		// The change itself: block records are not cut but carried on in further packets.
		int records = 0, sources = 0;

		for (int waited = 0; waited < 2000; waited += 10) {
			while (mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m)) {
				KTEST_EXPECT_MSG(t, m.pkt_len <= 1500, "report of %d bytes", m.pkt_len);
				if (mldt_find(&m, &g, MLD2_BLOCK_OLD_SOURCES, &r))
					sources += r.nsrcs;
			}
			msleep(10);
		}
		KTEST_EXPECT_EQ(t, sources, 200);
		mldt_settle(&fx);

		u8 q[64];

		sources = 0;
		mldt_send_query(fx.dev, &g, q, mldt_query(q, &g, 100));

		for (int waited = 0; waited < 2000; waited += 10) {
			while (mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m)) {
				KTEST_EXPECT_MSG(t, m.pkt_len <= 1500, "report of %d bytes", m.pkt_len);
				if (!mldt_find(&m, &g, MLD2_MODE_IS_EXCLUDE, &r))
					continue;
				records++;
				sources += r.nsrcs;
			}
			msleep(10);
		}
		KTEST_EXPECT_EQ(t, records, 1);
		KTEST_EXPECT_EQ(t, sources, 89);
	}
	kfree(gf);
	kfree(srcs);
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// Address completion sends every group's filter as a change record, even without sources, as
// often as the robustness value says.
static void initial_report_after_dad(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(12);
	static struct mldt_msg m;
	struct ndt_fx fx;
	struct socket *s = nullptr;
	struct mldt_rec r;

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		s = mldt_socket(t);
		KTEST_ASSERT(t, s);
		KTEST_EXPECT_EQ(t, mldt_group_opt(s, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);
		mldt_settle(&fx);
		local_bh_disable();
		ipv6_mc_dad_complete(fx.idev);
		local_bh_enable();
		KTEST_ASSERT(t, mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m));
		KTEST_EXPECT(t, mldt_find(&m, &g, 0, &r) && r.type == MLD2_CHANGE_TO_EXCLUDE && r.nsrcs == 0);
		KTEST_EXPECT(t, !mldt_find(&m, &mldt_all_nodes, 0, &r));
		KTEST_EXPECT(t, mldt_wait_rec(fx.dev, &g, MLD2_CHANGE_TO_EXCLUDE, nullptr, 0, 2000));
		msleep(1500);
		KTEST_EXPECT(t, !mldt_take(fx.dev, ICMPV6_MLD2_REPORT, &m));
	}
	if (s)
		sock_release(s);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

// /proc/net/mcfilter6: one line per source with the index, the name's first six characters,
// group and source in 32 digits, and the include and exclude user counts.
static void proc_mcfilter6_lines(struct ktest *t)
{
	static const struct in6_addr g = MLDT_GROUP(13);
	static const struct in6_addr s1 = MLDT_SRC(1);
	KTEST_BIG(char, buf, 8192);
	struct ndt_fx fx;
	struct socket *a = nullptr, *b = nullptr;
	char want[160];

	if (ndt_start(t, &fx)) {
		mldt_reset(&fx);
		a = mldt_socket(t);
		b = mldt_socket(t);
		KTEST_ASSERT(t, a && b);
		KTEST_EXPECT_EQ(t, mldt_source_opt(a, MCAST_JOIN_SOURCE_GROUP, fx.dev->ifindex, &g, &s1), 0);
		KTEST_EXPECT_EQ(t, mldt_group_opt(b, MCAST_JOIN_GROUP, fx.dev->ifindex, &g), 0);
		KTEST_EXPECT_EQ(t, mldt_source_opt(b, MCAST_BLOCK_SOURCE, fx.dev->ifindex, &g, &s1), 0);
		snprintf(want, sizeof(want),
			 "%3d %6.6s ff0500000000000000000000004d000d 20010db8005c00000000000000000001      1      1\n",
			 fx.dev->ifindex, fx.dev->name);
		KTEST_ASSERT(t, proc_fixture_mount(MLDT_MNT) == 0);
		long n = ktest_read_file(MLDT_MNT "/net/mcfilter6", buf, sizeof(buf) - 1);

		proc_fixture_unmount(MLDT_MNT);
		KTEST_ASSERT(t, n > 0);
		buf[n] = 0;
		KTEST_EXPECT_MSG(t, strstr(buf, want) != nullptr, "no line \"%s\" in:\n%s", want, buf);
	}
	if (a)
		sock_release(a);
	if (b)
		sock_release(b);
	if (fx.dev)
		mldt_reset(&fx);
	ndt_stop(&fx);
}

KTEST_SUITE(net_mld6, KTEST_CASE(v2_join_leave_reports), KTEST_CASE(v1_fallback),
	    KTEST_CASE(query_decoding), KTEST_CASE(general_query_answer),
	    KTEST_CASE(group_query_answers), KTEST_CASE(malformed_queries),
	    KTEST_CASE(filter_change_records), KTEST_CASE(long_exclude_record_truncated),
	    KTEST_CASE(initial_report_after_dad), KTEST_CASE(proc_mcfilter6_lines));
