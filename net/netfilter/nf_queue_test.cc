// Queueing to user space through a queue handler of the suite's own: what the handler receives,
// every user-space verdict on re-injection, refusals, the references an entry holds, removal of
// a hook with packets queued, and queueing and re-injection on several CPUs at once.
#include <norvo/ktest.h>
#include <norvo/kthread.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/spinlock.h>
#include <norvo/netdevice.h>
#include <net/net_namespace.h>
#include "nf_fixture.h"

// ---- the suite's queue handler ----

static DEFINE_SPINLOCK(held_lock);
// Entries are linked here by fx_outfn and leave through fx_take or fx_hook_drop. Whoever unlinks
// one owns it and must pass it to nf_reinject, which frees it.
static LIST_HEAD(held); // (held_lock) entries the handler holds
static int held_count; // (held_lock)
static unsigned int last_queuenum;
// Read without held_lock, so a case sets it before it sends packets. fx_up puts it back to 0.
static int outfn_error; // the handler refuses with this when non-zero
static atomic_t hook_drops;

// Runs inside nf_queue's RCU section, after the references are taken and the route is saved.
// Returning 0 hands the entry over to the held list; a negative value leaves it with nf_queue,
// which drops the references and frees it.
static int fx_outfn(struct nf_queue_entry *entry, unsigned int queuenum)
{
	// Guarded by held_lock and not reset between cases, so ids are distinct over the whole suite
	// and a leftover entry can be told apart in fx_down's message.
	static unsigned int next_id;

	if (READ_ONCE(outfn_error))
		return outfn_error;
	spin_lock_bh(&held_lock);
	entry->id = ++next_id;
	list_add_tail(&entry->list, &held);
	held_count++;
	last_queuenum = queuenum;
	spin_unlock_bh(&held_lock);
	return 0;
}

// Called for each namespace by nf_queue_nf_hook_drop with the RTNL and the RCU read lock held.
// Matching entries are first collected under held_lock and then dropped without it, so nf_reinject
// and the packet's destructor never run inside the suite's lock.
static void fx_hook_drop(struct net *net, struct nf_hook_ops *ops)
{
	struct nf_queue_entry *e, *n;
	LIST_HEAD(gone);

	// The suite's entries all belong to the initial namespace.
	if (net != &init_net)
		return;
	spin_lock_bh(&held_lock);
	list_for_each_entry_safe(e, n, &held, list) {
		if (e->elem == ops) {
			list_move(&e->list, &gone);
			held_count--;
		}
	}
	spin_unlock_bh(&held_lock);
	// The _safe walk is needed because nf_reinject frees the entry that holds the list node.
	list_for_each_entry_safe(e, n, &gone, list) {
		atomic_inc(&hook_drops);
		// The drop verdict skips re-routing and the remaining hooks, so nothing can queue the
		// packet again while its hook is going away.
		nf_reinject(e, NF_DROP);
	}
}

static const struct nf_queue_handler fx_qh = {
	.outfn = fx_outfn,
	.nf_hook_drop = fx_hook_drop,
};

// The oldest held entry, or NULL.
static struct nf_queue_entry *fx_take(void)
{
	// Entries leave in the order they were queued. The caller becomes the owner and has to
	// re-inject what it gets.
	struct nf_queue_entry *e = NULL;

	spin_lock_bh(&held_lock);
	if (!list_empty(&held)) {
		e = list_first_entry(&held, struct nf_queue_entry, list);
		list_del(&e->list);
		held_count--;
	}
	spin_unlock_bh(&held_lock);
	return e;
}

// ---- the fixture family's helpers ----

#define FX_ROUTE_MAGIC 0x6b657973u

// fx_reroute returns this to nf_reinject, which turns an accept into a drop when it is negative.
// Only accept and repeat verdicts get as far as re-routing.
static int reroute_error;
static int reroute_calls;

static int fx_saveroute(const struct sk_buff *, struct nf_queue_entry *entry)
{
	// The key lies in the extra bytes nf_queue allocated behind the entry: two u32 words, matching
	// the route_key_size of 8 below.
	u32 *key = (u32 *)nf_queue_entry_reroute(entry);

	key[0] = FX_ROUTE_MAGIC;
	key[1] = entry->id;
	return 0;
}

static int fx_reroute(struct sk_buff *, const struct nf_queue_entry *entry)
{
	reroute_calls++;
	// Proves that the bytes written by fx_saveroute came back with the same entry. A damaged key
	// gives -EIO, so an accepted packet would be dropped and the case would fail.
	if (*(const u32 *)nf_queue_entry_reroute(entry) != FX_ROUTE_MAGIC)
		return -EIO;
	return reroute_error;
}

