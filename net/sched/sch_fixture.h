// Test fixtures of the queueing-discipline suites (test image only): traffic-control requests over
// a routing socket, a dump of one device's qdiscs, test devices with one or several transmit
// queues, and packets of a chosen scheduling length.
#pragma once
#include <norvo/ktest.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <net/rtnetlink.h>
#include <net/pkt_sched.h>
#include "../core/rtnl_fixture.h"
#include "../core/dev_fixture.h"

// ---- requests ----

struct tc_req {
	struct nlmsghdr h;
	struct tcmsg t;
	u8 attrs[1400];
};

static inline void tc_req_init(struct tc_req *r, int type, u16 flags, int ifindex, u32 parent,
			       u32 handle)
{
	memset(r, 0, sizeof(*r));
	r->h.nlmsg_len = NLMSG_HDRLEN + sizeof(r->t);
	r->h.nlmsg_type = type;
	r->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
	r->h.nlmsg_seq = 7;
	r->t.tcm_ifindex = ifindex;
	r->t.tcm_parent = parent;
	r->t.tcm_handle = handle;
}

static inline struct nlattr *tc_req_attr(struct tc_req *r, int type, const void *data, int len)
{
	struct nlattr *a = (struct nlattr *)((u8 *)r + NLMSG_ALIGN(r->h.nlmsg_len));

	a->nla_type = type;
	a->nla_len = NLA_HDRLEN + len;
	if (len)
		memcpy(nla_data(a), data, len);
	r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + NLA_ALIGN(a->nla_len);
	return a;
}

static inline void tc_req_kind(struct tc_req *r, const char *kind)
{
	tc_req_attr(r, TCA_KIND, kind, strlen(kind) + 1);
}

// Closes a nest opened by tc_req_attr(r, type, nullptr, 0): it covers what followed.
static inline void tc_req_nest_end(struct tc_req *r, struct nlattr *nest)
{
	nest->nla_len = (u8 *)r + r->h.nlmsg_len - (u8 *)nest;
}

// Sends r and returns the error its acknowledgement carries.
static inline int tc_do(struct socket *s, struct tc_req *r)
{
	int n = rt_send(s, r, r->h.nlmsg_len);

	if (n < 0)
		return 10000 + n;
	for (int reads = 0; reads < 8; reads++) {
		n = rt_read(s);
		if (n <= 0)
			return 20000 + n;
		struct nlmsghdr *nlh = (struct nlmsghdr *)rdbuf;
		int rem = n;

		for (; nlmsg_ok(nlh, rem); nlh = nlmsg_next(nlh, &rem))
			if (nlh->nlmsg_type == NLMSG_ERROR)
				return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
	}
	return 30000;
}

// A qdisc (or class) message as the tests look at it.
struct tc_seen {
	int type;
	u16 flags;
	u32 handle, parent, info;
	char kind[16];
	bool has_stab;
	u32 limit; // fifo options, when present
};

// The attributes of a qdisc, class or filter message into @tb, its kind (if any) into @kind;
// false when they do not parse.
static inline bool tc_parse_attrs(const struct nlmsghdr *nlh, struct nlattr **tb, char *kind,
				  size_t kind_size)
{
	if (nlmsg_parse(nlh, sizeof(struct tcmsg), tb, TCA_MAX, nullptr) < 0)
		return false;
	if (tb[TCA_KIND])
		nla_strlcpy(kind, tb[TCA_KIND], kind_size);
	return true;
}

static inline void tc_parse(const struct nlmsghdr *nlh, struct tc_seen *q)
{
	const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(nlh);
	struct nlattr *tb[TCA_MAX + 1];

	memset(q, 0, sizeof(*q));
	q->type = nlh->nlmsg_type;
	q->flags = nlh->nlmsg_flags;
	q->handle = tcm->tcm_handle;
	q->parent = tcm->tcm_parent;
	q->info = tcm->tcm_info;
	if (!tc_parse_attrs(nlh, tb, q->kind, sizeof(q->kind)))
		return;
	q->has_stab = tb[TCA_STAB] != nullptr;
	if (tb[TCA_OPTIONS] && nla_len(tb[TCA_OPTIONS]) == sizeof(struct tc_fifo_qopt))
		q->limit = ((struct tc_fifo_qopt *)nla_data(tb[TCA_OPTIONS]))->limit;
}

enum { TC_SEEN_MAX = 24 };

// Dumps qdiscs (RTM_GETQDISC) or classes (RTM_GETTCLASS) and keeps those of ifindex in seen[];
// returns how many, or an error.
static inline int tc_dump(struct socket *s, int type, int ifindex, struct tc_seen *seen)
{
	struct tc_req r;

	tc_req_init(&r, type, NLM_F_DUMP, ifindex, 0, 0);
	r.h.nlmsg_flags &= ~NLM_F_ACK;
	int n = rt_send(s, &r, r.h.nlmsg_len);
	if (n < 0)
		return n;
	return rt_read_dump(s, [=](struct nlmsghdr *nlh, int count) {
		if (((struct tcmsg *)nlmsg_data(nlh))->tcm_ifindex != ifindex)
			return 0;
		if (count < TC_SEEN_MAX)
			tc_parse(nlh, &seen[count]);
		return 1;
	});
}

// ---- devices ----

// A registered test device with txqs transmit queues (active ones: active), a queue length and
// the state wanted; nullptr on failure.
static inline struct net_device *tc_dev(struct ktest *t, unsigned int txqs, unsigned int active,
					unsigned int txqlen, bool up)
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x02 };
	struct netkit_dev_cfg cfg = tdev_cfg("tcq%d");

	cfg.txqs = txqs;
	cfg.mac = mac;
	struct net_device *dev = netkit_dev_alloc(cfg);

	if (dev) {
		dev->tx_queue_len = txqlen;
		netif_set_real_num_tx_queues(dev, active);
	}
	dev = netkit_dev_register_alloc(t, dev, cfg);
	if (!dev)
		return nullptr;
	if (up) {
		rtnl_lock();
		int err = dev_open(dev);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
	}
	return dev;
}

// ---- packets ----

static inline struct sk_buff *tc_skb(unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);

	if (skb) {
		skb_reserve(skb, 64);
		memset(skb_put(skb, len), 0, len);
		qdisc_skb_cb(skb)->pkt_len = len;
	}
	return skb;
}

// Enqueues under the root lock as the transmit path does; the kind's verdict.
static inline int tc_enqueue(struct Qdisc *q, struct sk_buff *skb)
{
	int ret;

	spin_lock_bh(qdisc_lock(q));
	ret = q->enqueue(skb, q);
	spin_unlock_bh(qdisc_lock(q));
	return ret;
}

static inline struct sk_buff *tc_dequeue(struct Qdisc *q)
{
	struct sk_buff *skb;

	spin_lock_bh(qdisc_lock(q));
	skb = q->dequeue(q);
	spin_unlock_bh(qdisc_lock(q));
	return skb;
}
