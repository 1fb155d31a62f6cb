// The inet peer stores: AVL trees of peers ordered by address, and the deferred freeing of
// trees detached by invalidation.
//
// Lookups first walk the tree without a lock under RCU and trust a hit; a miss is only final
// when the store's sequence counter shows no writer ran meanwhile. Everything that changes a
// tree (insertion, reclaim along the path of a locked lookup, detaching the whole tree) holds
// the store's sequence lock with bottom halves disabled, since ICMP and reassembly look peers
// up from softirqs. Nodes leave a live tree only with their count switched from 0 to -1 under
// that lock, and are freed an RCU grace period later, so a lockless reader never touches
// freed memory and never revives a peer being removed.
//
// Detached trees wait on gc_list (gc_lock) for gc_work, which frees every node nobody holds
// and keeps the rest until their holders let go.
#include <net/inetpeer.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <asm/cache.h>
#include "inetpeer_internal.h"

static struct kmem_cache *peer_cachep;

// Tokens start a full burst old, so the first limiter check finds the bucket full.
#define INETPEER_RATE_START (60 * HZ)
// Up to this many messages leave back to back after a quiet period.
#define XRLIM_BURST_FACTOR 6

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

struct inet_peer peer_fake_node = {
	.avl_left = &peer_fake_node,
	.avl_right = &peer_fake_node,
	.daddr = {},
	.avl_height = 0,
};
#define peer_avl_empty (&peer_fake_node)

static LIST_HEAD(gc_list);
static DEFINE_SPINLOCK(gc_lock);
static const unsigned long gc_delay = 60 * HZ;

static void inetpeer_gc_worker(struct work_struct *work);
static DECLARE_DELAYED_WORK(gc_work, inetpeer_gc_worker);

static void inetpeer_gc_worker(struct work_struct *work)
{
	struct list_head list;

	(void)work;
	spin_lock_bh(&gc_lock);
	list_replace_init(&gc_list, &list);
	spin_unlock_bh(&gc_lock);

	// Children are appended behind the walk, so the next entry is read only after them.
	struct list_head *pos = list.next;
	while (pos != &list) {
		struct inet_peer *p = list_entry(pos, struct inet_peer, gc_list);

		cond_resched();
		if (p->avl_left != peer_avl_empty) {
			list_add_tail(&p->avl_left->gc_list, &list);
			p->avl_left = peer_avl_empty;
		}
		if (p->avl_right != peer_avl_empty) {
			list_add_tail(&p->avl_right->gc_list, &list);
			p->avl_right = peer_avl_empty;
		}
		pos = pos->next;
		// The tree is unreachable since the grace period: a count of 0 stays 0.
		if (!atomic_read(&p->refcnt)) {
			list_del(&p->gc_list);
			kmem_cache_free(peer_cachep, p);
		}
	}
	if (list_empty(&list))
		return;

	spin_lock_bh(&gc_lock);
	list_splice(&list, &gc_list);
	spin_unlock_bh(&gc_lock);
	schedule_delayed_work(&gc_work, gc_delay);
}

// A machine with little memory gets a smaller store before reclaim turns aggressive.
void inet_initpeers(void)
{
	unsigned long nr = totalram_pages;

	if (nr <= 2048)
		inet_peer_threshold >>= 4;
	else if (nr <= 4096)
		inet_peer_threshold >>= 2;
	else if (nr <= 8192)
		inet_peer_threshold >>= 1;

	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
}

void inet_peer_base_init(struct inet_peer_base *base)
{
	base->root = peer_avl_empty;
	seqlock_init(&base->lock);
	base->total = 0;
}
EXPORT_SYMBOL_GPL(inet_peer_base_init);

// Word by word as unsigned numbers: -1 when a sorts before b.
static int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	int n = a->family == AF_INET ? 1 : 4;

	for (int i = 0; i < n; i++) {
		u32 x = (__force u32)a->addr.a6[i], y = (__force u32)b->addr.a6[i];

		if (x != y)
			return x < y ? -1 : 1;
	}
	return 0;
}

// The locked walk: records in stack the address of every link followed, from the root's
// down to the one that holds the match or would hold the new node. Returns the match or the
// empty node.
static struct inet_peer *lookup(const struct inetpeer_addr *daddr,
				struct inet_peer __rcu ***stack, struct inet_peer __rcu ****endp,
				struct inet_peer_base *base)
{
	struct inet_peer __rcu ***sp = stack;
	struct inet_peer *u = base->root;

	*sp++ = &base->root;
	while (u != peer_avl_empty) {
		int cmp = inetpeer_addr_cmp(daddr, &u->daddr);

		if (cmp == 0)
			break;
		struct inet_peer __rcu **v = cmp < 0 ? &u->avl_left : &u->avl_right;

		*sp++ = v;
		u = *v;
	}
	*endp = sp;
	return u;
}

// The lockless walk. A reader racing a rotation may miss an existing peer (the caller's
// sequence check catches that), and the depth bound keeps it from following a transient
// loop for ever.
static struct inet_peer *lookup_rcu(const struct inetpeer_addr *daddr,
				    struct inet_peer_base *base)
{
	struct inet_peer *u = rcu_dereference(base->root);
	int count = 0;

