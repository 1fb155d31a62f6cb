// Neighbour tables: the map from a protocol address on a device to a link-layer address with a
// reachability state, shared by the protocols that resolve addresses (ARP, neighbour discovery).
// Each protocol registers one `neigh_table`; the generic code keeps its entries in a hash table
// that grows on demand, drives each entry's state machine, queues packets while an entry is
// unresolved, and bounds the table by garbage collection.
//
// Locks (outer to inner): the table's `lock` (hash chains, parameter lists, proxy buckets), then
// an entry's `lock` (state, queue, timer, header cache). An entry's link-layer address is also
// guarded by `ha_lock`, so that output reads it without the entry lock. Readers find entries
// under RCU with bottom halves off and take references only while the count is not zero.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/rwlock.h>
#include <norvo/seqlock.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/rcupdate.h>
#include <norvo/percpu.h>
#include <norvo/seq_file_net.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/rtnl_link.h> // ndmsg, NDA_*, NUD_PERMANENT

// ---- Reachability states (also the netlink ndm_state values) ----

#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
// NUD_PERMANENT 0x80 comes with the forwarding-database messages.
#define NUD_NONE 0x00

// States in which the entry's timer runs.
#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
// States with a usable link-layer address.
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
// States in which output goes out without confirming reachability.
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)
static_assert(NUD_IN_TIMER == 0x1B && NUD_VALID == 0xDE && NUD_CONNECTED == 0xC2);

// Entry flags (`neighbour.flags`, ndm_flags).
#define NTF_USE 0x01
// NTF_SELF 0x02 and NTF_MASTER 0x04 come with the forwarding-database messages.
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_ROUTER 0x80

// ---- Parameters ----

// Indexes of the per-device parameters: the first NEIGH_VAR_DATA_MAX address `neigh_parms.data`,
// the rest name sysctl files only.
enum {
	NEIGH_VAR_MCAST_PROBES = 0,
	NEIGH_VAR_UCAST_PROBES = 1,
	NEIGH_VAR_APP_PROBES = 2,
	NEIGH_VAR_MCAST_REPROBES = 3,
	NEIGH_VAR_RETRANS_TIME = 4,
	NEIGH_VAR_BASE_REACHABLE_TIME = 5,
	NEIGH_VAR_DELAY_PROBE_TIME = 6,
	NEIGH_VAR_GC_STALETIME = 7,
	NEIGH_VAR_QUEUE_LEN_BYTES = 8,
	NEIGH_VAR_PROXY_QLEN = 9,
	NEIGH_VAR_ANYCAST_DELAY = 10,
	NEIGH_VAR_PROXY_DELAY = 11,
	NEIGH_VAR_LOCKTIME = 12,
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
	NEIGH_VAR_QUEUE_LEN = 13,
	NEIGH_VAR_RETRANS_TIME_MS = 14,
	NEIGH_VAR_BASE_REACHABLE_TIME_MS = 15,
	NEIGH_VAR_GC_INTERVAL = 16,
	NEIGH_VAR_GC_THRESH1 = 17,
	NEIGH_VAR_GC_THRESH2 = 18,
	NEIGH_VAR_GC_THRESH3 = 19,
	NEIGH_VAR_MAX = 20,
};

// The size of one full Ethernet frame in a buffer (1514 bytes plus the rounded buffer header
// and shared information): the unit in which packet counts and byte limits convert.
#define NEIGH_SKB_UNIT 1898
#define NEIGH_QUEUE_LEN_MAX (0x7fffffff / NEIGH_SKB_UNIT)

struct neigh_table;
struct neighbour;

// One parameter set: the table's default (embedded in the table, `dev` NULL) or a device's copy.
struct neigh_parms {
	struct net *net; // namespace
	struct net_device *dev; // NULL for the default set; a reference is held
	struct list_head list; // (table lock) member of tbl->parms_list
	int (*neigh_setup)(struct neighbour *);
	void (*neigh_cleanup)(struct neighbour *);
	struct neigh_table *tbl;
	void *sysctl_table; // the registered sysctl table or NULL
	int dead; // released: no new entry may use it
	atomic_t refcnt;
	struct callback_head callback_head;
	int reachable_time; // jiffies, randomised around the base reachable time
	int data[NEIGH_VAR_DATA_MAX]; // read without locks
	unsigned long data_state[(NEIGH_VAR_DATA_MAX + BITS_PER_LONG - 1) / BITS_PER_LONG];
};