static const struct nf_afinfo fx_afinfo = {
	.family = NF_FX_PF,
	.saveroute = fx_saveroute,
	.reroute = fx_reroute,
	.route_key_size = 8,
};

// Counters and injected errors are cleared before the handler goes in, so a case starts from known
// values whatever the previous one left behind.
static void fx_up(struct ktest *t)
{
	nf_fx_reset();
	outfn_error = 0;
	reroute_error = 0;
	reroute_calls = 0;
	atomic_set(&hook_drops, 0);
	KTEST_EXPECT_EQ(t, nf_register_afinfo(&fx_afinfo), 0);
	nf_register_queue_handler(&fx_qh);
}

// Cases unregister their hooks before calling this, while the handler is still installed and can
// drop what those hooks queued.
static void fx_down(struct ktest *t)
{
	struct nf_queue_entry *e;

	// The handler goes first, so that nothing can be added to the held list while it is drained
	// below.
	nf_unregister_queue_handler();
	nf_unregister_afinfo(&fx_afinfo);
	// Anything still held is a failure of the case; do not leak it.
	while ((e = fx_take())) {
		KTEST_EXPECT_MSG(t, false, "entry %u still held", e->id);
		// Dropping works although the family helpers are already gone, since nf_reinject looks
		// them up only for an accepted packet.
		nf_reinject(e, NF_DROP);
	}
}

// ---- cases ----

// A packet queued to queue 3 by hook 1, then user space's verdict; hook 2 follows hook 1.
static void reinject_verdicts(struct ktest *t)
{
	// first_calls includes the call that queued the packet, so 1 means the first hook was not run
	// again. For the repeat case the verdicts are queue, then accept, which makes 2. Verdict 77
	// matches no case in nf_reinject's switch and ends in its default branch, which frees the
	// packet.
	static const struct {
		const char *name;
		unsigned int verdict;
		int reroute_error;
		int first_calls;
		bool second_ran;
		bool okfn;
		bool requeued;
	} cases[] = {
		{ "accept", NF_ACCEPT, 0, 1, true, true, false },
		{ "repeat runs the queueing hook again", NF_REPEAT, 0, 2, true, true, false },
		{ "drop", NF_DROP, 0, 1, false, false, false },
		{ "stop", NF_STOP, 0, 1, false, true, false },
		{ "accept, re-routing fails", NF_ACCEPT, -ENETUNREACH, 1, false, false, false },
		{ "queue again to queue 5", NF_QUEUE_NR(5), 0, 1, true, true, true },
		{ "unknown verdict 77", 77, 0, 1, false, false, false },
	};
	struct nf_fx_hook first, second;

	for (const auto &c : cases) {
		fx_up(t);
		nf_fx_hook_init(&first, 1, 0, NF_QUEUE_NR(3));
		// Only the repeat case reaches this second verdict. If the hook answered with its queue
		// verdict again, the packet would go back to the handler instead of moving on.
		first.verdicts[1] = NF_ACCEPT;
		first.nverdicts = 2;
		nf_fx_hook_init(&second, 2, 10);
		KTEST_ASSERT(t, nf_register_hook(&first.ops) == 0);
		KTEST_ASSERT(t, nf_register_hook(&second.ops) == 0);

		struct sk_buff *skb = nf_fx_skb();
		KTEST_ASSERT(t, skb);
		// A result of 0 does not by itself show that the packet was queued; the fx_take that
		// follows does.
		KTEST_EXPECT_MSG(t, nf_fx_run(skb) == 0, "%s: not held", c.name);
		struct nf_queue_entry *e = fx_take();
		KTEST_ASSERT(t, e);
		KTEST_EXPECT_EQ(t, last_queuenum, 3u);
		KTEST_EXPECT(t, e->skb == skb && e->elem == &first.ops);
		// The 8 extra bytes are the route key: nf_queue adds route_key_size to the size of the
		// structure and records the sum.
		KTEST_EXPECT_EQ(t, (unsigned int)e->size, (unsigned int)(sizeof(*e) + 8));
		KTEST_EXPECT(t, e->state.pf == NF_FX_PF && e->state.hook == NF_FX_HOOK &&
					e->state.okfn == nf_fx_okfn);
		// While the packet is held, the rest of the hook list, the continuation and the release
		// must all still be outstanding.
		KTEST_EXPECT(t, second.calls == 0 && nf_fx.okfn_calls == 0 &&
					atomic_read(&nf_fx.freed) == 0);

		reroute_error = c.reroute_error;
		nf_reinject(e, c.verdict);
		if (c.requeued) {
			// The first entry was freed by nf_reinject. This is a new one made by its nested
			// nf_queue call, and it still names the first hook, so accepting it continues with the
			// second hook.
			e = fx_take();
			KTEST_ASSERT(t, e);
			KTEST_EXPECT_MSG(t, last_queuenum == 5 && e->elem == &first.ops && second.calls == 0,
					 "%s: queue %u", c.name, last_queuenum);
			nf_reinject(e, NF_ACCEPT);
		}
		KTEST_EXPECT_MSG(t, first.calls == c.first_calls, "%s: first hook %d", c.name,
				 first.calls);
		KTEST_EXPECT_MSG(t, (second.calls == 1) == c.second_ran, "%s: second hook %d", c.name,
				 second.calls);
		KTEST_EXPECT_MSG(t, (nf_fx.okfn_calls == 1) == c.okfn, "%s: continuation %d", c.name,
				 nf_fx.okfn_calls);
		if (c.okfn)
			KTEST_EXPECT_MSG(t, nf_fx.okfn_bh_off, "%s: bottom halves on", c.name);
		// Whichever way the packet ended, it must have been released once: 0 would be a leak and 2
		// a double free.
		KTEST_EXPECT_MSG(t, atomic_read(&nf_fx.freed) == 1, "%s: freed %d", c.name,
				 atomic_read(&nf_fx.freed));
		nf_unregister_hook(&second.ops);
		nf_unregister_hook(&first.ops);
		fx_down(t);
	}
}

