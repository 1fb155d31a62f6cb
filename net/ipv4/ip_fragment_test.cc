// IPv4 reassembly fed with fragments built here, most in a namespace of the case's own so
// that its counters, memory and leftover queues are its alone: arrival orders, overlaps,
// inconsistent fragments, the 65535-byte limit, ECN mixes, DF and frag_max_size, the distance
// restart (which must forget the old queue's DF), timeouts with their ICMP report, memory
// limits with eviction, namespaces, ip_check_defrag and the knobs as /proc/sys shows them.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <norvo/bottom_half.h>
#include <norvo/cred.h>
#include <norvo/delay.h>
#include <norvo/err.h>
#include <norvo/if_ether.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/workqueue.h>
#include "devinet_fixture.h"
#include "../core/net_testkit.h"

extern struct inet_frags ip4_frags;

#define PROC_DIR "/kt-frag-proc"
#define KNOB(name) PROC_DIR "/sys/net/ipv4/" name

// ---- fixtures ----------------------------------------------------------------------------

struct frag {
	int offset; // payload offset (a multiple of 8)
	int len; // payload bytes
	bool mf, df;
	u8 tos;
	u8 tag; // marks this fragment's data
};

static u8 pattern(int pos, u8 tag)
{
	return (u8)(pos * 7 + tag * 31 + 1);
}

static struct sk_buff *mkfrag(struct net_device *dev, u16 id, __be32 saddr, __be32 daddr,
			      const struct frag &f, u8 proto = 17)
{
	struct sk_buff *skb = netkit_packet_alloc(sizeof(struct iphdr), f.len);

	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);

	iph->version = 4;
	iph->ihl = 5;
	iph->tos = f.tos;
	iph->tot_len = htons((u16)(sizeof(struct iphdr) + f.len));
	iph->id = htons(id);
	iph->frag_off = htons((u16)((f.offset >> 3) | (f.mf ? IP_MF : 0) | (f.df ? IP_DF : 0)));
	iph->ttl = 64;
	iph->protocol = proto;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->check = ip_fast_csum((u8 *)iph, iph->ihl);
	u8 *p = (u8 *)skb_put(skb, f.len);
	for (int i = 0; i < f.len; i++)
		p[i] = pattern(f.offset + i, f.tag);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	return skb;
}

// As the receive path calls it: in softirq context.
static int defrag(struct sk_buff *skb, u32 user = IP_DEFRAG_LOCAL_DELIVER)
{
	local_bh_disable();
	int ret = ip_defrag(skb, user);
	local_bh_enable();
	return ret;
}

static const __be32 SRC = IP4(10, 44, 0, 2), DST = IP4(10, 44, 0, 1);

struct reasm_stats {
	u64 reqds, oks, fails, timeout;
};

static u64 ipstat(struct net *net, int field)
{
	return snmp_fold_field64(net->mib.ip_statistics, field, offsetof(struct ipstats_mib, syncp));
}

static struct reasm_stats stats(struct net *net)
{
	return { ipstat(net, IPSTATS_MIB_REASMREQDS), ipstat(net, IPSTATS_MIB_REASMOKS),
		 ipstat(net, IPSTATS_MIB_REASMFAILS), ipstat(net, IPSTATS_MIB_REASMTIMEOUT) };
}

static void expect_stats(struct ktest *t, const char *what, struct net *net,
			 const struct reasm_stats &before, u64 reqds, u64 oks, u64 fails, u64 timeout)
{
	struct reasm_stats now = stats(net);

	KTEST_EXPECT_MSG(t, now.reqds - before.reqds == reqds, "%s: REASMREQDS +%llu, want +%llu",
			 what, now.reqds - before.reqds, reqds);
	KTEST_EXPECT_MSG(t, now.oks - before.oks == oks, "%s: REASMOKS +%llu, want +%llu", what,
			 now.oks - before.oks, oks);
	KTEST_EXPECT_MSG(t, now.fails - before.fails == fails, "%s: REASMFAILS +%llu, want +%llu",
			 what, now.fails - before.fails, fails);
	KTEST_EXPECT_MSG(t, now.timeout - before.timeout == timeout,
			 "%s: REASMTIMEOUT +%llu, want +%llu", what, now.timeout - before.timeout,
			 timeout);
}

// Which fragment's data a stretch of the datagram must hold.
struct run {
	int start, end;
	u8 tag;
};

