// The IPsec engine: policies (what traffic must be transformed), security associations (how),
// the bundles that carry outgoing packets through them, the packet engines, and the registries
// through which key managers, transform types and encapsulation modes plug in.
//
// Locks (taken in this order where two are held): a policy's own lock, the namespace's
// xfrm_policy_lock (read-write, bottom halves off); an SA's lock, then the namespace's
// xfrm_state_lock (bottom halves off). Registries (afinfo tables, types, modes, key managers)
// are read under RCU and written under their own spinlocks.
//
// Records that key managers exchange with user space over netlink (selector, lifetimes, id,
// algorithms, replay state, statistics) keep their wire layout; their sizes are checked below.
#pragma once
#include <norvo/types.h>
#include <norvo/in.h>
#include <norvo/in6.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/spinlock.h>
#include <norvo/rwlock.h>
#include <norvo/timer_types.h>
#include <norvo/hrtimer.h>
#include <norvo/interrupt.h>
#include <norvo/skbuff.h>
#include <norvo/byteorder.h>
#include <norvo/compiler.h>
#include <norvo/err.h>
#include <norvo/icmpv6.h>
#include <norvo/rcupdate.h>
#include <norvo/timekeeping.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include <net/netns/xfrm.h>

struct sock;
struct sk_buff;
struct module;
struct ip_tunnel;
struct ip6_tnl;
struct xfrm_state;
struct xfrm_policy;
struct xfrm_dst;
struct xfrm_type;

// ---- constants ----

enum {
	XFRM_POLICY_TYPE_MAIN = 0,
	XFRM_POLICY_TYPE_SUB = 1,
	XFRM_POLICY_TYPE_MAX = 2,
	XFRM_POLICY_TYPE_ANY = 255,
};

enum {
	XFRM_POLICY_ALLOW = 0,
	XFRM_POLICY_BLOCK = 1,
};

// xfrm_policy.flags
enum {
	XFRM_POLICY_LOCALOK = 1,
	XFRM_POLICY_ICMP = 2,
};

// Templates one policy holds, and SAs one packet may pass through.
#define XFRM_MAX_DEPTH 6
// Hash tables never grow to this many buckets.
#define XFRM_HASHMAX 1048576U

// Modes of an SA or template (props.mode, the mode registry's index).
enum {
	XFRM_MODE_TRANSPORT = 0,
	XFRM_MODE_TUNNEL = 1,
	XFRM_MODE_ROUTEOPTIMIZATION = 2,
	XFRM_MODE_IN_TRIGGER = 3,
	XFRM_MODE_BEET = 4,
	XFRM_MODE_MAX = 5,
};

// km.state of an SA.
enum {
	XFRM_STATE_VOID = 0,
	XFRM_STATE_ACQ = 1,
	XFRM_STATE_VALID = 2,
	XFRM_STATE_ERROR = 3,
	XFRM_STATE_EXPIRED = 4,
	XFRM_STATE_DEAD = 5,
};

// props.flags of an SA.
enum {
	XFRM_STATE_NOECN = 1,
	XFRM_STATE_DECAP_DSCP = 2,
	XFRM_STATE_NOPMTUDISC = 4,
	XFRM_STATE_WILDRECV = 8,
	XFRM_STATE_ICMP = 16,
	XFRM_STATE_AF_UNSPEC = 32,
	XFRM_STATE_ALIGN4 = 64,
	XFRM_STATE_ESN = 128,
};

// xflags of an SA.
enum {
	XFRM_TIME_DEFER = 1, // a timer-driven replay report is due
	XFRM_SOFT_EXPIRE = 2, // the soft add expiry is armed
};

// IPsec protocols (xfrm_id.proto) beyond the IP protocol numbers of <norvo/in.h>.
#define IPSEC_PROTO_ANY 255
#ifndef IPPROTO_MH
#define IPPROTO_MH 135 // IPv6 mobility header
#endif

// xfrm_type.flags
enum {
	XFRM_TYPE_NON_FRAGMENT = 1, // header belongs to the unfragmentable part
	XFRM_TYPE_REPLAY_PROT = 2, // carries sequence numbers
	XFRM_TYPE_LOCAL_COADDR = 4, // uses the care-of address as local address
	XFRM_TYPE_REMOTE_COADDR = 8, // uses the care-of address as remote address
};

// xfrm_mode.flags
enum {
	XFRM_MODE_FLAG_TUNNEL = 1,
};

// Flags of xfrm_lookup.
enum {
	XFRM_LOOKUP_ICMP = 1,
	XFRM_LOOKUP_QUEUE = 2,
	XFRM_LOOKUP_KEEP_DST_REF = 4,
};

