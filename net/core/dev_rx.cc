// The receive path: per-CPU backlogs fed by netif_rx, flow steering to other CPUs' backlogs, and
// delivery of a packet to the taps, the receive hook of a stacked device and the protocol
// handlers registered for its link-layer type.
//
// Each CPU's softnet_data is touched only by that CPU with interrupts off, except
// `input_pkt_queue`, whose spin lock is the backlog lock: other CPUs append to it when steering.
// `process_queue` belongs to the owning CPU's backlog poll alone. Handler lists change under
// ptype_lock and are read under RCU; a removed handler may still run until synchronize_net.
#include <norvo/netdevice.h>
#include <norvo/jump_label.h>
#include <norvo/flow_dissector.h>
#include <norvo/etherdevice.h>
#include <norvo/skbuff.h>
#include <norvo/interrupt.h>
#include <norvo/percpu.h>
#include <norvo/smp.h>
#include <norvo/cpu.h>
#include <norvo/rculist.h>
#include <norvo/cpu_rmap.h>
#include <net/rtnetlink.h>
#include <norvo/net.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/workqueue.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <net/sch_generic.h>
#include <norvo/panic.h>
#include <trace/events/net.h>
#include "skbuff_internal.h"
#include "dev_path_internal.h"
#include "dev_loopback_internal.h"
#include <net/dst.h>
#include <asm/stacktrace.h>

DEFINE_PER_CPU_SHARED_ALIGNED(struct softnet_data, softnet_data);

static DEFINE_SPINLOCK(ptype_lock);
struct list_head ptype_base[PTYPE_HASH_SIZE];
// The handler of a shared-table list that holds exactly one (as every list does but when a
// packet socket shares a protocol with its stack), else null; under ptype_lock. The receive
// then tests the one handler instead of walking. Set after the list changes: a packet that
// still reads the old value sees the list as it was a moment earlier, and a removed handler
// outlives its readers (dev_remove_pack waits for them).
static struct packet_type __rcu *ptype_base_lone[PTYPE_HASH_SIZE];
struct list_head ptype_all;
// The handlers on the all-protocol lists, the global one and every device's together, under
// ptype_lock. While there are none, the transmit and the receive skip both lists' tests, one
// load where there were two lists' heads to read on each side. Counted before a handler is
// linked and after it is unlinked: a packet that reads none sees the lists as they were
// before the add or after the removal, as it would have a moment earlier or later.
unsigned int ptype_all_count;
// The protocol handlers bound to a device (on the devices' own lists), kept alike: while there
// are none, the receive skips the device lists after the shared table.
unsigned int ptype_specific_count;

atomic_t netstamp_needed = ATOMIC_INIT(0);
static atomic_t netstamp_needed_deferred = ATOMIC_INIT(0);
// On while the count is above 0, so that a packet reads the count only while some socket may
// want stamps: patched in before a rise from 0 in process context returns, and out by a worker
// after a fall to 0 (a fall may come in any context, a patch may sleep). The switch's state
// follows the count under netstamp_mutex; the count's other steps take no lock.
struct static_key netstamp_needed_key = STATIC_KEY_INIT_FALSE;
static DEFINE_MUTEX(netstamp_mutex);
static bool netstamp_key_on; // (netstamp_mutex)
// Patched in only while an ingress discipline is attached somewhere: every received packet
// would otherwise read the count.
static struct static_key ingress_needed = STATIC_KEY_INIT_FALSE;


// ---- protocol handlers ----------------------------------------------------------------------

static struct list_head *ptype_head(const struct packet_type *pt)
{
	if (pt->type == htons(ETH_P_ALL))
		return pt->dev ? &pt->dev->ptype_all : &ptype_all;
	return pt->dev ? &pt->dev->ptype_specific : &ptype_base[ntohs(pt->type) & PTYPE_HASH_MASK];
}

static void ptype_base_lone_update(const struct packet_type *pt)
{
	unsigned int hash = ntohs(pt->type) & PTYPE_HASH_MASK;
	struct list_head *head = &ptype_base[hash];
	struct packet_type *lone = nullptr;

	if (!list_empty(head) && head->next->next == head)
		lone = list_first_entry(head, struct packet_type, list);
	rcu_assign_pointer(ptype_base_lone[hash], lone);
}

void dev_add_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);

	spin_lock(&ptype_lock);
	if (pt->type == htons(ETH_P_ALL))
		WRITE_ONCE(ptype_all_count, ptype_all_count + 1);
	else if (pt->dev)
		WRITE_ONCE(ptype_specific_count, ptype_specific_count + 1);
	list_add_rcu(&pt->list, head);
	if (pt->type != htons(ETH_P_ALL) && !pt->dev)
		ptype_base_lone_update(pt);
	spin_unlock(&ptype_lock);
}
EXPORT_SYMBOL(dev_add_pack);

void __dev_remove_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);
	struct packet_type *pt1;

	spin_lock(&ptype_lock);
	list_for_each_entry(pt1, head, list) {
		if (pt == pt1) {
			list_del_rcu(&pt->list);
			if (pt->type == htons(ETH_P_ALL))
				WRITE_ONCE(ptype_all_count, ptype_all_count - 1);
			else if (pt->dev)
				WRITE_ONCE(ptype_specific_count, ptype_specific_count - 1);
			else
				ptype_base_lone_update(pt);
			goto out;
		}
	}
	pr_warn("dev_remove_pack: %p not found\n", pt);
