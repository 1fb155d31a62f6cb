// The loopback device's transmit, which hands every packet back to the receive path of the
// sending CPU: shared by the receive path, which owns the hand-off and the delivery, and the
// transmit entry, which runs the hand-off in line for the loopback device.
//
// Runs with bottom halves off on the sending CPU, under the transmit's RCU read section.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/net.h>
#include <norvo/sched.h>
#include <net/dst.h>
#include <asm/stacktrace.h>
#include <trace/events/net.h>
#include "dev_path_internal.h"

extern "C" {
// Some socket wants receive time stamps: the count, and the switch that is on while it is
// above 0.
extern atomic_t netstamp_needed;
extern struct static_key netstamp_needed_key;
// The delivery a backlog poll would make of a dequeued packet, in the softirq's own state.
int netif_rx_deliver_served(struct sk_buff *skb);
}

// The replies held back by the CPU's delivery in place (dev_rx.cc). `pending`: 0 while no such
// delivery runs, else 1 + the number held.
struct netif_rx_served_queue {
	struct sk_buff *head;
	struct sk_buff *tail;
	int pending;
};
DECLARE_PER_CPU(struct netif_rx_served_queue, netif_rx_served);

// Receives what a backlog drain held, in the softirq's state, on the softirq stack
// (netif_rx_served_flush).
extern "C" void netif_rx_served_receive_held(struct netif_rx_served_queue *q);

// A socket's owner working through its backlog (release_sock) keeps bottom halves off across
// the whole drain, so the replies it sends loopback would wait in the backlog for the softirq at
// the end of its section. They are held instead, as a delivery's replies are, and received at
// that point by netif_rx_served_flush. False: a delivery or another drain holds already on this
// CPU, and nothing is held for this one.
static __always_inline bool netif_rx_served_hold(void)
{
	if (this_cpu_read(netif_rx_served.pending))
		return false;
	this_cpu_write(netif_rx_served.pending, 1);
	return true;
}

static __always_inline void net_timestamp_check(bool cond, struct sk_buff *skb)
{
	if (static_key_false(&netstamp_needed_key) && atomic_read(&netstamp_needed) && cond &&
	    !skb->tstamp)
		__net_timestamp(skb);
}

// Holds back a packet handed back during a delivery in place (a reply) for that delivery to
// receive when it returns; false: the backlog takes it. In line in the transmit that hands the
// reply back, which every reply sent from such a delivery takes. pending: the queue's count,
// as the caller has just read it (only this CPU's softirq context changes it, and it holds
// bottom halves off); dev: the packet's device (its skb->dev).
static __always_inline bool netif_rx_defer_served(struct sk_buff *skb, int pending,
						  const struct net_device *dev)
{
	// The queue by the CPU's own segment: no pointer to it stays live across the tests.
	if (in_irq() || word_set_once(&rps_needed) || pending > netdev_max_backlog >> 1 ||
	    !dev_running(dev) || !list_empty(&this_cpu_ptr(&softnet_data)->poll_list))
		return false;
	trace_netif_rx_entry(skb);
	net_timestamp_check(netdev_tstamp_prequeue, skb);
	trace_netif_rx(skb);
	skb->next = NULL;
	struct sk_buff *tail = this_cpu_read(netif_rx_served.tail);

	if (tail)
		tail->next = skb;
	else
		this_cpu_write(netif_rx_served.head, skb);
	this_cpu_write(netif_rx_served.tail, skb);
	this_cpu_inc(netif_rx_served.pending);
	return true;
}

