// Polled receive: the polling contexts drivers register, the NET_RX softirq that polls them within
// a budget, the id hash busy-polling sockets look contexts up in, and generic receive offload,
// which merges consecutive packets of a flow on a context before the protocols see them.
//
// A context is polled only by the CPU that won its scheduled bit; its GRO list and spare buffer
// belong to that poll. A CPU's poll_list is touched only by that CPU with interrupts off. The id
// hash changes under napi_hash_lock and the offload list under offload_lock; both are read under
// RCU.
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/interrupt.h>
#include <norvo/percpu.h>
#include <norvo/rculist.h>
#include <norvo/hrtimer.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/highmem.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <net/gro.h>
#include <trace/events/napi.h>
#include <trace/events/net.h>
#include "dev_path_internal.h"

// Drivers win NAPI_STATE_SCHED and queue a context; net_rx_action takes the CPU's whole list, and
// napi_poll calls the driver's poll, after which the context is either completed, which releases
// the bit, or queued again. Within a poll, packets enter through napi_gro_receive or
// napi_gro_frags; dev_gro_receive decides their fate, and its result tells the finishing helper
// who owns the buffer. Held packets leave through napi_gro_complete: on a flush, when a protocol
// handler asks for it, or when the list is full.
static DEFINE_SPINLOCK(offload_lock);
// Lookups start at the head and take the first handler that matches, and dev_add_offload inserts
// at the head, so a later registration wins over an earlier one for the same type.
// dev_offload_init must run before the first registration.
struct list_head offload_base;

static DEFINE_SPINLOCK(napi_hash_lock);
static unsigned int napi_gen_id;
#define NAPI_HASH_BITS 8
// An id selects its bucket by remainder: with 256 buckets, id 300 is in bucket 44.
static struct hlist_head napi_hash[1 << NAPI_HASH_BITS];

// ---- scheduling -----------------------------------------------------------------------------