out:
	spin_unlock(&ptype_lock);
}
EXPORT_SYMBOL(__dev_remove_pack);

void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_pack);

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
			       void *rx_handler_data)
{
	ASSERT_RTNL();
	if (dev->rx_handler)
		return -EBUSY;
	// A reader that sees the hook must see its data: publish the data first.
	rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
	rcu_assign_pointer(dev->rx_handler, rx_handler);
	return 0;
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_register);

void netdev_rx_handler_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(dev->rx_handler, NULL);
	// Readers that still saw the hook use its data until they leave their section.
	synchronize_net();
	RCU_INIT_POINTER(dev->rx_handler_data, NULL);
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_unregister);

// ---- time stamps and ingress switches --------------------------------------------------------

// The switch set to what the count says. Under netstamp_mutex.
static void netstamp_key_match(void)
{
	bool want = atomic_read(&netstamp_needed) > 0;

	if (want == netstamp_key_on)
		return;
	netstamp_key_on = want;
	if (want)
		static_key_slow_inc(&netstamp_needed_key);
	else
		static_key_slow_dec(&netstamp_needed_key);
}

static void netstamp_key_work(struct work_struct *)
{
	mutex_lock(&netstamp_mutex);
	netstamp_key_match();
	mutex_unlock(&netstamp_mutex);
}
static DECLARE_WORK(netstamp_work, netstamp_key_work);

static void netstamp_put(void)
{
	if (atomic_dec_and_test(&netstamp_needed))
		schedule_work(&netstamp_work);
}

void net_enable_timestamp(void)
{
	int deferred = atomic_xchg(&netstamp_needed_deferred, 0);

	if (deferred) {
		// One deferred disable cancels this enable; the others still apply.
		while (--deferred)
			netstamp_put();
		return;
	}
	// Above 0 the switch is on already: no lock, as a clone of a sock that wants stamps (in a
	// softirq, its parent counted) finds it.
	if (atomic_inc_not_zero(&netstamp_needed))
		return;
	if (in_interrupt() || irqs_disabled()) {
		atomic_inc(&netstamp_needed);
		schedule_work(&netstamp_work);
		return;
	}
	mutex_lock(&netstamp_mutex);
	atomic_inc(&netstamp_needed);
	netstamp_key_match();
	mutex_unlock(&netstamp_mutex);
}
EXPORT_SYMBOL(net_enable_timestamp);

void net_disable_timestamp(void)
{
	if (in_interrupt()) {
		atomic_inc(&netstamp_needed_deferred);
		return;
	}
	netstamp_put();
}
EXPORT_SYMBOL(net_disable_timestamp);

void net_inc_ingress_queue(void) { static_key_slow_inc(&ingress_needed); }
EXPORT_SYMBOL_GPL(net_inc_ingress_queue);
void net_dec_ingress_queue(void) { static_key_slow_dec(&ingress_needed); }
EXPORT_SYMBOL_GPL(net_dec_ingress_queue);

static inline void net_timestamp_set(struct sk_buff *skb)
{
	skb->tstamp = ktime_set(0, 0);
	if (static_key_false(&netstamp_needed_key) && atomic_read(&netstamp_needed))
		__net_timestamp(skb);
}

// ---- flow steering --------------------------------------------------------------------------

static bool rps_cpu_valid(unsigned int cpu) { return cpu < (unsigned int)nr_cpu_ids; }

static struct rps_dev_flow *set_rps_cpu(struct net_device *dev, struct sk_buff *skb,
					struct rps_dev_flow *rflow, u16 next_cpu)
{
	if (next_cpu < (unsigned int)nr_cpu_ids) {
		// Accelerated steering: the card itself is asked to deliver the flow on the queue
		// whose interrupt goes to next_cpu.
		if (skb_rx_queue_recorded(skb) && dev->rx_cpu_rmap &&
		    (dev->features & NETIF_F_NTUPLE) && dev->netdev_ops->ndo_rx_flow_steer) {
			u16 rxq_index = cpu_rmap_lookup_index(dev->rx_cpu_rmap, next_cpu);
			struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
			struct rps_dev_flow_table *flow_table;
			u32 flow_id;
			int rc;

			if (rxq_index == skb_get_rx_queue(skb))
				goto out;
			flow_table = rcu_dereference(rxqueue->rps_flow_table);
			if (!flow_table)
				goto out;
			flow_id = skb_get_hash(skb) & flow_table->mask;
			rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);
			if (rc < 0)
				goto out;
			struct rps_dev_flow *old_rflow = rflow;

			rflow = &flow_table->flows[flow_id];
			rflow->filter = (u16)rc;
			if (old_rflow->filter == rflow->filter)
				old_rflow->filter = RPS_NO_FILTER;
		}
out:
		rflow->last_qtail = per_cpu(softnet_data, next_cpu).input_queue_head;
	}
	rflow->cpu = next_cpu;
	return rflow;
}

