// What the neighbour tables need of the parameter, proxy and netlink code before that code is
// in. This file goes as a whole once net/core/neigh_params.cc and net/core/neigh_netlink.cc
// define these functions (the link then finds each twice).
#include <net/neighbour.h>

// STAND-IN: the netlink code builds an RTM_NEWNEIGH or RTM_DELNEIGH message for the entry and
// sends it to the neighbour multicast group, reporting failures to the group's listeners. Until
// it is in, no message is sent.
void __neigh_notify(struct neighbour *, int, int) {}

// STAND-IN: the proxy code dequeues each proxied request whose time has come and hands it to
// the table's proxy_redo (or frees it), then re-arms the timer for the earliest remaining one.
// Until it is in, nothing enqueues requests, so whatever is queued is dropped.
void neigh_proxy_process(unsigned long arg)
{
	struct neigh_table *tbl = (struct neigh_table *)arg;

	pneigh_queue_purge(&tbl->proxy_queue);
}

// STAND-IN: the proxy code's purge, which also drops each request's device reference.
void pneigh_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(list)) != NULL) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}
