// "blackhole": accepts every packet and discards it, counting each as dropped. Handy as a sink
// while a device's real queueing is being rebuilt.
#include <norvo/init.h>
#include <norvo/module.h>
#include <norvo/export.h>
#include <norvo/skbuff.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>

static int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
	qdisc_drop(skb, sch);
	return NET_XMIT_SUCCESS;
}

static struct sk_buff *blackhole_dequeue(struct Qdisc *)
{
	return nullptr;
}

struct Qdisc_ops blackhole_qdisc_ops = {
	.id = "blackhole",
	.priv_size = 0,
	.enqueue = blackhole_enqueue,
	.dequeue = blackhole_dequeue,
	.peek = blackhole_dequeue,
	.owner = THIS_MODULE,
};

static int __init blackhole_init(void)
{
	return register_qdisc(&blackhole_qdisc_ops);
}
device_initcall(blackhole_init);
