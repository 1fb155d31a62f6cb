// The protocol-independent fragment reassembly engine: a fixed hash of reassembly queues shared
// by every namespace of one protocol, per-namespace memory accounting against a high and a low
// threshold, a per-queue expiry timer, an eviction worker and periodic re-keying of the hash.
//
// Locks: a bucket's chain_lock guards its chain; a queue's own lock guards its contents (the
// bucket lock is not held while fragments are queued); rnd_seqlock guards the seed and so the
// bucket every queue sits in. Only re-keying nests two bucket locks. A queue is referenced by
// its finder, the hash table and its armed timer.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/seqlock.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/ktime.h>
#include <norvo/percpu_counter.h>
#include <norvo/sysctl.h>

struct sk_buff;
struct kmem_cache;
struct net;
struct net_device;
struct ctl_table;
struct ctl_table_header;

// One namespace's share of one protocol's reassembly.
struct netns_frags {
	struct percpu_counter mem; // bytes held; read approximately on the fast path
	int timeout; // jiffies, from a queue's creation
	int high_thresh; // no new queue above this
	int low_thresh; // eviction down to this; 0 makes every queue evictable
};

// Queue state bits.
enum : u8 {
	INET_FRAG_FIRST_IN = 1,
	INET_FRAG_LAST_IN = 2,
	INET_FRAG_COMPLETE = 4,
	INET_FRAG_EVICTED = 8,
};

struct inet_frag_queue {
	spinlock_t lock;
	struct timer_list timer;
	struct hlist_node list; // on its bucket's chain
	atomic_t refcnt;
	struct sk_buff *fragments; // sorted by offset, through next
	struct sk_buff *fragments_tail;
	ktime_t stamp; // arrival of the last fragment
	int len; // payload length known so far; final once LAST_IN
	int meat; // payload bytes held
	u8 flags;
	u16 max_size; // largest DF fragment (payload + header); 0: none had DF
	struct netns_frags *net;
};

#define INETFRAGS_HASHSZ 1024
// Longer chains are refused and make the hash re-key itself.
#define INETFRAGS_MAXDEPTH 128

struct inet_frag_bucket {
	struct hlist_head chain;
	spinlock_t chain_lock;
};

struct inet_frags {
	struct inet_frag_bucket hash[INETFRAGS_HASHSZ];
	struct work_struct frags_work;
	unsigned int next_bucket;
	unsigned long last_rebuild_jiffies;
	bool rebuild;
	u32 rnd;
	seqlock_t rnd_seqlock;
	int qsize;
	unsigned int (*hashfn)(const struct inet_frag_queue *q);
	bool (*match)(const struct inet_frag_queue *q, const void *arg);
	void (*constructor)(struct inet_frag_queue *q, const void *arg);
	void (*destructor)(struct inet_frag_queue *q);
	void (*skb_free)(struct sk_buff *skb);
	void (*frag_expire)(unsigned long data); // timer function; data is the queue
	struct kmem_cache *frags_cachep;
	const char *frags_cache_name;
};

// The memory counter folds per-CPU deltas this large, so its plain read is approximate.
#define INET_FRAG_MEM_BATCH 130000

// ECN code points of a fragment, as the bit each sets in a queue's ecn field.
#define IPFRAG_ECN_NOT_ECT 0x01
#define IPFRAG_ECN_ECT_1 0x02
#define IPFRAG_ECN_ECT_0 0x04
#define IPFRAG_ECN_CE 0x08

extern "C" {
// Indexed by a queue's ECN bit set: 0xff drops the datagram, else bits ORed into its TOS.
extern const u8 ip_frag_ecn_table[16];

int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
int inet_frags_init_net(struct netns_frags *nf); // 0 or -ENOMEM (the counter's per-CPU part)
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);

void inet_frag_kill(struct inet_frag_queue *q, struct inet_frags *f);
void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f);
struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key,
				       unsigned int hash);
void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix);

// Queueing, under the queue's lock. A fragment ending at end (the last one when last) sets or
// extends the datagram's length: false when it contradicts what the queue knows.
bool inet_frag_set_end(struct inet_frag_queue *q, int end, bool last);
// Links skb between prev and next (either may be null) and accounts for it; the device it came
// from is returned, its index put in *iif, and skb no longer points at it.
struct net_device *inet_frag_link(struct inet_frag_queue *q, struct sk_buff *skb,
				  struct sk_buff *prev, struct sk_buff *next, int *iif);