// What happens to a packet the queue cannot take.
static void queue_refused(struct ktest *t)
{
	// Bypass lets a packet continue only when there is no handler at all (-ESRCH). A handler that
	// refuses with -ENOSPC costs the packet its life even with the flag set, which the second row
	// pins down.
	static const struct {
		const char *name;
		bool handler;
		bool afinfo;
		int outfn_error;
		bool bypass;
		bool continues; // as if the queueing hook had accepted
	} cases[] = {
		{ "handler refuses", true, true, -ENOSPC, false, false },
		{ "handler refuses, bypass set", true, true, -ENOSPC, true, false },
		{ "no family helpers", true, false, 0, false, false },
		{ "no handler", false, true, 0, false, false },
		{ "no handler, bypass set", false, true, 0, true, true },
	};
	struct nf_fx_hook first, second;

	// The set-up is written out instead of using fx_up, because each row decides separately
	// whether the handler and the family helpers exist.
	for (const auto &c : cases) {
		nf_fx_reset();
		outfn_error = c.outfn_error;
		if (c.afinfo)
			KTEST_EXPECT_EQ(t, nf_register_afinfo(&fx_afinfo), 0);
		if (c.handler)
			nf_register_queue_handler(&fx_qh);
		nf_fx_hook_init(&first, 1, 0,
				NF_QUEUE_NR(7) | (c.bypass ? NF_VERDICT_FLAG_QUEUE_BYPASS : 0));
		nf_fx_hook_init(&second, 2, 10);
		KTEST_ASSERT(t, nf_register_hook(&first.ops) == 0);
		KTEST_ASSERT(t, nf_register_hook(&second.ops) == 0);

		struct sk_buff *skb = nf_fx_skb();
		KTEST_ASSERT(t, skb);
		int ret = nf_fx_run(skb);
		KTEST_EXPECT_MSG(t, ret == (c.continues ? NF_FX_OKFN_RESULT : 0), "%s: result %d",
				 c.name, ret);
		KTEST_EXPECT_MSG(t, (second.calls == 1) == c.continues, "%s: second hook %d",
				 c.name, second.calls);
		KTEST_EXPECT_MSG(t, atomic_read(&nf_fx.freed) == 1, "%s: freed %d", c.name,
				 atomic_read(&nf_fx.freed));
		// A dropped packet and a queued one both give result 0, so this check, together with the
		// freed count, tells them apart.
		KTEST_EXPECT_MSG(t, held_count == 0, "%s: %d held", c.name, held_count);

		nf_unregister_hook(&second.ops);
		nf_unregister_hook(&first.ops);
		if (c.handler)
			nf_unregister_queue_handler();
		if (c.afinfo)
			nf_unregister_afinfo(&fx_afinfo);
	}
	outfn_error = 0;
}

