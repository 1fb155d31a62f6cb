// The neighbour tables through a test protocol of their own: a table in the slot of a family
// this system has no protocol for, whose solicitations and error reports are counted, on test
// Ethernet devices that record what they transmit. Timers run for real with the entries' own
// parameters kept short; the cases wait for the states the timers reach.
#include <net/neighbour.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/kstrtox.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/completion.h>
#include <norvo/kthread.h>
#include <norvo/random.h>
#include <net/addrconf.h>
#include "dev_path_fixture.h"

#define TN_SLOT NEIGH_DN_TABLE
#define TN_FAMILY AF_DECnet
#define TN_ID "ktest_neigh"
#define TN_MAX_HELD 8
#define TN_PROC "/neigh-proc"
#define TN_STAT_FILE TN_PROC "/net/stat/" TN_ID

static const u8 mac_a[ETH_ALEN] = { 0x02, 0xaa, 0, 0, 0, 0x0a };
static const u8 mac_b[ETH_ALEN] = { 0x02, 0xbb, 0, 0, 0, 0x0b };
static const u8 own_mac[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

struct tn_solicit {
	u8 state;
	int probes;
	bool with_skb;
};

// What the test protocol saw. Written from timer context: plain fields are read only once the
// writer is known to be done.
static struct {
	atomic_t solicits;
	struct tn_solicit log[16];
	atomic_t reports;
	atomic_t constructs;
	int fail_construct;
	atomic_t cleanups;
	atomic_t pdestructs;
	atomic_t updates;
} tn;

static struct neigh_table tn_tbl;

static void tn_solicit(struct neighbour *n, struct sk_buff *skb)
{
	int i = atomic_inc_return(&tn.solicits) - 1;

	if (i < (int)ARRAY_SIZE(tn.log))
		tn.log[i] = { READ_ONCE(n->nud_state), atomic_read(&n->probes), skb != NULL };
}

static void tn_error_report(struct neighbour *, struct sk_buff *skb)
{
	atomic_inc(&tn.reports);
	kfree_skb(skb);
}

static const struct neigh_ops tn_ops = {
	.family = TN_FAMILY,
	.solicit = tn_solicit,
	.error_report = tn_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

// Ignores the device, so that lookups without one find entries too.
static u32 tn_hash(const void *pkey, const struct net_device *, u32 *hash_rnd)
{
	return *(const u32 *)pkey * hash_rnd[0];
}

static bool tn_key_eq(const struct neighbour *n, const void *pkey)
{
	return !memcmp(n->primary_key, pkey, 4);
}

static int tn_constructor(struct neighbour *n)
{
	atomic_inc(&tn.constructs);
	if (tn.fail_construct)
		return -EINVAL;
	n->ops = &tn_ops;
	n->type = 1;
	n->output = tn_ops.output;
	return 0;
}

static void tn_pdestructor(struct pneigh_entry *) { atomic_inc(&tn.pdestructs); }
static void tn_cleanup(struct neighbour *) { atomic_inc(&tn.cleanups); }

static int tn_netevent(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETEVENT_NEIGH_UPDATE && ((struct neighbour *)ptr)->tbl == &tn_tbl)
		atomic_inc(&tn.updates);
	return NOTIFY_DONE;
}

static struct notifier_block tn_netevent_nb = { .notifier_call = tn_netevent };

// The protocol's part: flush on the device events that invalidate its entries.
static int tn_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (!neigh_tables[TN_SLOT])
		return NOTIFY_DONE;
	if (event == NETDEV_CHANGEADDR)
		neigh_changeaddr(&tn_tbl, dev);
	else if (event == NETDEV_DOWN)
		neigh_ifdown(&tn_tbl, dev);
	return NOTIFY_DONE;
}

static struct notifier_block tn_netdev_nb = { .notifier_call = tn_netdev_event };

// ---- fixture --------------------------------------------------------------------------------

struct tn_fixture {
	struct net_device *dev[2];
	struct neighbour *held[TN_MAX_HELD];
};

static void tn_table_init(void)
{
	struct neigh_parms *p = &tn_tbl.parms;

	memset(&tn_tbl, 0, sizeof(tn_tbl));
	memset(&tn, 0, sizeof(tn));
	tn_tbl.family = TN_FAMILY;
	tn_tbl.key_len = 4;
	tn_tbl.protocol = htons(TDEV_PROTO);
	tn_tbl.hash = tn_hash;
	tn_tbl.key_eq = tn_key_eq;
	tn_tbl.constructor = tn_constructor;
	tn_tbl.pdestructor = tn_pdestructor;
	tn_tbl.id = TN_ID;
	p->tbl = &tn_tbl;
	p->neigh_cleanup = tn_cleanup;
	NEIGH_VAR(p, MCAST_PROBES) = 3;
	NEIGH_VAR(p, UCAST_PROBES) = 3;
	NEIGH_VAR(p, APP_PROBES) = 0;
	NEIGH_VAR(p, MCAST_REPROBES) = 0;
	NEIGH_VAR(p, RETRANS_TIME) = HZ / 2;
	// Long enough that neither the reachable timer nor the periodic collection acts unless a
	// case asks for it.
	NEIGH_VAR(p, BASE_REACHABLE_TIME) = 30 * HZ;
	NEIGH_VAR(p, DELAY_PROBE_TIME) = 5 * HZ;
	NEIGH_VAR(p, GC_STALETIME) = 60 * HZ;
	NEIGH_VAR(p, QUEUE_LEN_BYTES) = 8 * NEIGH_SKB_UNIT;
	tn_tbl.gc_interval = 30 * HZ;
	tn_tbl.gc_thresh1 = 1000;
	tn_tbl.gc_thresh2 = 2000;
	tn_tbl.gc_thresh3 = 4000;
	neigh_table_init(TN_SLOT, &tn_tbl);
}

static bool tn_setup(struct ktest *t, struct tn_fixture *fx)
{
	memset(fx, 0, sizeof(*fx));
	tn_table_init();
	register_netevent_notifier(&tn_netevent_nb);
	for (int i = 0; i < 2; i++) {
		fx->dev[i] = tdev_create(0);
		KTEST_EXPECT(t, fx->dev[i]);
		if (!fx->dev[i])
			return false;
		memcpy(fx->dev[i]->dev_addr, own_mac, ETH_ALEN);
		fx->dev[i]->dev_addr[5] += i;
		// The cases count and read every frame the devices send; IPv6 would add its own
		// (solicitations, reports) once a device is up.
		tdev_ipv6_off(fx->dev[i]);
		KTEST_EXPECT_EQ(t, tdev_up(fx->dev[i]), 0);
	}
	return true;
}

static void tn_teardown(struct ktest *t, struct tn_fixture *fx)
{
	for (int i = 0; i < TN_MAX_HELD; i++)
		if (fx->held[i])
			neigh_release(fx->held[i]);
	unregister_netevent_notifier(&tn_netevent_nb);
	// Registered by the flush case only; unregistering an unknown block is harmless.
	unregister_netdevice_notifier(&tn_netdev_nb);
	neigh_table_clear(TN_SLOT, &tn_tbl);
	// Every entry is gone once the table is flushed and nobody holds one.
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 0);
	for (int i = 0; i < 2; i++)
		if (fx->dev[i])
			tdev_destroy(fx->dev[i]);
}