void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
	// Needs interrupts off, because interrupt handlers on this CPU append to the same list. The
	// caller must have won NAPI_STATE_SCHED: the node can sit on one list only, and a second add
	// would corrupt it.
	list_add_tail(&napi->poll_list, &sd->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

// Works from any interrupt state: the saved flags leave interrupts off for a caller that already
// had them off.
void __napi_schedule(struct napi_struct *n)
{
	unsigned long flags;

	local_irq_save(flags);
	____napi_schedule(this_cpu_ptr(&softnet_data), n);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__napi_schedule);

void __napi_schedule_irqoff(struct napi_struct *n)
{
	____napi_schedule(this_cpu_ptr(&softnet_data), n);
}
EXPORT_SYMBOL(__napi_schedule_irqoff);

// Gives up a context that may still be linked on a poll list, so it runs with interrupts off.
void __napi_complete(struct napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	list_del_init(&n->poll_list);
	// The removal must be visible before the bit clears: another CPU may then win the bit and link
	// the same node into its own list.
	smp_mb__before_atomic();
	clear_bit(NAPI_STATE_SCHED, &n->state);
}
EXPORT_SYMBOL(__napi_complete);

// Called by a driver's poll that used less than its weight. Once the bit is clear another CPU may
// poll the context, so the caller must leave its GRO state alone afterwards.
void napi_complete_done(struct napi_struct *n, int work_done)
{
	unsigned long flags;

	// Netpoll services the context from elsewhere and completes it itself.
	if (unlikely(test_bit(NAPI_STATE_NPSVC, &n->state)))
		return;
	if (n->gro_list) {
		unsigned long timeout = 0;

		// A poll without packets keeps the timeout at 0 and flushes, so a poll started by the
		// timer empties the list instead of arming the timer again. With packets received and a
		// gro_flush_timeout of 20000, the held ones wait up to 20 microseconds for more.
		if (work_done)
			timeout = n->dev->gro_flush_timeout;
		if (timeout)
			hrtimer_start(&n->timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
		else
			napi_gro_flush(n, false);
	}
	// napi_poll unlinks the context before polling it, so normally only the bit has to be released
	// and interrupts can stay on.
	if (likely(list_empty(&n->poll_list))) {
		WARN_ON_ONCE(!test_and_clear_bit(NAPI_STATE_SCHED, &n->state));
	} else {
		local_irq_save(flags);
		__napi_complete(n);
		local_irq_restore(flags);
	}
}
EXPORT_SYMBOL(napi_complete_done);

// ---- id hash --------------------------------------------------------------------------------

static struct napi_struct *napi_by_id_locked(unsigned int napi_id)
{
	struct napi_struct *napi;

	hlist_for_each_entry_rcu(napi, &napi_hash[napi_id % ARRAY_SIZE(napi_hash)], napi_hash_node)
		if (napi->napi_id == napi_id)
			return napi;
	return NULL;
}

// The caller must be in an RCU read section and may use the result only inside it. Null means that
// no context has the id.
struct napi_struct *napi_by_id(unsigned int napi_id)
{
	return napi_by_id_locked(napi_id);
}
EXPORT_SYMBOL_GPL(napi_by_id);

void napi_hash_add(struct napi_struct *napi)
{
	if (test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
		return;
	spin_lock(&napi_hash_lock);
	// 0 means "no context" to busy pollers, and an id still in use is never handed out twice.
	do {
		if (unlikely(++napi_gen_id == 0))
			napi_gen_id = 1;
	} while (napi_by_id_locked(napi_gen_id));
	// The id is written before the node is linked, because RCU readers can find the context from
	// that moment.
	napi->napi_id = napi_gen_id;
	hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % ARRAY_SIZE(napi_hash)]);
	spin_unlock(&napi_hash_lock);
}
EXPORT_SYMBOL_GPL(napi_hash_add);

// Readers may still hold the context after this returns, so its memory must outlive an RCU grace
// period. A context that is not hashed is left alone.
void napi_hash_del(struct napi_struct *napi)
{
	spin_lock(&napi_hash_lock);
	if (test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
		hlist_del_rcu(&napi->napi_hash_node);
	spin_unlock(&napi_hash_lock);
}
EXPORT_SYMBOL_GPL(napi_hash_del);

// ---- contexts -------------------------------------------------------------------------------

static enum hrtimer_restart napi_watchdog(struct hrtimer *timer)
{
	struct napi_struct *napi = container_of(timer, struct napi_struct, timer);

	// The timer only schedules a poll; the flush happens when that poll completes. If the context
	// is already scheduled, its current owner deals with the held packets.
	if (napi->gro_list && napi_schedule_prep(napi))
		__napi_schedule_irqoff(napi);
	return HRTIMER_NORESTART;
}

void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
		    int (*poll)(struct napi_struct *, int), int weight)
{
	INIT_LIST_HEAD(&napi->poll_list);
	hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	napi->timer.function = napi_watchdog;
	napi->gro_count = 0;
	napi->gro_list = NULL;
	napi->skb = NULL;
	napi->poll = poll;
	// A weight above the limit is reported once but still used.
	if (weight > NAPI_POLL_WEIGHT)
		pr_err_once("netif_napi_add() called with weight %d on device %s\n", weight,
			    dev->name);
	napi->weight = weight;
	list_add(&napi->dev_list, &dev->napi_list);
	napi->dev = dev;
	spin_lock_init(&napi->poll_lock);
	napi->poll_owner = -1;
	// Disabled until the driver enables it.
	set_bit(NAPI_STATE_SCHED, &napi->state);
}
EXPORT_SYMBOL(netif_napi_add);

// Returns with NAPI_STATE_SCHED held, which blocks further scheduling until the context is enabled
// again. It sleeps, and a second call without an enable in between would wait forever.
void napi_disable(struct napi_struct *n)
{
	// Makes napi_poll let go of a context that keeps using its whole weight; under steady load it
	// would otherwise stay queued and never release the bit.
	set_bit(NAPI_STATE_DISABLE, &n->state);
	while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
		msleep(1);
	hrtimer_cancel(&n->timer);
	clear_bit(NAPI_STATE_DISABLE, &n->state);
}
EXPORT_SYMBOL(napi_disable);

static void napi_free_frags(struct napi_struct *napi)
{
	kfree_skb(napi->skb);
	napi->skb = NULL;
}

// The context must be disabled first: the GRO list and the spare buffer are freed here without a
// lock, and a running poll would still be using them.
void netif_napi_del(struct napi_struct *napi)
{
	struct sk_buff *skb, *next;

	list_del_init(&napi->dev_list);
	napi_free_frags(napi);
	for (skb = napi->gro_list; skb; skb = next) {
		next = skb->next;
		skb->next = NULL;
		kfree_skb(skb);
	}
	napi->gro_list = NULL;
	napi->gro_count = 0;
}
EXPORT_SYMBOL(netif_napi_del);

// ---- receive softirq ------------------------------------------------------------------------

static int napi_poll(struct napi_struct *n, struct list_head *repoll)
{
	// Records that the poll lock was taken, so the unlock below does not depend on npinfo being
	// unchanged after the poll.
	void *have = NULL;
	int work, weight;

	list_del_init(&n->poll_list);
	if (n->dev && n->dev->npinfo) {
		spin_lock(&n->poll_lock);
		n->poll_owner = smp_processor_id();
		have = n;
	}
	weight = n->weight;
	work = 0;
	// Netpoll may have completed the context in the meantime; the driver is then not called and
	// work stays 0.
	if (test_bit(NAPI_STATE_SCHED, &n->state))
		work = n->poll(n, weight);
	trace_napi_poll(n);
	WARN_ON_ONCE(work > weight);
	// A driver that did less than its weight has completed the context, and another CPU may
	// already be polling it, so only the poll lock may be touched from here on.
	if (likely(work < weight))
		goto out_unlock;

	// The whole weight was used: the softirq still owns the context.
	if (unlikely(test_bit(NAPI_STATE_DISABLE, &n->state))) {
		local_irq_disable();
		__napi_complete(n);
		local_irq_enable();
		goto out_unlock;
	}
	if (n->gro_list) {
		// At 250 Hz a jiffy is long: holding packets for their age would add latency.
		napi_gro_flush(n, false);
	}
	// A driver that uses its whole weight must not complete or reschedule the context itself. A
	// linked node shows that it did, and adding it again would corrupt the list.
	if (unlikely(!list_empty(&n->poll_list))) {
		pr_warn_once("%s: Budget exhausted after napi rescheduled\n",
			     n->dev ? n->dev->name : "backlog");
		goto out_unlock;
	}
	list_add_tail(&n->poll_list, repoll);

out_unlock:
	if (have) {
		n->poll_owner = -1;
		spin_unlock(&n->poll_lock);
	}
	return work;
}

void net_rx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	// Because the current jiffy is already partly over, the limit allows between one and two
	// jiffies: 4 to 8 ms at 250 Hz.
	unsigned long time_limit = jiffies + 2;
	int budget = netdev_budget;
	LIST_HEAD(list);
	LIST_HEAD(repoll);

	local_irq_disable();
	// With the list moved aside, polls run with interrupts on while handlers append to the now
	// empty sd->poll_list.
	list_splice_init(&sd->poll_list, &list);
	local_irq_enable();

	for (;;) {
		struct napi_struct *n;

		if (list_empty(&list)) {
			if (!sd_has_rps_ipi_waiting(sd) && list_empty(&repoll))
				return;
			break;
		}
		n = list_first_entry(&list, struct napi_struct, poll_list);
		// A poll is not cut short by the budget: with 10 left, a context that handles 64 packets
		// takes it to -54 and the run ends.
		budget -= napi_poll(n, &repoll);
		// Leftover work re-raises the softirq rather than looping here, so the softirq
		// thread can take over under load.
		if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
			sd->time_squeeze++;
			break;
		}
	}

	local_irq_disable();
	// The new order is contexts not yet polled, then those scheduled during the run, then those
	// that used their whole weight, so a busy context cannot starve the others.
	list_splice_tail_init(&sd->poll_list, &list);
	list_splice_tail(&repoll, &list);
	list_splice(&list, &sd->poll_list);
	if (!list_empty(&sd->poll_list))
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	// This call also turns interrupts back on.
	net_rps_action_and_irq_enable(sd);
}

