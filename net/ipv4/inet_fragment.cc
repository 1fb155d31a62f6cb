// The fragment reassembly engine shared by IPv4 and IPv6: the hash of queues, their life cycle
// (find or create, kill, destroy), the per-namespace memory accounting, the eviction worker and
// the re-keying of the hash.
//
// Invariants: a hashed queue holds one reference for the table and one for its armed timer; a
// queue marked INET_FRAG_COMPLETE is unhashed and its timer is stopped. A queue sits in the
// bucket its protocol's hashfn gives under the current seed; rnd_seqlock tells a finder that a
// re-keying moved it meanwhile.
#include <net/inet_frag.h>
#include <norvo/lockdep.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/user_namespace.h>
#include <norvo/bottom_half.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/net.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/sched.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>

// Eviction budget of one worker run.
#define INETFRAGS_EVICT_BUCKETS 128
#define INETFRAGS_EVICT_MAX 512
// A flood of colliding keys may re-key the hash at most this often.
#define INETFRAGS_MIN_REBUILD_INTERVAL (5 * HZ)

// RFC 3168 reassembly rules, indexed by the set of code points seen (IPFRAG_ECN_* bits): a mix
// of not-ECT with anything else drops the datagram; CE with ECT of either kind marks it CE.
const u8 ip_frag_ecn_table[16] = {
	0x00, // none
	0x00, // not-ECT
	0x00, // ECT(1)
	0xff, // not-ECT, ECT(1)
	0x00, // ECT(0)
	0xff, // not-ECT, ECT(0)
	0x00, // ECT(1), ECT(0)
	0xff, // not-ECT, ECT(1), ECT(0)
	0x00, // CE
	0xff, // not-ECT, CE
	0x03, // ECT(1), CE
	0xff, // not-ECT, ECT(1), CE
	0x03, // ECT(0), CE
	0xff, // not-ECT, ECT(0), CE
	0x03, // ECT(1), ECT(0), CE
	0xff, // all four
};
EXPORT_SYMBOL(ip_frag_ecn_table);

static unsigned int inet_frag_hashfn(const struct inet_frags *f, const struct inet_frag_queue *q)
{
	return f->hashfn(q) & (INETFRAGS_HASHSZ - 1);
}

static bool inet_frag_may_rebuild(struct inet_frags *f)
{
	return time_after(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL);
}

static void inet_frag_secret_rebuild(struct inet_frags *f)
{
	write_seqlock_bh(&f->rnd_seqlock);

	if (!inet_frag_may_rebuild(f))
		goto out;

	get_random_bytes(&f->rnd, sizeof(f->rnd));

	for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
		struct inet_frag_bucket *hb = &f->hash[i];
		struct inet_frag_queue *q;
		struct hlist_node *n;

		spin_lock(&hb->chain_lock);
		hlist_for_each_entry_safe(q, n, &hb->chain, list) {
			unsigned int hval = inet_frag_hashfn(f, q);

			if (hval != i) {
				struct inet_frag_bucket *hb_dest = &f->hash[hval];

				hlist_del(&q->list);
				// The only place two bucket locks nest; the sequence lock keeps
				// any other such pair out.
				spin_lock(&hb_dest->chain_lock);
				hlist_add_head(&q->list, &hb_dest->chain);
				spin_unlock(&hb_dest->chain_lock);
			}
		}
		spin_unlock(&hb->chain_lock);
	}

	f->rebuild = false;
	f->last_rebuild_jiffies = jiffies;
out:
	write_sequnlock_bh(&f->rnd_seqlock);
}

static bool inet_fragq_should_evict(const struct inet_frag_queue *q)
{
	return q->net->low_thresh == 0 || frag_mem_limit(q->net) >= q->net->low_thresh;
}