// While queued, the entry keeps the devices it passes between alive.
static void entry_references(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;
	struct nf_fx_hook first;

	fx_up(t);
	nf_fx_hook_init(&first, 1, 0, NF_QUEUE_NR(0));
	KTEST_ASSERT(t, nf_register_hook(&first.ops) == 0);

	// The count is compared with its value before the packet, as the loopback device has other
	// users of its own.
	int before = netdev_refcnt_read(lo);
	struct sk_buff *skb = nf_fx_skb();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, NF_HOOK(NF_FX_PF, NF_FX_HOOK, NULL, skb, lo, lo, nf_fx_okfn), 0);
	// The same device is passed as input and output, and nf_queue_entry_get_refs holds each
	// separately, hence two references. nf_reinject gives both back.
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), before + 2);
	struct nf_queue_entry *e = fx_take();
	KTEST_ASSERT(t, e);
	KTEST_EXPECT(t, e->state.in == lo && e->state.out == lo);
	nf_reinject(e, NF_ACCEPT);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), before);
	KTEST_EXPECT_EQ(t, nf_fx.okfn_calls, 1);
	nf_unregister_hook(&first.ops);
	fx_down(t);
}

// Removing a hook drops the packets it queued, and only those.
static void unregister_drops_queued(struct ktest *t)
{
	struct nf_fx_hook a, b;

	fx_up(t);
	nf_fx_hook_init(&a, 1, 0, NF_QUEUE_NR(1));
	nf_fx_hook_init(&b, 2, 0, NF_QUEUE_NR(2));
	KTEST_ASSERT(t, nf_register_hook(&a.ops) == 0);
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = nf_fx_skb();
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, nf_fx_run(skb), 0);
	}
	nf_unregister_hook(&a.ops);
	// Hook b is registered only now, so that the first two packets could be queued by a alone.
	// With a gone, the next packet reaches b.
	KTEST_ASSERT(t, nf_register_hook(&b.ops) == 0);
	// a's packets were dropped as a went; b's packet stays queued when a goes again.
	KTEST_EXPECT_EQ(t, atomic_read(&hook_drops), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&nf_fx.freed), 2);
	struct sk_buff *skb = nf_fx_skb();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_fx_run(skb), 0);
	KTEST_ASSERT(t, nf_register_hook(&a.ops) == 0);
	nf_unregister_hook(&a.ops);
	// Still 2: fx_hook_drop compares the entry's hook with the one being removed, and the
	// remaining entry belongs to b.
	KTEST_EXPECT_EQ(t, atomic_read(&hook_drops), 2);
	KTEST_EXPECT_EQ(t, held_count, 1);

	struct nf_queue_entry *e = fx_take();
	KTEST_ASSERT(t, e);
	KTEST_EXPECT(t, e->elem == &b.ops);
	nf_reinject(e, NF_ACCEPT);
	KTEST_EXPECT_EQ(t, nf_fx.okfn_calls, 1);
	// Two packets dropped with a, plus the one b queued and the verdict let through.
	KTEST_EXPECT_EQ(t, atomic_read(&nf_fx.freed), 3);
	nf_unregister_hook(&b.ops);
	fx_down(t);
}

static int other_outfn_calls;

// Counts its calls and otherwise shares fx_outfn's list, so that the case can tell which of the
// two handlers received a packet.
static int fx_other_outfn(struct nf_queue_entry *entry, unsigned int queuenum)
{
	other_outfn_calls++;
	return fx_outfn(entry, queuenum);
}

static const struct nf_queue_handler fx_other_qh = {
	.outfn = fx_other_outfn,
	.nf_hook_drop = fx_hook_drop,
};

// A second handler replaces the first, with a warning; after removal nothing takes packets.
static void handler_replaced(struct ktest *t)
{
	struct nf_fx_hook first;

	fx_up(t);
	other_outfn_calls = 0;
	// The WARN_ON in nf_register_queue_handler is expected here, so the registration is bracketed
	// as a deliberate fault.
	KTEST_FAULT_BEGIN(t);
	nf_register_queue_handler(&fx_other_qh);
	KTEST_FAULT_END(t);
	nf_fx_hook_init(&first, 1, 0, NF_QUEUE_NR(0));
	KTEST_ASSERT(t, nf_register_hook(&first.ops) == 0);
	struct sk_buff *skb = nf_fx_skb();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_fx_run(skb), 0);
	KTEST_EXPECT_EQ(t, other_outfn_calls, 1);
	struct nf_queue_entry *e = fx_take();
	KTEST_ASSERT(t, e);
	nf_reinject(e, NF_DROP);

	// This clears the one handler pointer. The replaced fx_qh does not come back, so the next
	// packet finds no handler and, without the bypass flag, is dropped.
	nf_unregister_queue_handler();
	skb = nf_fx_skb();
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_fx_run(skb), 0);
	KTEST_EXPECT_EQ(t, other_outfn_calls, 1);
	KTEST_EXPECT_EQ(t, held_count, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&nf_fx.freed), 2);
	nf_unregister_hook(&first.ops);
	// Unregisters the handler a second time, which merely stores NULL again.
	fx_down(t);
}