static void tn_run(struct ktest *t, void (*body)(struct ktest *, struct tn_fixture *))
{
	static struct tn_fixture fx;

	if (tn_setup(t, &fx))
		body(t, &fx);
	tn_teardown(t, &fx);
}

static u8 *tn_key(u32 k)
{
	static u32 keys[64];

	keys[k % 64] = 0x0a000000 + k;
	return (u8 *)&keys[k % 64];
}

// An entry held in the fixture's slot (released at teardown unless the case does it).
static struct neighbour *tn_new(struct tn_fixture *fx, int slot, u32 k, int devno = 0)
{
	struct neighbour *n = neigh_create(&tn_tbl, tn_key(k), fx->dev[devno]);

	if (IS_ERR(n))
		return NULL;
	fx->held[slot] = n;
	return n;
}

// An entry only the table holds.
static bool tn_new_unheld(u32 k, struct net_device *dev)
{
	struct neighbour *n = neigh_create(&tn_tbl, tn_key(k), dev);

	if (IS_ERR(n))
		return false;
	neigh_release(n);
	return true;
}

static void tn_drop(struct tn_fixture *fx, int slot)
{
	neigh_release(fx->held[slot]);
	fx->held[slot] = NULL;
}

// A packet of the test protocol with room for the link-layer header, data at the network header.
static struct sk_buff *tn_packet(struct net_device *dev, u8 tag, unsigned int len = 40)
{
	struct sk_buff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + len, GFP_KERNEL);

	if (!skb)
		return NULL;
	skb_reserve(skb, NET_SKB_PAD + ETH_HLEN);
	memset(skb_put(skb, len), tag, len);
	skb_reset_network_header(skb);
	skb->protocol = htons(TDEV_PROTO);
	skb->dev = dev;
	return skb;
}

static unsigned long tn_stat(size_t offset)
{
	unsigned long sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += *(unsigned long *)((char *)per_cpu_ptr(tn_tbl.stats, cpu) + offset);
	return sum;
}
#define TN_STAT(field) tn_stat(offsetof(struct neigh_statistics, field))

static bool tn_wait_state(struct neighbour *n, u8 mask, int ms = 3000)
{
	for (int i = 0; i < ms / 4; i++) {
		if (READ_ONCE(n->nud_state) & mask)
			return true;
		msleep(4);
	}
	return READ_ONCE(n->nud_state) & mask;
}

static int tn_sent(struct net_device *dev)
{
	return netkit_count(dev);
}

// Takes the oldest transmitted frame and checks its Ethernet header and payload tag.
static void tn_expect_frame(struct ktest *t, struct net_device *dev, const u8 *dest, u8 tag)
{
	struct sk_buff *skb = netkit_take(dev);

	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, skb->len > ETH_HLEN);
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;

	KTEST_EXPECT_MEMEQ(t, eth->h_dest, dest, ETH_ALEN);
	KTEST_EXPECT_MEMEQ(t, eth->h_source, dev->dev_addr, ETH_ALEN);
	KTEST_EXPECT(t, eth->h_proto == htons(TDEV_PROTO));
	KTEST_EXPECT_EQ(t, skb->data[ETH_HLEN], tag);
	kfree_skb(skb);
}

// The IPv4 hand-off's copy of an entry's cached header into the room before a packet's data:
// the header's length and its bytes, or, for an entry it may not use (dest null), 0 with the
// room left as it was.
static void tn_expect_hh_copy(struct ktest *t, struct neighbour *n, const u8 *dest)
{
	struct sk_buff *skb = tn_packet(n->dev, 0x33);

	KTEST_ASSERT(t, skb);
	memset(skb->data - HH_DATA_MOD, 0xee, HH_DATA_MOD);
	unsigned int len = neigh_hh_copy_usable(n, skb);
	const struct ethhdr *eth = (const struct ethhdr *)(skb->data - ETH_HLEN);

	if (dest) {
		KTEST_EXPECT_EQ(t, len, (unsigned int)ETH_HLEN);
		KTEST_EXPECT_MEMEQ(t, eth->h_dest, dest, ETH_ALEN);
		KTEST_EXPECT_MEMEQ(t, eth->h_source, n->dev->dev_addr, ETH_ALEN);
		KTEST_EXPECT(t, eth->h_proto == htons(TDEV_PROTO));
	} else {
		KTEST_EXPECT_EQ(t, len, 0U);
		for (int i = 1; i <= HH_DATA_MOD; i++)
			KTEST_EXPECT_MSG(t, skb->data[-i] == 0xee, "byte %d before the data", i);
	}
	KTEST_EXPECT_EQ(t, skb->data[0], 0x33);
	kfree_skb(skb);
}

// ---- the state machine ----------------------------------------------------------------------

static void walk_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct neighbour *n = tn_new(fx, 0, 1);

	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_NONE);
	KTEST_EXPECT(t, n->output == neigh_resolve_output);
	// The reachable time runs well past the last use plus the delay, so that its timer finds
	// the entry unused even when it runs a few ticks late (a timer due one tick after the use
	// and run a tick late would see it in use and delay instead).
	tn_tbl.parms.reachable_time = HZ / 10;
	NEIGH_VAR(&tn_tbl.parms, DELAY_PROBE_TIME) = 2;

	// First output: incomplete, one solicitation at once carrying the waiting packet.
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(dev, 1)), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.solicits), 1);
	KTEST_EXPECT(t, tn.log[0].with_skb);
	KTEST_EXPECT_EQ(t, tn.log[0].probes, 3);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1U);
	KTEST_EXPECT_EQ(t, tn_sent(dev), 0);

	// The reply: reachable, the waiting packet leaves with the learned address.
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
	KTEST_EXPECT(t, n->output == neigh_connected_output);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0U);
	KTEST_EXPECT_EQ(t, n->arp_queue_len_bytes, 0U);
	KTEST_EXPECT_EQ(t, tn_sent(dev), 1);
	tn_expect_frame(t, dev, mac_a, 1);

	// Unconfirmed and unused: stale, back to resolving output.
	KTEST_EXPECT(t, tn_wait_state(n, NUD_STALE));
	KTEST_EXPECT(t, n->output == neigh_resolve_output);

	// Output on a stale entry goes out at once and starts the delay; the header is cached.
	KTEST_EXPECT_EQ(t, n->hh.hh_len, 0);
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(dev, 2)), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_DELAY);
	tn_expect_frame(t, dev, mac_a, 2);
	KTEST_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
	const struct ethhdr *hh =
		(const struct ethhdr *)((u8 *)n->hh.hh_data + HH_DATA_OFF(sizeof(struct ethhdr)));
	KTEST_EXPECT_MEMEQ(t, hh->h_dest, mac_a, ETH_ALEN);
	KTEST_EXPECT_MEMEQ(t, hh->h_source, dev->dev_addr, ETH_ALEN);
	KTEST_EXPECT(t, hh->h_proto == htons(TDEV_PROTO));

	// Not confirmed within the delay: probe with the count restarted, three unicast
	// solicitations (no multicast re-probes), then failure.
	KTEST_EXPECT(t, tn_wait_state(n, NUD_PROBE | NUD_FAILED));
	KTEST_EXPECT(t, tn_wait_state(n, NUD_FAILED));
	KTEST_ASSERT(t, atomic_read(&tn.solicits) == 4);
	for (int i = 1; i < 4; i++) {
		KTEST_EXPECT_MSG(t, tn.log[i].state == NUD_PROBE && tn.log[i].probes == i - 1,
				 "solicitation %d: state %x probes %d", i, tn.log[i].state,
				 tn.log[i].probes);
	}
	KTEST_EXPECT_EQ(t, TN_STAT(res_failed), 1UL);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.reports), 0);
	// Reachable, stale and failed were announced; delay and probe are not.
	KTEST_EXPECT_EQ(t, atomic_read(&tn.updates), 3);
	// Only the table and the fixture hold it: no timer is left.
	KTEST_EXPECT_EQ(t, atomic_read(&n->refcnt), 2);
}