static unsigned int inet_evict_bucket(struct inet_frags *f, struct inet_frag_bucket *hb)
{
	struct inet_frag_queue *fq;
	struct hlist_node *n;
	unsigned int evicted = 0;
	struct hlist_head expired = {};

evict_again:
	spin_lock(&hb->chain_lock);

	hlist_for_each_entry_safe(fq, n, &hb->chain, list) {
		if (!inet_fragq_should_evict(fq))
			continue;

		if (!del_timer(&fq->timer)) {
			// The timer is firing right now: let it finish, then look again.
			atomic_inc(&fq->refcnt);
			spin_unlock(&hb->chain_lock);
			del_timer_sync(&fq->timer);
			inet_frag_put(fq, f);
			goto evict_again;
		}

		fq->flags |= INET_FRAG_EVICTED;
		hlist_del(&fq->list);
		hlist_add_head(&fq->list, &expired);
		++evicted;
	}

	spin_unlock(&hb->chain_lock);

	// The timer's reference goes with the expiry call.
	hlist_for_each_entry_safe(fq, n, &expired, list)
		f->frag_expire((unsigned long)fq);

	return evicted;
}

static void inet_frag_worker(struct work_struct *work)
{
	struct inet_frags *f = container_of(work, struct inet_frags, frags_work);
	unsigned int budget = INETFRAGS_EVICT_BUCKETS;
	unsigned int i, evicted = 0;

	local_bh_disable();

	for (i = READ_ONCE(f->next_bucket); budget; --budget) {
		evicted += inet_evict_bucket(f, &f->hash[i]);
		i = (i + 1) & (INETFRAGS_HASHSZ - 1);
		if (evicted > INETFRAGS_EVICT_MAX)
			break;
	}

	f->next_bucket = i;

	local_bh_enable();

	if (f->rebuild && inet_frag_may_rebuild(f))
		inet_frag_secret_rebuild(f);
}

static void inet_frag_schedule_worker(struct inet_frags *f)
{
	if (!work_pending(&f->frags_work))
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &f->frags_work);
}

int inet_frags_init(struct inet_frags *f)
{
	INIT_WORK(&f->frags_work, inet_frag_worker);

	for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
		struct inet_frag_bucket *hb = &f->hash[i];

		spin_lock_init(&hb->chain_lock);
		hb->chain.first = NULL;
	}

	seqlock_init(&f->rnd_seqlock);
	f->last_rebuild_jiffies = 0;
	f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, NULL);
	if (!f->frags_cachep)
		return -ENOMEM;

	return 0;
}
EXPORT_SYMBOL(inet_frags_init);

void inet_frags_fini(struct inet_frags *f)
{
	flush_work(&f->frags_work);
	kmem_cache_destroy(f->frags_cachep);
	f->frags_cachep = NULL;
}
EXPORT_SYMBOL(inet_frags_fini);

int inet_frags_init_net(struct netns_frags *nf)
{
	return percpu_counter_init(&nf->mem, 0, GFP_KERNEL);
}
EXPORT_SYMBOL(inet_frags_init_net);

void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f)
{
	unsigned int seq;

	nf->low_thresh = 0;

evict_again:
	local_bh_disable();
	seq = read_seqbegin(&f->rnd_seqlock);

	for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++)
		inet_evict_bucket(f, &f->hash[i]);

	local_bh_enable();
	cond_resched();

	// A re-keying may have carried queues into buckets already passed.
	if (read_seqretry(&f->rnd_seqlock, seq))
		goto evict_again;

	percpu_counter_destroy(&nf->mem);
}
EXPORT_SYMBOL(inet_frags_exit_net);

static struct inet_frag_bucket *get_frag_bucket_locked(struct inet_frag_queue *fq,
						       struct inet_frags *f)
{
	struct inet_frag_bucket *hb;
	unsigned int seq, hash;

restart:
	seq = read_seqbegin(&f->rnd_seqlock);

	hash = inet_frag_hashfn(f, fq);
	hb = &f->hash[hash];

	spin_lock(&hb->chain_lock);
	if (read_seqretry(&f->rnd_seqlock, seq)) {
		spin_unlock(&hb->chain_lock);
		goto restart;
	}

	return hb;
}

static inline void fq_unlink(struct inet_frag_queue *fq, struct inet_frags *f)
{
	struct inet_frag_bucket *hb = get_frag_bucket_locked(fq, f);

	// Eviction already took it off its chain.
	if (!(fq->flags & INET_FRAG_EVICTED))
		hlist_del(&fq->list);
	spin_unlock(&hb->chain_lock);
}