// The reassembled datagram: a valid header with the total length, fragment field and TOS
// given, and the payload runs.
static void expect_datagram(struct ktest *t, const char *what, struct sk_buff *skb, int total,
			    u16 frag_off, u8 tos, const struct run *runs, int nruns)
{
	const struct iphdr *iph = ip_hdr(skb);

	KTEST_EXPECT_MSG(t, skb->data == skb_network_header(skb), "%s: data not at the header", what);
	KTEST_EXPECT_MSG(t, skb->len == sizeof(struct iphdr) + total, "%s: length %u, want %d", what,
			 skb->len, (int)sizeof(struct iphdr) + total);
	KTEST_EXPECT_MSG(t, ntohs(iph->tot_len) == sizeof(struct iphdr) + total,
			 "%s: tot_len %u", what, ntohs(iph->tot_len));
	KTEST_EXPECT_MSG(t, ntohs(iph->frag_off) == frag_off, "%s: frag_off %#x, want %#x", what,
			 ntohs(iph->frag_off), frag_off);
	KTEST_EXPECT_MSG(t, iph->tos == tos, "%s: tos %#x, want %#x", what, iph->tos, tos);
	KTEST_EXPECT_MSG(t, ip_fast_csum((const u8 *)iph, iph->ihl) == 0, "%s: bad header checksum",
			 what);
	u8 *buf = (u8 *)kmalloc(total ? total : 1, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, skb_copy_bits(skb, sizeof(struct iphdr), buf, total), 0);
	for (int r = 0; r < nruns; r++) {
		for (int pos = runs[r].start; pos < runs[r].end; pos++) {
			if (buf[pos] != pattern(pos, runs[r].tag)) {
				KTEST_EXPECT_MSG(t, false, "%s: byte %d is %#x, want %#x (tag %u)",
						 what, pos, buf[pos], pattern(pos, runs[r].tag),
						 runs[r].tag);
				break;
			}
		}
	}
	kfree(buf);
}

static struct net *ns_new(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);

	KTEST_EXPECT(t, !IS_ERR(net));
	return IS_ERR(net) ? nullptr : net;
}

// ---- reassembly ---------------------------------------------------------------------------

#define MAXF 4

// Every arrival order gives the same datagram; the buffer handed back is the one that
// completed it; the queue's memory is all returned.
static void reassembles_in_any_order(struct ktest *t)
{
	static const struct frag small[] = {
		{ 0, 24, true, false, 0, 1 }, { 24, 24, true, false, 0, 1 }, { 48, 16, false, false, 0, 1 }
	};
	static const struct frag large[] = {
		{ 0, 1480, true, false, 0, 1 },
		{ 1480, 1480, true, false, 0, 1 },
		{ 2960, 1000, false, false, 0, 1 },
	};
	static const struct {
		const char *what;
		const struct frag *frags;
		int total;
		int order[3];
	} rows[] = {
		{ "in order", small, 64, { 0, 1, 2 } },
		{ "reverse", small, 64, { 2, 1, 0 } },
		{ "middle first", small, 64, { 1, 0, 2 } },
		{ "last first", small, 64, { 2, 0, 1 } },
		{ "first last", small, 64, { 1, 2, 0 } },
		{ "large in order", large, 3960, { 0, 1, 2 } },
		{ "large reverse", large, 3960, { 2, 1, 0 } },
		{ "large middle last", large, 3960, { 0, 2, 1 } },
	};
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	struct net_device *dev = net->loopback_dev;
	u16 id = 100;

	for (const auto &r : rows) {
		struct reasm_stats before = stats(net);
		struct sk_buff *skb = nullptr;
		int ret = 0;

		id++;
		for (int i = 0; i < 3; i++) {
			skb = mkfrag(dev, id, SRC, DST, r.frags[r.order[i]]);
			KTEST_ASSERT(t, skb);
			ret = defrag(skb);
			if (i < 2)
				KTEST_EXPECT_MSG(t, ret == -EINPROGRESS, "%s: fragment %d gave %d", r.what,
						 i, ret);
		}
		KTEST_EXPECT_MSG(t, ret == 0, "%s: last fragment gave %d", r.what, ret);
		if (ret == 0) {
			const struct run all = { 0, r.total, 1 };

			expect_datagram(t, r.what, skb, r.total, 0, 0, &all, 1);
			KTEST_EXPECT(t, skb->dev == dev);
			KTEST_EXPECT_EQ(t, IPCB(skb)->frag_max_size, 0);
			KTEST_EXPECT(t, skb->next == nullptr);
			kfree_skb(skb);
		}
		expect_stats(t, r.what, net, before, 3, 1, 0, 0);
		KTEST_EXPECT_MSG(t, ip_frag_mem(net) == 0, "%s: %d bytes still held", r.what,
				 ip_frag_mem(net));
	}
	put_net(net);
}