static void entry_walks_the_states(struct ktest *t) { tn_run(t, walk_body); }

static void delay_body(struct ktest *t, struct tn_fixture *fx)
{
	static const struct {
		bool confirm;
		u8 after;
	} cases[] = { { true, NUD_REACHABLE }, { false, NUD_PROBE } };

	NEIGH_VAR(&tn_tbl.parms, DELAY_PROBE_TIME) = HZ / 4;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct neighbour *n = tn_new(fx, i, 10 + i);

		KTEST_ASSERT(t, n);
		KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_STALE, NEIGH_UPDATE_F_ADMIN), 0);
		KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(fx->dev[0], 1)), 0);
		KTEST_EXPECT_EQ(t, n->nud_state, NUD_DELAY);
		// Confirmed well inside the delay, so that a late timer still sees it in time.
		if (cases[i].confirm) {
			msleep(100);
			neigh_confirm(n);
		}
		KTEST_EXPECT_MSG(t, tn_wait_state(n, cases[i].after), "case %u: state %x", i,
				 n->nud_state);
		if (cases[i].after == NUD_REACHABLE)
			KTEST_EXPECT(t, n->output == neigh_connected_output);
		else
			KTEST_EXPECT(t, n->output == neigh_resolve_output);
	}
}

static void delay_confirmed_or_probed(struct ktest *t) { tn_run(t, delay_body); }

// Solicitations of an unanswered resolution: the count starts at the unicast probes, so only
// the multicast and application probes are sent before failure.
static void probe_count_body(struct ktest *t, struct tn_fixture *fx)
{
	static const struct {
		int ucast, mcast, app;
		int solicits, first_probes;
	} cases[] = {
		{ 3, 3, 0, 3, 3 },
		{ 0, 2, 1, 3, 0 },
		{ 2, 1, 0, 1, 2 },
		{ 3, 0, 0, 0, 0 }, // nothing to send: failed at once
	};
	struct net_device *dev = fx->dev[0];

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		NEIGH_VAR(&tn_tbl.parms, UCAST_PROBES) = cases[i].ucast;
		NEIGH_VAR(&tn_tbl.parms, MCAST_PROBES) = cases[i].mcast;
		NEIGH_VAR(&tn_tbl.parms, APP_PROBES) = cases[i].app;
		atomic_set(&tn.solicits, 0);
		atomic_set(&tn.reports, 0);
		unsigned long failed = TN_STAT(res_failed);
		struct neighbour *n = tn_new(fx, i, 20 + i);

		KTEST_ASSERT(t, n);
		int rc1 = neigh_output(n, tn_packet(dev, 1));
		int rc2 = neigh_output(n, tn_packet(dev, 2));

		KTEST_EXPECT_MSG(t, rc1 == 0 && rc2 == 0, "case %u: %d %d", i, rc1, rc2);
		KTEST_EXPECT_MSG(t, tn_wait_state(n, NUD_FAILED), "case %u: state %x", i,
				 n->nud_state);
		int got = atomic_read(&tn.solicits);

		KTEST_EXPECT_MSG(t, got == cases[i].solicits, "case %u: %d solicitations", i, got);
		for (int s = 0; s < got && s < 16; s++)
			KTEST_EXPECT_MSG(t, tn.log[s].probes == cases[i].first_probes + s,
					 "case %u solicitation %d: probes %d", i, s, tn.log[s].probes);
		if (cases[i].solicits) {
			// Both waiting packets are reported unreachable.
			KTEST_EXPECT_MSG(t, atomic_read(&tn.reports) == 2, "case %u: %d reports", i,
					 atomic_read(&tn.reports));
			KTEST_EXPECT_EQ(t, TN_STAT(res_failed), failed + 1);
		} else {
			KTEST_EXPECT_EQ(t, atomic_read(&tn.reports), 0);
			KTEST_EXPECT_EQ(t, TN_STAT(res_failed), failed);
		}
		KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0U);
		KTEST_EXPECT_EQ(t, tn_sent(dev), 0);
	}
}

static void unanswered_resolution_probe_counts(struct ktest *t) { tn_run(t, probe_count_body); }

static void failed_restart_body(struct ktest *t, struct tn_fixture *fx)
{
	NEIGH_VAR(&tn_tbl.parms, UCAST_PROBES) = 2;
	NEIGH_VAR(&tn_tbl.parms, MCAST_PROBES) = 1;
	struct neighbour *n = tn_new(fx, 0, 30);

	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(fx->dev[0], 1)), 0);
	KTEST_ASSERT(t, tn_wait_state(n, NUD_FAILED));
	KTEST_EXPECT_EQ(t, atomic_read(&tn.solicits), 1);

	// One more solicitation asked for on a failed entry: exactly one is sent.
	neigh_set_probe_once(n);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	msleep(50);
	KTEST_ASSERT(t, tn_wait_state(n, NUD_FAILED));
	KTEST_EXPECT_EQ(t, atomic_read(&tn.solicits), 2);
	KTEST_EXPECT_EQ(t, tn.log[1].state, NUD_INCOMPLETE);

	// A packet to a failed entry resolves again rather than being dropped.
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(fx->dev[0], 2)), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.solicits), 3);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1U);
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	tn_expect_frame(t, fx->dev[0], mac_b, 2);
}

static void failed_entry_probes_again(struct ktest *t) { tn_run(t, failed_restart_body); }