// Key-manager message numbers (km_event.event), shared with the netlink key manager.
enum {
	XFRM_MSG_BASE = 0x10,
	XFRM_MSG_NEWSA = 0x10,
	XFRM_MSG_DELSA = 0x11,
	XFRM_MSG_GETSA = 0x12,
	XFRM_MSG_NEWPOLICY = 0x13,
	XFRM_MSG_DELPOLICY = 0x14,
	XFRM_MSG_GETPOLICY = 0x15,
	XFRM_MSG_ALLOCSPI = 0x16,
	XFRM_MSG_ACQUIRE = 0x17,
	XFRM_MSG_EXPIRE = 0x18,
	XFRM_MSG_UPDPOLICY = 0x19,
	XFRM_MSG_UPDSA = 0x1a,
	XFRM_MSG_POLEXPIRE = 0x1b,
	XFRM_MSG_FLUSHSA = 0x1c,
	XFRM_MSG_FLUSHPOLICY = 0x1d,
	XFRM_MSG_NEWAE = 0x1e,
	XFRM_MSG_GETAE = 0x1f,
	XFRM_MSG_REPORT = 0x20,
	XFRM_MSG_MIGRATE = 0x21,
	XFRM_MSG_NEWSADINFO = 0x22,
	XFRM_MSG_GETSADINFO = 0x23,
	XFRM_MSG_NEWSPDINFO = 0x24,
	XFRM_MSG_GETSPDINFO = 0x25,
	XFRM_MSG_MAPPING = 0x26,
	XFRM_MSG_MAX = 0x26,
};

// Replay-event values (km_event.data.aevent).
enum {
	XFRM_AE_UNSPEC = 0,
	XFRM_AE_RTHR = 1,
	XFRM_AE_RVAL = 2,
	XFRM_AE_LVAL = 4,
	XFRM_AE_ETHR = 8,
	XFRM_AE_CR = 16, // counters changed
	XFRM_AE_CE = 32, // report timer expired
	XFRM_AE_CU = 64,
};

// Multicast groups of the key manager's netlink socket.
enum {
	XFRMNLGRP_NONE = 0,
	XFRMNLGRP_ACQUIRE = 1,
	XFRMNLGRP_EXPIRE = 2,
	XFRMNLGRP_SA = 3,
	XFRMNLGRP_POLICY = 4,
	XFRMNLGRP_AEVENTS = 5,
	XFRMNLGRP_REPORT = 6,
	XFRMNLGRP_MIGRATE = 7,
	XFRMNLGRP_MAPPING = 8,
};

// Byte and packet limits with this value are "no limit".
#define XFRM_INF (~(u64)0)

// The legacy replay variant's bitmap has this many bits.
#define XFRM_REPLAY_LEGACY_BITS 32

// Seconds before a passed soft limit of a policy is reported again.
#define XFRM_KM_TIMEOUT 30

// Highest address family any per-family table covers.
#define XFRM_AF_MAX 40
#define NPROTO_XFRM (XFRM_AF_MAX + 1)

// ---- addresses, selectors, templates ----

typedef union {
	__be32 a4;
	__be32 a6[4];
	struct in6_addr in6;
} xfrm_address_t;
static_assert(sizeof(xfrm_address_t) == 16);

struct xfrm_selector {
	xfrm_address_t daddr;
	xfrm_address_t saddr;
	__be16 dport;
	__be16 dport_mask;
	__be16 sport;
	__be16 sport_mask;
	__u16 family;
	__u8 prefixlen_d;
	__u8 prefixlen_s;
	__u8 proto;
	int ifindex;
	u32 user; // owner uid (carried, not matched)
};
static_assert(sizeof(struct xfrm_selector) == 56);
static_assert(__builtin_offsetof(struct xfrm_selector, ifindex) == 48);

struct xfrm_mark {
	__u32 v;
	__u32 m;
};
static_assert(sizeof(struct xfrm_mark) == 8);

struct xfrm_lifetime_cfg {
	__u64 soft_byte_limit;
	__u64 hard_byte_limit;
	__u64 soft_packet_limit;
	__u64 hard_packet_limit;
	__u64 soft_add_expires_seconds;
	__u64 hard_add_expires_seconds;
	__u64 soft_use_expires_seconds;
	__u64 hard_use_expires_seconds;
};
static_assert(sizeof(struct xfrm_lifetime_cfg) == 64);

struct xfrm_lifetime_cur {
	__u64 bytes;
	__u64 packets;
	__u64 add_time;
	__u64 use_time;
};
static_assert(sizeof(struct xfrm_lifetime_cur) == 32);

