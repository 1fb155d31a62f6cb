// Flow keys: what a route or policy lookup is asked about (interfaces, mark, addresses, ports),
// one layout per family behind a common head, and the flow cache that remembers per flow what
// the IPsec policy engine resolved.
//
// The flow cache compares keys word by word over the family's key size, so every key layout
// here is fully initialised by its users (padding included) and its size is fixed.
#pragma once
#include <norvo/types.h>
#include <norvo/in6.h>
#include <norvo/atomic.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/mutex.h>
#include <norvo/timer_types.h>
#include <norvo/workqueue_types.h>
#include <norvo/notifier.h>
#include <norvo/interrupt.h>
#include <norvo/rwlock.h>
#include <net/dst_ops.h>
#include <net/netns/xfrm.h>

struct net;
struct sock;
struct ctl_table_header;

struct flowi_common {
	int flowic_oif;
	int flowic_iif;
	__u32 flowic_mark;
	__u8 flowic_tos;
	__u8 flowic_scope;
	__u8 flowic_proto;
	__u8 flowic_flags;
	__u32 flowic_secid;
};
static_assert(sizeof(struct flowi_common) == 20);

enum {
	FLOWI_FLAG_ANYSRC = 0x01,
	FLOWI_FLAG_KNOWN_NH = 0x02,
};

union flowi_uli {
	struct {
		__be16 dport;
		__be16 sport;
	} ports;
	struct {
		__u8 type;
		__u8 code;
	} icmpt;
	struct {
		__le16 dport;
		__le16 sport;
	} dnports;
	__be32 spi;
	__be32 gre_key;
	struct {
		__u8 type;
	} mht;
};
static_assert(sizeof(union flowi_uli) == 4);

struct flowi4 {
	struct flowi_common __fl_common;
#define flowi4_oif __fl_common.flowic_oif
#define flowi4_iif __fl_common.flowic_iif
#define flowi4_mark __fl_common.flowic_mark
#define flowi4_tos __fl_common.flowic_tos
#define flowi4_scope __fl_common.flowic_scope
#define flowi4_proto __fl_common.flowic_proto
#define flowi4_flags __fl_common.flowic_flags
#define flowi4_secid __fl_common.flowic_secid
	__be32 saddr;
	__be32 daddr;
	union flowi_uli uli;
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
#define fl4_icmp_type uli.icmpt.type
#define fl4_icmp_code uli.icmpt.code
#define fl4_ipsec_spi uli.spi
#define fl4_mh_type uli.mht.type
#define fl4_gre_key uli.gre_key
};
static_assert(sizeof(struct flowi4) == 8 * 4);

// Two flows alike in everything but the ports (or what else shares their place): word by
// word, all of whose bytes flowi4_init_output sets.
static inline bool flowi4_same_but_ports(const struct flowi4 *a, const struct flowi4 *b)
{
	const u32 *x = (const u32 *)a, *y = (const u32 *)b;
	u32 d = 0;

	static_assert(offsetof(struct flowi4, uli) == 7 * 4);
	// Written out: as a loop its counter and test cost more than the words' compares.
#pragma GCC unroll 7
	for (int i = 0; i < 7; i++)
		d |= x[i] ^ y[i];
	return !d;
}

struct flowi6 {
	struct flowi_common __fl_common;
#define flowi6_oif __fl_common.flowic_oif
#define flowi6_iif __fl_common.flowic_iif
#define flowi6_mark __fl_common.flowic_mark
#define flowi6_tos __fl_common.flowic_tos
#define flowi6_scope __fl_common.flowic_scope
#define flowi6_proto __fl_common.flowic_proto
#define flowi6_flags __fl_common.flowic_flags
#define flowi6_secid __fl_common.flowic_secid
	struct in6_addr daddr;
	struct in6_addr saddr;
	__be32 flowlabel;
	union flowi_uli uli;
#define fl6_sport uli.ports.sport
#define fl6_dport uli.ports.dport
#define fl6_icmp_type uli.icmpt.type
#define fl6_icmp_code uli.icmpt.code
#define fl6_ipsec_spi uli.spi
#define fl6_mh_type uli.mht.type
#define fl6_gre_key uli.gre_key
};
static_assert(sizeof(struct flowi6) == 15 * 4);

struct flowidn {
	struct flowi_common __fl_common;
#define flowidn_oif __fl_common.flowic_oif
#define flowidn_iif __fl_common.flowic_iif
#define flowidn_mark __fl_common.flowic_mark
#define flowidn_scope __fl_common.flowic_scope
#define flowidn_proto __fl_common.flowic_proto
#define flowidn_flags __fl_common.flowic_flags
	__le16 daddr;
	__le16 saddr;
	union flowi_uli uli;
#define fld_sport uli.ports.sport
#define fld_dport uli.ports.dport
};
static_assert(sizeof(struct flowidn) == 7 * 4);