// fn(arg) on the CPU's softirq stack, where the backlog poll would have run it: the caller's
// stack (a transmit's, a socket lock's release) may already be deep. Word 0 keeps the stack
// pointer left, for the stack walker, as the softirq entry does. The stack pointer to return to
// also sits in the new stack's top word, so that the switch holds none of the registers the
// call preserves: they stay the caller's, which runs this in line. On that stack already, or
// before it exists, fn runs where it is. off_stack: the caller knows it is not on that stack.
template <auto fn, bool off_stack = false, typename T>
static __always_inline void call_on_softirq_stack(T *arg)
{
	unsigned long *base = __this_cpu_read(softirq_stack);
	unsigned long sp;

	asm volatile("movl %%esp, %0" : "=r"(sp));
	if (unlikely(!base || (!off_stack && (sp & ~(THREAD_SIZE - 1)) == (unsigned long)base))) {
		fn(arg);
		return;
	}
	unsigned long *top = (unsigned long *)((char *)base + THREAD_SIZE);

	base[0] = sp;
	asm volatile("movl %%esp, -4(%%ecx)\n\t"
		     "leal -4(%%ecx), %%esp\n\t"
		     "call %P[fn]\n\t"
		     "popl %%esp"
		     : "+a"(arg), "+c"(top)
		     : [fn] "i"(fn)
		     : "memory", "cc", "edx");
}

// The end of the hold: counted out in one step, and what was held received as the backlog's poll
// would have received it at the holder's bottom-half enable, and on the CPU's softirq stack,
// where that poll would have run: the holder may call from deep in its own. The switch is made
// in the holder's frame, not in a call of its own. The holder is a socket's owner, in process
// context, so not on that stack. Bottom halves off, no lock held.
static __always_inline void netif_rx_served_flush(void)
{
	bool held;

	asm volatile("subl $1, %%fs:%0" : "+m"(netif_rx_served.pending), "=@ccnz"(held));
	if (unlikely(held))
		call_on_softirq_stack<netif_rx_served_receive_held, true>(
			this_cpu_ptr(&netif_rx_served));
}

// For a delivery in place, which netif_rx_may_deliver allowed: bottom halves are off once and
// no softirq is being served. Nothing else runs on the softirq stack (the softirqs' service and
// the deliveries and drains started here all serve from their first step to their last), so the
// caller is on another stack.
static __always_inline void netif_rx_deliver_on_softirq_stack(struct sk_buff *skb)
{
	call_on_softirq_stack<netif_rx_deliver_served, true>(skb);
}

// Whether the count is bottom halves off once and nothing more, for a caller that has them
// off: then no bit of the word but that unit's and the need-reschedule bit can be set, which
// one test of the word in place tells, where the count's read, mask and compare took three.
static __always_inline bool bh_disabled_once_only(void)
{
	bool more;

	asm volatile("testl %1, %%fs:%2"
		     : "=@ccnz"(more)
		     : "i"(~(PREEMPT_NEED_RESCHED | SOFTIRQ_DISABLE_OFFSET)), "m"(__preempt_count));
	return !more;
}

// Whether this CPU's backlog is scheduled, by one test of its state's byte in memory, where the
// per-CPU read loaded the word for the test alone.
static __always_inline bool netif_rx_backlog_scheduled(void)
{
	static_assert(NAPI_STATE_SCHED < 8);
	bool sched;

	asm volatile("testb %1, %%fs:%2"
		     : "=@ccnz"(sched)
		     : "i"(1 << NAPI_STATE_SCHED), "m"(*(const u8 *)&softnet_data.backlog.state));
	return sched;
}

// Whether a packet handed back by loopback may be delivered at once instead of through the
// backlog, with the same outcome: the sender holds nothing but the bottom-half section of its
// own transmit (no softirq being served, no interrupt, no lock taken with bottom halves off,
// interrupts on), so delivery here is what the softirq at that section's end would do first;
// and this CPU's backlog is idle, so no packet queued earlier is overtaken. Steering, a
// backlog limit below two packets (a flow limit could apply to an empty queue) and a stopped
// device keep the queue's path. dev: the device the packet now arrives on (its skb->dev).
static __always_inline bool netif_rx_may_deliver(const struct net_device *dev)
{
	return bh_disabled_once_only() &&
	       !arch_irqs_disabled_flags(arch_local_save_flags()) &&
	       !word_set_once(&netif_rx_queue_only) && dev_running(dev) &&
	       !netif_rx_backlog_scheduled();
}