struct xfrm_id {
	xfrm_address_t daddr;
	__be32 spi;
	__u8 proto;
};
static_assert(sizeof(struct xfrm_id) == 24);

struct xfrm_tmpl {
	struct xfrm_id id;
	xfrm_address_t saddr;
	unsigned short encap_family;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u8 allalgs;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};
static_assert(sizeof(struct xfrm_tmpl) == 64);

// Security label of a policy or SA (owned by it, released through the security hooks).
struct xfrm_sec_ctx {
	__u8 ctx_doi;
	__u8 ctx_alg;
	__u16 ctx_len;
	__u32 ctx_sid;
	char ctx_str[];
};

// ---- policies ----

struct xfrm_policy_walk_entry {
	struct list_head all;
	u8 dead;
};

struct xfrm_policy_walk {
	struct xfrm_policy_walk_entry walk; // cursor in policy_all; dead is always 1
	u8 type;
	u32 seq;
};

struct xfrm_policy_queue {
	struct sk_buff_head hold_queue;
	struct timer_list hold_timer; // holds a policy reference while pending
	unsigned long timeout; // jiffies
};

struct xfrm_policy {
	struct net *xp_net;
	struct hlist_node bydst; // (p) selector chain or inexact list
	struct hlist_node byidx; // (p)
	rwlock_t lock; // the timer's view of lifetimes
	atomic_t refcnt;
	struct timer_list timer; // lifetime timer; holds a reference while pending
	struct flow_cache_object flo;
	atomic_t genid; // bumped when the policy dies or its templates change
	u32 priority; // smaller = takes precedence
	u32 index; // low 3 bits = direction
	struct xfrm_mark mark;
	struct xfrm_selector selector;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct xfrm_policy_walk_entry walk; // (p) link in policy_all
	struct xfrm_policy_queue polq;
	u8 type;
	u8 action;
	u8 flags;
	u8 xfrm_nr;
	u16 family;
	struct xfrm_sec_ctx *security;
	struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
};

struct xfrmk_spdinfo {
	u32 incnt;
	u32 outcnt;
	u32 fwdcnt;
	u32 inscnt;
	u32 outscnt;
	u32 fwdscnt;
	u32 spdhcnt;
	u32 spdhmcnt;
};

// ---- SAs ----

struct xfrm_replay_state {
	__u32 oseq;
	__u32 seq;
	__u32 bitmap;
};
static_assert(sizeof(struct xfrm_replay_state) == 12);

struct xfrm_replay_state_esn {
	unsigned int bmp_len; // 32-bit words in bmp
	__u32 oseq;
	__u32 seq;
	__u32 oseq_hi;
	__u32 seq_hi;
	__u32 replay_window; // packets, at most 32 * bmp_len
	__u32 bmp[];
};
static_assert(sizeof(struct xfrm_replay_state_esn) == 24);

static inline unsigned int xfrm_replay_state_esn_len(const struct xfrm_replay_state_esn *esn)
{
	return sizeof(*esn) + esn->bmp_len * sizeof(__u32);
}

struct xfrm_algo {
	char alg_name[64];
	unsigned int alg_key_len; // bits
	char alg_key[];
};
static_assert(sizeof(struct xfrm_algo) == 68);

struct xfrm_algo_auth {
	char alg_name[64];
	unsigned int alg_key_len; // bits
	unsigned int alg_trunc_len; // bits
	char alg_key[];
};
static_assert(sizeof(struct xfrm_algo_auth) == 72);

struct xfrm_algo_aead {
	char alg_name[64];
	unsigned int alg_key_len; // bits
	unsigned int alg_icv_len; // bits
	char alg_key[];
};
static_assert(sizeof(struct xfrm_algo_aead) == 72);

static inline int xfrm_alg_len(const struct xfrm_algo *alg)
{
	return sizeof(*alg) + ((alg->alg_key_len + 7) / 8);
}

static inline int xfrm_alg_auth_len(const struct xfrm_algo_auth *alg)
{
	return sizeof(*alg) + ((alg->alg_key_len + 7) / 8);
}

static inline int aead_len(const struct xfrm_algo_aead *alg)
{
	return sizeof(*alg) + ((alg->alg_key_len + 7) / 8);
}

struct xfrm_encap_tmpl {
	__u16 encap_type;
	__be16 encap_sport;
	__be16 encap_dport;
	xfrm_address_t encap_oa;
};
static_assert(sizeof(struct xfrm_encap_tmpl) == 24);

struct xfrm_stats {
	__u32 replay_window;
	__u32 replay;
	__u32 integrity_failed;
};
static_assert(sizeof(struct xfrm_stats) == 12);

struct xfrm_address_filter {
	xfrm_address_t saddr;
	xfrm_address_t daddr;
	__u16 family;
	__u8 splen;
	__u8 dplen;
};