	while (u != peer_avl_empty) {
		int cmp = inetpeer_addr_cmp(daddr, &u->daddr);

		if (cmp == 0) {
			if (!atomic_add_unless(&u->refcnt, 1, -1))
				u = NULL;
			return u;
		}
		u = cmp < 0 ? rcu_dereference(u->avl_left) : rcu_dereference(u->avl_right);
		if (unlikely(++count == PEER_MAXDEPTH))
			break;
	}
	return NULL;
}

static u32 node_height(const struct inet_peer *p)
{
	return p->avl_height;
}

static void fix_height(struct inet_peer *p)
{
	u32 hl = node_height(p->avl_left), hr = node_height(p->avl_right);

	p->avl_height = (hl > hr ? hl : hr) + 1;
}

// From the deepest recorded link up to the root's: rotate where one side is two higher.
// New children are set before the subtree's top is published, so readers see whole nodes.
static void peer_avl_rebalance(struct inet_peer __rcu ***stack, struct inet_peer __rcu ***end)
{
	while (end > stack) {
		struct inet_peer __rcu **nodep = *--end;
		struct inet_peer *node = *nodep;
		struct inet_peer *l = node->avl_left, *r = node->avl_right;
		u32 lh = node_height(l), rh = node_height(r);

		if (lh > rh + 1) {
			struct inet_peer *ll = l->avl_left, *lr = l->avl_right;

			if (node_height(ll) >= node_height(lr)) {
				RCU_INIT_POINTER(node->avl_left, lr);
				fix_height(node);
				RCU_INIT_POINTER(l->avl_right, node);
				fix_height(l);
				rcu_assign_pointer(*nodep, l);
			} else {
				struct inet_peer *lrl = lr->avl_left, *lrr = lr->avl_right;

				RCU_INIT_POINTER(node->avl_left, lrr);
				fix_height(node);
				RCU_INIT_POINTER(l->avl_right, lrl);
				fix_height(l);
				RCU_INIT_POINTER(lr->avl_left, l);
				RCU_INIT_POINTER(lr->avl_right, node);
				fix_height(lr);
				rcu_assign_pointer(*nodep, lr);
			}
		} else if (rh > lh + 1) {
			struct inet_peer *rr = r->avl_right, *rl = r->avl_left;

			if (node_height(rr) >= node_height(rl)) {
				RCU_INIT_POINTER(node->avl_right, rl);
				fix_height(node);
				RCU_INIT_POINTER(r->avl_left, node);
				fix_height(r);
				rcu_assign_pointer(*nodep, r);
			} else {
				struct inet_peer *rlr = rl->avl_right, *rll = rl->avl_left;

				RCU_INIT_POINTER(node->avl_right, rll);
				fix_height(node);
				RCU_INIT_POINTER(r->avl_left, rlr);
				fix_height(r);
				RCU_INIT_POINTER(rl->avl_right, r);
				RCU_INIT_POINTER(rl->avl_left, node);
				fix_height(rl);
				rcu_assign_pointer(*nodep, rl);
			}
		} else {
			node->avl_height = (lh > rh ? lh : rh) + 1;
		}
	}
}

static void inetpeer_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

// Takes p (count -1) out of the tree and frees it after a grace period.
static void unlink_from_pool(struct inet_peer *p, struct inet_peer_base *base,
			     struct inet_peer __rcu ***stack)
{
	struct inet_peer __rcu ***sp;

	struct inet_peer *found = lookup(&p->daddr, stack, &sp, base);

	// Claimed under the lock that still holds: it cannot have left the tree.
	BUG_ON(found != p);
	// The link that points at p; it also stays on the stack for rebalancing.
	struct inet_peer __rcu ***delp = sp - 1;

	if (p->avl_left == peer_avl_empty) {
		rcu_assign_pointer(**delp, p->avl_right);
		sp = delp;
	} else {
		// The rightmost node t of p's left subtree takes p's place.
		struct inet_peer *t = p->avl_left;

		*sp++ = &p->avl_left;
		while (t->avl_right != peer_avl_empty) {
			*sp++ = &t->avl_right;
			t = t->avl_right;
		}
		--sp;
		rcu_assign_pointer(**sp, t->avl_left);
		RCU_INIT_POINTER(t->avl_left, p->avl_left);
		RCU_INIT_POINTER(t->avl_right, p->avl_right);
		t->avl_height = p->avl_height;
		rcu_assign_pointer(**delp, t);
		// The path ran through p's left link, which is t's now.
		delp[1] = &t->avl_left;
	}
	peer_avl_rebalance(stack, sp);
	base->total--;
	call_rcu(&p->rcu, inetpeer_free_rcu);
}

// The time an unused peer may stay: falls linearly from the maximum towards the minimum
// as the store fills, and is 0 once it holds the threshold.
static u32 inet_peer_ttl(const struct inet_peer_base *base)
{
	int threshold = READ_ONCE(inet_peer_threshold);
	int maxttl = READ_ONCE(inet_peer_maxttl), minttl = READ_ONCE(inet_peer_minttl);

	if (base->total >= threshold)
		return 0;
	return maxttl - (maxttl - minttl) / HZ * base->total / threshold * HZ;
}