int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
	struct netdev_rx_queue *rxqueue = dev->_rx;
	struct rps_dev_flow_table *flow_table;
	struct rps_map *map;
	int cpu = -1;
	u32 tcpu;
	u32 hash;

	if (skb_rx_queue_recorded(skb)) {
		u16 index = skb_get_rx_queue(skb);

		if (unlikely(index >= dev->real_num_rx_queues)) {
			WARN_ONCE(dev->real_num_rx_queues > 1,
				  "%s received packet on queue %u, but number of RX queues is %u\n",
				  dev->name, index, dev->real_num_rx_queues);
			goto done;
		}
		rxqueue += index;
	}

	flow_table = rcu_dereference(rxqueue->rps_flow_table);
	map = rcu_dereference(rxqueue->rps_map);
	if (!flow_table && !map)
		goto done;

	skb_reset_network_header(skb);
	hash = skb_get_hash(skb);
	if (!hash)
		goto done;

	if (flow_table && rps_sock_flow_table) {
		struct rps_sock_flow_table *sock_flow_table = rcu_dereference(rps_sock_flow_table);
		struct rps_dev_flow *rflow;
		u32 next_cpu, ident;

		if (!sock_flow_table)
			goto try_rps;
		ident = sock_flow_table->ents[hash & sock_flow_table->mask];
		if ((ident ^ hash) & ~rps_cpu_mask)
			goto try_rps;
		next_cpu = ident & rps_cpu_mask;
		rflow = &flow_table->flows[hash & flow_table->mask];
		tcpu = rflow->cpu;

		// The flow moves only once every packet it queued on the old CPU was taken off, so
		// its packets are never processed out of order across the switch.
		if (unlikely(tcpu != next_cpu) &&
		    (!rps_cpu_valid(tcpu) || !cpu_online(tcpu) ||
		     ((int)(per_cpu(softnet_data, tcpu).input_queue_head - rflow->last_qtail)) >= 0)) {
			tcpu = next_cpu;
			rflow = set_rps_cpu(dev, skb, rflow, next_cpu);
		}
		if (rps_cpu_valid(tcpu) && cpu_online(tcpu)) {
			*rflowp = rflow;
			cpu = tcpu;
			goto done;
		}
	}

try_rps:
	if (map) {
		tcpu = map->cpus[((u64)hash * map->len) >> 32];
		if (cpu_online(tcpu)) {
			cpu = tcpu;
			goto done;
		}
	}
done:
	return cpu;
}
EXPORT_SYMBOL(get_rps_cpu);

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
	struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
	struct rps_dev_flow_table *flow_table;
	bool expire = true;

	rcu_read_lock();
	flow_table = rcu_dereference(rxqueue->rps_flow_table);
	if (flow_table && flow_id <= flow_table->mask) {
		struct rps_dev_flow *rflow = &flow_table->flows[flow_id];
		unsigned int cpu = READ_ONCE(rflow->cpu);

		if (rflow->filter == filter_id && cpu < (unsigned int)nr_cpu_ids &&
		    ((int)(per_cpu(softnet_data, cpu).input_queue_head - rflow->last_qtail) <
		     (int)(10 * flow_table->mask)))
			expire = false;
	}
	rcu_read_unlock();
	return expire;
}
EXPORT_SYMBOL(rps_may_expire_flow);

// Runs on the target CPU: its backlog was filled from elsewhere.
void rps_trigger_softirq(void *data)
{
	struct softnet_data *sd = (struct softnet_data *)data;

	____napi_schedule(sd, &sd->backlog);
	sd->received_rps++;
}

// Sends the wake-ups this CPU owes other CPUs' backlogs, then enables interrupts.
void net_rps_action_and_irq_enable(struct softnet_data *sd)
{
	struct softnet_data *remsd = sd->rps_ipi_list;

	if (remsd) {
		sd->rps_ipi_list = NULL;
		local_irq_enable();
		while (remsd) {
			struct softnet_data *next = remsd->rps_ipi_next;

			if (cpu_online(remsd->cpu))
				smp_call_function_single_async(remsd->cpu, &remsd->csd);
			remsd = next;
		}
	} else {
		local_irq_enable();
	}
}

// ---- backlog --------------------------------------------------------------------------------

static noinline bool __skb_flow_limit(struct sk_buff *skb)
{
	struct sd_flow_limit *fl;
	struct softnet_data *sd;
	unsigned int old_flow, new_flow;

	// The table of the CPU doing the enqueue, not the target's.
	sd = this_cpu_ptr(&softnet_data);
	rcu_read_lock();
	fl = rcu_dereference(sd->flow_limit);
	if (fl) {
		new_flow = skb->hash & (fl->num_buckets - 1);
		old_flow = fl->history[fl->history_head];
		fl->history[fl->history_head] = new_flow;
		fl->history_head++;
		fl->history_head &= FLOW_LIMIT_HISTORY - 1;
		if (likely(fl->buckets[old_flow]))
			fl->buckets[old_flow]--;
		if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
			fl->count++;
			rcu_read_unlock();
			return true;
		}
	}
	rcu_read_unlock();
	return false;
}

// Only a backlog half full has flows to limit; below that every packet passes without a call.
static __always_inline bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen)
{
	return qlen >= (unsigned int)(netdev_max_backlog >> 1) && __skb_flow_limit(skb);
}

// Loopback hands every packet over through netif_rx: that path gets the queueing inline.
static __always_inline int __enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);
	unsigned long flags;
	unsigned int qlen;

	local_irq_save(flags);
	spin_lock(&sd->input_pkt_queue.lock);
	if (!netif_running(skb->dev))
		goto drop;
	qlen = skb_queue_len(&sd->input_pkt_queue);
	if (qlen <= (unsigned int)netdev_max_backlog && !skb_flow_limit(skb, qlen)) {
		if (!qlen) {
			// The lock is held, so a plain test-and-set of the scheduled bit is enough.
			if (!__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state)) {
				if (sd != this_cpu_ptr(&softnet_data)) {
					struct softnet_data *mysd = this_cpu_ptr(&softnet_data);

					sd->rps_ipi_next = mysd->rps_ipi_list;
					mysd->rps_ipi_list = sd;
					__raise_softirq_irqoff(NET_RX_SOFTIRQ);
				} else {
					____napi_schedule(sd, &sd->backlog);
				}
			}
		}
		__skb_queue_tail(&sd->input_pkt_queue, skb);
		sd->input_queue_tail++;
		*qtail = sd->input_queue_tail;
		spin_unlock(&sd->input_pkt_queue.lock);
		local_irq_restore(flags);
		return NET_RX_SUCCESS;
	}