// ---- offloads -------------------------------------------------------------------------------

void dev_add_offload(struct packet_offload *po)
{
	spin_lock(&offload_lock);
	list_add_rcu(&po->list, &offload_base);
	spin_unlock(&offload_lock);
}
EXPORT_SYMBOL(dev_add_offload);

static void __dev_remove_offload(struct packet_offload *po)
{
	struct packet_offload *po1;

	spin_lock(&offload_lock);
	list_for_each_entry(po1, &offload_base, list) {
		if (po == po1) {
			list_del_rcu(&po->list);
			goto out;
		}
	}
	pr_warn("dev_remove_offload: %p not found\n", po);
out:
	spin_unlock(&offload_lock);
}

// Waits until no RCU reader can still be inside the handler, so the caller may free it afterwards.
// It sleeps.
void dev_remove_offload(struct packet_offload *po)
{
	__dev_remove_offload(po);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_offload);

// Entries without a receive callback are passed over, so receive and complete for one type may
// come from different entries. The caller holds the RCU read lock for as long as it uses the
// result.
struct packet_offload *gro_find_receive_by_type(__be16 type)
{
	struct packet_offload *ptype;

	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type != type || !ptype->callbacks.gro_receive)
			continue;
		return ptype;
	}
	return NULL;
}
EXPORT_SYMBOL(gro_find_receive_by_type);

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
	struct packet_offload *ptype;

	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type != type || !ptype->callbacks.gro_complete)
			continue;
		return ptype;
	}
	return NULL;
}
EXPORT_SYMBOL(gro_find_complete_by_type);