// Overlaps: data before a new fragment's start is kept, the new fragment's data replaces what
// it overlaps after its start; a fragment wholly inside earlier data is refused; an end that
// is not a multiple of 8 on a middle fragment is cut to one.
static void overlaps_trimmed_or_dropped(struct ktest *t)
{
	static const struct {
		const char *what;
		struct frag f[MAXF];
		int ret[MAXF];
		int n, total;
		struct run runs[3];
		int nruns;
	} rows[] = {
		{ "tail of an earlier fragment",
		  { { 0, 16, true, false, 0, 1 }, { 8, 24, false, false, 0, 2 } },
		  { -EINPROGRESS, 0 }, 2, 32, { { 0, 16, 1 }, { 16, 32, 2 } }, 2 },
		{ "head of a later fragment",
		  { { 16, 16, false, false, 0, 1 }, { 0, 24, true, false, 0, 2 } },
		  { -EINPROGRESS, 0 }, 2, 32, { { 0, 24, 2 }, { 24, 32, 1 } }, 2 },
		{ "covers later fragments whole",
		  { { 8, 8, true, false, 0, 1 }, { 16, 8, false, false, 0, 1 }, { 0, 24, true, false, 0, 3 } },
		  { -EINPROGRESS, -EINPROGRESS, 0 }, 3, 24, { { 0, 24, 3 } }, 1 },
		{ "inside an earlier fragment",
		  { { 0, 32, true, false, 0, 1 }, { 8, 16, true, false, 0, 2 }, { 32, 8, false, false, 0, 3 } },
		  { -EINPROGRESS, -EINVAL, 0 }, 3, 40, { { 0, 32, 1 }, { 32, 40, 3 } }, 2 },
		{ "exact duplicate replaces",
		  { { 16, 16, false, false, 0, 1 }, { 16, 16, false, false, 0, 2 }, { 0, 16, true, false, 0, 1 } },
		  { -EINPROGRESS, -EINPROGRESS, 0 }, 3, 32, { { 0, 16, 1 }, { 16, 32, 2 } }, 2 },
		{ "odd middle end cut to 8",
		  { { 0, 21, true, false, 0, 1 }, { 16, 8, false, false, 0, 2 } },
		  { -EINPROGRESS, 0 }, 2, 24, { { 0, 16, 1 }, { 16, 24, 2 } }, 2 },
	};
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	u16 id = 200;

	for (const auto &r : rows) {
		struct reasm_stats before = stats(net);
		struct sk_buff *skb = nullptr;
		int ret = 0;

		id++;
		for (int i = 0; i < r.n; i++) {
			skb = mkfrag(net->loopback_dev, id, SRC, DST, r.f[i]);
			KTEST_ASSERT(t, skb);
			ret = defrag(skb);
			KTEST_EXPECT_MSG(t, ret == r.ret[i], "%s: fragment %d gave %d, want %d", r.what,
					 i, ret, r.ret[i]);
		}
		if (ret == 0) {
			expect_datagram(t, r.what, skb, r.total, 0, 0, r.runs, r.nruns);
			kfree_skb(skb);
		}
		expect_stats(t, r.what, net, before, r.n, 1, 0, 0);
		KTEST_EXPECT_MSG(t, ip_frag_mem(net) == 0, "%s: %d bytes still held", r.what,
				 ip_frag_mem(net));
	}
	put_net(net);
}

// Fragments that contradict their queue are refused with -EINVAL and counted as nothing; the
// queue itself goes on.
static void inconsistent_fragments_refused(struct ktest *t)
{
	static const struct {
		const char *what;
		struct frag f[2];
		int ret[2];
	} rows[] = {
		{ "second last fragment, other end",
		  { { 16, 8, false, false, 0, 1 }, { 24, 8, false, false, 0, 1 } },
		  { -EINPROGRESS, -EINVAL } },
		{ "last fragment before queued data",
		  { { 16, 16, true, false, 0, 1 }, { 0, 8, false, false, 0, 1 } },
		  { -EINPROGRESS, -EINVAL } },
		{ "data past the known end",
		  { { 8, 8, false, false, 0, 1 }, { 16, 8, true, false, 0, 1 } },
		  { -EINPROGRESS, -EINVAL } },
		{ "no payload", { { 8, 8, true, false, 0, 1 }, { 16, 0, true, false, 0, 1 } },
		  { -EINPROGRESS, -EINVAL } },
		{ "middle fragment shorter than 8",
		  { { 8, 8, true, false, 0, 1 }, { 16, 5, true, false, 0, 1 } },
		  { -EINPROGRESS, -EINVAL } },
	};
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	u16 id = 300;

	for (const auto &r : rows) {
		struct reasm_stats before = stats(net);

		id++;
		for (int i = 0; i < 2; i++) {
			struct sk_buff *skb = mkfrag(net->loopback_dev, id, SRC, DST, r.f[i]);
			KTEST_ASSERT(t, skb);
			int ret = defrag(skb);
			KTEST_EXPECT_MSG(t, ret == r.ret[i], "%s: fragment %d gave %d, want %d", r.what,
					 i, ret, r.ret[i]);
		}
		expect_stats(t, r.what, net, before, 2, 0, 0, 0);
	}
	// Only the first fragment of each is held.
	KTEST_EXPECT_GT(t, ip_frag_mem(net), 0);
	put_net(net);
}

