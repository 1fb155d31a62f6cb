// IPv6 routes and their storage: the route (rt6_info) with its flags, the per-namespace tables
// (fib6_table) holding a path-compressed trie of fib6_node keyed on the destination prefix
// (each route node may own a source-prefix trie), walkers and cleaners over the tries, the
// route request record (fib6_config) and the routing statistics.
//
// Locks: a table's tb6_lock (read-write, bottom halves off) guards its whole trie and every
// route list in it; tables are linked into the namespace's hash under the routing-netlink lock
// and found under RCU; fib6_walker_lock guards the list of active walkers.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/list.h>
#include <norvo/rwlock.h>
#include <norvo/atomic.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h> // nl_info
#include <net/fib_rules.h>
#include <net/netlink.h>

struct inet6_dev;
struct fib6_table;
struct rt6_info;
struct net;
struct inode;
struct file;

// ---- route flags (also the flags word of the route ioctl and of the route file) -------------

enum : u32 {
	RT6F_UP = 0x00000001,
	RT6F_GATEWAY = 0x00000002,
	RT6F_DYNAMIC = 0x00000010,
	RT6F_MODIFIED = 0x00000020,
	RT6F_REJECT = 0x00000200,
	RT6F_DEFAULT = 0x00010000,
	RT6F_ADDRCONF = 0x00040000,
	RT6F_PREFIX_RT = 0x00080000,
	RT6F_ANYCAST = 0x00100000,
	RT6F_NONEXTHOP = 0x00200000,
	RT6F_EXPIRES = 0x00400000,
	RT6F_ROUTEINFO = 0x00800000,
	RT6F_CACHE = 0x01000000,
	RT6F_PREF_MASK = 0x18000000,
	RT6F_LOCAL = 0x80000000,
};
#define RT6F_PREF_SHIFT 27
#define RT6F_PREF(pref) ((u32)(pref) << RT6F_PREF_SHIFT)
#define RT6F_PREF_DECODE(flags) (((flags) & RT6F_PREF_MASK) >> RT6F_PREF_SHIFT)

// Router preferences (RT6F_PREF_MASK and the advertisement's two bits).
enum {
	ICMPV6_ROUTER_PREF_LOW = 0x3,
	ICMPV6_ROUTER_PREF_MEDIUM = 0x0,
	ICMPV6_ROUTER_PREF_HIGH = 0x1,
	ICMPV6_ROUTER_PREF_INVALID = 0x2,
};

// rt6i_protocol values set by the kernel (the routing message's protocol byte).
#define RTPROT_REDIRECT_V6 1
#define RTPROT_KERNEL_V6 2
#define RTPROT_BOOT_V6 3
#define RTPROT_RA_V6 9

#define RT6_TABLE_UNSPEC 0
#define RT6_TABLE_MAIN 254
#define RT6_TABLE_LOCAL 255
#define FIB6_TABLE_HASHSZ 256

#define IP6_RT_PRIO_USER 1024
#define IP6_RT_PRIO_ADDRCONF 256

// ---- the route --------------------------------------------------------------------------------

struct rt6key {
	struct in6_addr addr;
	int plen;
};

struct fib6_node;

struct rt6_info {
	struct dst_entry dst; // must stay first
	struct fib6_table *rt6i_table;
	struct fib6_node *rt6i_node; // (tb6_lock); NULL when not in a tree
	struct in6_addr rt6i_gateway;
	struct list_head rt6i_siblings; // (tb6_lock)
	unsigned int rt6i_nsiblings;
	atomic_t rt6i_ref; // tree references
	struct rt6key rt6i_dst;
	u32 rt6i_flags;
	struct rt6key rt6i_src;
	struct rt6key rt6i_prefsrc;
	struct inet6_dev *rt6i_idev; // one reference held
	unsigned long _rt6i_peer; // inet_peer *, or inet_peer_base * | 1
	u32 rt6i_metric;
	unsigned short rt6i_nfheader_len;
	u8 rt6i_protocol;
};

static inline struct inet6_dev *ip6_dst_idev(struct dst_entry *dst)
{
	return ((struct rt6_info *)dst)->rt6i_idev;
}

static inline void rt6_clean_expires(struct rt6_info *rt)
{
	rt->rt6i_flags &= ~RT6F_EXPIRES;
	rt->dst.expires = 0;
}

static inline void rt6_set_expires(struct rt6_info *rt, unsigned long expires)
{
	rt->dst.expires = expires;
	rt->rt6i_flags |= RT6F_EXPIRES;
}

// ---- the trie ---------------------------------------------------------------------------------