void inet_frag_kill(struct inet_frag_queue *fq, struct inet_frags *f)
{
	if (del_timer(&fq->timer))
		atomic_dec(&fq->refcnt);

	if (!(fq->flags & INET_FRAG_COMPLETE)) {
		fq_unlink(fq, f);
		atomic_dec(&fq->refcnt);
		fq->flags |= INET_FRAG_COMPLETE;
	}
}
EXPORT_SYMBOL(inet_frag_kill);

static inline void frag_kfree_skb(struct inet_frags *f, struct sk_buff *skb)
{
	if (f->skb_free)
		f->skb_free(skb);
	kfree_skb(skb);
}

void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f)
{
	struct sk_buff *fp;
	struct netns_frags *nf = q->net;
	int sum_truesize = 0;

	WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
	WARN_ON(del_timer(&q->timer) != 0);

	fp = q->fragments;
	while (fp) {
		struct sk_buff *xp = fp->next;

		sum_truesize += fp->truesize;
		frag_kfree_skb(f, fp);
		fp = xp;
	}
	sub_frag_mem_limit(nf, sum_truesize + f->qsize);

	if (f->destructor)
		f->destructor(q);
	kmem_cache_free(f->frags_cachep, q);
}
EXPORT_SYMBOL(inet_frag_destroy);

static struct inet_frag_queue *inet_frag_intern(struct netns_frags *nf,
						struct inet_frag_queue *qp_in, struct inet_frags *f,
						void *arg)
{
	struct inet_frag_bucket *hb = get_frag_bucket_locked(qp_in, f);
	struct inet_frag_queue *qp;

	// Another CPU may have created the same queue since our lookup.
	hlist_for_each_entry(qp, &hb->chain, list) {
		if (qp->net == nf && f->match(qp, arg)) {
			atomic_inc(&qp->refcnt);
			spin_unlock(&hb->chain_lock);
			qp_in->flags |= INET_FRAG_COMPLETE;
			inet_frag_put(qp_in, f);
			return qp;
		}
	}
	qp = qp_in;
	if (!mod_timer(&qp->timer, jiffies + nf->timeout))
		atomic_inc(&qp->refcnt);

	atomic_inc(&qp->refcnt);
	hlist_add_head(&qp->list, &hb->chain);

	spin_unlock(&hb->chain_lock);

	return qp;
}

static struct inet_frag_queue *inet_frag_alloc(struct netns_frags *nf, struct inet_frags *f,
					       void *arg)
{
	struct inet_frag_queue *q;

	if (frag_mem_limit(nf) > nf->high_thresh) {
		inet_frag_schedule_worker(f);
		return NULL;
	}

	q = (struct inet_frag_queue *)kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC);
	if (!q)
		return NULL;

	q->net = nf;
	f->constructor(q, arg);
	add_frag_mem_limit(nf, f->qsize);

	setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
	spin_lock_init(&q->lock);
	atomic_set(&q->refcnt, 1);

	return q;
}

static struct inet_frag_queue *inet_frag_create(struct netns_frags *nf, struct inet_frags *f,
						void *arg)
{
	struct inet_frag_queue *q = inet_frag_alloc(nf, f, arg);

	if (!q)
		return NULL;
	return inet_frag_intern(nf, q, f, arg);
}

struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key,
				       unsigned int hash)
{
	struct inet_frag_bucket *hb;
	struct inet_frag_queue *q;
	int depth = 0;

	if (frag_mem_limit(nf) > nf->low_thresh)
		inet_frag_schedule_worker(f);

	hash &= (INETFRAGS_HASHSZ - 1);
	hb = &f->hash[hash];

	spin_lock(&hb->chain_lock);
	hlist_for_each_entry(q, &hb->chain, list) {
		if (q->net == nf && f->match(q, key)) {
			atomic_inc(&q->refcnt);
			spin_unlock(&hb->chain_lock);
			return q;
		}
		depth++;
	}
	spin_unlock(&hb->chain_lock);

	if (depth <= INETFRAGS_MAXDEPTH)
		return inet_frag_create(nf, f, key);

	if (inet_frag_may_rebuild(f)) {
		if (!f->rebuild)
			f->rebuild = true;
		inet_frag_schedule_worker(f);
	}

	return (struct inet_frag_queue *)ERR_PTR(-ENOBUFS);
}
EXPORT_SYMBOL(inet_frag_find);