#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])

static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
	set_bit(index, p->data_state);
	p->data[index] = val;
}

#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)

static inline void neigh_parms_data_state_setall(struct neigh_parms *p)
{
	for (unsigned int i = 0; i < sizeof(p->data_state) / sizeof(p->data_state[0]); i++)
		p->data_state[i] = ~0UL;
}

static inline void neigh_parms_data_state_cleanall(struct neigh_parms *p)
{
	for (unsigned int i = 0; i < sizeof(p->data_state) / sizeof(p->data_state[0]); i++)
		p->data_state[i] = 0;
}

// ---- Statistics ----

struct neigh_statistics {
	unsigned long allocs; // entries allocated
	unsigned long destroys; // entries destroyed
	unsigned long hash_grows; // hash-table doublings
	unsigned long res_failed; // resolutions that failed
	unsigned long lookups;
	unsigned long hits; // lookups that found an entry
	unsigned long rcv_probes_mcast; // counted by the protocols
	unsigned long rcv_probes_ucast; // counted by the protocols
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards; // packets dropped from an unresolved entry's queue
};

#define NEIGH_CACHE_STAT_INC(tbl, field) this_cpu_inc((tbl)->stats->field)

// ---- Entries ----

#define NEIGH_HA_LEN 32

struct neighbour {
	struct neighbour __rcu *next; // (table lock; RCU readers) hash chain
	struct neigh_table *tbl;
	struct neigh_parms *parms; // a reference is held
	unsigned long confirmed; // jiffies: reachability last confirmed
	unsigned long updated; // jiffies: state or address last changed
	rwlock_t lock; // state, queue, timer, header cache
	atomic_t refcnt; // the hash table's own reference counts 1
	struct sk_buff_head arp_queue; // (lock) packets waiting; its own lock is not used
	unsigned int arp_queue_len_bytes; // (lock) truesize sum of arp_queue
	struct timer_list timer; // (lock) a pending timer holds a reference
	unsigned long used; // jiffies: last output through the entry
	atomic_t probes; // solicitations in the current resolution
	u8 flags; // NTF_*
	u8 nud_state; // (lock) NUD_*
	u8 type; // address type, set by the protocol's constructor
	u8 dead; // (lock) 1 while not in the hash table
	seqlock_t ha_lock;
	unsigned char ha[NEIGH_HA_LEN] __attribute__((aligned(8))); // (ha_lock)
	struct hh_cache hh; // (lock; readers hh.hh_lock)
	int (*output)(struct neighbour *, struct sk_buff *);
	const struct neigh_ops *ops;
	struct callback_head rcu;
	struct net_device *dev; // a reference is held
	u8 primary_key[0]; // tbl->key_len bytes of protocol address
};

struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *, struct sk_buff *);
	void (*error_report)(struct neighbour *, struct sk_buff *);
	int (*output)(struct neighbour *, struct sk_buff *);
	int (*connected_output)(struct neighbour *, struct sk_buff *);
};

// A proxy entry: an address this host answers for on behalf of others.
struct pneigh_entry {
	struct pneigh_entry *next; // (table lock) bucket chain
	struct net *net;
	struct net_device *dev; // NULL: any device of the namespace; a reference is held
	u8 flags; // NTF_*
	u8 key[0]; // tbl->key_len bytes
};

// ---- Tables ----

#define NEIGH_NUM_HASH_RND 4
#define PNEIGH_HASHMASK 0xF

struct neigh_hash_table {
	struct neighbour __rcu **hash_buckets; // 2^hash_shift chain heads
	unsigned int hash_shift;
	// 32 - hash_shift: the low bits of a hash that its chain's index drops. Kept beside the
	// shift, so that every transmit's lookup shifts by it as read.
	unsigned int hash_drop;
	u32 hash_rnd[NEIGH_NUM_HASH_RND]; // seeds, each with bit 0 set
	struct callback_head rcu;
};