drop:
	sd->dropped++;
	spin_unlock(&sd->input_pkt_queue.lock);
	local_irq_restore(flags);
	atomic_long_inc(&skb->dev->rx_dropped);
	kfree_skb(skb);
	return NET_RX_DROP;
}

static noinline int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	return __enqueue_to_backlog(skb, cpu, qtail);
}

// Out of line, with its flow record: the plain path keeps nothing of it in its frame.
static noinline int netif_rx_rps(struct sk_buff *skb)
{
	struct rps_dev_flow voidflow, *rflow = &voidflow;
	int cpu, ret;

	preempt_disable();
	rcu_read_lock();
	cpu = get_rps_cpu(skb->dev, skb, &rflow);
	if (cpu < 0)
		cpu = smp_processor_id();
	ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
	rcu_read_unlock();
	preempt_enable();
	return ret;
}

static __always_inline int __netif_rx(struct sk_buff *skb)
{
	unsigned int qtail;
	int ret;

	net_timestamp_check(netdev_tstamp_prequeue, skb);
	trace_netif_rx(skb);
	if (READ_ONCE(rps_needed))
		return netif_rx_rps(skb);
	ret = __enqueue_to_backlog(skb, get_cpu(), &qtail);
	put_cpu();
	return ret;
}

int netif_rx_internal(struct sk_buff *skb)
{
	return __netif_rx(skb);
}

int netif_rx(struct sk_buff *skb)
{
	trace_netif_rx_entry(skb);
	return __netif_rx(skb);
}
EXPORT_SYMBOL(netif_rx);

int netif_rx_ni(struct sk_buff *skb)
{
	int err;

	trace_netif_rx_ni_entry(skb);
	preempt_disable();
	err = netif_rx_internal(skb);
	if (local_softirq_pending())
		do_softirq();
	preempt_enable();
	return err;
}
EXPORT_SYMBOL(netif_rx_ni);

// ---- loopback hand-off ----------------------------------------------------------------------

static __always_inline int netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc,
						  bool stamped, bool plain = false,
						  bool ipv4 = false);
static int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc);

// A packet none of the receive core's rarer steps applies to: no all-protocol tap, no VLAN tag
// or header, no ingress classifier, no receive handler on its device. Its receive runs without
// those steps, whose calls would each take the packet's pointer by address, so that it stays in
// a register and the frame needs no stack guard, and it comes to its protocol's handler with
// no earlier match to deliver first; any other packet takes the general receive, which decides
// alike.
// ipv4: the caller has found the packet's protocol IPv4's, which is neither VLAN type.
template <bool ipv4 = false>
static __always_inline bool netif_receive_plain(const struct sk_buff *skb)
{
	return !word_set_once(&ptype_all_count) &&
	       (ipv4 || (skb->protocol != htons(ETH_P_8021Q) &&
			 skb->protocol != htons(ETH_P_8021AD))) &&
	       !static_key_false(&ingress_needed) && !skb_vlan_tag_present(skb) &&
	       !word_set_once(&skb->dev->rx_handler);
}

// __netif_receive_skb's body, in line as well in the drain of held replies, which receives
// every reply a local delivery sends. ipv4_first: an IPv4 packet, nearly every held reply,
// takes a copy of the plain receive that knows its type and so the handlers' chain.
template <bool ipv4_first = false>
static __always_inline int netif_receive_skb_inline(struct sk_buff *skb)
{
	// Tasks carry no reserve mark here: reserve mode itself keeps such a packet away from the
	// taps and from protocols that cannot give the memory back. The switch of reserve sockets
	// is asked first: while no such socket exists it is a no-op, and the packet's mark unread.
	if (skb_memalloc_socks() && skb->pfmemalloc)
		return __netif_receive_skb_core(skb, true);
	// The backlog's packets, among them every local packet sent from a softirq (a reply),
	// take the plain receive in line too.
	if (ipv4_first && likely(skb->protocol == htons(ETH_P_IP) && netif_receive_plain<true>(skb)))
		return netif_receive_skb_core(skb, false, false, true, true);
	if (likely(netif_receive_plain(skb)))
		return netif_receive_skb_core(skb, false, false, true);
	return __netif_receive_skb_core(skb, false);
}

// The packets loopback handed back while its CPU delivered one in place (the replies that
// delivery sent), oldest first, linked through `next`. Had they gone to the backlog, the softirq
// at the end of the sender's section would have received them first of all: they are received
// at the end of the delivery instead, in the same state, without the trip through the queue and
// the softirq. Only while nothing is scheduled on the CPU's poll list (the backlog among them)
// may one be held back, so that every packet the backlog takes later is younger than all held
// here; and fewer than half the backlog's limit, below which the queue would have taken each.
// Touched by its own CPU only, with bottom halves off (a delivery, a backlog drain): hard
// interrupts take the backlog.
DEFINE_PER_CPU(struct netif_rx_served_queue, netif_rx_served);