// The rules of an update, each from a fresh entry in a given state with address A.
static void update_rules_body(struct ktest *t, struct tn_fixture *fx)
{
	enum { A, B, NONE_ADDR };
	static const struct {
		u8 from;
		int addr;
		u8 to;
		u32 flags;
		int ret;
		u8 state;
		int ha;
		bool router;
	} cases[] = {
		// A different address without override leaves a valid entry alone.
		{ NUD_REACHABLE, B, NUD_REACHABLE, 0, 0, NUD_REACHABLE, A, false },
		{ NUD_REACHABLE, B, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0, NUD_REACHABLE, B, false },
		// A confirmed entry keeps its state when told "stale" with the same address.
		{ NUD_REACHABLE, A, NUD_STALE, 0, 0, NUD_REACHABLE, A, false },
		{ NUD_STALE, A, NUD_REACHABLE, 0, 0, NUD_REACHABLE, A, false },
		// Weak override only demotes a connected entry, keeping its address.
		{ NUD_REACHABLE, B, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, A, false },
		{ NUD_STALE, B, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, A, false },
		// Permanent and no-ARP entries change only administratively.
		{ NUD_PERMANENT, B, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_PERMANENT, A, false },
		{ NUD_NOARP, B, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_NOARP, A, false },
		{ NUD_PERMANENT, B, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0,
		  NUD_REACHABLE, B, false },
		// No address: the known one if valid, else refused.
		{ NUD_NONE, NONE_ADDR, NUD_REACHABLE, 0, -EINVAL, NUD_NONE, -1, false },
		{ NUD_STALE, NONE_ADDR, NUD_REACHABLE, 0, 0, NUD_REACHABLE, A, false },
		// Invalid new states need no address.
		{ NUD_REACHABLE, NONE_ADDR, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0, NUD_FAILED, A, false },
		// The router flag follows the update only when asked, and not on a refused one.
		{ NUD_REACHABLE, A, NUD_REACHABLE,
		  NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER, 0, NUD_REACHABLE, A, true },
		{ NUD_REACHABLE, B, NUD_REACHABLE,
		  NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER, 0, NUD_REACHABLE, A, false },
	};
	static const u8 *addrs[] = { mac_a, mac_b, NULL };

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct neighbour *n = neigh_create(&tn_tbl, tn_key(100 + i), fx->dev[0]);

		KTEST_ASSERT(t, !IS_ERR(n));
		if (cases[i].from != NUD_NONE)
			KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, cases[i].from,
						      NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE),
					0);
		int ret = neigh_update(n, addrs[cases[i].addr], cases[i].to, cases[i].flags);

		KTEST_EXPECT_MSG(t, ret == cases[i].ret, "case %u: returned %d", i, ret);
		KTEST_EXPECT_MSG(t, n->nud_state == cases[i].state, "case %u: state %x", i,
				 n->nud_state);
		if (cases[i].ha >= 0)
			KTEST_EXPECT_MSG(t, !memcmp(n->ha, addrs[cases[i].ha], ETH_ALEN),
					 "case %u: address", i);
		KTEST_EXPECT_MSG(t, !!(n->flags & NTF_ROUTER) == cases[i].router, "case %u: flags %x",
				 i, n->flags);
		KTEST_EXPECT_MSG(t, n->output == ((n->nud_state & NUD_CONNECTED) ?
							  neigh_connected_output :
							  neigh_resolve_output),
				 "case %u: output", i);
		neigh_release(n);
	}

	// An address learned from a solicitation: a stale entry with it, made if need be; without
	// an address nothing is made.
	struct neighbour *e = neigh_event_ns(&tn_tbl, (u8 *)mac_b, tn_key(150), fx->dev[0]);

	KTEST_ASSERT(t, e);
	KTEST_EXPECT_EQ(t, e->nud_state, NUD_STALE);
	KTEST_EXPECT_MEMEQ(t, e->ha, mac_b, ETH_ALEN);
	neigh_release(e);
	KTEST_EXPECT(t, !neigh_event_ns(&tn_tbl, NULL, tn_key(151), fx->dev[0]));
}

static void update_rules(struct ktest *t) { tn_run(t, update_rules_body); }

// ---- the resolution queue -------------------------------------------------------------------

static void queue_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct neighbour *n = tn_new(fx, 0, 40);
	struct sk_buff *first = tn_packet(dev, 1);

	KTEST_ASSERT(t, n && first);
	// Room for exactly one packet: the second evicts the first.
	NEIGH_VAR(&tn_tbl.parms, QUEUE_LEN_BYTES) = first->truesize;
	unsigned long discards = TN_STAT(unres_discards);

	KTEST_EXPECT_EQ(t, neigh_output(n, first), 0);
	KTEST_EXPECT_EQ(t, n->arp_queue_len_bytes, first->truesize);
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(dev, 2)), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1U);
	KTEST_EXPECT_EQ(t, TN_STAT(unres_discards), discards + 1);
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KTEST_EXPECT_EQ(t, tn_sent(dev), 1);
	tn_expect_frame(t, dev, mac_a, 2);

	// An administrative failure of a resolving entry reports each waiting packet.
	NEIGH_VAR(&tn_tbl.parms, QUEUE_LEN_BYTES) = 8 * NEIGH_SKB_UNIT;
	struct neighbour *m = tn_new(fx, 1, 41);

	KTEST_ASSERT(t, m);
	for (u8 tag = 1; tag <= 3; tag++)
		KTEST_EXPECT_EQ(t, neigh_output(m, tn_packet(dev, tag)), 0);
	KTEST_EXPECT_EQ(t, skb_queue_len(&m->arp_queue), 3U);
	int updates = atomic_read(&tn.updates);

	KTEST_EXPECT_EQ(t, neigh_update(m, NULL, NUD_FAILED, NEIGH_UPDATE_F_ADMIN), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.reports), 3);
	KTEST_EXPECT_EQ(t, skb_queue_len(&m->arp_queue), 0U);
	KTEST_EXPECT_EQ(t, m->arp_queue_len_bytes, 0U);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.updates), updates + 1);
	KTEST_EXPECT_EQ(t, tn_sent(dev), 0);
}

static void queue_limit_and_failure_reports(struct ktest *t) { tn_run(t, queue_body); }

// ---- output paths ---------------------------------------------------------------------------

static int tn_bad_create(struct sk_buff *, struct net_device *, unsigned short, const void *,
			 const void *, unsigned int)
{
	return -1;
}

static const struct header_ops tn_bad_header_ops = { .create = tn_bad_create };