void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix)
{
	static const char msg[] = "inet_frag_find: Fragment hash bucket list length grew over limit 128. Dropping fragment.\n";

	static_assert(INETFRAGS_MAXDEPTH == 128);
	if (PTR_ERR(q) == -ENOBUFS && net_ratelimit())
		pr_debug("%s%s", prefix, msg);
}
EXPORT_SYMBOL(inet_frag_maybe_warn_overflow);

// ---- building the datagram, for both families -----------------------------------------------

int inet_frag_reasm_head(struct inet_frag_queue *q, struct sk_buff *prev, struct sk_buff **headp)
{
	struct sk_buff *fp, *head = q->fragments;

	lockdep_assert_held(&q->lock);
	if (prev) {
		head = prev->next;
		fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			return -ENOMEM;

		fp->next = head->next;
		if (!fp->next)
			q->fragments_tail = fp;
		prev->next = fp;

		skb_morph(head, q->fragments);
		head->next = q->fragments->next;

		consume_skb(q->fragments);
		q->fragments = head;
	}
	*headp = head;
	return 0;
}
EXPORT_SYMBOL(inet_frag_reasm_head);

int inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *head)
{
	if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
		return -ENOMEM;

	// A head that carries a chain of its own gives it to a new empty buffer behind it, so that
	// the chain of the whole datagram can be built on the head.
	if (skb_has_frag_list(head)) {
		struct sk_buff *clone;
		int i, plen = 0;

		clone = alloc_skb(0, GFP_ATOMIC);
		if (!clone)
			return -ENOMEM;
		clone->next = head->next;
		head->next = clone;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_frag_list_init(head);
		for (i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += (int)skb_frag_size(&skb_shinfo(head)->frags[i]);
		clone->len = clone->data_len = head->data_len - (unsigned int)plen;
		head->data_len -= clone->len;
		head->len -= clone->len;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		add_frag_mem_limit(q->net, (int)clone->truesize);
	}
	return 0;
}
EXPORT_SYMBOL(inet_frag_reasm_prepare);

// Merges what the head's tail room or page slots can take; copying into the tail room keeps the
// order only while the head holds nothing beyond its linear part.
static bool inet_frag_coalesce(struct sk_buff *head, struct sk_buff *fp, bool *stolen, int *delta)
{
	if (skb_has_frag_list(head) || (skb_is_nonlinear(head) && (int)fp->len <= skb_tailroom(head)))
		return false;
	return skb_try_coalesce(head, fp, stolen, delta);
}

void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head,
			    struct net_device *dev)
{
	struct sk_buff *fp;
	int sum_truesize;

	sum_truesize = (int)head->truesize;
	for (fp = head->next; fp;) {
		struct sk_buff *next = fp->next;
		bool headstolen;
		int delta;

		sum_truesize += (int)fp->truesize;
		if (head->ip_summed != fp->ip_summed)
			head->ip_summed = CHECKSUM_NONE;
		else if (head->ip_summed == CHECKSUM_COMPLETE)
			head->csum = csum_add(head->csum, fp->csum);

		if (inet_frag_coalesce(head, fp, &headstolen, &delta)) {
			kfree_skb_partial(fp, headstolen);
		} else {
			if (!skb_shinfo(head)->frag_list)
				skb_shinfo(head)->frag_list = fp;
			head->data_len += fp->len;
			head->len += fp->len;
			head->truesize += fp->truesize;
		}
		fp = next;
	}
	sub_frag_mem_limit(q->net, sum_truesize);

	head->next = NULL;
	head->dev = dev;
	head->tstamp = q->stamp;
}
EXPORT_SYMBOL(inet_frag_reasm_finish);

// ---- queueing a fragment, for both families --------------------------------------------------