struct neigh_table {
	int family;
	int entry_size; // bytes of an entry before the device's private area; 0 at init: computed
	int key_len;
	__be16 protocol; // link-layer protocol of the headers the entries build
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
	bool (*key_eq)(const struct neighbour *, const void *pkey);
	int (*constructor)(struct neighbour *);
	int (*pconstructor)(struct pneigh_entry *);
	void (*pdestructor)(struct pneigh_entry *);
	void (*proxy_redo)(struct sk_buff *skb);
	const char *id; // also the name of /proc/net/stat/<id>
	struct neigh_parms parms; // the default set
	struct list_head parms_list; // (lock) every parameter set, the default first
	int gc_interval; // jiffies; reported, not used by the collector
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush; // (lock) jiffies of the last forced collection
	struct delayed_work gc_work;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue; // its own lock
	atomic_t entries; // entries allocated
	rwlock_t lock;
	unsigned long last_rand; // (lock) jiffies of the last re-randomisation of reachable times
	struct neigh_statistics __percpu *stats;
	struct neigh_hash_table __rcu *nht; // replaced under lock, freed after a grace period
	struct pneigh_entry **phash_buckets; // (lock) PNEIGH_HASHMASK + 1 proxy chains
	struct proc_dir_entry *pde; // /proc/net/stat/<id>
};

// The registered tables by index; NEIGH_LINK_TABLE means "no table": the link-layer header is
// built directly.
enum {
	NEIGH_ARP_TABLE = 0,
	NEIGH_ND_TABLE = 1,
	NEIGH_DN_TABLE = 2,
	NEIGH_NR_TABLES,
	NEIGH_LINK_TABLE = NEIGH_NR_TABLES,
};

// The header cache and addresses are aligned as the link layer reads them.
#define NEIGH_PRIV_ALIGN sizeof(long long)
#define NEIGH_ENTRY_SIZE(size) ALIGN((size), NEIGH_PRIV_ALIGN)

static inline void *neighbour_priv(const struct neighbour *n)
{
	return (char *)n + n->tbl->entry_size;
}

// neigh_update flags.
#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER 0x40000000
#define NEIGH_UPDATE_F_ADMIN 0x80000000

// Update events on the netevent chain.
// (NETEVENT_NEIGH_UPDATE comes with the chain in <norvo/netdevice.h>.)

// ---- User-visible records (routing netlink) ----

struct nda_cacheinfo {
	u32 ndm_confirmed; // user ticks since confirmed
	u32 ndm_used;
	u32 ndm_updated;
	u32 ndm_refcnt; // references minus the table's own
};
static_assert(sizeof(struct nda_cacheinfo) == 16);

struct ndtmsg {
	u8 ndtm_family;
	u8 ndtm_pad1;
	u16 ndtm_pad2;
};
static_assert(sizeof(struct ndtmsg) == 4);

struct ndt_config {
	u16 ndtc_key_len;
	u16 ndtc_entry_size;
	u32 ndtc_entries;
	u32 ndtc_last_flush; // ms since
	u32 ndtc_last_rand; // ms since
	u32 ndtc_hash_rnd;
	u32 ndtc_hash_mask;
	u32 ndtc_hash_chain_gc;
	u32 ndtc_proxy_qlen;
};
static_assert(sizeof(struct ndt_config) == 32);

struct ndt_stats {
	u64 ndts_allocs;
	u64 ndts_destroys;
	u64 ndts_hash_grows;
	u64 ndts_res_failed;
	u64 ndts_lookups;
	u64 ndts_hits;
	u64 ndts_rcv_probes_mcast;
	u64 ndts_rcv_probes_ucast;
	u64 ndts_periodic_gc_runs;
	u64 ndts_forced_gc_runs;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct ndt_stats) == 80);

enum {
	NDTA_UNSPEC = 0,
	NDTA_NAME = 1,
	NDTA_THRESH1 = 2,
	NDTA_THRESH2 = 3,
	NDTA_THRESH3 = 4,
	NDTA_CONFIG = 5,
	NDTA_PARMS = 6,
	NDTA_STATS = 7,
	NDTA_GC_INTERVAL = 8,
	NDTA_PAD = 9,
};
#define NDTA_MAX NDTA_GC_INTERVAL