// A datagram may be 65535 bytes with its header, not one more.
static void size_limit(struct ktest *t)
{
	static const struct {
		int total;
		int ret;
	} rows[] = { { 65515, 0 }, { 65516, -E2BIG } };
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	u16 id = 400;

	for (const auto &r : rows) {
		struct reasm_stats before = stats(net);
		struct sk_buff *skb = nullptr;
		int n = 0, ret = 0;

		id++;
		for (int off = 0; off < r.total; off += 1480, n++) {
			int len = r.total - off > 1480 ? 1480 : r.total - off;
			struct frag f = { off, len, off + len < r.total, false, 0, 1 };

			skb = mkfrag(net->loopback_dev, id, SRC, DST, f);
			KTEST_ASSERT(t, skb);
			ret = defrag(skb);
			if (off + len < r.total)
				KTEST_EXPECT_EQ(t, ret, -EINPROGRESS);
		}
		KTEST_EXPECT_MSG(t, ret == r.ret, "total %d: %d, want %d", r.total, ret, r.ret);
		if (ret == 0) {
			const struct run all = { 0, r.total, 1 };

			expect_datagram(t, "65535 bytes", skb, r.total, 0, 0, &all, 1);
			kfree_skb(skb);
		}
		expect_stats(t, "size", net, before, n, r.ret == 0, r.ret != 0, 0);
		KTEST_EXPECT_EQ(t, ip_frag_mem(net), 0);
	}
	put_net(net);
}

// ECN of the fragments combined as RFC 3168 asks: a not-ECT fragment among ECT ones drops the
// datagram, CE among ECT marks it CE; the rest of the TOS is the first fragment's, whose
// header the datagram keeps.
static void ecn_combinations(struct ktest *t)
{
	static const struct {
		u8 first, last; // TOS of the fragment at offset 0 (fed first) and of the completing one
		int ret;
		u8 tos;
	} rows[] = {
		{ 0x00, 0x00, 0, 0x00 }, // not-ECT only
		{ 0x02, 0x02, 0, 0x02 }, // ECT(0) only
		{ 0x02, 0x01, 0, 0x02 }, // ECT(0) and ECT(1): the first fragment's header stays
		{ 0x03, 0x02, 0, 0x03 }, // CE and ECT(0)
		{ 0x01, 0x03, 0, 0x03 }, // ECT(1) and CE
		{ 0xb8 | 0x03, 0xb8 | 0x02, 0, 0xbb }, // CE with a DSCP
		{ 0x00, 0x02, -EINVAL, 0 }, // not-ECT and ECT(0)
		{ 0x03, 0x00, -EINVAL, 0 }, // CE and not-ECT
		{ 0x01, 0x00, -EINVAL, 0 }, // ECT(1) and not-ECT
	};
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	u16 id = 500;

	for (const auto &r : rows) {
		struct reasm_stats before = stats(net);
		struct frag f0 = { 0, 16, true, false, r.first, 1 };
		struct frag f1 = { 16, 16, false, false, r.last, 1 };
		char what[32];

		snprintf(what, sizeof(what), "tos %#x then %#x", r.first, r.last);
		id++;
		KTEST_EXPECT_EQ(t, defrag(mkfrag(net->loopback_dev, id, SRC, DST, f0)), -EINPROGRESS);
		struct sk_buff *skb = mkfrag(net->loopback_dev, id, SRC, DST, f1);
		KTEST_ASSERT(t, skb);
		int ret = defrag(skb);
		KTEST_EXPECT_MSG(t, ret == r.ret, "%s: %d, want %d", what, ret, r.ret);
		if (ret == 0) {
			const struct run all = { 0, 32, 1 };

			expect_datagram(t, what, skb, 32, 0, r.tos, &all, 1);
			kfree_skb(skb);
		}
		expect_stats(t, what, net, before, 2, r.ret == 0, r.ret != 0, 0);
		KTEST_EXPECT_EQ(t, ip_frag_mem(net), 0);
	}
	put_net(net);
}