struct xfrm_state_walk {
	struct list_head all; // (s) link in state_all
	u8 state;
	u8 dying; // soft limit reached
	u8 proto; // walk filter
	u32 seq; // acquire sequence
	struct xfrm_address_filter *filter; // walks only; owned
};

struct xfrm_replay {
	void (*advance)(struct xfrm_state *x, __be32 net_seq);
	int (*check)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
	int (*recheck)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
	void (*notify)(struct xfrm_state *x, int event);
	int (*overflow)(struct xfrm_state *x, struct sk_buff *skb);
};

struct xfrm_state {
	struct net *xs_net;
	union {
		struct hlist_node gclist; // after deletion, in state_gc_list
		struct hlist_node bydst; // (s)
	};
	struct hlist_node bysrc; // (s)
	struct hlist_node byspi; // (s) only with a non-zero SPI
	atomic_t refcnt;
	spinlock_t lock; // guards state, lifetimes, replay data and timers
	struct xfrm_id id;
	struct xfrm_selector sel; // family 0 = any traffic
	struct xfrm_mark mark;
	u32 tfcpad;
	u32 genid; // bumped when a newer SA for the same addresses and reqid arrives
	struct xfrm_state_walk km;
	struct {
		u32 reqid;
		u8 mode;
		u8 replay_window;
		u8 aalgo, ealgo, calgo;
		u8 flags;
		u16 family; // outer family
		xfrm_address_t saddr; // outer source
		int header_len;
		int trailer_len;
		u32 extra_flags;
	} props;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_algo_auth *aalg; // owned
	struct xfrm_algo *ealg; // owned
	struct xfrm_algo *calg; // owned
	struct xfrm_algo_aead *aead; // owned
	struct xfrm_encap_tmpl *encap; // owned
	xfrm_address_t *coaddr; // owned
	struct xfrm_state *tunnel; // inner tunnel SA (referenced)
	atomic_t tunnel_users; // non-zero: kernel-owned
	struct xfrm_replay_state replay;
	struct xfrm_replay_state_esn *replay_esn; // owned
	struct xfrm_replay_state preplay; // copy last reported
	struct xfrm_replay_state_esn *preplay_esn; // owned
	const struct xfrm_replay *repl;
	u32 replay_maxage; // ticks between timer reports, 0 = none
	u32 replay_maxdiff; // new packets that force a report
	struct timer_list rtimer; // replay report timer
	u32 xflags;
	struct xfrm_stats stats;
	struct xfrm_lifetime_cur curlft;
	// Lifetime timer on the boot-time clock; it fires into the tasklet, which runs the
	// handler with the SA lock taken.
	struct hrtimer mtimer;
	struct tasklet_struct mtimer_tasklet;
	long saved_tmo; // seconds left to the soft add expiry when it was armed
	unsigned long lastused;
	const struct xfrm_type *type; // module reference held
	struct xfrm_mode *inner_mode;
	struct xfrm_mode *inner_mode_iaf;
	struct xfrm_mode *outer_mode;
	struct xfrm_sec_ctx *security;
	void *data; // the type's
};

static inline struct net *xs_net(const struct xfrm_state *x)
{
	return x->xs_net;
}

static inline struct net *xp_net(const struct xfrm_policy *xp)
{
	return xp->xp_net;
}

struct km_event {
	union {
		u32 hard;
		u32 proto;
		u32 byid;
		u32 aevent;
		u32 type;
	} data;
	u32 seq;
	u32 portid;
	u32 event;
	struct net *net;
};

struct xfrmk_sadinfo {
	u32 sadhcnt;
	u32 sadhmcnt;
	u32 sadcnt;
};

struct xfrm_migrate {
	xfrm_address_t old_daddr;
	xfrm_address_t old_saddr;
	xfrm_address_t new_daddr;
	xfrm_address_t new_saddr;
	u8 proto;
	u8 mode;
	u16 reserved;
	u32 reqid;
	u16 old_family;
	u16 new_family;
};

struct xfrm_kmaddress {
	xfrm_address_t local;
	xfrm_address_t remote;
	u32 reserved;
	u16 family;
};