// Replies of replies received by one delivery before the rest goes to the backlog: a chain that
// does not end would otherwise keep the CPU in one softirq section beyond the poll's budget.
#define NETIF_RX_SERVED_MAX 16

// What is still held goes to the head of the backlog, where the queue would have kept it: all
// the backlog holds arrived after it. A held packet may still borrow its route (the section it
// was borrowed in ends before the backlog's poll): it is counted here.
static noinline void netif_rx_served_spill(struct netif_rx_served_queue *q)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff_head held;
	unsigned long flags;

	__skb_queue_head_init(&held);
	while (struct sk_buff *skb = q->head) {
		q->head = skb->next;
		skb->next = NULL;
		skb_dst_force(skb);
		__skb_queue_tail(&held, skb);
	}
	q->tail = NULL;
	q->pending = 1;
	local_irq_save(flags);
	spin_lock(&sd->input_pkt_queue.lock);
	sd->input_queue_tail += skb_queue_len(&held);
	// Whatever the queue holds goes behind what was held back.
	skb_queue_splice_tail_init(&sd->input_pkt_queue, &held);
	skb_queue_splice_tail_init(&held, &sd->input_pkt_queue);
	if (!__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
		____napi_schedule(sd, &sd->backlog);
	spin_unlock(&sd->input_pkt_queue.lock);
	local_irq_restore(flags);
}

// The held replies, received as the backlog's poll receives what it dequeues; replies to them
// are held in turn, up to the chain's limit. The delivery has counted itself out already.
static __always_inline void __netif_rx_served_drain(struct netif_rx_served_queue *q)
{
	int chained = 0;

	q->pending++;
	while (struct sk_buff *skb = q->head) {
		if (unlikely(++chained > NETIF_RX_SERVED_MAX)) {
			netif_rx_served_spill(q);
			break;
		}
		q->head = skb->next;
		if (!q->head)
			q->tail = NULL;
		q->pending--;
		skb->next = NULL;
		netif_receive_skb_inline<true>(skb);
	}
	q->pending = 0;
}

static noinline void netif_rx_served_drain(struct netif_rx_served_queue *q)
{
	__netif_rx_served_drain(q);
}

// Counts the delivery out in one step; true: replies were held, and are received now. inline:
// the drain runs in the caller's frame (the delivery in place, whose replies a stream's
// receiver sends on every other segment), not in a call of its own.
template <bool inline_drain = false>
static __always_inline void netif_rx_served_end(void)
{
	bool held;

	asm volatile("subl $1, %%fs:%0" : "+m"(netif_rx_served.pending), "=@ccnz"(held));
	if (unlikely(held)) {
		if (inline_drain)
			__netif_rx_served_drain(this_cpu_ptr(&netif_rx_served));
		else
			netif_rx_served_drain(this_cpu_ptr(&netif_rx_served));
	}
}

// The held replies, received in the softirq's state and without the task's memory reserve. The
// drain in line: every held reply of a socket owner's backlog drain comes this way. A task
// without the mark leaves without it, as from a delivery in place: nothing in the drain sets
// it. A reserved task's drain is the call's.
noinline void netif_rx_served_receive_held(struct netif_rx_served_queue *q)
{
	__local_bh_disable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_OFFSET);
	rcu_read_lock();
	if (likely(!(current->flags & PF_MEMALLOC))) {
		__netif_rx_served_drain(q);
	} else {
		current->flags &= ~PF_MEMALLOC;
		netif_rx_served_drain(q);
		current->flags |= PF_MEMALLOC;
	}
	rcu_read_unlock();
	preempt_count_sub(SOFTIRQ_OFFSET);
}

// The same for a task that holds the memory reserve, which the softirq's receive does not use.
static noinline void netif_rx_deliver_unreserved(struct sk_buff *skb)
{
	current->flags &= ~PF_MEMALLOC;
	this_cpu_write(netif_rx_served.pending, 1);
	__netif_receive_skb(skb);
	netif_rx_served_end();
	current->flags |= PF_MEMALLOC;
}

// The delivery a backlog poll would make of a packet it dequeued, in the softirq's own state:
// serving (so that the nested transmit of a reply is held back or takes the backlog), and
// without the task's memory reserve.
noinline int netif_rx_deliver_served(struct sk_buff *skb)
{
	__local_bh_disable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_OFFSET);
	rcu_read_lock();
	if (likely(!(current->flags & PF_MEMALLOC))) {
		this_cpu_write(netif_rx_served.pending, 1);
		// __netif_receive_skb, with the common receive in line; an IPv4 packet's, every
		// local segment's and datagram's, knows its type and so the handlers' chain.
		if (skb_memalloc_socks() && skb->pfmemalloc)
			__netif_receive_skb_core(skb, true);
		else if (likely(skb->protocol == htons(ETH_P_IP) && netif_receive_plain<true>(skb)))
			netif_receive_skb_core(skb, false, true, true, true);
		else if (likely(netif_receive_plain(skb)))
			netif_receive_skb_core(skb, false, true, true);
		else
			__netif_receive_skb_core(skb, false);
		// The task leaves as it came, without the mark, which nothing here sets: a receive, in
		// softirq state, cannot enter reclaim, and a reserved task's delivery nested in it
		// puts the mark back as it found it.
		netif_rx_served_end<true>();
	} else {
		netif_rx_deliver_unreserved(skb);
	}
	rcu_read_unlock();
	preempt_count_sub(SOFTIRQ_OFFSET);
	return 0;
}

