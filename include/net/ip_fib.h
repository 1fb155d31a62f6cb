// The IPv4 forwarding information base: routing tables (each a level-compressed trie of
// prefixes), the route aliases hung on its leaves, the shared route information with its next
// hops, the lookup result, and the route request that the front end hands to the trie.
//
// Writers (tables, aliases, route information, next-hop state) run under the routing-netlink
// lock; lookups run under RCU and take no lock. fib_info_lock additionally guards the global
// route-information hashes and fib_treeref; fib_multipath_lock guards the multipath tokens.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu.h>
#include <norvo/netdevice.h>
#include <asm/atomic.h>
#include <net/flow.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/fib_rules.h> // FIB_LOOKUP_NOREF: the caller takes no client reference

// ---- the routing message and its constants ----

// Route types.
enum {
	RTN_UNSPEC = 0,
	RTN_UNICAST = 1,
	RTN_LOCAL = 2,
	RTN_BROADCAST = 3,
	RTN_ANYCAST = 4,
	RTN_MULTICAST = 5,
	RTN_BLACKHOLE = 6,
	RTN_UNREACHABLE = 7,
	RTN_PROHIBIT = 8,
	RTN_THROW = 9,
	RTN_NAT = 10,
	RTN_XRESOLVE = 11,
	__RTN_MAX,
};
#define RTN_MAX (__RTN_MAX - 1)

// Route scopes: the distance to the destination, smaller is wider.
enum rt_scope_t {
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255,
};

// Route protocols (who installed the route).
enum {
	RTPROT_UNSPEC = 0,
	RTPROT_REDIRECT = 1,
	RTPROT_KERNEL = 2,
	RTPROT_BOOT = 3,
	RTPROT_STATIC = 4,
};

enum rt_class_t {
	RT_TABLE_UNSPEC = 0,
	RT_TABLE_COMPAT = 252,
	RT_TABLE_DEFAULT = 253,
	RT_TABLE_MAIN = 254,
	RT_TABLE_LOCAL = 255,
	RT_TABLE_MAX = 0xFFFFFFFF,
};

// Route attributes. RTA_METRICS (8) and RTA_CACHEINFO (12) are defined by routing netlink.
enum {
	RTA_UNSPEC = 0,
	RTA_DST = 1,
	RTA_SRC = 2,
	RTA_IIF = 3,
	RTA_OIF = 4,
	RTA_GATEWAY = 5,
	RTA_PRIORITY = 6,
	RTA_PREFSRC = 7,
	RTA_MULTIPATH = 9,
	RTA_PROTOINFO = 10,
	RTA_FLOW = 11,
	RTA_SESSION = 13,
	RTA_MP_ALGO = 14,
	RTA_TABLE = 15,
	RTA_MARK = 16,
	RTA_MFC_STATS = 17,
	RTA_VIA = 18,
	RTA_NEWDST = 19,
	RTA_PREF = 20,
	__RTA_MAX,
};
#define RTA_MAX (__RTA_MAX - 1)

// Route message flags (rtm_flags, high bits above the next-hop flags).
enum {
	RTM_F_NOTIFY = 0x100,
	RTM_F_CLONED = 0x200,
	RTM_F_EQUALIZE = 0x400,
	RTM_F_PREFIX = 0x800,
};

struct rtmsg {
	unsigned char rtm_family;
	unsigned char rtm_dst_len;
	unsigned char rtm_src_len;
	unsigned char rtm_tos;
	unsigned char rtm_table;
	unsigned char rtm_protocol;
	unsigned char rtm_scope;
	unsigned char rtm_type;
	unsigned int rtm_flags;
};
static_assert(sizeof(struct rtmsg) == 12);

#define RTM_RTA(r) ((struct nlattr *)(((char *)(r)) + NLMSG_ALIGN(sizeof(struct rtmsg))))

// One next hop of a multipath route on the wire, followed by its attributes.
struct rtnexthop {
	unsigned short rtnh_len;
	unsigned char rtnh_flags;
	unsigned char rtnh_hops;
	int rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8);

// Next-hop flag bits (nh_flags, fib_flags; the low 8 bits are rtnh_flags on the wire).
enum {
	RTNH_F_DEAD = 0x1,
	RTNH_F_PERVASIVE = 0x2,
	RTNH_F_ONLINK = 0x4,
};