enum : u16 {
	FIB6_NODE_TL_ROOT = 0x0001,
	FIB6_NODE_ROOT = 0x0002,
	FIB6_NODE_RTINFO = 0x0004,
};

struct fib6_node {
	struct fib6_node *parent;
	struct fib6_node *left;
	struct fib6_node *right;
	struct fib6_node *subtree; // root of the source tree
	struct rt6_info *leaf; // counted in rt6i_ref unless this is a table root
	u16 fn_bit;
	u16 fn_flags;
	int fn_sernum; // validation cookie of cached routes
	struct rt6_info *rr_ptr; // not counted
};

struct fib6_table {
	struct hlist_node tb6_hlist; // (r) RCU, (w) routing-netlink lock
	u32 tb6_id;
	rwlock_t tb6_lock;
	struct fib6_node tb6_root;
	struct inet_peer_base tb6_peers;
};

// The serial number of the route's node: a socket's cached route is valid while it holds.
static inline u32 rt6_get_cookie(const struct rt6_info *rt)
{
	return rt->rt6i_node ? (u32)rt->rt6i_node->fn_sernum : 0;
}

// Walk states.
enum fib6_walk_state {
	FWS_S = 0,
	FWS_L = 1,
	FWS_R = 2,
	FWS_C = 3,
	FWS_U = 4,
};

struct fib6_walker {
	struct list_head lh; // (fib6_walker_lock)
	struct fib6_node *root;
	struct fib6_node *node;
	struct rt6_info *leaf;
	enum fib6_walk_state state;
	bool prune;
	unsigned int skip;
	unsigned int count;
	int (*func)(struct fib6_walker *);
	void *args;
};

struct fib6_cleaner {
	struct fib6_walker w;
	struct net *net;
	int (*func)(struct rt6_info *, void *arg);
	int sernum;
	void *arg;
};

struct rt6_statistics {
	u32 fib_nodes;
	u32 fib_route_nodes;
	u32 fib_rt_alloc;
	u32 fib_rt_entries;
	u32 fib_rt_cache;
	u32 fib_discarded_routes;
};

// ---- route requests ---------------------------------------------------------------------------

struct fib6_config {
	u32 fc_table;
	u32 fc_metric;
	int fc_dst_len;
	int fc_src_len;
	int fc_ifindex;
	u32 fc_flags;
	u32 fc_protocol;
	u32 fc_type;
	struct in6_addr fc_dst;
	struct in6_addr fc_src;
	struct in6_addr fc_prefsrc;
	struct in6_addr fc_gateway;
	unsigned long fc_expires;
	struct nlattr *fc_mx;
	int fc_mx_len;
	int fc_mp_len;
	struct nlattr *fc_mp;
	struct nl_info fc_nlinfo;
};

// Metrics converted from a request: 16 values and a bitmap of those given.
struct mx6_config {
	const u32 *mx;
	unsigned long mx_valid[1];
};

// A policy rule of the IPv6 family.
struct fib6_rule {
	struct fib_rule common;
	struct rt6key src;
	struct rt6key dst;
	u8 tclass;
};

typedef struct rt6_info *(*pol_lookup_t)(struct net *, struct fib6_table *, struct flowi6 *,
					 int);

extern "C" {
extern rwlock_t fib6_walker_lock;

struct fib6_table *fib6_new_table(struct net *net, u32 id);
struct fib6_table *fib6_get_table(struct net *net, u32 id);
struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr,
			      const struct in6_addr *saddr);
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len);
int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info,
	     struct mx6_config *mxc);
int fib6_del(struct rt6_info *rt, struct nl_info *info);
void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *, void *arg), void *arg);
int fib6_walk(struct fib6_walker *w);
int fib6_walk_continue(struct fib6_walker *w);
void fib6_walker_link(struct fib6_walker *w);
void fib6_walker_unlink(struct fib6_walker *w);
void rt6_release(struct rt6_info *rt);
int fib6_init(void);
void fib6_gc_cleanup(void);

// Collection, revalidation, listing.
void fib6_flush_trees(struct net *net);
void fib6_run_gc(unsigned long expires, struct net *net, bool force);
void fib6_force_start_gc(struct net *net);
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);
int ipv6_route_open(struct inode *inode, struct file *file);

// The network core's hook that makes every cached IPv6 route of a namespace fail its next
// validation (set while the routing trie is up).
extern void (*__fib6_flush_trees)(struct net *net);
static inline void rt_genid_bump_ipv6(struct net *net)
{
	if (__fib6_flush_trees)
		__fib6_flush_trees(net);
}

// Policy rules.
struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags,
				   pol_lookup_t lookup);
int fib6_rules_init(void);
void fib6_rules_cleanup(void);
}