// DF on any fragment puts DF in the datagram and its largest DF fragment (payload and header)
// in frag_max_size; without DF the fragment field is 0.
static void df_and_frag_max_size(struct ktest *t)
{
	static const struct {
		const char *what;
		struct frag f[3];
		int n, total;
		u16 max_size, frag_off;
	} rows[] = {
		{ "all DF",
		  { { 0, 1000, true, true, 0, 1 }, { 1000, 1000, true, true, 0, 1 }, { 2000, 500, false, true, 0, 1 } },
		  3, 2500, 1020, IP_DF },
		{ "no DF",
		  { { 0, 1000, true, false, 0, 1 }, { 1000, 1000, true, false, 0, 1 }, { 2000, 500, false, false, 0, 1 } },
		  3, 2500, 0, 0 },
		{ "DF on the last only",
		  { { 0, 1000, true, false, 0, 1 }, { 1000, 600, false, true, 0, 1 } }, 2, 1600, 620, IP_DF },
		{ "DF on the smaller",
		  { { 0, 1480, true, false, 0, 1 }, { 1480, 300, false, true, 0, 1 } }, 2, 1780, 320, IP_DF },
	};
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	u16 id = 600;

	for (const auto &r : rows) {
		struct sk_buff *skb = nullptr;
		int ret = 0;

		id++;
		for (int i = 0; i < r.n; i++) {
			skb = mkfrag(net->loopback_dev, id, SRC, DST, r.f[i]);
			KTEST_ASSERT(t, skb);
			ret = defrag(skb);
		}
		KTEST_EXPECT_MSG(t, ret == 0, "%s: %d", r.what, ret);
		if (ret == 0) {
			const struct run all = { 0, r.total, 1 };

			expect_datagram(t, r.what, skb, r.total, r.frag_off, 0, &all, 1);
			KTEST_EXPECT_MSG(t, IPCB(skb)->frag_max_size == r.max_size,
					 "%s: frag_max_size %u, want %u", r.what, IPCB(skb)->frag_max_size,
					 r.max_size);
			kfree_skb(skb);
		}
	}
	put_net(net);
}

// A queue that waited while more than ipfrag_max_dist fragments came from its source starts
// again with the newest fragment, and keeps nothing of the old fragments: not their DF either.
static void max_dist_restarts_queue(struct ktest *t)
{
	static const struct {
		int max_dist, others;
		bool restart;
	} rows[] = {
		{ 64, 63, false },
		{ 64, 64, true },
		{ 64, 65, true },
		{ 0, 200, false }, // check off
	};
	int saved = sysctl_ipfrag_max_dist;
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	u8 host = 10;

	for (const auto &r : rows) {
		const __be32 src = IP4(10, 45, 0, host++);
		struct reasm_stats before = stats(net);
		struct frag a1 = { 0, 1000, true, true, 0, 1 }; // DF
		struct frag a2 = { 1000, 100, false, false, 0, 1 };
		char what[40];

		snprintf(what, sizeof(what), "max_dist %d, %d others", r.max_dist, r.others);
		sysctl_ipfrag_max_dist = r.max_dist;
		KTEST_EXPECT_EQ(t, defrag(mkfrag(net->loopback_dev, 1, src, DST, a1)), -EINPROGRESS);
		for (int i = 0; i < r.others; i++) {
			struct frag o = { 0, 8, true, false, 0, 2 };

			KTEST_EXPECT_EQ(t, defrag(mkfrag(net->loopback_dev, (u16)(1000 + i), src, DST, o)),
					-EINPROGRESS);
		}
		struct sk_buff *skb = mkfrag(net->loopback_dev, 1, src, DST, a2);
		KTEST_ASSERT(t, skb);
		int ret = defrag(skb);
		const struct run all = { 0, 1100, 1 };
		if (!r.restart) {
			KTEST_EXPECT_MSG(t, ret == 0, "%s: %d", what, ret);
			if (ret == 0) {
				expect_datagram(t, what, skb, 1100, IP_DF, 0, &all, 1);
				KTEST_EXPECT_EQ(t, IPCB(skb)->frag_max_size, 1020);
				kfree_skb(skb);
			}
			expect_stats(t, what, net, before, 2 + r.others, 1, 0, 0);
			continue;
		}
		KTEST_EXPECT_MSG(t, ret == -EINPROGRESS, "%s: %d", what, ret);
		expect_stats(t, what, net, before, 2 + r.others, 0, 1, 0);
		// The first fragment again, now without DF: the datagram must not claim DF.
		a1.df = false;
		skb = mkfrag(net->loopback_dev, 1, src, DST, a1);
		KTEST_ASSERT(t, skb);
		ret = defrag(skb);
		KTEST_EXPECT_MSG(t, ret == 0, "%s, restarted: %d", what, ret);
		if (ret == 0) {
			expect_datagram(t, what, skb, 1100, 0, 0, &all, 1);
			KTEST_EXPECT_EQ(t, IPCB(skb)->frag_max_size, 0);
			kfree_skb(skb);
		}
	}
	sysctl_ipfrag_max_dist = saved;
	put_net(net);
}