#define RTNH_ALIGNTO 4
#define RTNH_ALIGN(len) (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
#define RTNH_LENGTH(len) (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))
#define RTNH_DATA(rtnh) ((struct nlattr *)(((char *)(rtnh)) + RTNH_LENGTH(0)))

static inline int rtnh_ok(const struct rtnexthop *rtnh, int remaining)
{
	return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) &&
	       rtnh->rtnh_len <= remaining;
}

static inline struct rtnexthop *rtnh_next(const struct rtnexthop *rtnh, int *remaining)
{
	int totlen = RTNH_ALIGN(rtnh->rtnh_len);

	*remaining -= totlen;
	return (struct rtnexthop *)((char *)rtnh + totlen);
}

static inline struct nlattr *rtnh_attrs(const struct rtnexthop *rtnh)
{
	return (struct nlattr *)((char *)rtnh + NLA_ALIGN(sizeof(*rtnh)));
}

static inline int rtnh_attrlen(const struct rtnexthop *rtnh)
{
	return rtnh->rtnh_len - NLA_ALIGN(sizeof(*rtnh));
}

// ---- route requests ----

struct nl_info {
	struct nlmsghdr *nlh;
	struct net *nl_net;
	u32 portid;
};

struct fib_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u32 fc_table;
	__be32 fc_dst;
	__be32 fc_gw;
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	__be32 fc_prefsrc;
	struct nlattr *fc_mx;
	struct rtnexthop *fc_mp;
	int fc_mx_len;
	int fc_mp_len;
	u32 fc_flow;
	u32 fc_nlflags;
	struct nl_info fc_nlinfo;
};

// ---- route information and next hops ----

struct fib_info;
struct rtable;
struct fnhe_hash_bucket;

struct fib_nh {
	struct net_device *nh_dev; // counted reference
	struct hlist_node nh_hash; // fib_info_devhash; fib_info_lock
	struct fib_info *nh_parent;
	unsigned int nh_flags; // RTNH_F_*; routing-netlink lock
	unsigned char nh_scope;
	int nh_weight;
	int nh_power; // fib_multipath_lock
	u32 nh_tclassid;
	int nh_oif;
	__be32 nh_gw;
	__be32 nh_saddr; // cached preferred source, valid while nh_saddr_genid is current
	int nh_saddr_genid;
	struct rtable *__percpu *nh_pcpu_rth_output; // (r) RCU
	struct rtable *nh_rth_input; // (r) RCU
	struct fnhe_hash_bucket *nh_exceptions; // (r) RCU
};

struct fib_info {
	struct hlist_node fib_hash; // fib_info_lock
	struct hlist_node fib_lhash; // fib_info_lock; only with fib_prefsrc
	struct net *fib_net;
	int fib_treeref; // routing-netlink lock and fib_info_lock
	atomic_t fib_clntref;
	unsigned int fib_flags;
	unsigned char fib_dead;
	unsigned char fib_protocol;
	unsigned char fib_scope;
	unsigned char fib_type;
	__be32 fib_prefsrc;
	u32 fib_priority;
	u32 *fib_metrics; // RTAX_x at index x - 1; dst_default_metrics when none were given
	int fib_nhs;
	int fib_power; // fib_multipath_lock
	struct rcu_head rcu;
	struct fib_nh fib_nh[0];
};
#define fib_mtu fib_metrics[RTAX_MTU - 1]
#define fib_window fib_metrics[RTAX_WINDOW - 1]
#define fib_rtt fib_metrics[RTAX_RTT - 1]
#define fib_advmss fib_metrics[RTAX_ADVMSS - 1]
#define fib_dev fib_nh[0].nh_dev

struct fib_table;

struct fib_result {
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	u32 tclassid;
	struct fib_info *fi;
	struct fib_table *table;
	struct hlist_head *fa_head;
};

// The selected next hop of a result and what it implies.
#define FIB_RES_NH(res) ((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_GW(res) (FIB_RES_NH(res).nh_gw)
#define FIB_RES_DEV(res) (FIB_RES_NH(res).nh_dev)
#define FIB_RES_OIF(res) (FIB_RES_NH(res).nh_oif)

// ---- the trie's route alias ----

enum { FA_S_ACCESSED = 0x01 };