// A key manager. Every slot may be empty.
struct xfrm_mgr {
	struct list_head list;
	const char *id;
	int (*notify)(struct xfrm_state *x, const struct km_event *c);
	int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp);
	// The socket option's data compiled into a policy; *dir >= 0 is its direction.
	struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
	int (*new_mapping)(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
	int (*notify_policy)(struct xfrm_policy *x, int dir, const struct km_event *c);
	int (*report)(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
	int (*migrate)(const struct xfrm_selector *sel, u8 dir, u8 type,
		       const struct xfrm_migrate *m, int num_bundles,
		       const struct xfrm_kmaddress *k);
	bool (*is_alive)(const struct km_event *c);
};

// A transform type (ESP, AH, IPcomp, the Mobile IPv6 headers).
struct xfrm_type {
	const char *description;
	struct module *owner;
	u8 proto;
	u8 flags;
	int (*init_state)(struct xfrm_state *x);
	void (*destructor)(struct xfrm_state *x);
	// Next header, -EINPROGRESS (the type resumes input later), or an error (-EBADMSG: the
	// integrity check failed).
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*reject)(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
	int (*hdr_offset)(struct xfrm_state *x, struct sk_buff *skb, u8 **nexthdr);
	u32 (*get_mtu)(struct xfrm_state *x, int size);
};

struct xfrm_state_afinfo;

// An encapsulation mode (transport, tunnel, route optimisation, BEET).
struct xfrm_mode {
	int (*input2)(struct xfrm_state *x, struct sk_buff *skb);
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output2)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	struct xfrm_state_afinfo *afinfo; // set at registration
	struct module *owner;
	unsigned int encap; // mode number
	int flags;
};

// The SA engine's per-family operations.
struct xfrm_state_afinfo {
	unsigned int family;
	unsigned int proto; // IP protocol of the family's IP-in-IP encapsulation
	__be16 eth_proto;
	struct module *owner;
	const struct xfrm_type *type_map[256]; // (t) xfrm_type_lock; RCU
	struct xfrm_mode *mode_map[XFRM_MODE_MAX]; // (m) xfrm_mode_lock; RCU
	int (*init_flags)(struct xfrm_state *x);
	void (*init_tempsel)(struct xfrm_selector *sel, const struct flowi *fl);
	void (*init_temprop)(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
			     const xfrm_address_t *daddr, const xfrm_address_t *saddr);
	int (*tmpl_sort)(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n);
	int (*state_sort)(struct xfrm_state **dst, struct xfrm_state **src, int n);
	int (*output)(struct sock *sk, struct sk_buff *skb);
	int (*output_finish)(struct sock *sk, struct sk_buff *skb);
	int (*extract_input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*extract_output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*transport_finish)(struct sk_buff *skb, int async);
	void (*local_error)(struct sk_buff *skb, u32 mtu);
};

// The policy engine's per-family operations.
struct xfrm_policy_afinfo {
	unsigned short family;
	struct dst_ops *dst_ops;
	void (*garbage_collect)(struct net *net);
	struct dst_entry *(*dst_lookup)(struct net *net, int tos, const xfrm_address_t *saddr,
					const xfrm_address_t *daddr);
	int (*get_saddr)(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr);
	void (*decode_session)(struct sk_buff *skb, struct flowi *fl, int reverse);
	int (*get_tos)(const struct flowi *fl);
	int (*init_dst)(struct net *net, struct xfrm_dst *dst);
	int (*init_path)(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len);
	int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl);
	struct dst_entry *(*blackhole_route)(struct net *net, struct dst_entry *orig);
};

// The input engine's per-family receive callback.
struct xfrm_input_afinfo {
	unsigned int family;
	struct module *owner;
	int (*callback)(struct sk_buff *skb, u8 protocol, int err);
};

// ---- bundles ----

struct xfrm_dst {
	union {
		struct dst_entry dst;
		struct rtable rt;
		struct rt6_info rt6;
	} u;
	struct dst_entry *route; // referenced
	struct flow_cache_object flo;
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX]; // referenced; first entry only
	int num_pols;
	int num_xfrms; // -1 block, 0 no transform
	struct flowi *origin; // owned
	struct xfrm_selector *partner; // owned
	u32 xfrm_genid;
	u32 policy_genid;
	u32 route_mtu_cached;
	u32 child_mtu_cached;
	u32 route_cookie;
	u32 path_cookie;
};

// Context of a flow-cache lookup of bundles.
struct xfrm_flo {
	struct dst_entry *dst_orig;
	u8 flags;
};

// ---- received packets ----

struct sec_path {
	atomic_t refcnt;
	int len;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH]; // outermost first; each referenced
};

static inline int secpath_exists(const struct sk_buff *skb)
{
	return skb->sp != NULL;
}

// Per-packet control-block views of the engine; all share the leading area.
struct xfrm_tunnel_skb_cb {
	union {
		struct inet_skb_parm h4;
		struct inet6_skb_parm h6;
	} header;
	union {
		struct ip_tunnel *ip4;
		struct ip6_tnl *ip6;
	} tunnel;
};
#define XFRM_TUNNEL_SKB_CB(__skb) ((struct xfrm_tunnel_skb_cb *)&((__skb)->cb[0]))