void dev_offload_init(void)
{
	INIT_LIST_HEAD(&offload_base);
}

// ---- generic receive offload ----------------------------------------------------------------

static int napi_gro_complete(struct sk_buff *skb)
{
	struct packet_offload *ptype;
	__be16 type = skb->protocol;
	int err = -ENOENT;

	BUILD_BUG_ON(sizeof(struct napi_gro_cb) > sizeof(skb->cb));
	// Nothing was merged into this packet, so the gso_size set when it was held is cleared and it
	// goes up as an ordinary one.
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
		goto out;
	}
	rcu_read_lock();
	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type != type || !ptype->callbacks.gro_complete)
			continue;
		err = ptype->callbacks.gro_complete(skb, 0);
		break;
	}
	rcu_read_unlock();
	if (err) {
		// After a walk without a match, ptype stands for the list head and not a handler, and err
		// still has its initial -ENOENT.
		WARN_ON(&ptype->list == &offload_base);
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	}
out:
	return netif_receive_skb_internal(skb);
}

void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
	struct sk_buff *skb, *prev = NULL;

	// The list is newest first: link it backwards so completion goes oldest first.
	for (skb = napi->gro_list; skb != NULL; skb = skb->next) {
		skb->prev = prev;
		prev = skb;
	}
	for (skb = prev; skb; skb = prev) {
		skb->next = NULL;
		// Every packet not yet visited is at least as new, so the walk can stop. This one already
		// ends the list, as its next was cleared above, and gro_list still points at the newest.
		if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
			return;
		prev = skb->prev;
		napi_gro_complete(skb);
		napi->gro_count--;
	}
	napi->gro_list = NULL;
}
EXPORT_SYMBOL(napi_gro_flush);

static void gro_list_prepare(struct napi_struct *napi, struct sk_buff *skb)
{
	unsigned int maclen = skb->dev->hard_header_len;
	u32 hash = skb->hash;
	struct sk_buff *p;

	for (p = napi->gro_list; p; p = p->next) {
		unsigned long diffs;

		NAPI_GRO_CB(p)->flush = 0;
		// The hash is only a quick filter: different hashes rule a packet out, equal ones lead to
		// the full comparison below.
		if (hash != p->hash) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		diffs = (unsigned long)p->dev ^ (unsigned long)skb->dev;
		diffs |= p->vlan_tci ^ skb->vlan_tci;
		if (maclen == ETH_HLEN)
			diffs |= memcmp(skb_mac_header(p), skb_mac_header(skb), ETH_HLEN) != 0;
		else if (!diffs)
			diffs = memcmp(skb_mac_header(p), skb_mac_header(skb), maclen);
		NAPI_GRO_CB(p)->same_flow = !diffs;
	}
}

static void skb_gro_reset_offset(struct sk_buff *skb)
{
	const struct skb_shared_info *pinfo = skb_shinfo(skb);
	const skb_frag_t *frag0 = &pinfo->frags[0];

	NAPI_GRO_CB(skb)->data_offset = 0;
	NAPI_GRO_CB(skb)->frag0 = NULL;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	// An empty linear part means that the headers lie in the first fragment, where handlers can
	// read them in place. A highmem page has no permanent kernel address and takes the slower way.
	if (skb_mac_header(skb) == skb_tail_pointer(skb) && pinfo->nr_frags &&
	    !PageHighMem(skb_frag_page(frag0))) {
		NAPI_GRO_CB(skb)->frag0 = skb_frag_address(frag0);
		NAPI_GRO_CB(skb)->frag0_len = skb_frag_size(frag0);
	}
}