enum {
	NDTPA_UNSPEC = 0,
	NDTPA_IFINDEX = 1,
	NDTPA_REFCNT = 2,
	NDTPA_REACHABLE_TIME = 3,
	NDTPA_BASE_REACHABLE_TIME = 4,
	NDTPA_RETRANS_TIME = 5,
	NDTPA_GC_STALETIME = 6,
	NDTPA_DELAY_PROBE_TIME = 7,
	NDTPA_QUEUE_LEN = 8,
	NDTPA_APP_PROBES = 9,
	NDTPA_UCAST_PROBES = 10,
	NDTPA_MCAST_PROBES = 11,
	NDTPA_ANYCAST_DELAY = 12,
	NDTPA_PROXY_DELAY = 13,
	NDTPA_PROXY_QLEN = 14,
	NDTPA_LOCKTIME = 15,
	NDTPA_QUEUE_LENBYTES = 16,
	NDTPA_MCAST_REPROBES = 17,
};
#define NDTPA_MAX NDTPA_MCAST_REPROBES

// ---- Proxy queue control block ----

struct neighbour_cb {
	unsigned long sched_next; // jiffies at which to process
	unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->cb)

// ---- /proc listing iterator state ----

#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004

struct neigh_seq_state {
	struct seq_net_private p;
	struct neigh_table *tbl;
	struct neigh_hash_table *nht;
	void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
	unsigned int bucket;
	unsigned int flags;
};

extern "C" {

// ---- Tables and entries ----

extern struct neigh_table *neigh_tables[NEIGH_NR_TABLES];

void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neigh_hash_table *neigh_hash_alloc(unsigned int shift);
void neigh_hash_free_rcu(struct callback_head *head);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
				 bool want_ref);
void neigh_destroy(struct neighbour *neigh);
void neigh_cleanup_and_release(struct neighbour *neigh);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
// The table of an address family (2, 10, 12), or NULL.
struct neigh_table *neigh_find_table(int family);

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl,
		      unsigned int neigh_seq_flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);

// ---- State machine and output ----

int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb);
int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags);
void neigh_timer_handler(unsigned long arg);
void neigh_probe(struct neighbour *neigh);
void neigh_invalidate(struct neighbour *neigh);
void __neigh_set_probe_once(struct neighbour *neigh);
void neigh_add_timer(struct neighbour *n, unsigned long when);
int neigh_del_timer(struct neighbour *n);
unsigned long neigh_rand_reach_time(unsigned long base);
int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr,
				 struct net_device *dev);
int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb);
// The netevent chain's neighbour-update event and an RTM_NEWNEIGH message.
void neigh_update_notify(struct neighbour *neigh);

// ---- Parameters, sysctls, proxy entries (neigh_params.cc) ----

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler);
void neigh_sysctl_unregister(struct neigh_parms *p);
int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			loff_t *ppos);
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write, void __user *buffer,
				       size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write, void __user *buffer,
				    size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos);
int neigh_proc_base_reachable_time(struct ctl_table *ctl, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos);

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				   struct net_device *dev, int creat);
struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				     struct net_device *dev);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key,
		  struct net_device *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);
void neigh_proxy_process(unsigned long arg);
void pneigh_queue_purge(struct sk_buff_head *list);
// Proxy bucket of a key: its last four bytes folded to four bits.
u32 pneigh_hash(const void *pkey, int key_len);

// ---- Netlink (neigh_netlink.cc) ----

int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type,
		    unsigned int flags);
void __neigh_notify(struct neighbour *n, int type, int flags);
void neigh_app_ns(struct neighbour *n);
int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh);
int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh);
int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb);
int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb);
int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh);
void neigh_init(void);

} // extern "C"

// ---- Inline helpers ----

static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey,
					     struct net_device *dev)
{
	return __neigh_create(tbl, pkey, dev, true);
}