struct xfrm_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	union {
		struct {
			__u32 low;
			__u32 hi;
		} output; // host order
		struct {
			__be32 low;
			__be32 hi;
		} input; // network order
	} seq;
};
#define XFRM_SKB_CB(__skb) ((struct xfrm_skb_cb *)&((__skb)->cb[0]))

struct xfrm_mode_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	__be16 id;
	__be16 frag_off;
	u8 ihl;
	u8 tos;
	u8 ttl;
	u8 protocol;
	u8 optlen;
	u8 flow_lbl[3];
};
#define XFRM_MODE_SKB_CB(__skb) ((struct xfrm_mode_skb_cb *)&((__skb)->cb[0]))

struct xfrm_spi_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	unsigned int daddroff;
	unsigned int family;
};
#define XFRM_SPI_SKB_CB(__skb) ((struct xfrm_spi_skb_cb *)&((__skb)->cb[0]))

static_assert(sizeof(struct xfrm_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
static_assert(sizeof(struct xfrm_mode_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
static_assert(sizeof(struct xfrm_spi_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

// Handlers of ESP, AH and IPcomp per family.
struct xfrm4_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*input_handler)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, u32 info);
	struct xfrm4_protocol __rcu *next;
	int priority;
};

struct xfrm6_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
			   int offset, __be32 info);
	struct xfrm6_protocol __rcu *next;
	int priority;
};

// ---- small helpers ----

static inline bool xfrm_addr_equal(const xfrm_address_t *a, const xfrm_address_t *b,
				   unsigned short family)
{
	switch (family) {
	case AF_INET6:
		return ((a->a6[0] ^ b->a6[0]) | (a->a6[1] ^ b->a6[1]) | (a->a6[2] ^ b->a6[2]) |
			(a->a6[3] ^ b->a6[3])) == 0;
	case AF_INET:
	default:
		return a->a4 == b->a4;
	}
}

static inline bool xfrm_addr_any(const xfrm_address_t *addr, unsigned short family)
{
	switch (family) {
	case AF_INET:
		return addr->a4 == 0;
	case AF_INET6:
		return (addr->a6[0] | addr->a6[1] | addr->a6[2] | addr->a6[3]) == 0;
	}
	return false;
}

static inline void xfrm_flowi_addr_get(const struct flowi *fl, xfrm_address_t *saddr,
				       xfrm_address_t *daddr, unsigned short family)
{
	switch (family) {
	case AF_INET:
		saddr->a4 = fl->u.ip4.saddr;
		daddr->a4 = fl->u.ip4.daddr;
		break;
	case AF_INET6:
		saddr->in6 = fl->u.ip6.saddr;
		daddr->in6 = fl->u.ip6.daddr;
		break;
	}
}

// The first prefixlen bits of two addresses of the family are equal.
static inline bool xfrm_addr_match_prefix(const xfrm_address_t *a, const xfrm_address_t *b,
					  u8 prefixlen, unsigned short family)
{
	unsigned int words, bits, max = family == AF_INET6 ? 128 : 32;

	if (prefixlen > max)
		prefixlen = max;
	words = prefixlen / 32;
	bits = prefixlen % 32;
	for (unsigned int i = 0; i < words; i++)
		if (a->a6[i] != b->a6[i])
			return false;
	if (bits) {
		__be32 mask = htonl(~0U << (32 - bits));

		if ((a->a6[words] ^ b->a6[words]) & mask)
			return false;
	}
	return true;
}

static inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
	return !userproto || proto == userproto ||
	       (userproto == IPSEC_PROTO_ANY &&
		(proto == IPPROTO_AH || proto == IPPROTO_ESP || proto == IPPROTO_COMP));
}

static inline bool xfrm_policy_mark_match(const struct xfrm_policy *pol, u32 mark)
{
	return (mark & pol->mark.m) == pol->mark.v;
}

static inline u32 xfrm_smark_get(u32 mark, const struct xfrm_mark *m)
{
	return (mark & m->m) == m->v;
}

static inline int xfrm_policy_id2dir(u32 index)
{
	return index & 7;
}

static inline void xfrm_pol_hold(struct xfrm_policy *policy)
{
	if (policy)
		atomic_inc(&policy->refcnt);
}

extern "C" void xfrm_policy_destroy(struct xfrm_policy *policy);

static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
	if (atomic_dec_and_test(&policy->refcnt))
		xfrm_policy_destroy(policy);
}

static inline void xfrm_state_hold(struct xfrm_state *x)
{
	atomic_inc(&x->refcnt);
}