static void output_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	const struct header_ops *saved = dev->header_ops;
	struct sk_buff *skb;

	// No table: the header is built towards the given address.
	KTEST_EXPECT_EQ(t, neigh_xmit(NEIGH_LINK_TABLE, dev, mac_b, tn_packet(dev, 7)), 0);
	tn_expect_frame(t, dev, mac_b, 7);

	// ...and a device without header operations gets the packet unchanged.
	dev->header_ops = NULL;
	KTEST_EXPECT_EQ(t, neigh_xmit(NEIGH_LINK_TABLE, dev, mac_b, tn_packet(dev, 8, 30)), 0);
	dev->header_ops = saved;
	skb = netkit_take(dev);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb->len, 30U);
	KTEST_EXPECT_EQ(t, skb->data[0], 8);
	kfree_skb(skb);

	// Indexes with no table refuse without taking the packet.
	static const int bad[] = { -1, NEIGH_LINK_TABLE + 1, 1000 };
	for (int index : bad) {
		skb = tn_packet(dev, 9);
		KTEST_EXPECT_MSG(t, neigh_xmit(index, dev, mac_b, skb) == -EAFNOSUPPORT, "index %d",
				 index);
		kfree_skb(skb);
	}

	// Through the table: the entry is made without a reference and starts resolving.
	KTEST_EXPECT_EQ(t, neigh_xmit(TN_SLOT, dev, tn_key(50), tn_packet(dev, 10)), 0);
	struct neighbour *n = neigh_lookup(&tn_tbl, tn_key(50), dev);

	KTEST_ASSERT(t, n);
	fx->held[0] = n;
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
	KTEST_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1U);
	// The timer and the table hold it besides this lookup.
	KTEST_EXPECT_EQ(t, atomic_read(&n->refcnt), 3);
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	tn_expect_frame(t, dev, mac_a, 10);

	// A header that cannot be built drops the packet with -EINVAL.
	dev->header_ops = &tn_bad_header_ops;
	KTEST_EXPECT_EQ(t, neigh_connected_output(n, tn_packet(dev, 11)), -EINVAL);
	dev->header_ops = saved;
	KTEST_EXPECT_EQ(t, tn_sent(dev), 0);

	// The cached header, once filled through a resolving output, is what a connected entry
	// sends with.
	KTEST_EXPECT_EQ(t, neigh_resolve_output(n, tn_packet(dev, 12)), 0);
	tn_expect_frame(t, dev, mac_a, 12);
	KTEST_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(dev, 13)), 0);
	tn_expect_frame(t, dev, mac_a, 13);
	// A new address reaches the cached header too.
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KTEST_EXPECT_EQ(t, neigh_output(n, tn_packet(dev, 14)), 0);
	tn_expect_frame(t, dev, mac_b, 14);
	tn_expect_hh_copy(t, n, mac_b);
	// Stale at a new address, its header still cached: the hand-off may not use it.
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_STALE,
					NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_STALE);
	KTEST_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
	tn_expect_hh_copy(t, n, nullptr);

	KTEST_EXPECT_EQ(t, neigh_direct_output(n, tn_packet(dev, 15, 20)), 0);
	skb = netkit_take(dev);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, skb->len, 20U);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, neigh_blackhole(n, tn_packet(dev, 16)), -ENETDOWN);
	KTEST_EXPECT_EQ(t, tn_sent(dev), 0);
}

static void output_paths(struct ktest *t) { tn_run(t, output_body); }

// A cached header of any length: the hand-off's copy takes the whole of its aligned block
// (HH_DATA_MOD bytes for one of that length or less), ending at the data, and reports the
// header's own length; the room before the block and the data are left alone.
static void header_block_body(struct ktest *t, struct tn_fixture *fx)
{
	const unsigned int lens[] = { 1, ETH_HLEN, HH_DATA_MOD, HH_DATA_MOD + 1, 20, LL_MAX_HEADER };
	struct neighbour *n = tn_new(fx, 0, 61);

	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KTEST_ASSERT(t, n->hh.hh_len == 0);
	u8 *block = (u8 *)n->hh.hh_data;

	for (unsigned int i = 0; i < sizeof(n->hh.hh_data); i++)
		block[i] = (u8)(0x40 + i);
	for (unsigned int len : lens) {
		unsigned int alen = HH_DATA_ALIGN(len);

		write_seqcount_begin(&n->hh.hh_lock);
		n->hh.hh_len = (u16)len;
		write_seqcount_end(&n->hh.hh_lock);

		struct sk_buff *skb = alloc_skb(128 + 8, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 128);
		memset(skb_put(skb, 8), 0x33, 8);
		memset(skb->head, 0xee, 128);
		KTEST_EXPECT_EQ(t, neigh_hh_copy_usable(n, skb), len);
		KTEST_EXPECT_MSG(t, !memcmp(skb->data - alen, block, alen), "header of %u bytes", len);
		for (unsigned int i = alen + 1; i <= 128; i++)
			KTEST_EXPECT_MSG(t, skb->data[-(int)i] == 0xee, "%u: byte %u before the data",
					 len, i);
		KTEST_EXPECT_EQ(t, skb->data[0], 0x33);
		kfree_skb(skb);
	}
}

static void cached_header_block_copy(struct ktest *t) { tn_run(t, header_block_body); }

// ---- hash table, lookup, creation -----------------------------------------------------------

static void hash_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	struct neigh_hash_table *nht = rcu_dereference_protected(tn_tbl.nht, 1);

	KTEST_EXPECT_EQ(t, nht->hash_shift, 3U);
	for (u32 k = 1; k <= 8; k++)
		KTEST_ASSERT(t, tn_new_unheld(k, dev));
	KTEST_EXPECT_EQ(t, rcu_dereference_protected(tn_tbl.nht, 1)->hash_shift, 3U);
	KTEST_EXPECT_EQ(t, TN_STAT(hash_grows), 0UL);
	// The ninth entry of eight buckets doubles them.
	KTEST_ASSERT(t, tn_new_unheld(9, dev));
	KTEST_EXPECT_EQ(t, rcu_dereference_protected(tn_tbl.nht, 1)->hash_shift, 4U);
	KTEST_EXPECT_EQ(t, TN_STAT(hash_grows), 1UL);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 9);

	// Every entry is found after the move; the same key on the other device is not.
	unsigned long lookups = TN_STAT(lookups), hits = TN_STAT(hits);
	for (u32 k = 1; k <= 9; k++) {
		struct neighbour *n = neigh_lookup(&tn_tbl, tn_key(k), dev);

		KTEST_EXPECT_MSG(t, n && !memcmp(n->primary_key, tn_key(k), 4), "key %u", k);
		if (n)
			neigh_release(n);
	}
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(1), fx->dev[1]));
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(99), dev));
	KTEST_EXPECT_EQ(t, TN_STAT(lookups), lookups + 11);
	KTEST_EXPECT_EQ(t, TN_STAT(hits), hits + 9);

	struct neighbour *n = neigh_lookup_nodev(&tn_tbl, &init_net, tn_key(4));
	KTEST_EXPECT(t, n && n->dev == dev);
	if (n)
		neigh_release(n);

	// Creating an existing entry returns it and frees the new allocation.
	unsigned long allocs = TN_STAT(allocs), destroys = TN_STAT(destroys);
	struct neighbour *a = neigh_lookup(&tn_tbl, tn_key(3), dev);
	struct neighbour *b = neigh_create(&tn_tbl, tn_key(3), dev);

	KTEST_EXPECT(t, a && a == b);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 9);
	KTEST_EXPECT_EQ(t, TN_STAT(allocs), allocs + 1);
	KTEST_EXPECT_EQ(t, TN_STAT(destroys), destroys + 1);
	if (a)
		neigh_release(a);
	if (!IS_ERR(b))
		neigh_release(b);

	// A constructor's refusal, and parameters being released, fail the creation.
	tn.fail_construct = 1;
	KTEST_EXPECT_EQ(t, PTR_ERR(neigh_create(&tn_tbl, tn_key(20), dev)), -EINVAL);
	tn.fail_construct = 0;
	tn_tbl.parms.dead = 1;
	KTEST_EXPECT_EQ(t, PTR_ERR(neigh_create(&tn_tbl, tn_key(21), dev)), -EINVAL);
	tn_tbl.parms.dead = 0;
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 9);
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(20), dev));

	// A walk that releases what its callback picks: the odd keys here.
	write_lock_bh(&tn_tbl.lock);
	__neigh_for_each_release(&tn_tbl, [](struct neighbour *n) -> int {
		return *(const u32 *)n->primary_key & 1;
	});
	write_unlock_bh(&tn_tbl.lock);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 4);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.cleanups), 5);
	for (u32 k = 1; k <= 9; k++) {
		struct neighbour *m = neigh_lookup(&tn_tbl, tn_key(k), dev);

		KTEST_EXPECT_MSG(t, (m == NULL) == (bool)(k & 1), "key %u", k);
		if (m)
			neigh_release(m);
	}

	// Bucket arrays beyond a page come from the page allocator; impossible shifts are refused.
	static const struct {
		unsigned int shift;
		bool ok;
	} shifts[] = { { 0, false }, { 1, true }, { 10, true }, { 11, true }, { 30, false }, { 32, false } };
	for (const auto &c : shifts) {
		struct neigh_hash_table *h = neigh_hash_alloc(c.shift);

		KTEST_EXPECT_MSG(t, !!h == c.ok, "shift %u", c.shift);
		if (!h)
			continue;
		bool zero = true, odd = true;

		for (unsigned int i = 0; i < (1U << c.shift); i++)
			zero &= h->hash_buckets[i] == NULL;
		for (u32 seed : h->hash_rnd)
			odd &= seed & 1;
		KTEST_EXPECT_MSG(t, zero && odd && h->hash_shift == c.shift, "shift %u", c.shift);
		neigh_hash_free_rcu(&h->rcu);
	}
}