static inline void neigh_release(struct neighbour *neigh)
{
	if (atomic_dec_and_test(&neigh->refcnt))
		neigh_destroy(neigh);
}

static inline struct neighbour *neigh_clone(struct neighbour *neigh)
{
	if (neigh)
		atomic_inc(&neigh->refcnt);
	return neigh;
}

#define neigh_hold(n) atomic_inc(&(n)->refcnt)

static inline struct neigh_parms *neigh_parms_clone(struct neigh_parms *parms)
{
	atomic_inc(&parms->refcnt);
	return parms;
}

static inline void neigh_parms_put(struct neigh_parms *parms)
{
	if (atomic_dec_and_test(&parms->refcnt))
		kfree(parms);
}

static inline struct net *neigh_parms_net(const struct neigh_parms *parms)
{
	return read_pnet(&parms->net);
}

static inline struct net *pneigh_net(const struct pneigh_entry *pneigh)
{
	return read_pnet(&pneigh->net);
}

// Output: record the use, then resolve unless the entry is usable as it is.
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	unsigned long now = jiffies;

	if (READ_ONCE(neigh->used) != now)
		WRITE_ONCE(neigh->used, now);
	if (!(READ_ONCE(neigh->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(neigh, skb);
	return 0;
}

// The entry's stamp is compared with the clock in memory, read once as READ_ONCE reads it: the
// stamp is nearly always this tick's already, and its load went to a register for the compare.
static inline void neigh_confirm(struct neighbour *neigh)
{
	if (!neigh)
		return;
	unsigned long now = jiffies;
	bool same;

	asm volatile("cmpl %2, %1" : "=@ccz"(same) : "m"(neigh->confirmed), "r"(now));
	if (!same)
		WRITE_ONCE(neigh->confirmed, jiffies);
}

static inline void neigh_set_probe_once(struct neighbour *neigh)
{
	write_lock_bh(&neigh->lock);
	__neigh_set_probe_once(neigh);
	write_unlock_bh(&neigh->lock);
}

// The header's bytes in front of the data. Small headers sit in the last HH_DATA_MOD bytes: one
// fixed-size copy.
static __always_inline void neigh_hh_copy_bytes(const struct hh_cache *hh, unsigned int hh_len,
						struct sk_buff *skb)
{
	if (likely(hh_len <= HH_DATA_MOD)) {
		memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
	} else {
		unsigned int hh_alen = HH_DATA_ALIGN(hh_len);

		memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
	}
}

// Copies the cached link-layer header, consistently, into the room in front of the packet's
// data, which the caller has made sure of; its length, for the caller to push.
static __always_inline unsigned int neigh_hh_copy(const struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned int seq;
	unsigned int hh_len;

	do {
		seq = read_seqcount_begin(&hh->hh_lock);
		hh_len = hh->hh_len;
		neigh_hh_copy_bytes(hh, hh_len, skb);
	} while (read_seqcount_retry(&hh->hh_lock, seq));
	return hh_len;
}

// A small header's block of HH_DATA_MOD bytes, word by word through one register, into the
// block that ends at data: the compiler's copy took a register a word, and the hand-off around
// it, short of registers, kept the packet and the sequence in stack slots for it. The block is
// addressed below the data, which the caller holds, so that its start is not worked out into a
// register first.
static __always_inline void neigh_hh_copy_small(unsigned char *data, const void *from)
{
	struct hh_block {
		u32 w[HH_DATA_MOD / 4];
	};
	static_assert(HH_DATA_MOD == 16);
	u32 word;

	asm volatile("movl 0(%[from]), %[word]\n\t"
		     "movl %[word], -16(%[data])\n\t"
		     "movl 4(%[from]), %[word]\n\t"
		     "movl %[word], -12(%[data])\n\t"
		     "movl 8(%[from]), %[word]\n\t"
		     "movl %[word], -8(%[data])\n\t"
		     "movl 12(%[from]), %[word]\n\t"
		     "movl %[word], -4(%[data])"
		     : [word] "=&r"(word), "=m"(*(struct hh_block *)(data - HH_DATA_MOD))
		     : [from] "r"(from), [data] "r"(data), "m"(*(const struct hh_block *)from));
}

// neigh_hh_copy for an entry that may have no usable header: 0 when it is not connected or
// has no cached header, and nothing copied. The length the copy reads inside its consistent
// section is the one tested, so that the hand-off reads it once.
static __always_inline unsigned int neigh_hh_copy_usable(const struct neighbour *n,
							 struct sk_buff *skb)
{
	const struct hh_cache *hh = &n->hh;
	unsigned int seq;
	unsigned int hh_len;

	if (!(READ_ONCE(n->nud_state) & NUD_CONNECTED))
		return 0;
	for (;;) {
		seq = read_seqcount_begin(&hh->hh_lock);
		// Pairs with the release that publishes a filled header: what the length shows was
		// written before it. A header is cached once and never taken away again.
		hh_len = smp_load_acquire(&hh->hh_len);
		// A small header, the usual one, is told by one compare that rules out none as well;
		// its copy returns on its own, so that the caller's test of the length is answered.
		if (likely(hh_len - 1 < HH_DATA_MOD)) {
			neigh_hh_copy_small(skb->data, hh->hh_data);
			if (likely(!read_seqcount_retry(&hh->hh_lock, seq)))
				return hh_len;
			continue;
		}
		if (unlikely(!hh_len))
			return 0;
		neigh_hh_copy_bytes(hh, hh_len, skb);
		if (!read_seqcount_retry(&hh->hh_lock, seq))
			return hh_len;
	}
}

// Puts the cached link-layer header in front of the packet.
static inline void neigh_hh_push(const struct hh_cache *hh, struct sk_buff *skb)
{
	skb_push(skb, neigh_hh_copy(hh, skb));
}

// Transmit through the cached link-layer header.
static inline int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
	neigh_hh_push(hh, skb);
	return dev_queue_xmit(skb);
}

// Whether the entry is connected and has a cached header to send through.
static inline bool neigh_hh_usable(const struct neighbour *n)
{
	return (READ_ONCE(n->nud_state) & NUD_CONNECTED) && READ_ONCE(n->hh.hh_len);
}

// The output for a found entry: the cached header when the entry is connected and has one.
static inline int neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	if (neigh_hh_usable(n))
		return neigh_hh_output(&n->hh, skb);
	return n->output(n, skb);
}

