// Statistics dumps: an owner's byte, packet, rate and queue counters written into a routing-netlink
// message, as typed attributes inside one nest and, for older readers, as the whole `tc_stats`
// record and a bare copy of the application data appended at the end.
//
// The dump state `gnet_dump` belongs to one caller. The owner's statistics lock is held (bottom
// halves off) from the start of the dump to its finish or to the first failed write, whichever
// comes first: a failure finishes the dump on the spot, so that the caller never has to know
// which of its locks and allocations are still outstanding.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/cpumask.h>
#include <norvo/percpu.h>
#include <norvo/export.h>

// Ends a dump that could not be written: frees the private copy and releases the lock once.
static int gnet_dump_abort(struct gnet_dump *d)
{
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	if (d->lock) {
		spin_unlock_bh(d->lock);
		d->lock = nullptr;
	}
	return -1;
}

static int gnet_stats_copy(struct gnet_dump *d, int type, const void *buf, int size)
{
	if (nla_put(d->skb, type, size, buf) < 0)
		return gnet_dump_abort(d);
	return 0;
}

extern "C" int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type,
					    int xstats_type, spinlock_t *lock,
					    struct gnet_dump *d)
{
	memset(d, 0, sizeof(*d));
	if (lock)
		spin_lock_bh(lock);
	d->lock = lock;
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	if (type) {
		d->tail = (struct nlattr *)skb_tail_pointer(skb);
		return gnet_stats_copy(d, type, nullptr, 0);
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

extern "C" int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock,
				     struct gnet_dump *d)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

extern "C" void __gnet_stats_copy_basic(struct gnet_stats_basic_packed *bstats,
					struct gnet_stats_basic_cpu __percpu *cpu,
					const struct gnet_stats_basic_packed *b)
{
	if (!cpu) {
		bstats->bytes = b->bytes;
		bstats->packets = b->packets;
		return;
	}
	u64 bytes = 0;
	u32 packets = 0;
	int i;

	for_each_possible_cpu(i) {
		const struct gnet_stats_basic_cpu *bcpu = per_cpu_ptr(cpu, i);
		unsigned int start;
		u64 b_bytes;
		u32 b_packets;

		do {
			start = read_seqcount_begin(&bcpu->syncp);
			b_bytes = bcpu->bstats.bytes;
			b_packets = bcpu->bstats.packets;
		} while (read_seqcount_retry(&bcpu->syncp, start));
		bytes += b_bytes;
		packets += b_packets;
	}
	bstats->bytes = bytes;
	bstats->packets = packets;
}
EXPORT_SYMBOL(__gnet_stats_copy_basic);

extern "C" int gnet_stats_copy_basic(struct gnet_dump *d,
				     struct gnet_stats_basic_cpu __percpu *cpu,
				     const struct gnet_stats_basic_packed *b)
{
	struct gnet_stats_basic_packed bstats = {};

	__gnet_stats_copy_basic(&bstats, cpu, b);
	if (d->compat_tc_stats) {
		d->tc_stats.bytes = bstats.bytes;
		d->tc_stats.packets = bstats.packets;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_BASIC, &bstats, sizeof(bstats));
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

extern "C" int gnet_stats_copy_rate_est(struct gnet_dump *d,
					const struct gnet_stats_basic_packed *b,
					const struct gnet_stats_rate_est64 *r)
{
	if (b && !gen_estimator_active(b, r))
		return 0;

	struct gnet_stats_rate_est est;

	est.bps = r->bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)r->bps;
	est.pps = (u32)r->pps;
	if (d->compat_tc_stats) {
		d->tc_stats.bps = est.bps;
		d->tc_stats.pps = est.pps;
	}
	if (d->tail) {
		int res = gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est));

		// The 64-bit record follows only when the 32-bit one had to be cut.
		if (res < 0 || est.bps == r->bps)
			return res;
		return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

extern "C" void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats,
					const struct gnet_stats_queue __percpu *cpu_q,
					const struct gnet_stats_queue *q, u32 qlen)
{
	if (cpu_q) {
		int i;

		for_each_possible_cpu(i) {
			const struct gnet_stats_queue *qcpu = per_cpu_ptr(cpu_q, i);

			qstats->backlog += qcpu->backlog;
			qstats->drops += qcpu->drops;
			qstats->requeues += qcpu->requeues;
			qstats->overlimits += qcpu->overlimits;
		}
	} else {
		qstats->backlog = q->backlog;
		qstats->drops = q->drops;
		qstats->requeues = q->requeues;
		qstats->overlimits = q->overlimits;
	}
	qstats->qlen = qlen;
}
EXPORT_SYMBOL(__gnet_stats_copy_queue);

extern "C" int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue __percpu *cpu_q,
				     struct gnet_stats_queue *q, u32 qlen)
{
	struct gnet_stats_queue qstats = {};

	__gnet_stats_copy_queue(&qstats, cpu_q, q, qlen);
	if (d->compat_tc_stats) {
		d->tc_stats.drops = qstats.drops;
		d->tc_stats.qlen = qstats.qlen;
		d->tc_stats.backlog = qstats.backlog;
		d->tc_stats.overlimits = qstats.overlimits;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats));
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

extern "C" int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
	if (d->compat_xstats) {
		// A second call replaces the first copy rather than leaking it.
		kfree(d->xstats);
		d->xstats = kmalloc(len, GFP_ATOMIC);
		if (!d->xstats)
			return gnet_dump_abort(d);
		memcpy(d->xstats, st, len);
		d->xstats_len = len;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_APP, st, len);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

extern "C" int gnet_stats_finish_copy(struct gnet_dump *d)
{
	if (d->tail)
		d->tail->nla_len = skb_tail_pointer(d->skb) - (unsigned char *)d->tail;
	if (d->compat_tc_stats &&
	    gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
		return -1;
	if (d->compat_xstats && d->xstats &&
	    gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
		return -1;
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	if (d->lock) {
		spin_unlock_bh(d->lock);
		d->lock = nullptr;
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);