// The loopback device's transmit operation; the transmit entry runs the same hand-off in line.
netdev_tx_t netif_rx_loopback(struct sk_buff *skb, struct net_device *dev)
{
	return __netif_rx_loopback(skb, dev);
}
EXPORT_SYMBOL(netif_rx_loopback);

// ---- delivery -------------------------------------------------------------------------------

static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev,
			      struct net_device *orig_dev)
{
	if (unlikely(skb_orphan_frags(skb, GFP_ATOMIC)))
		return -ENOMEM;
	atomic_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

// Offers the packet to every handler of one list that matches type (and, for device-bound
// lists, the device); delivery lags one behind so the last match can take the packet itself.
static inline void deliver_ptype_list_skb(struct sk_buff *skb, struct packet_type **pt,
					  struct net_device *orig_dev, __be16 type,
					  struct list_head *ptype_list)
{
	struct packet_type *ptype, *pt_prev = *pt;

	list_for_each_entry_rcu(ptype, ptype_list, list) {
		if (ptype->type != type)
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	*pt = pt_prev;
}

static inline bool skb_pfmemalloc_protocol(struct sk_buff *skb)
{
	switch (skb->protocol) {
	case htons(ETH_P_ARP):
	case htons(ETH_P_IP):
	case htons(ETH_P_IPV6):
	case htons(ETH_P_8021Q):
	case htons(ETH_P_8021AD):
		return true;
	default:
		return false;
	}
}

#define TC_NCLS 0x100
#define TC_VERD_RTTL(v) (((v) >> 9) & 7)
#define TC_VERD_SET_RTTL(v, n) (((v) & ~(7 << 9)) | (((n) & 7) << 9))
#define TC_VERD_SET_AT(v, n) (((v) & ~(3 << 12)) | (((n) & 3) << 12))
#define TC_AT_INGRESS 1
#define MAX_RED_LOOP 4

static struct sk_buff *handle_ing(struct sk_buff *skb, struct packet_type **pt_prev, int *ret,
				  struct net_device *orig_dev)
{
	struct netdev_queue *rxq = rcu_dereference(skb->dev->ingress_queue);
	struct Qdisc *q;
	u32 ttl;
	int result = TC_ACT_OK;

	if (!rxq || rcu_access_pointer(rxq->qdisc) == &noop_qdisc)
		return skb;
	if (*pt_prev) {
		*ret = deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = NULL;
	}
	ttl = TC_VERD_RTTL(skb->tc_verd);
	if (unlikely(ttl > MAX_RED_LOOP)) {
		net_warn_ratelimited("Redir loop detected Dropping packet (%d->%d)\n", skb->skb_iif,
				     skb->dev->ifindex);
		kfree_skb(skb);
		return NULL;
	}
	skb->tc_verd = TC_VERD_SET_RTTL(skb->tc_verd, ttl + 1);
	skb->tc_verd = TC_VERD_SET_AT(skb->tc_verd, TC_AT_INGRESS);
	q = rcu_dereference(rxq->qdisc);
	if (q != &noop_qdisc) {
		spin_lock(qdisc_lock(q));
		if (likely(!test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
			qdisc_skb_cb(skb)->pkt_len = skb->len;
			result = q->enqueue(skb, q) & NET_XMIT_MASK;
		}
		spin_unlock(qdisc_lock(q));
	}
	switch (result) {
	case TC_ACT_SHOT:
	case TC_ACT_STOLEN:
		kfree_skb(skb);
		return NULL;
	}
	skb->tc_verd = 0;
	return skb;
}

// In line in the loopback hand-off, where every local packet is received; the other receivers
// share the out-of-line copy below. `stamped`: the caller has taken the receive time stamp.
// plain: the caller found netif_receive_plain true, and the steps it excludes are left out.
// ipv4: plain, and the caller found the protocol IPv4's.
static __always_inline int netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc,
						  bool stamped, bool plain, bool ipv4)
{
	struct packet_type *ptype, *pt_prev;
	rx_handler_func_t *rx_handler;
	struct net_device *orig_dev;
	bool deliver_exact = false;
	int ret = NET_RX_DROP;
	__be16 type;

	if (!stamped)
		net_timestamp_check(!netdev_tstamp_prequeue, skb);
	trace_netif_receive_skb(skb);
	orig_dev = skb->dev;
	skb_reset_network_header(skb);
	if (!skb_transport_header_was_set(skb))
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	pt_prev = NULL;

another_round:
	skb->skb_iif = skb->dev->ifindex;
	__this_cpu_inc(softnet_data.processed);

	if (!plain &&
	    (skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD))) {
		skb = skb_vlan_untag(skb);
		if (unlikely(!skb))
			goto out;
	}

	// A plain packet meets no tap and no classifier before the verdict is cleared: the word,
	// zero on nearly every packet (only a discipline's enqueue or the ingress classifier marks
	// it), is written only when it is not, where its zero was stored back over itself.
	if (plain) {
		// Tested in memory first: the word's load went to a register for the test alone.
		if (unlikely(word_set_once(&skb->tc_verd))) {
			u16 verd = READ_ONCE(skb->tc_verd);

			if (verd & TC_NCLS) {
				skb->tc_verd = verd & ~TC_NCLS;
				goto ncls;
			}
			WRITE_ONCE(skb->tc_verd, 0);
		}
		goto ncls;
	}
	// One plain read: when the tested bits stay in a register, the compiler stores them back as
	// the zero written below, through a spill and a reload on every packet.
	if (unlikely(READ_ONCE(skb->tc_verd) & TC_NCLS)) {
		skb->tc_verd &= ~TC_NCLS;
		goto ncls;
	}
	if (pfmemalloc)
		goto skip_taps;