struct flowi {
	union {
		struct flowi_common __fl_common;
		struct flowi4 ip4;
		struct flowi6 ip6;
		struct flowidn dn;
	} u;
#define flowi_oif u.__fl_common.flowic_oif
#define flowi_iif u.__fl_common.flowic_iif
#define flowi_mark u.__fl_common.flowic_mark
#define flowi_tos u.__fl_common.flowic_tos
#define flowi_scope u.__fl_common.flowic_scope
#define flowi_proto u.__fl_common.flowic_proto
#define flowi_flags u.__fl_common.flowic_flags
#define flowi_secid u.__fl_common.flowic_secid
} __attribute__((__aligned__(BITS_PER_LONG / 8)));
static_assert(sizeof(struct flowi) == 60);

static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4)
{
	return (struct flowi *)fl4;
}

static inline struct flowi *flowi6_to_flowi(struct flowi6 *fl6)
{
	return (struct flowi *)fl6;
}

static inline struct flowi *flowidn_to_flowi(struct flowidn *fldn)
{
	return (struct flowi *)fldn;
}

// ---- the flow cache ----

enum {
	FLOW_DIR_IN = 0,
	FLOW_DIR_OUT = 1,
	FLOW_DIR_FWD = 2,
};

struct flow_cache_ops;

// Embedded by the user in its own record; the cache keeps one hold on it.
struct flow_cache_object {
	const struct flow_cache_ops *ops;
};

struct flow_cache_ops {
	// The object with a new hold for the caller, or NULL when it may no longer be used.
	struct flow_cache_object *(*get)(struct flow_cache_object *flo);
	int (*check)(struct flow_cache_object *flo);
	// Drops the cache's hold.
	void (*delete_)(struct flow_cache_object *flo); // "delete" is a C++ keyword
};

// Returns NULL, an ERR_PTR, or an object with two holds (one for the cache, one for the
// caller). The cache's hold on oldobj passes to the resolver.
typedef struct flow_cache_object *(*flow_resolve_t)(struct net *net, const struct flowi *key,
						    u16 family, u8 dir,
						    struct flow_cache_object *oldobj, void *ctx);

struct flow_cache_entry;

struct flow_cache_percpu {
	struct hlist_head *hash_table; // (p) this CPU, bottom halves off
	int hash_count;
	u32 hash_rnd;
	int hash_rnd_recalc;
	struct tasklet_struct flush_tasklet;
};

struct flow_cache {
	u32 hash_shift;
	struct flow_cache_percpu __percpu *percpu;
	struct notifier_block hotcpu_notifier;
	int low_watermark;
	int high_watermark;
	struct timer_list rnd_timer;
};

// The namespace's IPsec state as far as the flow cache uses it.
struct netns_xfrm {
	struct flow_cache flow_cache_global;
	atomic_t flow_cache_genid; // entries resolved under another value are stale
	struct list_head flow_cache_gc_list; // (g) flow_cache_gc_lock
	spinlock_t flow_cache_gc_lock;
	struct work_struct flow_cache_gc_work;
	struct work_struct flow_cache_flush_work;
	struct mutex flow_flush_sem;

	// The SA database: (s) xfrm_state_lock, bottom halves off.
	struct list_head state_all; // (s) newest first; walk cursors interleaved
	struct hlist_head *state_bydst; // (s)
	struct hlist_head *state_bysrc; // (s)
	struct hlist_head *state_byspi; // (s)
	unsigned int state_hmask; // (s) shared by the three tables
	unsigned int state_num; // (s) hashed SAs
	struct work_struct state_hash_work;
	struct hlist_head state_gc_list; // (g) the global xfrm_state_gc_lock
	struct work_struct state_gc_work;

	// The policy database: (p) xfrm_policy_lock, bottom halves off.
	struct list_head policy_all; // (p) newest first; walk cursors interleaved
	struct hlist_head *policy_byidx; // (p)
	unsigned int policy_idx_hmask; // (p)
	struct hlist_head policy_inexact[XFRM_POLICY_MAX]; // (p) priority order
	struct xfrm_policy_hash policy_bydst[XFRM_POLICY_MAX]; // (p)
	unsigned int policy_count[XFRM_POLICY_MAX * 2]; // (p) socket policies at 3 + dir
	struct work_struct policy_hash_work;
	struct xfrm_policy_hthresh policy_hthresh;

	struct sock *nlsk; // (r) the key manager's netlink socket, RCU
	struct sock *nlsk_stash;

	u32 sysctl_aevent_etime;
	u32 sysctl_aevent_rseqth;
	int sysctl_larval_drop;
	u32 sysctl_acq_expires;
	struct ctl_table_header *sysctl_hdr;

	struct dst_ops xfrm4_dst_ops;
	struct dst_ops xfrm6_dst_ops;
	spinlock_t xfrm_state_lock;
	rwlock_t xfrm_policy_lock;
	struct mutex xfrm_cfg_mutex;
};

extern "C" {
int flow_cache_init(struct net *net);
void flow_cache_fini(struct net *net);
struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family,
					    u8 dir, flow_resolve_t resolver, void *ctx);
void flow_cache_flush(struct net *net);
void flow_cache_flush_deferred(struct net *net);
}