// Fragments of the same key in two namespaces never meet.
static void namespaces_do_not_share_queues(struct ktest *t)
{
	struct net *one = ns_new(t), *two = ns_new(t);
	KTEST_ASSERT(t, one && two);
	struct frag f0 = { 0, 16, true, false, 0, 1 }, f1 = { 16, 16, false, false, 0, 1 };

	KTEST_EXPECT_EQ(t, defrag(mkfrag(one->loopback_dev, 7, SRC, DST, f0)), -EINPROGRESS);
	KTEST_EXPECT_EQ(t, defrag(mkfrag(two->loopback_dev, 7, SRC, DST, f1)), -EINPROGRESS);
	KTEST_EXPECT_GT(t, ip_frag_mem(two), 0);
	struct sk_buff *skb = mkfrag(one->loopback_dev, 7, SRC, DST, f1);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, defrag(skb), 0);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, ip_frag_mem(one), 0);
	KTEST_EXPECT_GT(t, ip_frag_mem(two), 0);
	put_net(one);
	put_net(two);
}

// Owners keep separate queues too.
static void owners_do_not_share_queues(struct ktest *t)
{
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	struct frag f0 = { 0, 16, true, false, 0, 1 }, f1 = { 16, 16, false, false, 0, 1 };

	KTEST_EXPECT_EQ(t, defrag(mkfrag(net->loopback_dev, 8, SRC, DST, f0), IP_DEFRAG_LOCAL_DELIVER),
			-EINPROGRESS);
	KTEST_EXPECT_EQ(t, defrag(mkfrag(net->loopback_dev, 8, SRC, DST, f1), IP_DEFRAG_AF_PACKET),
			-EINPROGRESS);
	struct sk_buff *skb = mkfrag(net->loopback_dev, 8, SRC, DST, f1);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, defrag(skb, IP_DEFRAG_LOCAL_DELIVER), 0);
	kfree_skb(skb);
	put_net(net);
}

// ---- limits and time ----------------------------------------------------------------------

// Above the high threshold a new datagram is refused (-ENOMEM, a failure); a low threshold of
// 0 lets the worker evict every queue, each counted as a failure and none as a timeout.
static void memory_limit_and_eviction(struct ktest *t)
{
	enum { N = 100 };
	struct sk_buff *skbs[N];
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);
	struct frag f = { 0, 1480, true, false, 0, 1 };

	for (int i = 0; i < N; i++) {
		skbs[i] = mkfrag(net->loopback_dev, (u16)(2000 + i), SRC, DST, f);
		KTEST_ASSERT(t, skbs[i]);
	}
	struct reasm_stats before = stats(net);
	int sent = atomic_read(&icmp_send_requests);
	// One CPU charges it all, so the approximate count has folded it in.
	local_bh_disable();
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_EQ(t, ip_defrag(skbs[i], IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
	local_bh_enable();
	int held = ip_frag_mem(net);
	KTEST_EXPECT_GT(t, held, INET_FRAG_MEM_BATCH);

	net->ipv4.frags.high_thresh = INET_FRAG_MEM_BATCH / 2;
	net->ipv4.frags.low_thresh = 0;
	KTEST_EXPECT_EQ(t, defrag(mkfrag(net->loopback_dev, 3000, SRC, DST, f)), -ENOMEM);
	expect_stats(t, "refused", net, before, N + 1, 0, 1, 0);

	for (int run = 0; run < INETFRAGS_HASHSZ / 128; run++) {
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &ip4_frags.frags_work);
		flush_work(&ip4_frags.frags_work);
	}
	KTEST_EXPECT_EQ(t, ip_frag_mem(net), 0);
	expect_stats(t, "evicted", net, before, N + 1, 0, 1 + N, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&icmp_send_requests), sent);
	put_net(net);
}