static void gro_pull_from_frag0(struct sk_buff *skb, int grow)
{
	struct skb_shared_info *pinfo = skb_shinfo(skb);

	// Moves header bytes from the first fragment to the linear part, which must have room.
	// skb->len does not change: data_len falls by what the tail gains.
	BUG_ON(skb->end - skb->tail < grow);
	memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
	skb->data_len -= grow;
	skb->tail += grow;
	pinfo->frags[0].page_offset += grow;
	skb_frag_size_sub(&pinfo->frags[0], grow);
	if (unlikely(!skb_frag_size(&pinfo->frags[0]))) {
		skb_frag_unref(skb, 0);
		memmove(pinfo->frags, pinfo->frags + 1, --pinfo->nr_frags * sizeof(pinfo->frags[0]));
	}
}

static enum gro_result dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	struct sk_buff **pp = NULL;
	struct packet_offload *ptype;
	__be16 type = skb->protocol;
	struct list_head *head = &offload_base;
	int same_flow;
	enum gro_result ret;
	int grow;

	if (!(skb->dev->features & NETIF_F_GRO))
		goto normal;
	if (skb_is_gso(skb) || skb_has_frag_list(skb) || skb->csum_bad)
		goto normal;

	gro_list_prepare(napi, skb);

	rcu_read_lock();
	list_for_each_entry_rcu(ptype, head, list) {
		if (ptype->type != type || !ptype->callbacks.gro_receive)
			continue;
		skb_set_network_header(skb, skb_gro_offset(skb));
		skb_reset_mac_len(skb);
		NAPI_GRO_CB(skb)->same_flow = 0;
		NAPI_GRO_CB(skb)->flush = 0;
		NAPI_GRO_CB(skb)->free = 0;
		NAPI_GRO_CB(skb)->udp_mark = 0;
		NAPI_GRO_CB(skb)->gro_remcsum_start = 0;
		switch (skb->ip_summed) {
		case CHECKSUM_COMPLETE:
			NAPI_GRO_CB(skb)->csum = skb->csum;
			NAPI_GRO_CB(skb)->csum_valid = 1;
			NAPI_GRO_CB(skb)->csum_cnt = 0;
			break;
		case CHECKSUM_UNNECESSARY:
			NAPI_GRO_CB(skb)->csum_cnt = skb->csum_level + 1;
			NAPI_GRO_CB(skb)->csum_valid = 0;
			break;
		default:
			NAPI_GRO_CB(skb)->csum_cnt = 0;
			NAPI_GRO_CB(skb)->csum_valid = 0;
		}
		pp = ptype->callbacks.gro_receive(&napi->gro_list, skb);
		break;
	}
	rcu_read_unlock();
	// No handler matched; ptype is then not a real entry and only its address may be used.
	if (&ptype->list == head)
		goto normal;

	same_flow = NAPI_GRO_CB(skb)->same_flow;
	ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
	// pp is the link that points at a held packet its handler wants finished now, so it can be
	// unlinked without another walk.
	if (pp) {
		struct sk_buff *nskb = *pp;

		*pp = nskb->next;
		nskb->next = NULL;
		napi_gro_complete(nskb);
		napi->gro_count--;
	}
	if (same_flow)
		goto ok;
	if (NAPI_GRO_CB(skb)->flush)
		goto normal;

	// The new packet takes the place of the oldest, so gro_count stays as it is.
	if (unlikely(napi->gro_count >= MAX_GRO_SKBS)) {
		struct sk_buff *nskb = napi->gro_list;

		// The tail is the oldest held packet.
		while (nskb->next->next)
			nskb = nskb->next;
		struct sk_buff *oldest = nskb->next;

		nskb->next = NULL;
		napi_gro_complete(oldest);
	} else {
		napi->gro_count++;
	}
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->age = jiffies;
	NAPI_GRO_CB(skb)->last = skb;
	// The payload of the first packet sets the segment size: 1500 bytes with 52 bytes of headers
	// passed give 1448.
	skb_shinfo(skb)->gso_size = skb_gro_len(skb);
	skb->next = napi->gro_list;
	napi->gro_list = skb;
	ret = GRO_HELD;

pull:
	// Headers read in place must be in the linear part before the packet goes on. With an offset
	// of 52 and an empty linear part, 52 bytes move; a result of 0 or less means they are there
	// already.
	grow = skb_gro_offset(skb) - skb_headlen(skb);
	if (grow > 0)
		gro_pull_from_frag0(skb, grow);