static void hash_growth_lookup_and_creation(struct ktest *t) { tn_run(t, hash_body); }

// ---- collection -----------------------------------------------------------------------------

static void forced_gc_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];

	tn_tbl.gc_thresh2 = 4;
	tn_tbl.gc_thresh3 = 6;
	for (u32 k = 1; k <= 4; k++)
		KTEST_ASSERT(t, tn_new_unheld(k, dev));
	struct neighbour *perm = neigh_lookup(&tn_tbl, tn_key(1), dev);

	KTEST_ASSERT(t, perm);
	KTEST_EXPECT_EQ(t, neigh_update(perm, mac_a, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN), 0);
	neigh_release(perm);

	// At gc_thresh2, a collection 4 s ago is recent enough: none now.
	unsigned long runs = TN_STAT(forced_gc_runs);
	tn_tbl.last_flush = jiffies - 4 * HZ;
	KTEST_ASSERT(t, tn_new(fx, 0, 5));
	KTEST_EXPECT_EQ(t, TN_STAT(forced_gc_runs), runs);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 5);

	// 6 s ago: collected first. Only the unheld, non-permanent entries go.
	tn_tbl.last_flush = jiffies - 6 * HZ;
	KTEST_ASSERT(t, tn_new(fx, 1, 6));
	KTEST_EXPECT_EQ(t, TN_STAT(forced_gc_runs), runs + 1);
	KTEST_EXPECT(t, time_after_eq(tn_tbl.last_flush, jiffies - HZ));
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 3);
	static const struct {
		u32 key;
		bool present;
	} after[] = { { 1, true }, { 2, false }, { 3, false }, { 4, false }, { 5, true }, { 6, true } };
	for (const auto &c : after) {
		struct neighbour *n = neigh_lookup(&tn_tbl, tn_key(c.key), dev);

		KTEST_EXPECT_MSG(t, !!n == c.present, "key %u", c.key);
		if (n)
			neigh_release(n);
	}

	// At gc_thresh3 with nothing collectable: refused, nothing counted.
	tn_tbl.gc_thresh3 = 3;
	KTEST_EXPECT_EQ(t, PTR_ERR(neigh_create(&tn_tbl, tn_key(7), dev)), -ENOBUFS);
	KTEST_EXPECT_EQ(t, TN_STAT(forced_gc_runs), runs + 2);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 3);
	// Once an entry is let go, the collection makes room for the new one.
	tn_drop(fx, 0);
	KTEST_ASSERT(t, tn_new(fx, 0, 7));
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 3);
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(5), dev));
	// Removals are handed to the parameters' cleanup: keys 2, 3, 4 and 5.
	KTEST_EXPECT_EQ(t, atomic_read(&tn.cleanups), 4);
}

static void forced_collection_thresholds(struct ktest *t) { tn_run(t, forced_gc_body); }

static void tn_kick_periodic(struct ktest *t)
{
	unsigned long runs = TN_STAT(periodic_gc_runs);

	mod_delayed_work(system_power_efficient_wq, &tn_tbl.gc_work, 0);
	for (int i = 0; i < 500 && TN_STAT(periodic_gc_runs) == runs; i++)
		msleep(2);
	// The run counts itself when it starts and requeues itself just before it lets go of the
	// table lock: once it is queued again, the lock shows when it is done.
	for (int i = 0; i < 500 && !delayed_work_pending(&tn_tbl.gc_work); i++)
		msleep(2);
	write_lock_bh(&tn_tbl.lock);
	write_unlock_bh(&tn_tbl.lock);
	KTEST_EXPECT_EQ(t, TN_STAT(periodic_gc_runs), runs + 1);
}

static void periodic_gc_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	static const struct {
		u8 state;
		int used_ago, confirmed_ago; // seconds
		bool held;
		bool removed;
	} cases[] = {
		{ NUD_FAILED, 0, 0, false, true }, // failed goes even if just used
		{ NUD_STALE, 3, 3, false, true },  // unused beyond gc-stale time
		{ NUD_STALE, 0, 0, false, false }, // recently used
		{ NUD_STALE, 3, 0, false, false }, // confirmed since: counts as used then
		{ NUD_STALE, 3, 3, true, false },  // someone holds it
		{ NUD_PERMANENT, 3, 3, false, false },
		{ NUD_REACHABLE, 3, 3, false, false }, // its timer runs
	};

	NEIGH_VAR(&tn_tbl.parms, GC_STALETIME) = 2 * HZ;
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct neighbour *n = neigh_create(&tn_tbl, tn_key(200 + i), dev);

		KTEST_ASSERT(t, !IS_ERR(n));
		if (cases[i].state == NUD_FAILED)
			KTEST_EXPECT_EQ(t, neigh_update(n, NULL, NUD_FAILED, NEIGH_UPDATE_F_ADMIN), 0);
		else
			KTEST_EXPECT_EQ(t, neigh_update(n, mac_a, cases[i].state, NEIGH_UPDATE_F_ADMIN), 0);
		write_lock_bh(&n->lock);
		n->used = jiffies - cases[i].used_ago * HZ;
		n->confirmed = jiffies - cases[i].confirmed_ago * HZ;
		write_unlock_bh(&n->lock);
		if (cases[i].held)
			fx->held[i] = n;
		else
			neigh_release(n);
	}

	// Below gc_thresh1 nothing is collected; the reachable times are re-drawn once the last
	// draw is over 300 s old.
	tn_tbl.gc_thresh1 = ARRAY_SIZE(cases) + 1;
	tn_tbl.parms.reachable_time = 1;
	tn_tbl.last_rand = jiffies - 301 * HZ;
	tn_kick_periodic(t);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), (int)ARRAY_SIZE(cases));
	int base = NEIGH_VAR(&tn_tbl.parms, BASE_REACHABLE_TIME);
	KTEST_EXPECT_GE(t, tn_tbl.parms.reachable_time, base / 2);
	KTEST_EXPECT_LT(t, tn_tbl.parms.reachable_time, base / 2 + base);
	KTEST_EXPECT(t, time_after_eq(tn_tbl.last_rand, jiffies - HZ));

	tn_tbl.gc_thresh1 = ARRAY_SIZE(cases);
	tn_kick_periodic(t);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct neighbour *n = neigh_lookup(&tn_tbl, tn_key(200 + i), dev);

		KTEST_EXPECT_MSG(t, !n == cases[i].removed, "case %u", i);
		if (n)
			neigh_release(n);
	}
}