struct fib_alias {
	struct hlist_node fa_list; // the leaf's list; (r) RCU
	struct fib_info *fa_info; // one tree reference
	u8 fa_tos;
	u8 fa_type;
	u8 fa_state;
	u8 fa_slen; // 32 - prefix length
	u32 tb_id;
	struct rcu_head rcu;
};

// Error and minimal scope of each route type.
struct fib_prop {
	int error;
	u8 scope;
};
extern "C" const struct fib_prop fib_props[RTN_MAX + 1];

// ---- tables ----

#define FIB_TABLE_HASHSZ 256

struct fib_table {
	struct hlist_node tb_hlist; // net.ipv4.fib_table_hash; (r) RCU
	u32 tb_id;
	int tb_default;
	int tb_num_default;
	struct rcu_head rcu;
	unsigned long *tb_data; // the table's trie (its own __data, or a shared one)
	unsigned long __data[0];
};

struct fib_result_nl {
	__be32 fl_addr;
	u32 fl_mark;
	unsigned char fl_tos;
	unsigned char fl_scope;
	unsigned char tb_id_in;
	unsigned char tb_id;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	int err;
};
static_assert(sizeof(struct fib_result_nl) == 20);

struct netlink_callback;
struct seq_file;
struct in_device;
struct in_ifaddr;
struct sk_buff;

extern "C" {
// The trie (one per table, or shared by the local and main tables).
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res,
		     int fib_flags);
int fib_table_insert(struct fib_table *tb, struct fib_config *cfg);
int fib_table_delete(struct fib_table *tb, struct fib_config *cfg);
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb);
int fib_table_flush(struct fib_table *tb);
void fib_table_flush_external(struct fib_table *tb);
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias);
struct fib_table *fib_trie_unmerge(struct fib_table *oldtb);
void fib_free_table(struct fib_table *tb);
void fib_trie_init(void);
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);

// Route information and next hops.
struct fib_info *fib_create_info(struct fib_config *cfg);
void fib_release_info(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi);
int ip_fib_check_default(__be32 gw, struct net_device *dev);
__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh);
int fib_sync_down_addr(struct net *net, __be32 local);
int fib_sync_down_dev(struct net_device *dev, int force);
int fib_sync_up(struct net_device *dev);
void fib_select_multipath(struct fib_result *res);
void fib_select_default(struct fib_result *res);
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type,
		  __be32 dst, int dst_len, u8 tos, struct fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
	       struct nl_info *info, unsigned int nlm_flags);

// The front end (tables of a namespace, requests, address classes, source validation).
struct fib_table *fib_new_table(struct net *net, u32 id);
struct fib_table *fib_get_table(struct net *net, u32 id);
int fib_unmerge(struct net *net);
void fib_flush_external(struct net *net);
void fib_flush(struct net *net);
unsigned int inet_addr_type(struct net *net, __be32 addr);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
			struct net_device *dev, struct in_device *idev, u32 *itag);
__be32 fib_compute_spec_dst(struct sk_buff *skb);
int ip_rt_ioctl(struct net *net, unsigned int cmd, void __user *arg);
// The attribute policy of IPv4 route requests and queries.
extern const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1];
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
void ip_fib_init(void);

// The namespace lookup: the one entry point of IPv4 route lookups; never takes a reference.
int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
}

static inline void fib_info_put(struct fib_info *fi)
{
	if (atomic_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}

static inline void fib_combine_itag(u32 *itag, const struct fib_result *res)
{
	*itag = FIB_RES_NH(*res).nh_tclassid << 16;
	if (!*itag)
		*itag = res->tclassid << 16;
	*itag |= res->tclassid >> 16;
}

// The preferred source of a result: the route's own, else the next hop's cached one while the
// address generation it was computed under is current.
static inline __be32 fib_result_prefsrc(struct net *net, struct fib_result *res)
{
	struct fib_nh *nh = &FIB_RES_NH(*res);

	if (res->fi->fib_prefsrc)
		return res->fi->fib_prefsrc;
	if (nh->nh_saddr_genid == atomic_read(&net->ipv4.dev_addr_genid))
		return nh->nh_saddr;
	return fib_info_update_nh_saddr(net, nh);
}
#define FIB_RES_PREFSRC(net, res) fib_result_prefsrc((net), &(res))