// ---- several CPUs ----

enum { PAR_THREADS = 3, PAR_PACKETS = 200 };
// Written from several threads at once, hence atomics. par_done is raised last by each sender,
// after all its packets have been sent.
static atomic_t par_done, par_continued, par_freed, par_queued;

static unsigned int par_hookfn(const struct nf_hook_ops *, struct sk_buff *,
			       const struct nf_hook_state *)
{
	return NF_QUEUE_NR(1);
}

// Runs when a packet's last reference goes, so it counts releases on the drop path and after the
// continuation alike.
static void par_destructor(struct sk_buff *)
{
	atomic_inc(&par_freed);
}

static int par_okfn(struct sock *, struct sk_buff *skb)
{
	atomic_inc(&par_continued);
	kfree_skb(skb);
	return 0;
}

static int par_sender(void *)
{
	for (int i = 0; i < PAR_PACKETS; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		// A failed allocation is not retried. It leaves par_queued below the expected total, so
		// the case reports it.
		if (!skb)
			continue;
		skb->destructor = par_destructor;
		// Bottom halves stay off only around the hook run; cond_resched comes after they are
		// enabled again, since it may sleep.
		local_bh_disable();
		if (NF_HOOK(NF_FX_PF, NF_FX_HOOK, NULL, skb, NULL, NULL, par_okfn) == 0)
			atomic_inc(&par_queued);
		local_bh_enable();
		if (i % 32 == 0)
			cond_resched();
	}
	atomic_inc(&par_done);
	return 0;
}

// Senders on every CPU queue while this thread re-injects, accepting every other packet: each
// packet is released exactly once and every accepted one continued.
static void parallel_queue_reinject(struct ktest *t)
{
	struct nf_hook_ops ops = {};
	int accepted = 0, taken = 0;

	fx_up(t);
	ops.hook = par_hookfn;
	ops.pf = NF_FX_PF;
	ops.hooknum = NF_FX_HOOK;
	atomic_set(&par_done, 0);
	atomic_set(&par_continued, 0);
	atomic_set(&par_freed, 0);
	atomic_set(&par_queued, 0);
	KTEST_ASSERT(t, nf_register_hook(&ops) == 0);
	for (int i = 0; i < PAR_THREADS; i++)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(par_sender, NULL, "nf-q/%d", i)));
	for (;;) {
		// The finished flag has to be read before the list. Read afterwards, a sender could queue
		// its last packet and finish between the empty fx_take and the test, and the loop would
		// end with that packet still held.
		bool done = atomic_read(&par_done) == PAR_THREADS;
		struct nf_queue_entry *e = fx_take();

		if (!e) {
			if (done)
				break;
			msleep(1);
			continue;
		}
		// The first, third, fifth packet and so on are accepted. With 3 * 200 = 600 packets taken,
		// 300 are continued and 300 dropped.
		bool accept = taken++ % 2 == 0;
		accepted += accept;
		nf_reinject(e, accept ? NF_ACCEPT : NF_DROP);
	}
	// The hook structure lives on this stack, so it must be off the list before the function
	// returns.
	nf_unregister_hook(&ops);
	KTEST_EXPECT_EQ(t, atomic_read(&par_queued), PAR_THREADS * PAR_PACKETS);
	KTEST_EXPECT_EQ(t, taken, PAR_THREADS * PAR_PACKETS);
	KTEST_EXPECT_EQ(t, atomic_read(&par_continued), accepted);
	KTEST_EXPECT_EQ(t, atomic_read(&par_freed), PAR_THREADS * PAR_PACKETS);
	fx_down(t);
}

KTEST_SUITE(nf_queue,
	KTEST_CASE(reinject_verdicts),
	KTEST_CASE(queue_refused),
	KTEST_CASE(entry_references),
	KTEST_CASE(unregister_drops_queued),
	KTEST_CASE(handler_replaced),
	KTEST_CASE(parallel_queue_reinject));