	if (!plain && unlikely(READ_ONCE(ptype_all_count))) {
		list_for_each_entry_rcu(ptype, &ptype_all, list) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
		list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
	}

skip_taps:
	if (!plain && static_key_false(&ingress_needed)) {
		skb = handle_ing(skb, &pt_prev, &ret, orig_dev);
		if (!skb)
			goto out;
	}
	// A store of the constant: the compiler otherwise keeps the tested bits, which are this
	// zero, across the taps' walk in a stack slot of the delivery in place's frame.
	WRITE_ONCE(skb->tc_verd, 0);
ncls:
	if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
		goto drop;

	if (!plain && skb_vlan_tag_present(skb)) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = NULL;
		}
		if (vlan_do_receive(&skb))
			goto another_round;
		else if (unlikely(!skb))
			goto out;
	}

	rx_handler = plain ? nullptr : rcu_dereference(skb->dev->rx_handler);
	if (rx_handler) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = NULL;
		}
		switch (rx_handler(&skb)) {
		case RX_HANDLER_CONSUMED:
			ret = NET_RX_SUCCESS;
			goto out;
		case RX_HANDLER_ANOTHER:
			goto another_round;
		case RX_HANDLER_EXACT:
			deliver_exact = true;
		case RX_HANDLER_PASS:
			break;
		default:
			BUG();
		}
	}

	if (!plain && unlikely(skb_vlan_tag_present(skb))) {
		if (skb->vlan_tci & VLAN_VID_MASK)
			skb->pkt_type = PACKET_OTHERHOST;
		skb->vlan_tci = 0;
	}

	type = ipv4 ? htons(ETH_P_IP) : skb->protocol;
	if (likely(!deliver_exact)) {
		unsigned int hash = ntohs(type) & PTYPE_HASH_MASK;
		struct packet_type *lone = rcu_dereference(ptype_base_lone[hash]);

		if (likely(lone)) {
			if (lone->type == type) {
				if (pt_prev)
					deliver_skb(skb, pt_prev, orig_dev);
				pt_prev = lone;
			}
		} else {
			deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[hash]);
		}
	}
	if (unlikely(word_set_once(&ptype_specific_count))) {
		deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
		// Only the steps a plain packet skips (untagging, the ingress classifier, a VLAN's
		// or a receive handler's hand-over) move a packet to another device; a tap is handed
		// it shared and leaves it on the device it came with.
		if (!plain && unlikely(skb->dev != orig_dev))
			deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type,
					       &skb->dev->ptype_specific);
	}

	if (pt_prev) {
		if (unlikely(skb_orphan_frags(skb, GFP_ATOMIC)))
			goto drop;
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	} else {
drop:
		atomic_long_inc(&skb->dev->rx_dropped);
		kfree_skb(skb);
		ret = NET_RX_DROP;
	}
out:
	return ret;
}

static noinline int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc)
{
	return netif_receive_skb_core(skb, pfmemalloc, false);
}

int __netif_receive_skb(struct sk_buff *skb)
{
	return netif_receive_skb_inline(skb);
}
EXPORT_SYMBOL(__netif_receive_skb);

int netif_receive_skb_internal(struct sk_buff *skb)
{
	int ret;

	net_timestamp_check(netdev_tstamp_prequeue, skb);
	rcu_read_lock();
	if (READ_ONCE(rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);

		if (cpu >= 0) {
			ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
			rcu_read_unlock();
			return ret;
		}
	}
	ret = __netif_receive_skb(skb);
	rcu_read_unlock();
	return ret;
}

int netif_receive_skb_sk(struct sock *, struct sk_buff *skb)
{
	trace_netif_receive_skb_entry(skb);
	return netif_receive_skb_internal(skb);
}
EXPORT_SYMBOL(netif_receive_skb_sk);

// ---- paired devices and looped-back copies --------------------------------------------------

bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb)
{
	unsigned int len;

	if (!(dev->flags & IFF_UP))
		return false;
	len = dev->mtu + dev->hard_header_len + VLAN_HLEN;
	if (skb->len <= len)
		return true;
	// An offload packet is cut to the MTU before it reaches the wire.
	return skb_shinfo(skb)->gso_size != 0;
}
EXPORT_SYMBOL_GPL(is_skb_forwardable);