// A datagram that does not come together in ipfrag_time is dropped and counted; the sender is
// told (time exceeded, reassembly) only when the first fragment had arrived, and never for a
// packet socket's reassembly. Needs a local address for the report's route.
static void timeout_reports_time_exceeded(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 user;
		bool first;
		bool icmp;
	} rows[] = {
		{ "first fragment in", IP_DEFRAG_LOCAL_DELIVER, true, true },
		{ "first fragment missing", IP_DEFRAG_LOCAL_DELIVER, false, false },
		{ "packet socket", IP_DEFRAG_AF_PACKET, true, false },
		{ "connection tracking, local", IP_DEFRAG_CONNTRACK_IN + 3, true, true },
	};
	struct net_device *dev = tdev_register(t, "frg%d");
	KTEST_ASSERT(t, dev);
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	KTEST_ASSERT(t, ifa_add(dev, IP4(10, 46, 0, 1), 24, RT_SCOPE_UNIVERSE) == 0);
	int saved = init_net.ipv4.frags.timeout;
	init_net.ipv4.frags.timeout = HZ / 10;
	u16 id = 700;

	for (const auto &r : rows) {
		struct reasm_stats before = stats(&init_net);
		int sent = atomic_read(&icmp_send_requests);
		struct frag f0 = { 0, 64, true, false, 0, 1 }, f2 = { 128, 64, false, false, 0, 1 };

		id++;
		if (r.first)
			KTEST_EXPECT_EQ(t, defrag(mkfrag(dev, id, IP4(10, 46, 0, 2), IP4(10, 46, 0, 1), f0),
						  r.user),
					-EINPROGRESS);
		KTEST_EXPECT_EQ(t, defrag(mkfrag(dev, id, IP4(10, 46, 0, 2), IP4(10, 46, 0, 1), f2), r.user),
				-EINPROGRESS);
		KTEST_EXPECT(t, ip_frag_mem(&init_net) > 0);
		for (int waited = 0; waited < 50 && ip_frag_mem(&init_net) > 0; waited++)
			msleep(20);
		KTEST_EXPECT_MSG(t, ip_frag_mem(&init_net) == 0, "%s: queue not expired", r.what);
		expect_stats(t, r.what, &init_net, before, r.first ? 2 : 1, 0, 1, 1);
		KTEST_EXPECT_MSG(t, atomic_read(&icmp_send_requests) - sent == (r.icmp ? 1 : 0),
				 "%s: %d ICMP messages", r.what, atomic_read(&icmp_send_requests) - sent);
		if (r.icmp) {
			KTEST_EXPECT_EQ(t, icmp_last_request.type, (int)ICMP_TIME_EXCEEDED);
			KTEST_EXPECT_EQ(t, icmp_last_request.code, 1);
		}
	}
	init_net.ipv4.frags.timeout = saved;
	tdev_unregister(dev);
}

// ---- ip_check_defrag --------------------------------------------------------------------

// Anything that is not a well-formed IPv4 fragment comes back as it is, unqueued; fragments
// are taken and the completing one comes back as the whole datagram.
static void check_defrag_filters_and_reassembles(struct ktest *t)
{
	static const struct {
		const char *what;
		u16 proto;
		u8 version, ihl;
		int cut; // bytes removed from the end
		bool fragment;
	} rows[] = {
		{ "not IPv4", ETH_P_ARP, 4, 5, 0, true },
		{ "version 6", ETH_P_IP, 6, 5, 0, true },
		{ "header length 16", ETH_P_IP, 4, 4, 0, true },
		{ "shorter than its total length", ETH_P_IP, 4, 5, 1, true },
		{ "not a fragment", ETH_P_IP, 4, 5, 0, false },
	};
	struct net *net = ns_new(t);
	KTEST_ASSERT(t, net);

	for (const auto &r : rows) {
		struct reasm_stats before = stats(net);
		struct frag f = { 0, 32, r.fragment, false, 0, 1 };
		struct sk_buff *skb = mkfrag(net->loopback_dev, 900, SRC, DST, f);
		KTEST_ASSERT(t, skb);
		ip_hdr(skb)->version = r.version;
		ip_hdr(skb)->ihl = r.ihl;
		skb->protocol = htons(r.proto);
		skb_trim(skb, skb->len - r.cut);
		unsigned int len = skb->len;

		local_bh_disable();
		struct sk_buff *got = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
		local_bh_enable();
		KTEST_EXPECT_MSG(t, got == skb && got->len == len, "%s: not handed back as it was",
				 r.what);
		expect_stats(t, r.what, net, before, 0, 0, 0, 0);
		kfree_skb(got);
	}

	struct frag f0 = { 0, 24, true, false, 0, 1 }, f1 = { 24, 24, false, false, 0, 1 };
	struct sk_buff *a = mkfrag(net->loopback_dev, 901, SRC, DST, f0);
	struct sk_buff *b = mkfrag(net->loopback_dev, 901, SRC, DST, f1);
	KTEST_ASSERT(t, a && b);
	// Link-level trailing bytes beyond the total length are cut off.
	memset(skb_put(b, 4), 0xee, 4);
	b->hash = 0x1234;
	b->l4_hash = 1;
	local_bh_disable();
	struct sk_buff *got_a = ip_check_defrag(a, IP_DEFRAG_AF_PACKET);
	struct sk_buff *got_b = ip_check_defrag(b, IP_DEFRAG_AF_PACKET);
	local_bh_enable();
	KTEST_EXPECT(t, got_a == nullptr);
	KTEST_ASSERT(t, got_b != nullptr);
	const struct run all = { 0, 48, 1 };
	expect_datagram(t, "check_defrag", got_b, 48, 0, 0, &all, 1);
	KTEST_EXPECT_EQ(t, got_b->hash, 0u);
	KTEST_EXPECT_EQ(t, got_b->l4_hash, 0);
	kfree_skb(got_b);
	put_net(net);
}