static __always_inline void netif_rx_count(struct pcpu_lstats *stats, unsigned int len)
{
	u64_stats_update_begin(&stats->syncp);
	u64_add32(&stats->bytes, len);
	stats->packets++;
	u64_stats_update_end(&stats->syncp);
}

// Who makes a borrowed route counted, which a packet must have once it may outlive the
// sender's read section (a backlog, a held reply).
enum netif_rx_lo_dst {
	LO_DST_FORCE,	// the hand-off, at once: the device's transmit operation
	LO_DST_SETTLED,	// the transmit entry did (counted or dropped)
	// The hand-off, only if the packet goes to the backlog: delivered here, or held for the
	// end of the delivery or backlog drain that sends it, it is received inside the section
	// the route was borrowed in (bottom halves off since then), where no entry is freed, and
	// whatever keeps it beyond counts or drops its route there, as for the borrowed input
	// routes of received packets. Held packets moved to the backlog are counted as they go.
	LO_DST_LATE,
};

// The loopback device's transmit: every packet it sends goes straight back into the receive
// path of the sending CPU. Here rather than in the driver, so that the turn-around, the
// classification and the delivery are one frame on the path every local packet takes; the
// transmit entry runs it in line for a lone packet, so that the frame is the entry's own.
// framed: the packet comes from the IPv4 output's hand-off, which set its protocol, pushed the
// neighbour's cached Ethernet header into the linear part, and made dev its device and the
// data its mac header: what eth_type_trans would set up and test for the header is so, and
// the type it would read is the protocol already. The neighbour table that header was cached
// for is IPv4's (ARP's), whose type the Ethernet cache writes into it, and its updates rewrite
// the destination alone; a tag the transmit's feature walk pushes into the header sets the
// protocol to the tag's type as it writes it there.
static __always_inline netdev_tx_t __netif_rx_loopback(struct sk_buff *skb, struct net_device *dev,
						       netif_rx_lo_dst dst = LO_DST_FORCE,
						       bool framed = false)
{
	// The packet is received by this host now: it no longer belongs to its sender.
	skb_orphan(skb);
	if (dst == LO_DST_FORCE)
		skb_dst_force(skb);
	if (framed)
		__eth_pull_classify(skb, dev);
	else
		skb->protocol = __eth_type_trans(skb, dev);

	// Transmit runs with bottom halves off: the counters are the sending CPU's, found where
	// they are counted, as is the length of a packet delivered in place (a pointer and a length
	// read up front stayed in the frame across the tests). A packet counts once the receive path
	// has accepted it. The classification made dev the packet's device.
	if (unlikely(!netif_rx_may_deliver(dev))) {
		// The queue may have consumed the packet by the time it is counted.
		unsigned int len = skb->len;

		int pending = this_cpu_read(netif_rx_served.pending);

		if (pending && netif_rx_defer_served(skb, pending, dev)) {
			netif_rx_count(this_cpu_ptr(dev->lstats), len);
			return NETDEV_TX_OK;
		}
		if (dst == LO_DST_LATE)
			skb_dst_force(skb);
		if (likely(netif_rx(skb) == NET_RX_SUCCESS))
			netif_rx_count(this_cpu_ptr(dev->lstats), len);
		// A dropped packet is not a transmit error.
		return NETDEV_TX_OK;
	}
	trace_netif_rx_entry(skb);
	// Delivered here, the packet meets no queue to be stamped before or after: the one stamp,
	// whichever side the setting asks for, is taken now.
	net_timestamp_check(true, skb);
	trace_netif_rx(skb);
	// Counted before delivery, as a queued packet is counted before its softirq.
	netif_rx_count(this_cpu_ptr(dev->lstats), skb->len);
	netif_rx_deliver_on_softirq_stack(skb);
	return NETDEV_TX_OK;
}