static void periodic_collection(struct ktest *t) { tn_run(t, periodic_gc_body); }

// ---- flushes --------------------------------------------------------------------------------


static struct pneigh_entry *tn_proxy(u32 k, struct net_device *dev)
{
	struct pneigh_entry *pn = (struct pneigh_entry *)kzalloc(sizeof(*pn) + 4, GFP_KERNEL);

	if (!pn)
		return NULL;
	write_pnet(&pn->net, &init_net);
	memcpy(pn->key, tn_key(k), 4);
	pn->dev = dev;
	dev_hold(dev);
	write_lock_bh(&tn_tbl.lock);
	pn->next = tn_tbl.phash_buckets[k & PNEIGH_HASHMASK];
	tn_tbl.phash_buckets[k & PNEIGH_HASHMASK] = pn;
	write_unlock_bh(&tn_tbl.lock);
	return pn;
}

static int tn_proxies(void)
{
	int count = 0;

	read_lock_bh(&tn_tbl.lock);
	for (int h = 0; h <= PNEIGH_HASHMASK; h++)
		for (struct pneigh_entry *pn = tn_tbl.phash_buckets[h]; pn; pn = pn->next)
			count++;
	read_unlock_bh(&tn_tbl.lock);
	return count;
}

static void flush_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *d1 = fx->dev[0], *d2 = fx->dev[1];

	KTEST_ASSERT(t, register_netdevice_notifier(&tn_netdev_nb) == 0);
	struct neighbour *held = tn_new(fx, 0, 1);

	KTEST_ASSERT(t, held);
	KTEST_EXPECT_EQ(t, neigh_update(held, mac_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	struct neighbour *resolving = tn_new(fx, 1, 2);

	KTEST_ASSERT(t, resolving);
	KTEST_EXPECT_EQ(t, neigh_output(resolving, tn_packet(d1, 1)), 0);
	tn_drop(fx, 1);
	KTEST_ASSERT(t, tn_new_unheld(3, d2));
	KTEST_ASSERT(t, tn_proxy(1, d1) && tn_proxy(2, d2));
	unsigned long destroys = TN_STAT(destroys);

	// An address change flushes the device's entries, not its proxy entries. (The test
	// device has no address operation: the event is what an address change announces.)
	rtnl_lock();
	memcpy(d1->dev_addr, mac_b, ETH_ALEN);
	call_netdevice_notifiers(NETDEV_CHANGEADDR, d1);
	rtnl_unlock();
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(2), d1));
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(1), d1));
	KTEST_EXPECT_EQ(t, tn_proxies(), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.cleanups), 2);
	KTEST_EXPECT_EQ(t, TN_STAT(destroys), destroys + 1);

	// The held entry outlives the flush, dead: it neither sends nor resolves nor changes.
	KTEST_EXPECT_EQ(t, held->dead, 1);
	KTEST_EXPECT_EQ(t, held->nud_state, NUD_NOARP);
	KTEST_EXPECT(t, held->output == neigh_blackhole);
	KTEST_EXPECT_EQ(t, neigh_output(held, tn_packet(d1, 2)), -ENETDOWN);
	KTEST_EXPECT_EQ(t, neigh_update(held, mac_b, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN), -EPERM);
	KTEST_EXPECT_EQ(t, tn_sent(d1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 2);
	tn_drop(fx, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 1);
	KTEST_EXPECT_EQ(t, TN_STAT(destroys), destroys + 2);

	// A device going down takes its entries and proxy entries; the other device's stay.
	KTEST_ASSERT(t, tn_new_unheld(4, d1));
	rtnl_lock();
	dev_close(d2);
	rtnl_unlock();
	KTEST_EXPECT(t, !neigh_lookup(&tn_tbl, tn_key(3), d2));
	KTEST_EXPECT_EQ(t, atomic_read(&tn.pdestructs), 1);
	KTEST_EXPECT_EQ(t, tn_proxies(), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 1);

	// Unregistering a device with entries completes: going down released their references.
	tdev_destroy(d1);
	fx->dev[0] = NULL;
	KTEST_EXPECT_EQ(t, atomic_read(&tn_tbl.entries), 0);
	KTEST_EXPECT_EQ(t, tn_proxies(), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tn.pdestructs), 2);
}

static void device_events_flush_entries(struct ktest *t) { tn_run(t, flush_body); }

// ---- concurrency ----------------------------------------------------------------------------

#define TN_RACE_KEYS 32
#define TN_RACE_ROUNDS 3000

struct tn_racer {
	struct net_device *dev;
	struct completion done;
	int flusher; // also flushes the device now and then
	int wrong; // entries found for another key or device
	int found;
};