// Building the datagram of a complete, killed queue. The fragment behind prev (the first one when
// prev is null) becomes the head, in place of the queue's first buffer: -ENOMEM, or 0 and the
// head in *headp.
int inet_frag_reasm_head(struct inet_frag_queue *q, struct sk_buff *prev, struct sk_buff **headp);
// Makes the head writable and free of a chain of its own: -ENOMEM, or 0.
int inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *head);
// Glues the other fragments onto the head (its data pushed back to the network header) and gives
// it dev and the last arrival time; the queue's memory is released.
void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head,
			    struct net_device *dev);

// A namespace's share of a family's reassembly: the default thresholds, the given timeout
// (jiffies), and its copy of the family's knobs tmpl (size bytes: high threshold, low threshold,
// timeout, the end) registered under path and pointed at nf, whose limit init_nf's high
// threshold caps; the initial namespace registers tmpl itself. 0, or -ENOMEM.
int inet_frags_ns_init(struct net *net, struct netns_frags *nf, struct netns_frags *init_nf,
		       int timeout, struct ctl_table *tmpl, size_t size, const char *path,
		       struct ctl_table_header **hdrp);
void inet_frags_ns_exit(struct netns_frags *nf, struct inet_frags *f,
			struct ctl_table_header **hdrp, struct ctl_table *tmpl);
}

// The neighbours of a fragment at offset in the queue's sorted list: the last one that starts
// before it and the first that does not (each null when there is none). In-order arrival appends
// at the tail, so the tail is tried first. Cb is the family's control block, whose offset field
// holds a queued fragment's offset (Skb is the buffer type, complete where this is used).
template <typename Cb, typename Skb = struct sk_buff>
static inline void inet_frag_find_place(const struct inet_frag_queue *q, int offset, Skb **prevp,
					Skb **nextp)
{
	Skb *prev = q->fragments_tail, *next;

	if (!prev || ((Cb *)prev->cb)->offset < offset) {
		*prevp = prev;
		*nextp = NULL;
		return;
	}
	prev = NULL;
	for (next = q->fragments; next; next = next->next) {
		if (((Cb *)next->cb)->offset >= offset)
			break;
		prev = next;
	}
	*prevp = prev;
	*nextp = next;
}

static inline void inet_frag_put(struct inet_frag_queue *q, struct inet_frags *f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f);
}

static inline int frag_mem_limit(struct netns_frags *nf)
{
	return (int)percpu_counter_read(&nf->mem);
}

static inline void sub_frag_mem_limit(struct netns_frags *nf, int i)
{
	__percpu_counter_add(&nf->mem, -i, INET_FRAG_MEM_BATCH);
}

static inline void add_frag_mem_limit(struct netns_frags *nf, int i)
{
	__percpu_counter_add(&nf->mem, i, INET_FRAG_MEM_BATCH);
}

static inline int sum_frag_mem_limit(struct netns_frags *nf)
{
	return (int)percpu_counter_sum_positive(&nf->mem);
}

// The per-namespace knobs of a family's reassembly, under the family's names, pointing at the
// initial namespace's share nf: the high threshold (not below the low one), the low threshold
// (from *zero up to the high one), the timeout in seconds; then the end of the table.
struct inet_frags_ns_table {
	struct ctl_table t[4];
};

static constexpr struct inet_frags_ns_table inet_frags_ns_knobs(const char *high, const char *low,
								const char *time,
								struct netns_frags *nf, int *zero)
{
	struct inet_frags_ns_table k = {};

	k.t[0] = { .procname = high, .data = &nf->high_thresh, .maxlen = sizeof(int), .mode = 0644,
		   .proc_handler = proc_dointvec_minmax, .extra1 = &nf->low_thresh };
	k.t[1] = { .procname = low, .data = &nf->low_thresh, .maxlen = sizeof(int), .mode = 0644,
		   .proc_handler = proc_dointvec_minmax, .extra1 = zero,
		   .extra2 = &nf->high_thresh };
	k.t[2] = { .procname = time, .data = &nf->timeout, .maxlen = sizeof(int), .mode = 0644,
		   .proc_handler = proc_dointvec_jiffies };
	return k;
}