ok:
	return ret;

normal:
	ret = GRO_NORMAL;
	goto pull;
}

static gro_result_t napi_skb_finish(gro_result_t ret, struct sk_buff *skb)
{
	switch (ret) {
	case GRO_NORMAL:
		if (netif_receive_skb_internal(skb))
			ret = GRO_DROP;
		break;
	case GRO_DROP:
		kfree_skb(skb);
		break;
	case GRO_MERGED_FREE:
		// The merged packet has taken over this buffer's data head, so only the remainder is
		// freed.
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			kfree_skb_partial(skb, true);
		else
			kfree_skb(skb);
		break;
	case GRO_HELD:
	case GRO_MERGED:
		break;
	}
	return ret;
}

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	trace_napi_gro_receive_entry(skb);
	skb_gro_reset_offset(skb);
	return napi_skb_finish(dev_gro_receive(napi, skb), skb);
}
EXPORT_SYMBOL(napi_gro_receive);

static void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
	if (unlikely(skb->pfmemalloc)) {
		consume_skb(skb);
		return;
	}
	__skb_pull(skb, skb_headlen(skb));
	// The amount may be negative, which moves the data pointer back until the headroom is
	// NET_SKB_PAD again.
	skb_reserve(skb, NET_SKB_PAD - skb_headroom(skb));
	skb->vlan_tci = 0;
	skb->dev = napi->dev;
	skb->skb_iif = 0;
	skb->encapsulation = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
	napi->skb = skb;
}

// The buffer stays in napi->skb until napi_gro_frags takes it, so repeated calls return the same
// one. Null means the allocation failed; the next call tries again.
struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;

	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_MAX_HEAD);
		napi->skb = skb;
	}
	return skb;
}
EXPORT_SYMBOL(napi_get_frags);

static gro_result_t napi_frags_finish(struct napi_struct *napi, struct sk_buff *skb,
				      gro_result_t ret)
{
	switch (ret) {
	case GRO_NORMAL:
	case GRO_HELD:
		// napi_frags_skb pulled the Ethernet header; it is put back because eth_type_trans reads
		// and pulls it itself.
		__skb_push(skb, ETH_HLEN);
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL && netif_receive_skb_internal(skb))
			ret = GRO_DROP;
		break;
	case GRO_DROP:
	case GRO_MERGED_FREE:
		napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED:
		break;
	}
	return ret;
}

static struct sk_buff *napi_frags_skb(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;
	const struct ethhdr *eth;
	unsigned int hlen = sizeof(*eth);

	napi->skb = NULL;
	skb_reset_mac_header(skb);
	skb_gro_reset_offset(skb);
	eth = (const struct ethhdr *)skb_gro_header_fast(skb, 0);
	if (unlikely(skb_gro_header_hard(skb, hlen))) {
		eth = (const struct ethhdr *)skb_gro_header_slow(skb, hlen, 0);
		if (unlikely(!eth)) {
			napi_reuse_skb(napi, skb);
			return NULL;
		}
	} else {
		gro_pull_from_frag0(skb, hlen);
		NAPI_GRO_CB(skb)->frag0 = (char *)NAPI_GRO_CB(skb)->frag0 + hlen;
		NAPI_GRO_CB(skb)->frag0_len -= hlen;
	}
	__skb_pull(skb, hlen);
	skb->protocol = eth->h_proto;
	return skb;
}

gro_result_t napi_gro_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi_frags_skb(napi);

	if (!skb)
		return GRO_DROP;
	trace_napi_gro_frags_entry(skb);
	return napi_frags_finish(napi, skb, dev_gro_receive(napi, skb));
}
EXPORT_SYMBOL(napi_gro_frags);

__sum16 __skb_gro_checksum_complete(struct sk_buff *skb)
{
	__wsum wsum;
	__sum16 sum;

	wsum = skb_checksum(skb, skb_gro_offset(skb), skb_gro_len(skb), 0);
	// The stored csum covers what precedes the payload sum, and together they must fold to 0 for a
	// valid packet.
	sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));
	if (likely(!sum)) {
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(skb->dev);
	}
	NAPI_GRO_CB(skb)->csum = wsum;
	NAPI_GRO_CB(skb)->csum_valid = 1;
	return sum;
}
EXPORT_SYMBOL(__skb_gro_checksum_complete);