static int tn_race(void *arg)
{
	struct tn_racer *r = (struct tn_racer *)arg;

	for (int i = 0; i < TN_RACE_ROUNDS; i++) {
		u32 k = 300 + prandom_u32() % TN_RACE_KEYS;
		u32 key = 0x0a000000 + k;
		struct neighbour *n = __neigh_lookup(&tn_tbl, &key, r->dev, 1);

		if (n) {
			r->found++;
			if (n->dev != r->dev || memcmp(n->primary_key, &key, 4))
				r->wrong++;
			// Some start resolving, so that timers run against the collection too.
			if (!(i % 64))
				neigh_output(n, tn_packet(r->dev, 1));
			neigh_release(n);
		}
		if (r->flusher && !(i % 200))
			neigh_changeaddr(&tn_tbl, r->dev);
		if (!(i % 16))
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

static void tn_count(struct neighbour *, void *cookie) { ++*(int *)cookie; }

static void race_body(struct ktest *t, struct tn_fixture *fx)
{
	static struct tn_racer racers[NR_CPUS];
	int cpu, nr = 0;

	// Every creation past a handful of entries collects first, and the table is small enough
	// that creations are refused too.
	tn_tbl.gc_thresh2 = 8;
	tn_tbl.gc_thresh3 = 16;
	NEIGH_VAR(&tn_tbl.parms, MCAST_PROBES) = 1;
	NEIGH_VAR(&tn_tbl.parms, UCAST_PROBES) = 0;
	for_each_online_cpu(cpu) {
		struct tn_racer *r = &racers[nr];
		struct task_struct *task;

		memset(r, 0, sizeof(*r));
		r->dev = fx->dev[0];
		r->flusher = nr == 0;
		init_completion(&r->done);
		task = kthread_create(tn_race, r, "neigh-race/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(task));
		kthread_bind(task, cpu);
		wake_up_process(task);
		nr++;
	}
	int found = 0;
	for (int i = 0; i < nr; i++) {
		wait_for_completion(&racers[i].done);
		KTEST_EXPECT_MSG(t, racers[i].wrong == 0, "racer %d: %d wrong entries", i,
				 racers[i].wrong);
		found += racers[i].found;
	}
	KTEST_EXPECT_GT(t, found, 0);
	// Creations that start together may each pass the bound by one.
	KTEST_EXPECT_LE(t, atomic_read(&tn_tbl.entries), 16 + nr);
	// A state timer that was running when its entry was flushed lets go of it shortly.
	msleep(20);

	// Nobody holds an entry now: the count matches what the hash holds. (The table's
	// clearing then finds no entry left behind by a lost reference.)
	int hashed = 0;
	neigh_for_each(&tn_tbl, tn_count, &hashed);
	KTEST_EXPECT_EQ(t, hashed, atomic_read(&tn_tbl.entries));
}

static void concurrent_create_lookup_collect(struct ktest *t) { tn_run(t, race_body); }

// ---- listings -------------------------------------------------------------------------------

static void seq_body(struct ktest *t, struct tn_fixture *fx)
{
	struct net_device *dev = fx->dev[0];
	static struct neigh_seq_state state;
	static struct seq_file seq;

	for (u32 k = 1; k <= 3; k++)
		KTEST_ASSERT(t, tn_new_unheld(k, dev));
	struct neighbour *noarp = neigh_lookup(&tn_tbl, tn_key(2), dev);

	KTEST_ASSERT(t, noarp);
	KTEST_EXPECT_EQ(t, neigh_update(noarp, mac_a, NUD_NOARP, NEIGH_UPDATE_F_ADMIN), 0);
	neigh_release(noarp);
	KTEST_ASSERT(t, tn_proxy(9, dev));

	static const struct {
		unsigned int flags;
		int entries, proxies;
	} cases[] = {
		{ 0, 3, 1 },
		{ NEIGH_SEQ_NEIGH_ONLY, 3, 0 },
		{ NEIGH_SEQ_SKIP_NOARP, 2, 1 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		memset(&state, 0, sizeof(state));
		memset(&seq, 0, sizeof(seq));
		state.p.net = &init_net;
		seq.private_ = &state;
		loff_t pos = 0;
		int entries = 0, proxies = 0;
		void *v = neigh_seq_start(&seq, &pos, &tn_tbl, cases[i].flags);

		KTEST_EXPECT(t, v == SEQ_START_TOKEN);
		while ((v = neigh_seq_next(&seq, v, &pos)) != NULL) {
			if (state.flags & NEIGH_SEQ_IS_PNEIGH)
				proxies++;
			else
				entries++;
		}
		neigh_seq_stop(&seq, v);
		KTEST_EXPECT_MSG(t, entries == cases[i].entries && proxies == cases[i].proxies,
				 "case %u: %d entries %d proxies", i, entries, proxies);
		KTEST_EXPECT_EQ(t, pos, cases[i].entries + cases[i].proxies + 1);

		// Restarting at the last position lands on the last item.
		loff_t last = cases[i].entries + cases[i].proxies;
		v = neigh_seq_start(&seq, &last, &tn_tbl, cases[i].flags);
		KTEST_EXPECT_MSG(t, v && v != SEQ_START_TOKEN, "case %u: restart", i);
		if (v && cases[i].proxies)
			KTEST_EXPECT(t, !memcmp(((struct pneigh_entry *)v)->key, tn_key(9), 4));
		neigh_seq_stop(&seq, v);
	}
}

static void listing_iterator(struct ktest *t) { tn_run(t, seq_body); }

static void stat_file_body(struct ktest *t, struct tn_fixture *fx)
{
	KTEST_BIG(char, buf, 4096);
	static const char header[] =
		"entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
		"rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n";
	// Where the separators of a CPU's line are: two spaces after these fields, one after
	// the others.
	static const int wide_after[] = { 0, 3, 5, 6, 8 };

	for (u32 k = 1; k <= 5; k++)
		KTEST_ASSERT(t, tn_new_unheld(k, fx->dev[0]));
	if (!S_ISDIR(ktest_mode_of(TN_PROC "/net"))) {
		sys_mkdir(ktest_user_str(TN_PROC), 0755);
		KTEST_ASSERT(t, sys_mount(ktest_user_str("proc"), ktest_user_str(TN_PROC),
					  ktest_user_str("proc"), 0, nullptr) == 0);
	}
	long len = ktest_read_file(TN_STAT_FILE, buf, sizeof(buf));
	KTEST_ASSERT(t, len > 0);
	KTEST_ASSERT(t, !strncmp(buf, header, sizeof(header) - 1));

	const char *line = buf + sizeof(header) - 1;
	unsigned long allocs = 0;
	int lines = 0;

	while (*line) {
		const char *p = line;
		char field[9] = {};

		lines++;
		for (int f = 0; f < 12; f++) {
			memcpy(field, p, 8);
			unsigned long v;

			KTEST_ASSERT(t, kstrtoul(field, 16, &v) == 0);
			if (f == 0)
				KTEST_EXPECT_EQ(t, v, 5UL);
			if (f == 1)
				allocs += v;
			p += 8;
			int seps = 1;
			for (int w : wide_after)
				seps += w == f;
			if (f == 11) {
				KTEST_EXPECT_EQ(t, *p, '\n');
				break;
			}
			for (int s = 0; s < seps; s++, p++)
				KTEST_EXPECT_MSG(t, *p == ' ', "line %d field %d", lines, f);
		}
		line = p + 1;
	}
	KTEST_EXPECT_EQ(t, lines, (int)num_possible_cpus());
	KTEST_EXPECT_EQ(t, allocs, 5UL);
}

static void stat_file_format(struct ktest *t)
{
	static char buf[64];

	tn_run(t, stat_file_body);
	// The file goes with the table.
	KTEST_EXPECT_EQ(t, ktest_read_file(TN_STAT_FILE, buf, sizeof(buf)), -ENOENT);
}

KTEST_SUITE(neighbour,
	    KTEST_CASE(entry_walks_the_states),
	    KTEST_CASE(delay_confirmed_or_probed),
	    KTEST_CASE(unanswered_resolution_probe_counts),
	    KTEST_CASE(failed_entry_probes_again),
	    KTEST_CASE(update_rules),
	    KTEST_CASE(queue_limit_and_failure_reports),
	    KTEST_CASE(output_paths),
	    KTEST_CASE(cached_header_block_copy),
	    KTEST_CASE(hash_growth_lookup_and_creation),
	    KTEST_CASE(forced_collection_thresholds),
	    KTEST_CASE(periodic_collection),
	    KTEST_CASE(device_events_flush_entries),
	    KTEST_CASE(concurrent_create_lookup_collect),
	    KTEST_CASE(listing_iterator),
	    KTEST_CASE(stat_file_format));