int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	if (skb_orphan_frags(skb, GFP_ATOMIC) || unlikely(!is_skb_forwardable(dev, skb))) {
		atomic_long_inc(&dev->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	// eth_type_trans reads the Ethernet header: a shorter frame cannot be passed on.
	if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) {
		atomic_long_inc(&dev->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_scrub_packet(skb, true);
	skb->priority = 0;
	skb->protocol = eth_type_trans(skb, dev);
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(eth_hdr(skb), ETH_HLEN, 0));
	else if (skb->ip_summed == CHECKSUM_PARTIAL &&
		 skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
	return 0;
}
EXPORT_SYMBOL_GPL(__dev_forward_skb);

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}
EXPORT_SYMBOL_GPL(dev_forward_skb);

// ---- queues and faults ----------------------------------------------------------------------

struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
	struct netdev_queue *queue = dev_ingress_queue(dev);

	if (queue)
		return queue;
	queue = (struct netdev_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	if (!queue)
		return NULL;
	queue->dev = dev;
	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	RCU_INIT_POINTER(queue->qdisc, &noop_qdisc);
	queue->qdisc_sleeping = &noop_qdisc;
	rcu_assign_pointer(dev->ingress_queue, queue);
	return queue;
}
EXPORT_SYMBOL(dev_ingress_queue_create);

int netif_get_num_default_rss_queues(void)
{
	return min_t(int, DEFAULT_MAX_NUM_RSS_QUEUES, num_online_cpus());
}
EXPORT_SYMBOL(netif_get_num_default_rss_queues);

void netdev_rx_csum_fault(struct net_device *dev)
{
	if (net_ratelimit()) {
		pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}
EXPORT_SYMBOL(netdev_rx_csum_fault);

// Run on every CPU by unregistration: no queued packet may outlive its device.
void flush_backlog(void *arg)
{
	struct net_device *dev = (struct net_device *)arg;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff *skb, *tmp;
	unsigned long flags;

	local_irq_save(flags);
	spin_lock(&sd->input_pkt_queue.lock);
	skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
		if (skb->dev == dev) {
			__skb_unlink(skb, &sd->input_pkt_queue);
			kfree_skb(skb);
			sd->input_queue_head++;
		}
	}
	spin_unlock(&sd->input_pkt_queue.lock);
	local_irq_restore(flags);

	skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
		if (skb->dev == dev) {
			__skb_unlink(skb, &sd->process_queue);
			kfree_skb(skb);
			sd->input_queue_head++;
		}
	}
}

notrace int process_backlog(struct napi_struct *napi, int quota)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	int work = 0;

	// Wake-ups owed to other CPUs go out first: their backlogs wait on this CPU's softirq.
	if (sd_has_rps_ipi_waiting(sd)) {
		local_irq_disable();
		net_rps_action_and_irq_enable(sd);
	}
	napi->weight = weight_p;
	local_irq_disable();
	while (true) {
		struct sk_buff *skb;

		while ((skb = __skb_dequeue(&sd->process_queue))) {
			rcu_read_lock();
			local_irq_enable();
			__netif_receive_skb(skb);
			rcu_read_unlock();
			local_irq_disable();
			sd->input_queue_head++;
			if (++work >= quota) {
				local_irq_enable();
				return work;
			}
		}
		spin_lock(&sd->input_pkt_queue.lock);
		if (skb_queue_empty(&sd->input_pkt_queue)) {
			// Only this CPU owns the backlog context and only its scheduled bit can be set
			// now, so a plain store clears it.
			napi->state = 0;
			spin_unlock(&sd->input_pkt_queue.lock);
			break;
		}
		skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		spin_unlock(&sd->input_pkt_queue.lock);
	}
	local_irq_enable();
	return work;
}

// A dead CPU's queued work moves to this one: completions, scheduled disciplines, polling
// contexts, and its backlog packets in their order.
int dev_cpu_callback(struct notifier_block *, unsigned long action, void *ocpu)
{
	struct sk_buff **list_skb;
	struct sk_buff *skb;
	unsigned int cpu, oldcpu = (unsigned long)ocpu;
	struct softnet_data *sd, *oldsd;

	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	skb_spare_drop((int)oldcpu);

	local_irq_disable();
	cpu = smp_processor_id();
	sd = &per_cpu(softnet_data, cpu);
	oldsd = &per_cpu(softnet_data, oldcpu);

	list_skb = &sd->completion_queue;
	while (*list_skb)
		list_skb = &(*list_skb)->next;
	*list_skb = oldsd->completion_queue;
	oldsd->completion_queue = NULL;

	if (oldsd->output_queue) {
		*sd->output_queue_tailp = oldsd->output_queue;
		sd->output_queue_tailp = oldsd->output_queue_tailp;
		oldsd->output_queue = NULL;
		oldsd->output_queue_tailp = &oldsd->output_queue;
	}
	while (!list_empty(&oldsd->poll_list)) {
		struct napi_struct *napi =
			list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);

		list_del_init(&napi->poll_list);
		if (napi->poll == process_backlog)
			napi->state = 0;
		else
			____napi_schedule(sd, napi);
	}
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_enable();

	while ((skb = __skb_dequeue(&oldsd->process_queue))) {
		netif_rx_ni(skb);
		oldsd->input_queue_head++;
	}
	while ((skb = skb_dequeue(&oldsd->input_pkt_queue))) {
		netif_rx_ni(skb);
		oldsd->input_queue_head++;
	}
	return NOTIFY_OK;
}

static struct notifier_block dev_cpu_nb = {
	.notifier_call = dev_cpu_callback,
};

void softnet_init_cpu(unsigned int cpu)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);

	skb_queue_head_init(&sd->input_pkt_queue);
	skb_queue_head_init(&sd->process_queue);
	INIT_LIST_HEAD(&sd->poll_list);
	sd->output_queue = NULL;
	sd->output_queue_tailp = &sd->output_queue;
	sd->csd.func = rps_trigger_softirq;
	sd->csd.info = sd;
	sd->cpu = cpu;
	sd->backlog.poll = process_backlog;
	sd->backlog.weight = weight_p;
	INIT_LIST_HEAD(&sd->backlog.poll_list);
}

void dev_rx_init(void)
{
	INIT_LIST_HEAD(&ptype_all);
	for (int i = 0; i < PTYPE_HASH_SIZE; i++)
		INIT_LIST_HEAD(&ptype_base[i]);
	register_cpu_notifier(&dev_cpu_nb);
}