extern "C" void __xfrm_state_destroy(struct xfrm_state *x);

static inline void xfrm_state_put(struct xfrm_state *x)
{
	if (atomic_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x);
}

static inline bool xfrm_state_kern(const struct xfrm_state *x)
{
	return atomic_read(&x->tunnel_users) != 0;
}

static inline bool xfrm_sec_ctx_match(const struct xfrm_sec_ctx *s1,
				      const struct xfrm_sec_ctx *s2)
{
	return (!s1 && !s2) || (s1 && s2 && s1->ctx_sid == s2->ctx_sid &&
				s1->ctx_doi == s2->ctx_doi && s1->ctx_alg == s2->ctx_alg);
}

// Time arithmetic of lifetimes is done on the low 32 bits, as the limits are.
static inline long xfrm_now_seconds(void)
{
	return (long)get_seconds();
}

extern "C" {

// ---- policy database ----
extern unsigned int xfrm_policy_hashmax;
extern const struct flow_cache_ops xfrm_policy_fc_ops;

int xfrm_policy_init(struct net *net); // namespace tables
void xfrm_policy_fini(struct net *net);
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp);
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
					  struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx,
					  int delete_, int *err);
struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id,
				     int delete_, int *err);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
int xfrm_policy_flush(struct net *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net);
void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si);
void xfrm_policy_hash_rebuild(struct net *net);
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl,
			 unsigned short family);
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family,
					 u8 dir);
struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl,
					      u16 family, u8 dir);
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl,
					     u16 family, u8 dir, struct flow_cache_object *old_obj,
					     void *ctx);
struct xfrm_policy *xfrm_sk_policy_lookup(const struct sock *sk, int dir, const struct flowi *fl);
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);
int __xfrm_sk_clone_policy(struct sock *sk);
void __xfrm_sk_free_policy(struct xfrm_policy *pol, int dir);
// Socket creation and destruction: a child socket copies its parent's policies (non-zero when
// that fails); a socket going away deletes its own.
int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);
void __xfrm_sk_free_policies(struct sock *sk);
// In line: every socket's destruction asks, and next to no socket has a policy of its own.
static inline void xfrm_sk_free_policy(struct sock *sk)
{
	if (unlikely(READ_ONCE(sk->sk_policy[0]) || READ_ONCE(sk->sk_policy[1])))
		__xfrm_sk_free_policies(sk);
}
int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen);
void xfrm_pols_put(struct xfrm_policy **pols, int npols);
// Unlinks the policy (NULL when it was no longer linked); the caller kills it.
struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir);
void xfrm_policy_kill(struct xfrm_policy *policy);

// ---- hold queue (output lookup side) ----
// Timer function of polq.hold_timer; data is the policy.
void xfrm_policy_queue_process(unsigned long arg);
// Moves the packets held by old to new and retries them at once.
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_);

// ---- SA database ----
extern unsigned int xfrm_state_hashmax;

int xfrm_state_init(struct net *net); // namespace tables
void xfrm_state_fini(struct net *net);
struct xfrm_state *xfrm_state_alloc(struct net *net);
int __xfrm_init_state(struct xfrm_state *x, bool init_replay);
int xfrm_init_state(struct xfrm_state *x);
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x);
void xfrm_state_delete_tunnel(struct xfrm_state *x);
int xfrm_state_flush(struct net *net, u8 proto, bool task_valid);
struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr,
				     __be32 spi, u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark,
					    const xfrm_address_t *daddr,
					    const xfrm_address_t *saddr, u8 proto,
					    unsigned short family);
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family);
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, xfrm_address_t *daddr,
				       xfrm_address_t *saddr, unsigned short family, u8 mode,
				       u8 proto, u32 reqid);
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode,
				 u32 reqid, u8 proto, const xfrm_address_t *daddr,
				 const xfrm_address_t *saddr, int create, unsigned short family);
struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq);
u32 xfrm_get_acqseq(void);
int verify_spi_info(u8 proto, u32 min, u32 max);
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				   const struct flowi *fl, struct xfrm_tmpl *tmpl,
				   struct xfrm_policy *pol, int *err, unsigned short family);
int xfrm_state_check_expire(struct xfrm_state *x);
int xfrm_state_mtu(struct xfrm_state *x, int mtu);
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto,
			  struct xfrm_address_filter *filter);
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net);
void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si);
int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n,
		    unsigned short family);
int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n,
		   unsigned short family, struct net *net);
// Lifetime-timer body; exposed so that tests can drive it.
enum hrtimer_restart xfrm_timer_handler(struct hrtimer *me);

