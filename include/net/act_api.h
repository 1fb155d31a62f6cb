// Traffic-control actions: the registry of action kinds, each kind's table of instances addressed
// by index, and the lists of action handles that filters and standalone requests build.
//
// An instance lives in its kind's table from creation until its reference count reaches zero;
// filters hold a binding and a reference, standalone creation a reference only. The table's
// bucket lists change under its lock with bottom halves off (packets run actions in softirq
// context), and instances are freed after an RCU grace period. Statistics change and are copied
// under the instance's lock.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/rcupdate.h>
#include <norvo/skbuff.h>
#include <norvo/pkt_cls.h>
#include <net/sch_generic.h>

struct net;
struct nlattr;
struct module;
struct netlink_callback;
struct tcf_result;
struct tc_action;

struct tcf_t {
	u64 install;
	u64 lastuse;
	u64 expires;
};

// The head of every action instance; kinds append their own state. Keys: (h) the kind's table
// lock, (r) RTNL, (l) tcfc_lock.
struct tcf_common {
	struct hlist_node tcfc_head; // (h)
	u32 tcfc_index;
	int tcfc_refcnt; // (r)
	int tcfc_bindcnt; // (r)
	u32 tcfc_capab;
	int tcfc_action;
	struct tcf_t tcfc_tm;
	struct gnet_stats_basic_packed tcfc_bstats; // (l)
	struct gnet_stats_queue tcfc_qstats; // (l)
	struct gnet_stats_rate_est64 tcfc_rate_est; // (l)
	spinlock_t tcfc_lock;
	struct rcu_head tcfc_rcu;
};

struct tcf_hashinfo {
	struct hlist_head *htab;
	unsigned int hmask;
	spinlock_t lock;
	u32 index;
};

// A handle on one instance inside a list.
struct tc_action {
	void *priv;
	const struct tc_action_ops *ops;
	u32 type;
	u32 order;
	struct list_head list;
};

// A kind's init returns 1 when it created an instance (which holds one reference, and a binding
// when bound), 0 when it found an existing one, or a negative error. For an existing instance a
// bound handle keeps the binding and reference tcf_hash_check took; an unbound handle keeps none
// (the kind releases it), so that a standalone request only ever changes the instance.
struct tc_action_ops {
	struct list_head head;
	struct tcf_hashinfo *hinfo;
	char kind[16];
	u32 type;
	struct module *owner;
	int (*act)(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *res);
	int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
	void (*cleanup)(struct tc_action *a, int bind);
	int (*lookup)(struct tc_action *a, u32 index);
	int (*init)(struct net *net, struct nlattr *nla, struct nlattr *est, struct tc_action *a,
		    int ovr, int bind);
	int (*walk)(struct sk_buff *skb, struct netlink_callback *cb, int type, struct tc_action *a);
};

static inline struct tcf_common *tc_action_common(const struct tc_action *a)
{
	return (struct tcf_common *)a->priv;
}

extern "C" {
int tcf_register_action(struct tc_action_ops *a, unsigned int mask);
int tcf_unregister_action(struct tc_action_ops *a);
struct tc_action_ops *tc_lookup_action_n(const char *kind);
struct tc_action_ops *tc_lookup_action(struct nlattr *kind);

int tcf_hash_search(struct tc_action *a, u32 index);
int tcf_hash_check(u32 index, struct tc_action *a, int bind);
int tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind);
void tcf_hash_insert(struct tc_action *a);
void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est);
void tcf_hash_destroy(struct tc_action *a);
int __tcf_hash_release(struct tc_action *a, bool bind, bool strict);

int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res);
int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
		    int ovr, int bind, struct list_head *actions);
struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est,
				    const char *name, int ovr, int bind);
int tcf_action_destroy(struct list_head *actions, int bind);
int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref);
int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode);
}

static inline int tcf_hash_release(struct tc_action *a, bool bind)
{
	return __tcf_hash_release(a, bind, false);
}
