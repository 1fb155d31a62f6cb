// Policy-routing rules, family-independent part: each family registers a rule set per
// namespace; a lookup walks the set in ascending preference and the first rule that matches and
// whose action decides gives the answer. Rules are changed under the routing-netlink lock and
// walked under RCU; each set is linked in net->rules_ops (rules_mod_lock; read under RCU).
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/rcupdate.h>
#include <norvo/if.h>
#include <norvo/netlink.h>
#include <norvo/nlattr.h>
#include <norvo/slab.h>
#include <net/flow.h>
#include <net/netlink.h>
#include <net/net_namespace.h>

struct sk_buff;
struct module;

// ---- the routing-netlink message ----

struct fib_rule_hdr {
	__u8 family;
	__u8 dst_len;
	__u8 src_len;
	__u8 tos;
	__u8 table;
	__u8 res1;
	__u8 res2;
	__u8 action;
	__u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12);

enum {
	FRA_UNSPEC = 0,
	FRA_DST = 1,
	FRA_SRC = 2,
	FRA_IIFNAME = 3,
	FRA_GOTO = 4,
	FRA_UNUSED2 = 5,
	FRA_PRIORITY = 6,
	FRA_UNUSED3 = 7,
	FRA_UNUSED4 = 8,
	FRA_UNUSED5 = 9,
	FRA_FWMARK = 10,
	FRA_FLOW = 11,
	FRA_UNUSED6 = 12,
	FRA_SUPPRESS_IFGROUP = 13,
	FRA_SUPPRESS_PREFIXLEN = 14,
	FRA_TABLE = 15,
	FRA_FWMASK = 16,
	FRA_OIFNAME = 17,
	__FRA_MAX,
};
#define FRA_MAX (__FRA_MAX - 1)

enum {
	FR_ACT_UNSPEC = 0,
	FR_ACT_TO_TBL = 1,
	FR_ACT_GOTO = 2,
	FR_ACT_NOP = 3,
	FR_ACT_RES3 = 4,
	FR_ACT_RES4 = 5,
	FR_ACT_BLACKHOLE = 6,
	FR_ACT_UNREACHABLE = 7,
	FR_ACT_PROHIBIT = 8,
};

// Rule flags; the last three are only reported, never stored.
enum {
	FIB_RULE_PERMANENT = 0x00000001,
	FIB_RULE_INVERT = 0x00000002,
	FIB_RULE_UNRESOLVED = 0x00000004,
	FIB_RULE_IIF_DETACHED = 0x00000008,
	FIB_RULE_OIF_DETACHED = 0x00000010,
	// A flow without source matches the rule's source prefix when the source that would be
	// chosen for it lies there (IPv6 rules).
	FIB_RULE_FIND_SADDR = 0x00010000,
};

// ---- rules and rule sets ----

struct fib_rule {
	struct list_head list; // (r) RCU; written under the routing-netlink lock
	int iifindex; // 0 = any, -1 = the named device is absent
	int oifindex;
	u32 mark;
	u32 mark_mask;
	u32 flags;
	u32 table;
	u8 action;
	u32 target;
	struct fib_rule *ctarget; // (r) RCU; NULL while unresolved
	struct net *fr_net;
	atomic_t refcnt;
	u32 pref;
	int suppress_ifgroup;
	int suppress_prefixlen;
	char iifname[IFNAMSIZ];
	char oifname[IFNAMSIZ];
	struct rcu_head rcu;
};

enum { FIB_LOOKUP_NOREF = 1 };

struct fib_lookup_arg {
	void *lookup_ptr;
	void *result;
	struct fib_rule *rule;
	int flags;
};

struct fib_rules_ops {
	int family;
	struct list_head list; // in net->rules_ops
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;

	int (*action)(struct fib_rule *rule, struct flowi *fl, int flags,
		      struct fib_lookup_arg *arg);
	bool (*suppress)(struct fib_rule *rule, struct fib_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi *fl, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh,
			 struct nlattr **tb);
	int (*delete_)(struct fib_rule *rule); // "delete" is a C++ keyword
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
	u32 (*default_pref)(struct fib_rules_ops *ops);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	// Called after every change, so cached lookups cannot outlive the rules they came from.
	void (*flush_cache)(struct fib_rules_ops *ops);

	int nlgroup;
	const struct nla_policy *policy;
	struct list_head rules_list; // (r) RCU; written under the routing-netlink lock
	struct module *owner;
	struct net *fro_net;
	struct rcu_head rcu;
};

static inline void fib_rule_get(struct fib_rule *rule)
{
	atomic_inc(&rule->refcnt);
}

static inline void fib_rule_put_rcu(struct rcu_head *head)
{
	struct fib_rule *rule = container_of(head, struct fib_rule, rcu);

	kfree(rule);
}

// Lookups under RCU may still be walking a rule whose last reference goes: free after a grace
// period.
static inline void fib_rule_put(struct fib_rule *rule)
{
	if (atomic_dec_and_test(&rule->refcnt))
		call_rcu(&rule->rcu, fib_rule_put_rcu);
}

static inline u32 frh_get_table(struct fib_rule_hdr *frh, struct nlattr **nla)
{
	if (nla[FRA_TABLE])
		return nla_get_u32(nla[FRA_TABLE]);
	return frh->table;
}

extern "C" {
extern const struct nla_policy fib_rule_generic_policy[FRA_MAX + 1];
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net);
void fib_rules_unregister(struct fib_rules_ops *ops);
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags,
		     struct fib_lookup_arg *arg);
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
u32 fib_default_rule_pref(struct fib_rules_ops *ops);
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh);
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh);
int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb);
}