static inline struct neighbour *__neigh_lookup(struct neigh_table *tbl, const void *pkey,
					       struct net_device *dev, int creat)
{
	struct neighbour *n = neigh_lookup(tbl, pkey, dev);

	if (n || !creat)
		return n;
	n = neigh_create(tbl, pkey, dev);
	return IS_ERR(n) ? NULL : n;
}

static inline void neigh_ha_snapshot(char *dst, const struct neighbour *n,
				     const struct net_device *dev)
{
	unsigned int seq;

	do {
		seq = read_seqbegin(&n->ha_lock);
		memcpy(dst, n->ha, dev->addr_len);
	} while (read_seqretry(&n->ha_lock, seq));
}

// Lock-free lookup for callers already under rcu_read_lock_bh: no reference is taken.
static inline struct neighbour *___neigh_lookup_noref(
	struct neigh_table *tbl, bool (*key_eq)(const struct neighbour *n, const void *pkey),
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd),
	const void *pkey, struct net_device *dev)
{
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
	struct neighbour *n;
	u32 hash_val;

	hash_val = hash(pkey, dev, nht->hash_rnd) >> nht->hash_drop;
	// The chain's head by a relaxed atomic load, as rcu_dereference_bh reads it but that the
	// compiler takes through the bucket's index, where the volatile read had it work the
	// bucket's address out first.
	for (n = __atomic_load_n(&nht->hash_buckets[hash_val], __ATOMIC_RELAXED); n;
	     n = rcu_dereference_bh(n->next)) {
		if (n->dev == dev && key_eq(n, pkey))
			return n;
	}
	return NULL;
}

static inline struct neighbour *__neigh_lookup_noref(struct neigh_table *tbl, const void *pkey,
						     struct net_device *dev)
{
	return ___neigh_lookup_noref(tbl, tbl->key_eq, tbl->hash, pkey, dev);
}