// Reclaims every idle unused peer on the recorded path; returns how many went.
static int inet_peer_gc(struct inet_peer_base *base, struct inet_peer __rcu ***stack,
			struct inet_peer __rcu ***end)
{
	struct inet_peer *gchead = NULL, *p;
	u32 ttl = inet_peer_ttl(base);
	int cnt = 0;

	while (end > stack) {
		p = **--end;
		if (p == peer_avl_empty || atomic_read(&p->refcnt) != 0)
			continue;
		// Pairs with the barrier in inet_putpeer: dtime is written before the count drops.
		smp_rmb();
		u32 delta = (u32)jiffies - READ_ONCE(p->dtime);

		if (delta >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
			p->gc_next = gchead;
			gchead = p;
		}
	}
	while ((p = gchead) != NULL) {
		gchead = p->gc_next;
		cnt++;
		unlink_from_pool(p, base, stack);
	}
	return cnt;
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr,
			       int create)
{
	struct inet_peer __rcu **stack[PEER_MAXDEPTH], ***sp;
	struct inet_peer *p;
	unsigned int seq;
	int invalidated, gccnt = 0;

	rcu_read_lock();
	seq = read_seqbegin(&base->lock);
	p = lookup_rcu(daddr, base);
	invalidated = read_seqretry(&base->lock, seq);
	rcu_read_unlock();

	if (p)
		return p;
	if (!create && !invalidated)
		return NULL;

	write_seqlock_bh(&base->lock);
relookup:
	p = lookup(daddr, stack, &sp, base);
	if (p != peer_avl_empty) {
		atomic_inc(&p->refcnt);
		write_sequnlock_bh(&base->lock);
		return p;
	}
	if (!gccnt) {
		gccnt = inet_peer_gc(base, stack, sp);
		if (gccnt && create)
			goto relookup;
	}
	p = create ? (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC) : NULL;
	if (p) {
		p->daddr = *daddr;
		atomic_set(&p->refcnt, 1);
		atomic_set(&p->rid, 0);
		p->metrics[RTAX_LOCK - 1] = INETPEER_METRICS_NEW;
		p->rate_tokens = 0;
		p->rate_last = jiffies - INETPEER_RATE_START;
		INIT_LIST_HEAD(&p->gc_list);

		p->avl_height = 1;
		p->avl_left = peer_avl_empty;
		p->avl_right = peer_avl_empty;
		// Publishing: the node is complete before readers can reach it.
		rcu_assign_pointer(**(sp - 1), p);
		peer_avl_rebalance(stack, sp - 1);
		base->total++;
	}
	write_sequnlock_bh(&base->lock);
	return p;
}
EXPORT_SYMBOL_GPL(inet_getpeer);

void inet_putpeer(struct inet_peer *p)
{
	WRITE_ONCE(p->dtime, (u32)jiffies);
	// A reclaimer that sees the count at 0 must see this dtime too.
	smp_mb();
	atomic_dec(&p->refcnt);
}
EXPORT_SYMBOL_GPL(inet_putpeer);

// A token bucket in ticks: tokens accrue one per tick up to XRLIM_BURST_FACTOR sends' worth,
// and each send costs timeout.
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	unsigned long now, token;
	bool rc = false;

	if (!peer)
		return true;

	token = peer->rate_tokens;
	now = jiffies;
	token += now - peer->rate_last;
	peer->rate_last = now;
	if (token > XRLIM_BURST_FACTOR * (unsigned long)timeout)
		token = XRLIM_BURST_FACTOR * (unsigned long)timeout;
	if (token >= (unsigned long)timeout) {
		token -= timeout;
		rc = true;
	}
	peer->rate_tokens = token;
	return rc;
}
EXPORT_SYMBOL_GPL(inet_peer_xrlim_allow);

static void inetpeer_inval_rcu(struct rcu_head *head)
{
	struct inet_peer *p = container_of(head, struct inet_peer, gc_rcu);

	spin_lock_bh(&gc_lock);
	list_add_tail(&p->gc_list, &gc_list);
	spin_unlock_bh(&gc_lock);
	schedule_delayed_work(&gc_work, gc_delay);
}

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	struct inet_peer *root;

	write_seqlock_bh(&base->lock);
	root = base->root;
	if (root != peer_avl_empty) {
		RCU_INIT_POINTER(base->root, peer_avl_empty);
		base->total = 0;
		call_rcu(&root->gc_rcu, inetpeer_inval_rcu);
	}
	write_sequnlock_bh(&base->lock);
}
EXPORT_SYMBOL(inetpeer_invalidate_tree);

void inetpeer_gc_flush(void)
{
	rcu_barrier();
	flush_delayed_work(&gc_work);
}

bool inetpeer_gc_holds(const struct inet_peer *p)
{
	bool found = false;
	struct inet_peer *q;

	spin_lock_bh(&gc_lock);
	list_for_each_entry(q, &gc_list, gc_list)
		found |= q == p;
	spin_unlock_bh(&gc_lock);
	return found;
}
