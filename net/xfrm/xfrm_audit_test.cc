// IPsec audit records: nothing is formatted while auditing is off; the texts of database and
// packet records, field by field.
#include "xfrm_fixture.h"
#include <norvo/ip.h>
#include <norvo/skbuff.h>
#include <norvo/rcupdate.h>

// As large as the buffer records are built in, so the longest one fits uncut.
static char audit_last[512];
static int audit_type;
static int audit_count;

// Copies the text, because it points into a buffer on the emitting function's stack that is gone
// once the audit call returns.
static void audit_capture(int type, const char *text)
{
	audit_type = type;
	audit_count++;
	strlcpy(audit_last, text, sizeof(audit_last));
}

static void audit_on(void)
{
	// State is cleared before the sink is installed, so a record can't arrive and then be wiped.
	audit_count = 0;
	audit_last[0] = '\0';
	WRITE_ONCE(xfrm_audit_sink, audit_capture);
}

static void audit_off(void)
{
	WRITE_ONCE(xfrm_audit_sink, nullptr);
	// Waits out readers that fetched the sink before it was cleared; after this, audit_capture is
	// no longer running.
	synchronize_rcu();
}

static bool has(const char *text, const char *part)
{
	return strstr(text, part) != NULL;
}

static void policy_records_show_prefixes_only_when_partial(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_policy *pol;

	KTEST_ASSERT(t, net);
	pol = xfrm_policy_alloc(net, GFP_KERNEL);
	KTEST_ASSERT(t, pol);
	// This policy is never inserted, so no deletion will mark it dead; the mark is set by hand for
	// the final xfrm_pol_put.
	pol->walk.dead = 1;
	pol->selector.family = AF_INET;
	pol->selector.saddr.a4 = xfx_ip4(10, 0, 0, 2);
	pol->selector.prefixlen_s = 32;
	pol->selector.daddr.a4 = xfx_ip4(10, 0, 0, 1);
	pol->selector.prefixlen_d = 32;

	// Off: nothing reaches a sink (there is none) and nothing breaks.
	xfrm_audit_policy_delete(pol, 1, false);

	audit_on();
	xfrm_audit_policy_delete(pol, 1, false);
	KTEST_EXPECT_EQ(t, audit_count, 1);
	KTEST_EXPECT_EQ(t, audit_type, 1415);
	// The 44 characters compared are the whole literal: operation, auid and ses, the latter two
	// unset because task_valid is false.
	KTEST_EXPECT_MSG(t, !strncmp(audit_last, "op=SPD-delete auid=4294967295 ses=4294967295", 44),
			 "%s", audit_last);
	// Matching one contiguous string also pins the order, with res directly before the addresses.
	KTEST_EXPECT_MSG(t, has(audit_last, " res=1 src=10.0.0.2 dst=10.0.0.1"), "%s", audit_last);
	KTEST_EXPECT_MSG(t, !has(audit_last, "prefixlen"), "%s", audit_last);

	// Only the destination becomes a network, so its prefix length must appear while the source,
	// still /32, must show none.
	pol->selector.daddr.a4 = xfx_ip4(10, 0, 0, 0);
	pol->selector.prefixlen_d = 24;
	xfrm_audit_policy_add(pol, 0, false);
	KTEST_EXPECT_MSG(t, has(audit_last, "op=SPD-add "), "%s", audit_last);
	KTEST_EXPECT_MSG(t, has(audit_last, " res=0 src=10.0.0.2 dst=10.0.0.0 dst_prefixlen=24"),
			 "%s", audit_last);
	KTEST_EXPECT_MSG(t, !has(audit_last, "src_prefixlen"), "%s", audit_last);
	audit_off();
	xfrm_pol_put(pol);
	xfx_net_destroy(net);
}

static void packet_records(struct ktest *t)
{
	struct net *net = xfx_net_create();
	struct xfrm_state *x;
	struct sk_buff *skb;
	struct iphdr *iph;

	KTEST_ASSERT(t, net);
	x = xfx_state(net, IPPROTO_ESP, 256, xfx_addr4(10, 0, 0, 1), xfx_addr4(10, 0, 0, 2), 0,
		      XFRM_MODE_TRANSPORT);
	skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, x && skb);
	skb_reserve(skb, 16);
	// Room for an IPv4 header and the eight bytes of ESP's SPI and sequence number. They stay
	// zero, so the SPI 256 expected below can only come from the SA.
	iph = (struct iphdr *)skb_put(skb, sizeof(*iph) + 8);
	memset(iph, 0, sizeof(*iph) + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_ESP;
	// These addresses differ from the SA's 10.0.0.x, so each record reveals whether it took them
	// from the packet or from the SA.
	iph->saddr = xfx_ip4(192, 0, 2, 7);
	iph->daddr = xfx_ip4(192, 0, 2, 8);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(*iph));

	audit_on();
	xfrm_audit_state_replay(x, skb, htonl(7));
	// An exact comparison, so an extra or missing field fails as well; the sequence number passed
	// as htonl(7) must print as 7.
	KTEST_EXPECT_MSG(t, !strcmp(audit_last, "op=SA-replayed-pkt src=192.0.2.7 dst=192.0.2.8 "
						"spi=256(0x100) seqno=7"),
			 "%s", audit_last);
	xfrm_audit_state_replay_overflow(x, skb);
	KTEST_EXPECT_MSG(t, !strcmp(audit_last, "op=SA-replay-overflow src=192.0.2.7 "
						"dst=192.0.2.8 spi=256(0x100)"),
			 "%s", audit_last);
	xfrm_audit_state_notfound_simple(skb, AF_INET);
	KTEST_EXPECT_MSG(t, !strcmp(audit_last, "op=SA-notfound src=192.0.2.7 dst=192.0.2.8"),
			 "%s", audit_last);
	// This only writes the record and leaves the SA as it is. Its addresses are now the SA's own,
	// and res comes last.
	xfrm_audit_state_delete(x, 1, false);
	KTEST_EXPECT_MSG(t, has(audit_last, " src=10.0.0.2 dst=10.0.0.1 spi=256(0x100) res=1"),
			 "%s", audit_last);
	audit_off();

	kfree_skb(skb);
	// The SA was not taken through deletion, so it is marked dead by hand before its reference is
	// dropped.
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	xfx_net_destroy(net);
}

KTEST_SUITE(xfrm_audit,
	    KTEST_CASE(policy_records_show_prefixes_only_when_partial),
	    KTEST_CASE(packet_records));
