// Fixture of the neighbour parameter and netlink suites (test image only): a table of the
// suites' own with known default parameters, proxy hooks that count their calls, and requests
// handed to the routing handlers as the routing socket hands them.
#pragma once
#include <net/neighbour.h>
#include <net/sock.h>
#include <norvo/ktest.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include "dev_fixture.h"

// The defaults of the suites' table, in jiffies where the value is a time.
enum {
	NTF_MCAST_PROBES = 3,
	NTF_UCAST_PROBES = 3,
	NTF_APP_PROBES = 0,
	NTF_MCAST_REPROBES = 0,
	NTF_RETRANS_TIME = HZ,
	NTF_BASE_REACHABLE_TIME = 30 * HZ,
	NTF_DELAY_PROBE_TIME = 5 * HZ,
	NTF_GC_STALETIME = 60 * HZ,
	NTF_QUEUE_LEN_BYTES = 64 * 1024,
	NTF_PROXY_QLEN = 64,
	NTF_ANYCAST_DELAY = HZ,
	NTF_PROXY_DELAY = (8 * HZ) / 10,
	NTF_LOCKTIME = HZ,
	NTF_GC_INTERVAL = 30 * HZ,
	NTF_GC_THRESH1 = 128,
	NTF_GC_THRESH2 = 512,
	NTF_GC_THRESH3 = 1024,
};

struct ntf_table {
	struct neigh_table tbl;
	int redone; // buffers handed back by the proxy queue
	int pconstructed, pdestroyed;
	int pconstructor_err; // returned by the proxy constructor
};

static struct ntf_table *ntf_current;

static void ntf_proxy_redo(struct sk_buff *skb)
{
	ntf_current->redone++;
	kfree_skb(skb);
}

static int ntf_pconstructor(struct pneigh_entry *)
{
	ntf_current->pconstructed++;
	return ntf_current->pconstructor_err;
}

static void ntf_pdestructor(struct pneigh_entry *)
{
	ntf_current->pdestroyed++;
}

static inline void ntf_set_defaults(struct neigh_parms *p)
{
	static const int defaults[NEIGH_VAR_DATA_MAX] = {
		[NEIGH_VAR_MCAST_PROBES] = NTF_MCAST_PROBES,
		[NEIGH_VAR_UCAST_PROBES] = NTF_UCAST_PROBES,
		[NEIGH_VAR_APP_PROBES] = NTF_APP_PROBES,
		[NEIGH_VAR_MCAST_REPROBES] = NTF_MCAST_REPROBES,
		[NEIGH_VAR_RETRANS_TIME] = NTF_RETRANS_TIME,
		[NEIGH_VAR_BASE_REACHABLE_TIME] = NTF_BASE_REACHABLE_TIME,
		[NEIGH_VAR_DELAY_PROBE_TIME] = NTF_DELAY_PROBE_TIME,
		[NEIGH_VAR_GC_STALETIME] = NTF_GC_STALETIME,
		[NEIGH_VAR_QUEUE_LEN_BYTES] = NTF_QUEUE_LEN_BYTES,
		[NEIGH_VAR_PROXY_QLEN] = NTF_PROXY_QLEN,
		[NEIGH_VAR_ANYCAST_DELAY] = NTF_ANYCAST_DELAY,
		[NEIGH_VAR_PROXY_DELAY] = NTF_PROXY_DELAY,
		[NEIGH_VAR_LOCKTIME] = NTF_LOCKTIME,
	};

	memcpy(p->data, defaults, sizeof(defaults));
}

// A table that is not registered in a slot: its default set, its parameter list, proxy buckets
// and proxy queue, which is all the parameter and proxy code touches.
static inline bool ntf_bare_init(struct ntf_table *t, int family, const char *id)
{
	struct neigh_table *tbl = &t->tbl;

	memset(t, 0, sizeof(*t));
	ntf_current = t;
	tbl->family = family;
	tbl->key_len = 4;
	tbl->id = id;
	tbl->pconstructor = ntf_pconstructor;
	tbl->pdestructor = ntf_pdestructor;
	tbl->proxy_redo = ntf_proxy_redo;
	tbl->gc_interval = NTF_GC_INTERVAL;
	tbl->gc_thresh1 = NTF_GC_THRESH1;
	tbl->gc_thresh2 = NTF_GC_THRESH2;
	tbl->gc_thresh3 = NTF_GC_THRESH3;
	rwlock_init(&tbl->lock);
	INIT_LIST_HEAD(&tbl->parms_list);
	list_add(&tbl->parms.list, &tbl->parms_list);
	write_pnet(&tbl->parms.net, &init_net);
	atomic_set(&tbl->parms.refcnt, 1);
	tbl->parms.tbl = tbl;
	ntf_set_defaults(&tbl->parms);
	tbl->parms.reachable_time = NTF_BASE_REACHABLE_TIME;
	skb_queue_head_init(&tbl->proxy_queue);
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
	tbl->phash_buckets = (struct pneigh_entry **)kzalloc(
		sizeof(struct pneigh_entry *) * (PNEIGH_HASHMASK + 1), GFP_KERNEL);
	return tbl->phash_buckets != nullptr;
}

static inline void ntf_bare_fini(struct ntf_table *t)
{
	del_timer_sync(&t->tbl.proxy_timer);
	pneigh_queue_purge(&t->tbl.proxy_queue);
	kfree(t->tbl.phash_buckets);
	ntf_current = nullptr;
}

// ---- requests to the routing handlers ----

// A request as the routing socket passes it: a buffer owned by a socket of the initial
// namespace, holding one message of type with the payload given.
struct ntf_req {
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
};

static inline bool ntf_req_start(struct ntf_req *r, int type, u16 flags, const void *hdr,
				 int hdrlen)
{
	r->skb = alloc_skb(1024, GFP_KERNEL);
	if (!r->skb)
		return false;
	r->skb->sk = init_net.rtnl;
	r->nlh = nlmsg_put(r->skb, 0, 1, type, hdrlen, NLM_F_REQUEST | flags);
	memcpy(nlmsg_data(r->nlh), hdr, hdrlen);
	return true;
}

static inline void ntf_req_put(struct ntf_req *r, int type, const void *data, int len)
{
	nla_put(r->skb, type, len, data);
	nlmsg_end(r->skb, r->nlh);
}

static inline struct nlattr *ntf_req_nest_start(struct ntf_req *r, int type)
{
	return nla_nest_start(r->skb, type);
}

static inline void ntf_req_nest_end(struct ntf_req *r, struct nlattr *nest)
{
	nla_nest_end(r->skb, nest);
	nlmsg_end(r->skb, r->nlh);
}

// Runs doit under RTNL as the dispatcher does, and frees the request: doit's result.
static inline int ntf_req_run(struct ntf_req *r, int (*doit)(struct sk_buff *, struct nlmsghdr *))
{
	int err;

	nlmsg_end(r->skb, r->nlh);
	rtnl_lock();
	err = doit(r->skb, r->nlh);
	rtnl_unlock();
	r->skb->sk = nullptr;
	kfree_skb(r->skb);
	r->skb = nullptr;
	return err;
}