// Registries.
int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo);
struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family); // RCU read lock held
void xfrm_state_put_afinfo(struct xfrm_state_afinfo *afinfo); // drops that lock
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
int xfrm_register_mode(struct xfrm_mode *mode, int family);
int xfrm_unregister_mode(struct xfrm_mode *mode, int family);
struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family);
void xfrm_put_mode(struct xfrm_mode *mode);
const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family);
void xfrm_put_type(const struct xfrm_type *type);
int xfrm_register_km(struct xfrm_mgr *km);
int xfrm_unregister_km(struct xfrm_mgr *km);

// Key-manager calls.
void km_state_notify(struct xfrm_state *x, const struct km_event *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c);
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid);
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
bool km_is_alive(const struct km_event *c);
int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m,
	       int num_bundles, const struct xfrm_kmaddress *k);

// ---- anti-replay ----
int xfrm_init_replay(struct xfrm_state *x);
// Host order; the input engine keeps it in network order in seq.input.hi.
u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq);
// Replay timer function; data is the SA.
void xfrm_replay_timer_handler(unsigned long data);
// Reports are on while the namespace's key-manager socket has replay-event listeners.
bool xfrm_aevent_is_on(struct net *net);
extern const struct xfrm_replay xfrm_replay_legacy;
extern const struct xfrm_replay xfrm_replay_bmp;
extern const struct xfrm_replay xfrm_replay_esn;

// ---- audit ----
// Receiver of finished records (type 1415, text); NULL while auditing is off. RCU.
extern void (*xfrm_audit_sink)(int type, const char *text);
void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid);
void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid);
void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family);
void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi,
			       __be32 net_seq);
void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto);

// ---- migration ----
int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m,
		 int num_bundles, struct xfrm_kmaddress *k, struct net *net);
struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net);
struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m);

// ---- output lookup, bundles ----
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig,
			      const struct flowi *fl, const struct sock *sk, int flags);
struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig,
				    const struct flowi *fl, const struct sock *sk, int flags);
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);
int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo);
int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo);
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
void xfrm_garbage_collect(struct net *net);
void xfrm_garbage_collect_deferred(struct net *net);
extern const struct flow_cache_ops xfrm_bundle_fc_ops;

// ---- inbound check ----
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family,
			  int reverse);

// ---- input and output engines ----
int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(struct sk_buff *skb, int nexthdr);
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb);
struct sec_path *secpath_dup(struct sec_path *src);
void __secpath_destroy(struct sec_path *sp);
int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo);
int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo);
int xfrm_output(struct sock *sk, struct sk_buff *skb);
int xfrm_output_resume(struct sk_buff *skb, int err);
int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_local_error(struct sk_buff *skb, int mtu);

// ---- IPv4 ----
void xfrm4_init(void);
int xfrm4_rcv(struct sk_buff *skb);
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_output(struct sock *sk, struct sk_buff *skb);
int xfrm4_output_finish(struct sock *sk, struct sk_buff *skb);
int xfrm4_extract_header(struct sk_buff *skb);
int xfrm4_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_transport_finish(struct sk_buff *skb, int async);
void xfrm4_local_error(struct sk_buff *skb, u32 mtu);
int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
void xfrm4_protocol_init(void);

// ---- IPv6 ----
int xfrm6_init(void);
void xfrm6_fini(void);
int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi);
int xfrm6_rcv(struct sk_buff *skb);
int xfrm6_input_addr(struct sk_buff *skb, xfrm_address_t *daddr, xfrm_address_t *saddr,
		     u8 proto);
int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_find_1stfragopt(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
int xfrm6_output(struct sock *sk, struct sk_buff *skb);
int xfrm6_output_finish(struct sock *sk, struct sk_buff *skb);
int xfrm6_extract_header(struct sk_buff *skb);
int xfrm6_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_transport_finish(struct sk_buff *skb, int async);
void xfrm6_local_error(struct sk_buff *skb, u32 mtu);
void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu);
int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
int xfrm6_protocol_init(void);
void xfrm6_protocol_fini(void);

// ---- start-up, namespaces ----
void xfrm_init(void);
void xfrm_input_init(void);
int xfrm_net_init(struct net *net);
void xfrm_net_exit(struct net *net);
void *xfrm_hash_alloc(unsigned int sz);
void xfrm_hash_free(void *n, unsigned int sz);

} // extern "C"

// A packet's security path may be shared between clones; these keep the counts.
static inline void secpath_put(struct sec_path *sp)
{
	if (sp && atomic_dec_and_test(&sp->refcnt))
		__secpath_destroy(sp);
}

static inline struct sec_path *secpath_get(struct sec_path *sp)
{
	if (sp)
		atomic_inc(&sp->refcnt);
	return sp;
}