bool inet_frag_set_end(struct inet_frag_queue *q, int end, bool last)
{
	if (last) {
		// The last fragment fixes the length; it may not cut what is already queued, nor
		// differ from an earlier last fragment.
		if (end < q->len || ((q->flags & INET_FRAG_LAST_IN) && end != q->len))
			return false;
		q->flags |= INET_FRAG_LAST_IN;
		q->len = end;
	} else if (end > q->len) {
		// Data beyond the end of a datagram whose last fragment is in.
		if (q->flags & INET_FRAG_LAST_IN)
			return false;
		q->len = end;
	}
	return true;
}
EXPORT_SYMBOL(inet_frag_set_end);

struct net_device *inet_frag_link(struct inet_frag_queue *q, struct sk_buff *skb,
				  struct sk_buff *prev, struct sk_buff *next, int *iif)
{
	struct net_device *dev;

	lockdep_assert_held(&q->lock);
	skb->next = next;
	if (!next)
		q->fragments_tail = skb;
	if (prev)
		prev->next = skb;
	else
		q->fragments = skb;

	dev = skb->dev;
	if (dev) {
		*iif = dev->ifindex;
		skb->dev = NULL;
	}
	q->stamp = skb->tstamp;
	q->meat += (int)skb->len;
	add_frag_mem_limit(q->net, (int)skb->truesize);
	return dev;
}
EXPORT_SYMBOL(inet_frag_link);

// ---- a namespace's share, for both families ----------------------------------------------

static int inet_frags_ns_sysctl_register(struct net *net, struct netns_frags *nf,
					 struct netns_frags *init_nf, struct ctl_table *tmpl,
					 size_t size, const char *path,
					 struct ctl_table_header **hdrp)
{
	struct ctl_table *table = tmpl;
	struct ctl_table_header *hdr;

	if (!net_eq(net, &init_net)) {
		table = (struct ctl_table *)kmalloc(size, GFP_KERNEL);
		if (!table)
			goto err_alloc;
		memcpy(table, tmpl, size);

		table[0].data = &nf->high_thresh;
		table[0].extra1 = &nf->low_thresh;
		// A namespace may not hold more than the initial one allows.
		table[0].extra2 = &init_nf->high_thresh;
		table[1].data = &nf->low_thresh;
		table[1].extra2 = &nf->high_thresh;
		table[2].data = &nf->timeout;

		// Hidden from namespaces that an unprivileged user owns.
		if (net->user_ns != &init_user_ns)
			table[0].procname = NULL;
	}

	hdr = register_net_sysctl(net, path, table);
	if (!hdr)
		goto err_reg;

	*hdrp = hdr;
	return 0;

err_reg:
	if (!net_eq(net, &init_net))
		kfree(table);
err_alloc:
	return -ENOMEM;
}

static void inet_frags_ns_sysctl_unregister(struct ctl_table_header **hdrp,
					    struct ctl_table *tmpl)
{
	struct ctl_table *table = (*hdrp)->ctl_table_arg;

	unregister_net_sysctl_table(*hdrp);
	*hdrp = NULL;
	if (table != tmpl)
		kfree(table);
}

int inet_frags_ns_init(struct net *net, struct netns_frags *nf, struct netns_frags *init_nf,
		       int timeout, struct ctl_table *tmpl, size_t size, const char *path,
		       struct ctl_table_header **hdrp)
{
	int res;

	// Fragments take a lot of room; the high threshold bounds what one namespace may hold
	// (default 4 MiB), eviction brings it back to the low one.
	nf->high_thresh = 4 * 1024 * 1024;
	nf->low_thresh = 3 * 1024 * 1024;
	nf->timeout = timeout;

	res = inet_frags_init_net(nf);
	if (res)
		return res;
	res = inet_frags_ns_sysctl_register(net, nf, init_nf, tmpl, size, path, hdrp);
	if (res)
		percpu_counter_destroy(&nf->mem);
	return res;
}
EXPORT_SYMBOL(inet_frags_ns_init);

void inet_frags_ns_exit(struct netns_frags *nf, struct inet_frags *f,
			struct ctl_table_header **hdrp, struct ctl_table *tmpl)
{
	inet_frags_ns_sysctl_unregister(hdrp, tmpl);
	inet_frags_exit_net(nf, f);
}
EXPORT_SYMBOL(inet_frags_ns_exit);