// ---- knobs --------------------------------------------------------------------------------

static bool proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR);
}

static void expect_knob(struct ktest *t, const char *path, const char *text)
{
	char buf[64];
	long n = ktest_read_file(path, buf, sizeof(buf));

	KTEST_EXPECT_MSG(t, n > 0 && strcmp(buf, text) == 0, "%s: \"%s\" (%ld), want \"%s\"", path,
			 n > 0 ? buf : "", n, text);
}

static long write_knob(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// Defaults in the text's units; writes outside the bounds are refused and change nothing;
// the time is kept in jiffies.
static void knobs(struct ktest *t)
{
	KTEST_ASSERT(t, proc_mounted(t));
	static const struct {
		const char *path, *text;
	} defaults[] = {
		{ KNOB("ipfrag_high_thresh"), "4194304\n" },
		{ KNOB("ipfrag_low_thresh"), "3145728\n" },
		{ KNOB("ipfrag_time"), "30\n" },
		{ KNOB("ipfrag_secret_interval"), "0\n" },
		{ KNOB("ipfrag_max_dist"), "64\n" },
	};
	for (const auto &d : defaults)
		expect_knob(t, d.path, d.text);

	static const struct {
		const char *path, *text;
		bool ok;
	} writes[] = {
		{ KNOB("ipfrag_low_thresh"), "4194305", false }, // above high
		{ KNOB("ipfrag_low_thresh"), "-1", false },
		{ KNOB("ipfrag_high_thresh"), "3145727", false }, // below low
		{ KNOB("ipfrag_max_dist"), "-1", false },
		{ KNOB("ipfrag_high_thresh"), "5000000", true },
		{ KNOB("ipfrag_low_thresh"), "4500000", true },
	};
	for (const auto &w : writes) {
		char before[64];

		ktest_read_file(w.path, before, sizeof(before));
		long n = write_knob(w.path, w.text);
		if (w.ok) {
			char want[64];

			snprintf(want, sizeof(want), "%s\n", w.text);
			KTEST_EXPECT_MSG(t, n == (long)strlen(w.text), "%s <- %s: %ld", w.path, w.text, n);
			expect_knob(t, w.path, want);
		} else {
			KTEST_EXPECT_MSG(t, n == -EINVAL, "%s <- %s: %ld, want -EINVAL", w.path, w.text, n);
			expect_knob(t, w.path, before);
		}
	}
	KTEST_EXPECT_EQ(t, init_net.ipv4.frags.high_thresh, 5000000);
	KTEST_EXPECT_EQ(t, init_net.ipv4.frags.low_thresh, 4500000);
	KTEST_EXPECT_EQ(t, write_knob(KNOB("ipfrag_low_thresh"), "3145728"), 7L);
	KTEST_EXPECT_EQ(t, write_knob(KNOB("ipfrag_high_thresh"), "4194304"), 7L);

	KTEST_EXPECT_EQ(t, write_knob(KNOB("ipfrag_time"), "2"), 1L);
	KTEST_EXPECT_EQ(t, init_net.ipv4.frags.timeout, 2 * HZ);
	KTEST_EXPECT_EQ(t, write_knob(KNOB("ipfrag_time"), "30"), 2L);
	KTEST_EXPECT_EQ(t, init_net.ipv4.frags.timeout, 30 * HZ);
}

KTEST_SUITE(ip_fragment,
	    KTEST_CASE(reassembles_in_any_order),
	    KTEST_CASE(overlaps_trimmed_or_dropped),
	    KTEST_CASE(inconsistent_fragments_refused),
	    KTEST_CASE(size_limit),
	    KTEST_CASE(ecn_combinations),
	    KTEST_CASE(df_and_frag_max_size),
	    KTEST_CASE(max_dist_restarts_queue),
	    KTEST_CASE(namespaces_do_not_share_queues),
	    KTEST_CASE(owners_do_not_share_queues),
	    KTEST_CASE(memory_limit_and_eviction),
	    KTEST_CASE(timeout_reports_time_exceeded),
	    KTEST_CASE(check_defrag_filters_and_reassembles),
	    KTEST_CASE(knobs));
