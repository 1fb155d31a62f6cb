// The security-association database of each namespace: SAs hashed by destination, by source and
// by SPI (one shared mask), all of them on state_all, resolution of templates to SAs with larval
// "acquire" SAs while key managers negotiate, lifetimes and SPI allocation. The registries of
// per-family operations, transform types, modes and key managers are in xfrm_state_registry.cc.
//
// Invariants: a hashed SA is on state_all, in its destination and source buckets, and in an SPI
// bucket exactly when its SPI is non-zero; state_num counts them. A dead SA is on no list; its
// last put hands it to the garbage work, which frees it in process context.
//
// Locks: an SA's lock, then net->xfrm.xfrm_state_lock (bottom halves off), which guards the
// tables, state_all, state_num and the mask.
#include <net/xfrm.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/security.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/random.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/rculist.h>
#include <norvo/kernel.h>
#include <norvo/lockdep.h>

// Tracks IPsec SAs per network namespace, from allocation through hashing, lookup and expiry to
// deferred freeing. An SA normally starts in xfrm_state_alloc, enters the tables through
// xfrm_state_add or as a larval SA made in xfrm_state_find or __find_acq_core, and leaves through
// __xfrm_state_delete, which gives up the allocation reference. Lookups return the SA with an
// extra reference that the caller has to put. Insertions may queue a work item that doubles the
// three hash tables, and final puts queue another that frees. One timer per SA drives its lifetime
// limits and its removal on expiry.
unsigned int xfrm_state_hashmax = XFRM_HASHMAX;

static DEFINE_SPINLOCK(xfrm_state_gc_lock);
static atomic_t xfrm_acq_seq = ATOMIC_INIT(0);

// Tells how an SA of this protocol is identified. For the listed ones add and update search by
// destination, SPI and protocol; any other, such as IPPROTO_IPIP, is located by its address pair
// instead, so it may carry a zero SPI.
static bool xfrm_id_spi_keyed(u8 proto)
{
	return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP ||
	       proto == IPSEC_PROTO_ANY;
}

// ---- hashing ----

static unsigned int __xfrm_addr_word(const xfrm_address_t *d, const xfrm_address_t *s,
				     unsigned short family)
{
	// Addition and xor are both symmetric, so the two directions between a pair of hosts give the
	// same word. For IPv6 only the low 64 bits of each address contribute; addresses that differ
	// just in the prefix share a bucket and are told apart by the full comparison in the lookups.
	// An unknown family yields 0, which is still a valid input to the hash.
	switch (family) {
	case AF_INET:
		return ntohl(d->a4 + s->a4);
	case AF_INET6:
		return ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
	}
	return 0;
}

static unsigned int __xfrm_dst_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				    u32 reqid, unsigned short family, unsigned int hmask)
{
	unsigned int h = family ^ reqid ^ __xfrm_addr_word(daddr, saddr, family);

	return (h ^ (h >> 16)) & hmask;
}

// Leaves the reqid out, unlike the destination hash, because searches by address pair have no
// reqid to offer.
static unsigned int __xfrm_src_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				    unsigned short family, unsigned int hmask)
{
	unsigned int h = family ^ __xfrm_addr_word(daddr, saddr, family);

	return (h ^ (h >> 16)) & hmask;
}

// The source address takes no part: an SA is found here from what a received packet identifies,
// its destination, SPI and protocol. Insertion, lookup and resize must all go through this
// function, or an SA would sit in a bucket no lookup visits.
static unsigned int __xfrm_spi_hash(const xfrm_address_t *daddr, __be32 spi, u8 proto,
				    unsigned short family, unsigned int hmask)
{
	unsigned int h = (__force u32)spi ^ proto;

	switch (family) {
	case AF_INET:
		h ^= ntohl(daddr->a4);
		break;
	case AF_INET6:
		h ^= ntohl(daddr->a6[2] ^ daddr->a6[3]);
		break;
	}
	return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

static unsigned int xfrm_dst_hash(struct net *net, const xfrm_address_t *daddr,
				  const xfrm_address_t *saddr, u32 reqid, unsigned short family)
{
	return __xfrm_dst_hash(daddr, saddr, reqid, family, net->xfrm.state_hmask);
}

static unsigned int xfrm_src_hash(struct net *net, const xfrm_address_t *daddr,
				  const xfrm_address_t *saddr, unsigned short family)
{
	return __xfrm_src_hash(daddr, saddr, family, net->xfrm.state_hmask);
}

static unsigned int xfrm_spi_hash(struct net *net, const xfrm_address_t *daddr, __be32 spi,
				  u8 proto, unsigned short family)
{
	return __xfrm_spi_hash(daddr, spi, proto, family, net->xfrm.state_hmask);
}

// Moves one old destination bucket into the new tables. The nodes are not unlinked first:
// hlist_add_head overwrites their links, and the safe iterator has already saved the next entry.
// Since a hashed SA is on exactly one destination list, walking those lists alone relinks the
// source and SPI chains as well, and the old heads are then simply discarded. Needs
// xfrm_state_lock, as readers would otherwise follow half-moved chains.
static void xfrm_hash_transfer(struct hlist_head *list, struct hlist_head *ndsttable,
			       struct hlist_head *nsrctable, struct hlist_head *nspitable,
			       unsigned int nhashmask)
{
	struct hlist_node *tmp;
	struct xfrm_state *x;

	hlist_for_each_entry_safe(x, tmp, list, bydst) {
		unsigned int h;

		h = __xfrm_dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid,
				    x->props.family, nhashmask);
		hlist_add_head(&x->bydst, ndsttable + h);

		h = __xfrm_src_hash(&x->id.daddr, &x->props.saddr, x->props.family, nhashmask);
		hlist_add_head(&x->bysrc, nsrctable + h);

		if (x->id.spi) {
			h = __xfrm_spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family,
					    nhashmask);
			hlist_add_head(&x->byspi, nspitable + h);
		}
	}
}

// Doubles the tables from a work item. The new arrays are allocated before the lock is taken, so
// the lock covers only the relinking and the pointer swap; any allocation failure leaves the old
// tables in use, and a later insertion can ask again. With a mask of 7 the new size is (7 + 1) * 2
// = 16 buckets and the new mask 15.
static void xfrm_hash_resize(struct work_struct *work)
{
	struct net *net = container_of(work, struct net, xfrm.state_hash_work);
	struct hlist_head *ndst, *nsrc, *nspi, *odst, *osrc, *ospi;
	unsigned long nsize, osize;
	unsigned int nhashmask, ohashmask;
	int i;

	nsize = (net->xfrm.state_hmask + 1) * 2 * sizeof(struct hlist_head);
	ndst = (struct hlist_head *)xfrm_hash_alloc(nsize);
	if (!ndst)
		return;
	nsrc = (struct hlist_head *)xfrm_hash_alloc(nsize);
	if (!nsrc) {
		xfrm_hash_free(ndst, nsize);
		return;
	}
	nspi = (struct hlist_head *)xfrm_hash_alloc(nsize);
	if (!nspi) {
		xfrm_hash_free(ndst, nsize);
		xfrm_hash_free(nsrc, nsize);
		return;
	}

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	// Sizes are read again under the lock: only this work changes them, but it may have been
	// queued twice.
	if ((net->xfrm.state_hmask + 1) * 2 * sizeof(struct hlist_head) != nsize) {
		spin_unlock_bh(&net->xfrm.xfrm_state_lock);
		xfrm_hash_free(ndst, nsize);
		xfrm_hash_free(nsrc, nsize);
		xfrm_hash_free(nspi, nsize);
		return;
	}
	// The bucket count stays a power of two, which is what allows a hash to be reduced with a
	// plain mask.
	nhashmask = (nsize / sizeof(struct hlist_head)) - 1U;
	for (i = net->xfrm.state_hmask; i >= 0; i--)
		xfrm_hash_transfer(net->xfrm.state_bydst + i, ndst, nsrc, nspi, nhashmask);

	odst = net->xfrm.state_bydst;
	osrc = net->xfrm.state_bysrc;
	ospi = net->xfrm.state_byspi;
	ohashmask = net->xfrm.state_hmask;

	// The three arrays and the mask have to change together under the lock: a lookup that paired
	// the new mask with an old array would index past its end.
	net->xfrm.state_bydst = ndst;
	net->xfrm.state_bysrc = nsrc;
	net->xfrm.state_byspi = nspi;
	net->xfrm.state_hmask = nhashmask;
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);

	// The old arrays can be freed without the lock because table readers hold it while they use
	// the pointers, and after the swap they see only the new arrays. The old mask was saved for
	// this size, since state_hmask already describes the new tables.
	osize = (ohashmask + 1) * sizeof(struct hlist_head);
	xfrm_hash_free(odst, osize);
	xfrm_hash_free(osrc, osize);
	xfrm_hash_free(ospi, osize);
}

// Called with xfrm_state_lock held, hence the work item instead of resizing on the spot. Growth
// needs a collision in the bucket just filled as well as more SAs than the mask: with 8 buckets
// (mask 7) the eighth SA can trigger it. At xfrm_state_hashmax the tables stop growing and chains
// just get longer.
static void xfrm_hash_grow_check(struct net *net, int have_hash_collision)
{
	if (have_hash_collision && (net->xfrm.state_hmask + 1) < xfrm_state_hashmax &&
	    net->xfrm.state_num > net->xfrm.state_hmask)
		schedule_work(&net->xfrm.state_hash_work);
}

// ---- life of an SA ----

static void xfrm_mtimer_tasklet(unsigned long data)
{
	struct xfrm_state *x = (struct xfrm_state *)data;

	xfrm_timer_handler(&x->mtimer);
}

// The high-resolution timer fires in interrupt context; the handler takes the SA lock and
// talks to key managers, so it runs from the tasklet.
static enum hrtimer_restart xfrm_mtimer_fire(struct hrtimer *timer)
{
	struct xfrm_state *x = container_of(timer, struct xfrm_state, mtimer);

	tasklet_schedule(&x->mtimer_tasklet);
	return HRTIMER_NORESTART;
}

// Starting a pending hrtimer moves its deadline, so each call replaces the earlier one; there is
// one deadline per SA, not a queue of them.
static void xfrm_mtimer_start(struct xfrm_state *x, long secs)
{
	hrtimer_start(&x->mtimer, ktime_set(secs, 0), HRTIMER_MODE_REL);
}

// Returns an unhashed SA with one reference, or NULL. That reference passes to the tables on
// insertion and is the one __xfrm_state_delete drops, so a caller that goes on using the SA after
// inserting it needs a hold of its own. The allocation is atomic because xfrm_state_find calls
// this with a spinlock held.
struct xfrm_state *xfrm_state_alloc(struct net *net)
{
	struct xfrm_state *x = (struct xfrm_state *)kzalloc(sizeof(*x), GFP_ATOMIC);

	if (!x)
		return NULL;
	write_pnet(&x->xs_net, net);
	atomic_set(&x->refcnt, 1);
	atomic_set(&x->tunnel_users, 0);
	INIT_LIST_HEAD(&x->km.all);
	INIT_HLIST_NODE(&x->bydst);
	INIT_HLIST_NODE(&x->bysrc);
	INIT_HLIST_NODE(&x->byspi);
	// CLOCK_BOOTTIME keeps counting while the system is suspended, so lifetimes run on through
	// sleep.
	hrtimer_init(&x->mtimer, CLOCK_BOOTTIME, HRTIMER_MODE_REL);
	x->mtimer.function = xfrm_mtimer_fire;
	tasklet_init(&x->mtimer_tasklet, xfrm_mtimer_tasklet, (unsigned long)x);
	setup_timer(&x->rtimer, xfrm_replay_timer_handler, (unsigned long)x);
	x->curlft.add_time = xfrm_now_seconds();
	// The limits must start as infinite, not zero: xfrm_state_check_expire compares with >=, so a
	// zero limit would expire the SA on its first check.
	x->lft.soft_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = XFRM_INF;
	x->lft.hard_byte_limit = XFRM_INF;
	x->lft.hard_packet_limit = XFRM_INF;
	spin_lock_init(&x->lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

// Runs from the work item because cancelling the timers and killing the tasklet may wait. The
// timer goes first, as its callback schedules the tasklet; the tasklet cannot restart the timer,
// since the handler leaves at once when it finds a dead SA. Only after both have stopped can the
// fields they use be freed.
static void xfrm_state_gc_destroy(struct xfrm_state *x)
{
	hrtimer_cancel(&x->mtimer);
	tasklet_kill(&x->mtimer_tasklet);
	del_timer_sync(&x->rtimer);
	kfree(x->aalg);
	kfree(x->ealg);
	kfree(x->calg);
	kfree(x->aead);
	kfree(x->encap);
	kfree(x->coaddr);
	kfree(x->replay_esn);
	kfree(x->preplay_esn);
	if (x->inner_mode)
		xfrm_put_mode(x->inner_mode);
	if (x->inner_mode_iaf)
		xfrm_put_mode(x->inner_mode_iaf);
	if (x->outer_mode)
		xfrm_put_mode(x->outer_mode);
	// The type's destructor needs the type itself, so the reference on the type is put only after
	// it has run.
	if (x->type) {
		if (x->type->destructor)
			x->type->destructor(x);
		xfrm_put_type(x->type);
	}
	security_xfrm_state_free(x);
	kfree(x->km.filter);
	kfree(x);
}

// Takes the whole pending list in one step and destroys outside the lock, because the destruction
// may wait and a spinlock holder must not. SAs queued meanwhile go on the emptied list and
// schedule the work again.
static void xfrm_state_gc_task(struct work_struct *work)
{
	struct net *net = container_of(work, struct net, xfrm.state_gc_work);
	struct xfrm_state *x;
	struct hlist_node *tmp;
	struct hlist_head gc_list;

	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_move_list(&net->xfrm.state_gc_list, &gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);

	hlist_for_each_entry_safe(x, tmp, &gc_list, gclist)
		xfrm_state_gc_destroy(x);
}

// Reached from the last put, which can happen under spinlocks, as in __xfrm_state_delete where the
// SA's own lock is held. It therefore only queues the SA. The SA must already be dead: a live one
// could still be linked in the tables that lookups walk.
void __xfrm_state_destroy(struct xfrm_state *x)
{
	struct net *net = xs_net(x);

	WARN_ON(x->km.state != XFRM_STATE_DEAD);

	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_add_head(&x->gclist, &net->xfrm.state_gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	schedule_work(&net->xfrm.state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

// The caller holds the SA's lock with bottom halves off, so plain spin_lock is enough for the
// table lock. The DEAD state makes deletion happen once: the first caller gets 0, a later one
// -ESRCH and drops no reference.
int __xfrm_state_delete(struct xfrm_state *x)
{
	struct net *net = xs_net(x);
	int err = -ESRCH;

	if (x->km.state != XFRM_STATE_DEAD) {
		// Set before unlinking, so list walkers that skip DEAD entries pass over this SA while it
		// is still on state_all.
		x->km.state = XFRM_STATE_DEAD;
		spin_lock(&net->xfrm.xfrm_state_lock);
		list_del_init(&x->km.all);
		// An SA that was allocated but never inserted is in no bucket and was not counted; it
		// skips the unlinking and still loses its allocation reference below.
		if (!hlist_unhashed(&x->bydst)) {
			hlist_del_init(&x->bydst);
			hlist_del_init(&x->bysrc);
			if (x->id.spi && !hlist_unhashed(&x->byspi))
				hlist_del_init(&x->byspi);
			net->xfrm.state_num--;
		}
		spin_unlock(&net->xfrm.xfrm_state_lock);

		// The allocation reference; others keep the SA alive until they drop theirs.
		xfrm_state_put(x);
		err = 0;
	}
	return err;
}
EXPORT_SYMBOL(__xfrm_state_delete);

// For callers that hold a reference of their own. Without one, the put inside could queue the SA
// for freeing while its lock still has to be released here.
int xfrm_state_delete(struct xfrm_state *x)
{
	int err;

	spin_lock_bh(&x->lock);
	err = __xfrm_state_delete(x);
	spin_unlock_bh(&x->lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_delete);

// Drops the link from x to the tunnel SA it shares with others. The last user is recognised by a
// count of 2, read before its own share is taken off, and then deletes the tunnel SA. The
// reference x holds keeps t valid through the deletion and the decrement, so the put has to come
// last. A second call finds x->tunnel NULL and does nothing.
void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
	if (x->tunnel) {
		struct xfrm_state *t = x->tunnel;

		if (atomic_read(&t->tunnel_users) == 2)
			xfrm_state_delete(t);
		atomic_dec(&t->tunnel_users);
		xfrm_state_put(t);
		x->tunnel = NULL;
	}
}
EXPORT_SYMBOL(xfrm_state_delete_tunnel);

// ---- lifetimes ----

static long xfrm_secs_left(u64 limit, u64 base, long now)
{
	// Signed arithmetic, so a limit that has passed gives a negative number: limit 100 with base
	// 1000 leaves 99 at time 1001 and -3900 at time 5000.
	return (long)limit + (long)base - now;
}

// Computes the nearest deadline among the four time limits, reports a soft expiry once, and
// deletes the SA on a hard one. Byte and packet limits are not tested here;
// xfrm_state_check_expire marks the SA EXPIRED and fires this timer to have it removed. If no
// limit is set, next stays LONG_MAX and the timer is not started again.
enum hrtimer_restart xfrm_timer_handler(struct hrtimer *me)
{
	struct xfrm_state *x = container_of(me, struct xfrm_state, mtimer);
	long now = xfrm_now_seconds();
	long next = LONG_MAX;
	bool warn = false;
	int err = 0;

	spin_lock(&x->lock);
	if (x->km.state == XFRM_STATE_DEAD)
		goto out;
	if (x->km.state == XFRM_STATE_EXPIRED)
		goto expired;
	if (x->lft.hard_add_expires_seconds) {
		long tmo = xfrm_secs_left(x->lft.hard_add_expires_seconds, x->curlft.add_time, now);

		if (tmo <= 0) {
			if (x->xflags & XFRM_SOFT_EXPIRE) {
				// The clock jumped past both limits: deliver the soft expiry
				// first, then the hard one after the time that separated them.
				x->curlft.add_time = now - x->saved_tmo - 1;
				tmo = x->lft.hard_add_expires_seconds - x->saved_tmo;
			} else {
				goto expired;
			}
		}
		if (tmo < next)
			next = tmo;
	}
	// Until first use the base is the current time, so the whole limit always remains and an
	// unused SA cannot expire by it.
	if (x->lft.hard_use_expires_seconds) {
		long tmo = xfrm_secs_left(x->lft.hard_use_expires_seconds,
					  x->curlft.use_time ? x->curlft.use_time : now, now);

		if (tmo <= 0)
			goto expired;
		if (tmo < next)
			next = tmo;
	}
	// Key managers have already been told of the soft expiry, so only the hard deadlines still
	// count. xfrm_state_update clears dying when it installs new limits, which makes another
	// warning possible.
	if (x->km.dying)
		goto resched;
	if (x->lft.soft_add_expires_seconds) {
		long tmo = xfrm_secs_left(x->lft.soft_add_expires_seconds, x->curlft.add_time, now);

		if (tmo <= 0) {
			warn = true;
			x->xflags &= ~XFRM_SOFT_EXPIRE;
		} else if (tmo < next) {
			// The flag records that the timer is being armed for the soft limit. If the hard limit
			// is found passed while the flag is still set, the soft warning was never delivered.
			next = tmo;
			x->xflags |= XFRM_SOFT_EXPIRE;
			x->saved_tmo = tmo;
		}
	}
	if (x->lft.soft_use_expires_seconds) {
		long tmo = xfrm_secs_left(x->lft.soft_use_expires_seconds,
					  x->curlft.use_time ? x->curlft.use_time : now, now);

		if (tmo <= 0)
			warn = true;
		else if (tmo < next)
			next = tmo;
	}

	x->km.dying = warn;
	if (warn)
		km_state_expired(x, 0, 0);
resched:
	if (next != LONG_MAX)
		xfrm_mtimer_start(x, next);
	goto out;

expired:
	if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0)
		x->km.state = XFRM_STATE_EXPIRED;

	// This can drop the last reference while x is still in use below. The memory remains because
	// the freeing work first waits, in tasklet_kill, for the tasklet that runs this handler.
	err = __xfrm_state_delete(x);
	if (!err)
		km_state_expired(x, 1, 0);
	xfrm_audit_state_delete(x, err ? 0 : 1, true);
out:
	spin_unlock(&x->lock);
	return HRTIMER_NORESTART;
}

// Stamps the first use, from which the use-time limits are counted, then tests bytes and packets.
// xfrm_state_update calls it with the SA's lock held. Returns -EINVAL once a hard limit is
// reached.
int xfrm_state_check_expire(struct xfrm_state *x)
{
	if (!x->curlft.use_time)
		x->curlft.use_time = xfrm_now_seconds();

	if (x->curlft.bytes >= x->lft.hard_byte_limit ||
	    x->curlft.packets >= x->lft.hard_packet_limit) {
		x->km.state = XFRM_STATE_EXPIRED;
		// A zero delay hands the deletion to xfrm_timer_handler, which sees EXPIRED and goes
		// straight to its hard-expiry path; the SA is not unlinked here.
		hrtimer_start(&x->mtimer, ktime_set(0, 0), HRTIMER_MODE_REL);
		return -EINVAL;
	}

	if (!x->km.dying && (x->curlft.bytes >= x->lft.soft_byte_limit ||
			     x->curlft.packets >= x->lft.soft_packet_limit)) {
		x->km.dying = 1;
		km_state_expired(x, 0, 0);
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_state_check_expire);

// ---- hashing SAs in ----

static void __xfrm_state_insert(struct xfrm_state *x)
{
	struct net *net = xs_net(x);
	unsigned int h;

	lockdep_assert_held(&net->xfrm.xfrm_state_lock);

	// Takes over the allocation reference without adding one. The buckets must be computed under
	// the lock, because a resize changes the mask. A zero SPI keeps the SA out of the SPI table
	// until xfrm_alloc_spi gives it one.
	list_add(&x->km.all, &net->xfrm.state_all);

	h = xfrm_dst_hash(net, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
	hlist_add_head(&x->bydst, net->xfrm.state_bydst + h);

	h = xfrm_src_hash(net, &x->id.daddr, &x->props.saddr, x->props.family);
	hlist_add_head(&x->bysrc, net->xfrm.state_bysrc + h);

	if (x->id.spi) {
		h = xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
		hlist_add_head(&x->byspi, net->xfrm.state_byspi + h);
	}

	// The first run comes after one second whatever the limits are; the handler then works out the
	// real deadline and arms itself for it.
	xfrm_mtimer_start(x, 1);
	if (x->replay_maxage)
		mod_timer(&x->rtimer, jiffies + x->replay_maxage);

	net->xfrm.state_num++;
	// A non-NULL next after adding at the head means the bucket already held an SA, which is the
	// collision the check asks about.
	xfrm_hash_grow_check(net, x->bydst.next != NULL);
}

// xfrm_state_lock held.
static void __xfrm_state_bump_genids(struct xfrm_state *xnew)
{
	struct net *net = xs_net(xnew);
	unsigned short family = xnew->props.family;
	u32 reqid = xnew->props.reqid;
	struct xfrm_state *x;
	unsigned int h;
	// An SA matches a mark when (mark & m) == v. With v 0x10 and m 0xf0, the mark 0x12 matches and
	// 0x22 does not; v and m both zero match any mark. The lookups below use the same test.
	u32 mark = xnew->mark.v & xnew->mark.m;

	lockdep_assert_held(&net->xfrm.xfrm_state_lock);
	h = xfrm_dst_hash(net, &xnew->id.daddr, &xnew->props.saddr, reqid, family);
	hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
		if (x->props.family == family && x->props.reqid == reqid &&
		    (mark & x->mark.m) == x->mark.v &&
		    xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
		    xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
			x->genid++;
	}
}

// Bumps the generation of SAs with the same addresses, reqid and a matching mark, so that a holder
// of a saved genid can notice a newer SA. The bump comes before insertion, otherwise the new SA
// would raise its own number. No check for duplicates is made here; xfrm_state_add does that.
void xfrm_state_insert(struct xfrm_state *x)
{
	struct net *net = xs_net(x);

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	__xfrm_state_bump_genids(x);
	__xfrm_state_insert(x);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_state_insert);

// ---- lookups (xfrm_state_lock held) ----

static struct xfrm_state *__xfrm_state_lookup(struct net *net, u32 mark,
					      const xfrm_address_t *daddr, __be32 spi, u8 proto,
					      unsigned short family)
{
	// The bucket only narrows the search, so each field of the key is compared again. The hold is
	// taken while the lock still keeps the SA linked; once the lock is released a concurrent
	// delete could drop the table's reference.
	unsigned int h = xfrm_spi_hash(net, daddr, spi, proto, family);
	struct xfrm_state *x;

	lockdep_assert_held(&net->xfrm.xfrm_state_lock);
	hlist_for_each_entry(x, net->xfrm.state_byspi + h, byspi) {
		if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family))
			continue;
		if ((mark & x->mark.m) != x->mark.v)
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return NULL;
}

static struct xfrm_state *__xfrm_state_lookup_byaddr(struct net *net, u32 mark,
						     const xfrm_address_t *daddr,
						     const xfrm_address_t *saddr, u8 proto,
						     unsigned short family)
{
	unsigned int h = xfrm_src_hash(net, daddr, saddr, family);
	struct xfrm_state *x;

	lockdep_assert_held(&net->xfrm.xfrm_state_lock);
	hlist_for_each_entry(x, net->xfrm.state_bysrc + h, bysrc) {
		if (x->props.family != family || x->id.proto != proto ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
		    !xfrm_addr_equal(&x->props.saddr, saddr, family))
			continue;
		if ((mark & x->mark.m) != x->mark.v)
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return NULL;
}

// Finds the SA that x would duplicate or replace: by destination, SPI and protocol if the protocol
// is SPI-keyed, else by the address pair. The result may be a larval SA, and it carries a
// reference.
static struct xfrm_state *__xfrm_state_locate(struct xfrm_state *x, int use_spi, int family)
{
	struct net *net = xs_net(x);
	u32 mark = x->mark.v & x->mark.m;

	if (use_spi)
		return __xfrm_state_lookup(net, mark, &x->id.daddr, x->id.spi, x->id.proto,
					   family);
	return __xfrm_state_lookup_byaddr(net, mark, &x->id.daddr, &x->props.saddr,
					  x->id.proto, family);
}

struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr,
				     __be32 spi, u8 proto, unsigned short family)
{
	struct xfrm_state *x;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	x = __xfrm_state_lookup(net, mark, daddr, spi, proto, family);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_lookup);

struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark,
					    const xfrm_address_t *daddr,
					    const xfrm_address_t *saddr, u8 proto,
					    unsigned short family)
{
	struct xfrm_state *x;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	x = __xfrm_state_lookup_byaddr(net, mark, daddr, saddr, proto, family);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);

// Scans state_all, since the SPI hash cannot be computed without destination and protocol. The
// cost grows with the number of SAs, and if several share the SPI, the one nearest the head, where
// new SAs are added, is returned.
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family)
{
	struct xfrm_state_walk *w;
	struct xfrm_state *ret = NULL;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	list_for_each_entry(w, &net->xfrm.state_all, all) {
		struct xfrm_state *x;

		if (w->state == XFRM_STATE_DEAD)
			continue; // walk cursors
		x = container_of(w, struct xfrm_state, km);
		if (x->props.family != family || x->id.spi != spi)
			continue;
		xfrm_state_hold(x);
		ret = x;
		break;
	}
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return ret;
}
EXPORT_SYMBOL(xfrm_state_lookup_byspi);

// Outer addresses of an SA against a request: destination equal, and sources equal or either
// side unspecified.
static bool xfrm_state_addr_check(const struct xfrm_state *x, const xfrm_address_t *daddr,
				  const xfrm_address_t *saddr, unsigned short family)
{
	if (!xfrm_addr_equal(&x->id.daddr, daddr, family))
		return false;
	return xfrm_addr_equal(&x->props.saddr, saddr, family) ||
	       xfrm_addr_any(saddr, family) || xfrm_addr_any(&x->props.saddr, family);
}

// Finds an already valid SA and never asks a key manager for one. Unlike xfrm_state_find it takes
// the first match in the bucket, without ranking by age or looking at selectors.
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, xfrm_address_t *daddr,
				       xfrm_address_t *saddr, unsigned short family, u8 mode,
				       u8 proto, u32 reqid)
{
	struct xfrm_state *rx = NULL, *x;
	unsigned int h;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	h = xfrm_dst_hash(net, daddr, saddr, reqid, family);
	hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
		if (x->props.family == family && x->props.reqid == reqid &&
		    (mark & x->mark.m) == x->mark.v && !(x->props.flags & XFRM_STATE_WILDRECV) &&
		    xfrm_state_addr_check(x, daddr, saddr, family) && mode == x->props.mode &&
		    proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
			rx = x;
			break;
		}
	}
	if (rx)
		xfrm_state_hold(rx);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return rx;
}
EXPORT_SYMBOL(xfrm_stateonly_find);

// ---- resolution for output ----

static void xfrm_state_look_at(struct xfrm_policy *pol, struct xfrm_state *x,
			       const struct flowi *fl, unsigned short family,
			       struct xfrm_state **best, int *acq_in_progress, int *error)
{
	// A selector family of 0 means the SA has no selector and fits any flow of its template. An SA
	// whose selector or security label does not fit is passed over without setting an error, so
	// the search can still lead to an acquire.
	if (x->km.state == XFRM_STATE_VALID) {
		if ((x->sel.family && !xfrm_selector_match(&x->sel, fl, x->sel.family)) ||
		    !security_xfrm_state_pol_flow_match(x, pol, fl))
			return;
		// An SA that is not dying beats a dying one, then the later add_time wins. Given A dying
		// and added at 300, B at 200 and C at 250, both not dying, C is chosen in whatever order
		// they are met. This moves traffic to a fresh SA while the old one runs out.
		if (!*best || ((*best)->km.dying > x->km.dying) ||
		    ((*best)->km.dying == x->km.dying &&
		     (*best)->curlft.add_time < x->curlft.add_time))
			*best = x;
	} else if (x->km.state == XFRM_STATE_ACQ) {
		*acq_in_progress = 1;
	} else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
		// A failed negotiation for this same flow reports -ESRCH, which keeps xfrm_state_find from
		// starting another acquire while the failed SA is still in the table.
		if (xfrm_selector_match(&x->sel, fl, x->sel.family) &&
		    security_xfrm_state_pol_flow_match(x, pol, fl))
			*error = -ESRCH;
	}
	(void)family;
}

// Resolves one template to an SA. It returns the best valid SA, or a new larval SA in state ACQ
// when a key manager accepts the request, in both cases with a reference; the caller has to check
// the state. On NULL, *err is -EAGAIN if a negotiation is already running, otherwise the reason;
// on success *err is left untouched. The lock is held throughout, so two packets cannot both miss
// and both start a negotiation.
struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				   const struct flowi *fl, struct xfrm_tmpl *tmpl,
				   struct xfrm_policy *pol, int *err, unsigned short family)
{
	static xfrm_address_t saddr_wildcard = {};
	struct net *net = xp_net(pol);
	unsigned int h, h_wildcard;
	struct xfrm_state *x, *x0, *to_put = NULL;
	int acquire_in_progress = 0;
	int error = 0;
	struct xfrm_state *best = NULL;
	u32 mark = pol->mark.v & pol->mark.m;
	unsigned short encap_family = tmpl->encap_family;
	struct km_event c;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	h = xfrm_dst_hash(net, daddr, saddr, tmpl->reqid, encap_family);
	hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
		if (x->props.family == encap_family && x->props.reqid == tmpl->reqid &&
		    (mark & x->mark.m) == x->mark.v && !(x->props.flags & XFRM_STATE_WILDRECV) &&
		    xfrm_state_addr_check(x, daddr, saddr, encap_family) &&
		    tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
		    (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
			xfrm_state_look_at(pol, x, fl, encap_family, &best, &acquire_in_progress,
					   &error);
	}
	// A larval SA counts as a find: going on to the wildcard bucket or creating another would only
	// repeat the request.
	if (best || acquire_in_progress)
		goto found;

	// The source address is part of the hash, so SAs with an unspecified source usually sit in a
	// different bucket and need this second pass.
	h_wildcard = xfrm_dst_hash(net, daddr, &saddr_wildcard, tmpl->reqid, encap_family);
	hlist_for_each_entry(x, net->xfrm.state_bydst + h_wildcard, bydst) {
		if (x->props.family == encap_family && x->props.reqid == tmpl->reqid &&
		    (mark & x->mark.m) == x->mark.v && !(x->props.flags & XFRM_STATE_WILDRECV) &&
		    xfrm_addr_equal(&x->id.daddr, daddr, encap_family) &&
		    tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
		    (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
			xfrm_state_look_at(pol, x, fl, encap_family, &best, &acquire_in_progress,
					   &error);
	}

found:
	// A valid SA wins over an error or an acquire noted on the way; those matter only when there
	// is none.
	x = best;
	if (!x && !error && !acquire_in_progress) {
		struct xfrm_state_afinfo *afinfo;

		// The template names an SPI that an SA already uses, but that SA failed the template's
		// other tests, for instance on reqid or mode. A larval SA with the same key would collide
		// with it, hence -EEXIST.
		if (tmpl->id.spi &&
		    (x0 = __xfrm_state_lookup(net, mark, daddr, tmpl->id.spi, tmpl->id.proto,
					      encap_family)) != NULL) {
			to_put = x0;
			error = -EEXIST;
			goto out;
		}

		c.net = net;
		// The acquire event is what a key manager would be asked to answer.
		c.event = XFRM_MSG_ACQUIRE;
		if (!km_is_alive(&c)) {
			error = -ESRCH;
			goto out;
		}

		x = xfrm_state_alloc(net);
		if (x == NULL) {
			error = -ENOMEM;
			goto out;
		}
		// The larval SA's selector describes the flow, its properties the template.
		afinfo = xfrm_state_get_afinfo(family);
		if (afinfo) {
			afinfo->init_tempsel(&x->sel, fl);
			xfrm_state_put_afinfo(afinfo);
		}
		afinfo = xfrm_state_get_afinfo(encap_family);
		if (afinfo) {
			afinfo->init_temprop(x, tmpl, daddr, saddr);
			xfrm_state_put_afinfo(afinfo);
		}
		if (x->props.family != encap_family) {
			// No operations for the template's family: nothing can be negotiated.
			x->km.state = XFRM_STATE_DEAD;
			to_put = x;
			x = NULL;
			error = -EAFNOSUPPORT;
			goto out;
		}
		x->mark = pol->mark;

		error = security_xfrm_state_alloc_acquire(x, pol->security, fl->flowi_secid);
		if (error) {
			x->km.state = XFRM_STATE_DEAD;
			to_put = x;
			x = NULL;
			goto out;
		}

		// The larval SA is linked only after a key manager has accepted the query. Until then it
		// is on no list, so each failure above just marks it DEAD, as the final put requires, and
		// drops its single reference.
		if (km_query(x, tmpl, pol) == 0) {
			x->km.state = XFRM_STATE_ACQ;
			list_add(&x->km.all, &net->xfrm.state_all);
			hlist_add_head(&x->bydst, net->xfrm.state_bydst + h);
			h = xfrm_src_hash(net, daddr, saddr, encap_family);
			hlist_add_head(&x->bysrc, net->xfrm.state_bysrc + h);
			if (x->id.spi) {
				h = xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto,
						  encap_family);
				hlist_add_head(&x->byspi, net->xfrm.state_byspi + h);
			}
			// Bounds the negotiation: if no key manager completes it within this time, the timer
			// deletes the larval SA, and a later packet can start a new one.
			x->lft.hard_add_expires_seconds = net->xfrm.sysctl_acq_expires;
			xfrm_mtimer_start(x, net->xfrm.sysctl_acq_expires);
			net->xfrm.state_num++;
			xfrm_hash_grow_check(net, x->bydst.next != NULL);
		} else {
			x->km.state = XFRM_STATE_DEAD;
			to_put = x;
			x = NULL;
			error = -ESRCH;
		}
	}
out:
	// For a new SA the allocation reference belongs to the tables, so the caller's is added here,
	// exactly as for an SA that was found.
	if (x)
		xfrm_state_hold(x);
	else
		*err = acquire_in_progress ? -EAGAIN : error;
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	if (to_put)
		xfrm_state_put(to_put);
	return x;
}

// ---- larval SAs made by key managers ----

static struct xfrm_state *__find_acq_core(struct net *net, const struct xfrm_mark *m,
					  unsigned short family, u8 mode, u32 reqid, u8 proto,
					  const xfrm_address_t *daddr,
					  const xfrm_address_t *saddr, int create)
{
	// Only larval SAs without an SPI match, and both addresses must be equal, with no wildcards.
	// With create set, a miss makes a larval SA whose selector covers just this host pair, with
	// full-length prefixes of 32 or 128 bits. NULL then means that the allocation failed.
	unsigned int h = xfrm_dst_hash(net, daddr, saddr, reqid, family);
	struct xfrm_state *x;
	u32 mark = m->v & m->m;

	hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
		if (x->props.reqid != reqid || x->props.mode != mode ||
		    x->props.family != family || x->km.state != XFRM_STATE_ACQ ||
		    x->id.spi != 0 || x->id.proto != proto ||
		    (mark & x->mark.m) != x->mark.v ||
		    !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
		    !xfrm_addr_equal(&x->props.saddr, saddr, family))
			continue;
		xfrm_state_hold(x);
		return x;
	}

	if (!create)
		return NULL;

	x = xfrm_state_alloc(net);
	if (likely(x)) {
		switch (family) {
		case AF_INET:
			x->sel.daddr.a4 = daddr->a4;
			x->sel.saddr.a4 = saddr->a4;
			x->sel.prefixlen_d = 32;
			x->sel.prefixlen_s = 32;
			x->props.saddr.a4 = saddr->a4;
			x->id.daddr.a4 = daddr->a4;
			break;
		case AF_INET6:
			x->sel.daddr.in6 = daddr->in6;
			x->sel.saddr.in6 = saddr->in6;
			x->sel.prefixlen_d = 128;
			x->sel.prefixlen_s = 128;
			x->props.saddr.in6 = saddr->in6;
			x->id.daddr.in6 = daddr->in6;
			break;
		}
		x->km.state = XFRM_STATE_ACQ;
		x->id.proto = proto;
		x->props.family = family;
		x->props.mode = mode;
		x->props.reqid = reqid;
		x->mark.v = m->v;
		x->mark.m = m->m;
		x->lft.hard_add_expires_seconds = net->xfrm.sysctl_acq_expires;
		// Two references are needed: the one from allocation goes to the tables, this one to the
		// caller.
		xfrm_state_hold(x);
		xfrm_mtimer_start(x, net->xfrm.sysctl_acq_expires);
		list_add(&x->km.all, &net->xfrm.state_all);
		hlist_add_head(&x->bydst, net->xfrm.state_bydst + h);
		h = xfrm_src_hash(net, daddr, saddr, family);
		hlist_add_head(&x->bysrc, net->xfrm.state_bysrc + h);
		net->xfrm.state_num++;
		xfrm_hash_grow_check(net, x->bydst.next != NULL);
	}
	return x;
}

// Other families are turned away first, because the switch in __find_acq_core would leave the
// addresses of a new SA unset for them.
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode,
				 u32 reqid, u8 proto, const xfrm_address_t *daddr,
				 const xfrm_address_t *saddr, int create, unsigned short family)
{
	struct xfrm_state *x;

	if (family != AF_INET && family != AF_INET6)
		return NULL;
	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	x = __find_acq_core(net, mark, family, mode, reqid, proto, daddr, saddr, create);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_find_acq);

// The sequence number is in no hash, so every destination bucket is searched. Only SAs still in
// ACQ qualify; once a negotiation has ended its number finds nothing.
static struct xfrm_state *__xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
	unsigned int i;

	for (i = 0; i <= net->xfrm.state_hmask; i++) {
		struct xfrm_state *x;

		hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
			if (x->km.seq == seq && (mark & x->mark.m) == x->mark.v &&
			    x->km.state == XFRM_STATE_ACQ) {
				xfrm_state_hold(x);
				return x;
			}
		}
	}
	return NULL;
}

struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
	struct xfrm_state *x;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	x = __xfrm_find_acq_byseq(net, mark, seq);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return x;
}
EXPORT_SYMBOL(xfrm_find_acq_byseq);

// Skips 0 when the counter wraps, because xfrm_state_add takes a zero km.seq to mean that the SA
// answers no particular acquire.
u32 xfrm_get_acqseq(void)
{
	u32 res;

	do {
		res = (u32)atomic_inc_return(&xfrm_acq_seq);
	} while (!res);
	return res;
}
EXPORT_SYMBOL(xfrm_get_acqseq);

// ---- add and update ----

// An SA from a key manager is checked once, before anything indexes or binds it.
static int xfrm_state_verify(const struct xfrm_state *x)
{
	switch (x->props.family) {
	case AF_INET:
	case AF_INET6:
		break;
	default:
		return -EAFNOSUPPORT;
	}
	if (x->props.mode >= XFRM_MODE_MAX)
		return -EINVAL;
	// Family 0 stands for no selector and is accepted with any prefix lengths, as the match is
	// then skipped. For the others the lengths are bounded by the address width, 32 or 128 bits.
	switch (x->sel.family) {
	case 0:
		break;
	case AF_INET:
		if (x->sel.prefixlen_d > 32 || x->sel.prefixlen_s > 32)
			return -EINVAL;
		break;
	case AF_INET6:
		if (x->sel.prefixlen_d > 128 || x->sel.prefixlen_s > 128)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (x->replay_esn && x->replay_esn->replay_window > x->replay_esn->bmp_len * 32)
		return -EINVAL;
	// A valid SA of an SPI-keyed protocol without an SPI would be missing from the SPI table and
	// could not be found by its key. Larval SAs may have none, since xfrm_alloc_spi can set it
	// later.
	if (xfrm_id_spi_keyed(x->id.proto) && x->id.proto != IPSEC_PROTO_ANY && !x->id.spi &&
	    x->km.state == XFRM_STATE_VALID)
		return -EINVAL;
	return 0;
}

// Inserts x unless its key is taken, and retires the larval SA it answers. That one is looked for
// by sequence number first, then by addresses, mode and reqid. On success the tables own the
// allocation reference; on failure x is unhashed and stays with the caller.
int xfrm_state_add(struct xfrm_state *x)
{
	struct net *net = xs_net(x);
	struct xfrm_state *x1, *to_put = NULL;
	unsigned short family = x->props.family;
	u32 mark = x->mark.v & x->mark.m;
	int use_spi = xfrm_id_spi_keyed(x->id.proto);
	int err;

	err = xfrm_state_verify(x);
	if (err)
		return err;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	x1 = __xfrm_state_locate(x, use_spi, family);
	if (x1) {
		to_put = x1;
		x1 = NULL;
		err = -EEXIST;
		goto out;
	}

	if (use_spi && x->km.seq) {
		x1 = __xfrm_find_acq_byseq(net, mark, x->km.seq);
		// A sequence number alone is not enough: if it leads to a larval SA for another protocol
		// or destination, that SA is left in place, only its reference is dropped, and the search
		// by addresses gets its turn.
		if (x1 && ((x1->id.proto != x->id.proto) ||
			   !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
			to_put = x1;
			x1 = NULL;
		}
	}

	if (use_spi && !x1)
		x1 = __find_acq_core(net, &x->mark, family, x->props.mode, x->props.reqid,
				     x->id.proto, &x->id.daddr, &x->props.saddr, 0);

	__xfrm_state_bump_genids(x);
	__xfrm_state_insert(x);
	err = 0;
out:
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);

	// Deleting takes the SA's lock, which comes before the table lock in the locking order, so
	// this has to wait until the table lock is released. By then x is already hashed, so a lookup
	// in between finds the new SA.
	if (x1) {
		xfrm_state_delete(x1);
		xfrm_state_put(x1);
	}
	if (to_put)
		xfrm_state_put(to_put);
	return err;
}
EXPORT_SYMBOL(xfrm_state_add);

// Two outcomes are possible. If the located SA is larval, x is inserted in its place and the
// larval one deleted. If it is valid, x only supplies new values, which are copied into the
// existing SA, and x is then marked dead and put. Nothing located gives -ESRCH, and an SA for
// which xfrm_state_kern holds gives -EEXIST.
int xfrm_state_update(struct xfrm_state *x)
{
	struct xfrm_state *x1, *to_put = NULL;
	int err;
	int use_spi = xfrm_id_spi_keyed(x->id.proto);
	struct net *net = xs_net(x);

	err = xfrm_state_verify(x);
	if (err)
		return err;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	x1 = __xfrm_state_locate(x, use_spi, x->props.family);

	err = -ESRCH;
	if (!x1)
		goto out;

	if (xfrm_state_kern(x1)) {
		to_put = x1;
		err = -EEXIST;
		goto out;
	}

	if (x1->km.state == XFRM_STATE_ACQ) {
		__xfrm_state_insert(x);
		// NULL marks that x now belongs to the tables; the code after the unlock must replace the
		// larval SA and not copy from x.
		x = NULL;
	}
	err = 0;
out:
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);

	if (to_put)
		xfrm_state_put(to_put);
	if (err)
		return err;

	if (!x) {
		xfrm_state_delete(x1);
		xfrm_state_put(x1);
		return 0;
	}

	err = -EINVAL;
	spin_lock_bh(&x1->lock);
	// Checked again under the SA's own lock, since it may have expired or been deleted after the
	// table lock was released; -EINVAL is then returned and x is left to the caller.
	if (likely(x1->km.state == XFRM_STATE_VALID)) {
		if (x->encap && x1->encap)
			memcpy(x1->encap, x->encap, sizeof(*x1->encap));
		if (x->coaddr && x1->coaddr)
			memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
		if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
			memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
		// Only the limits are replaced; the counters in curlft continue. With 900 bytes used, a
		// new hard limit of 800 is therefore already exceeded, and the check below expires the SA
		// at once.
		memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
		x1->km.dying = 0;

		xfrm_mtimer_start(x1, 1);
		if (x1->curlft.use_time)
			xfrm_state_check_expire(x1);

		err = 0;
		x->km.state = XFRM_STATE_DEAD;
		// The reference that hashing would have taken over; the creator still holds its own.
		xfrm_state_put(x);
	}
	spin_unlock_bh(&x1->lock);

	xfrm_state_put(x1);
	return err;
}
EXPORT_SYMBOL(xfrm_state_update);

// ---- SPIs ----

int verify_spi_info(u8 proto, u32 min, u32 max)
{
	// AH and ESP accept any 32-bit range that is in order; min equal to max is allowed and asks
	// for one exact value.
	switch (proto) {
	case IPPROTO_AH:
	case IPPROTO_ESP:
		break;
	case IPPROTO_COMP:
		// The CPI is 16 bits wide.
		if (max >= 0x10000)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (min > max)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL(verify_spi_info);

// Gives x an SPI from low to high in host order, both included. An SA that already has one is left
// as it is and 0 is returned; a dead SA, a reversed range or no value found gives -ENOENT. The
// SA's lock is held across the search, and each lookup takes the table lock inside it, which is
// the required order.
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
	struct net *net = xs_net(x);
	unsigned int h;
	struct xfrm_state *x0;
	int err = -ENOENT;
	__be32 minspi = htonl(low);
	__be32 maxspi = htonl(high);
	u32 mark = x->mark.v & x->mark.m;

	spin_lock_bh(&x->lock);
	if (x->km.state == XFRM_STATE_DEAD)
		goto unlock;

	err = 0;
	if (x->id.spi)
		goto unlock;

	err = -ENOENT;
	if (minspi == maxspi) {
		x0 = xfrm_state_lookup(net, mark, &x->id.daddr, minspi, x->id.proto,
				       x->props.family);
		if (x0) {
			xfrm_state_put(x0);
			goto unlock;
		}
		x->id.spi = minspi;
	} else {
		// Counted in 64 bits: over the full range high - low + 1 is 2^32, which a
		// 32-bit count would turn into zero attempts.
		u64 range = (u64)high - low + 1;
		u64 attempt;

		if (high < low)
			goto unlock;
		for (attempt = 0; attempt < range; attempt++) {
			// Draws at random, with repeats possible, and gives up after as many draws as the
			// range has values: from 256 to 511 that is at most 256 draws.
			u32 spi = low + (u32)(prandom_u32() % range);

			x0 = xfrm_state_lookup(net, mark, &x->id.daddr, htonl(spi), x->id.proto,
					       x->props.family);
			if (x0 == NULL) {
				x->id.spi = htonl(spi);
				break;
			}
			xfrm_state_put(x0);
		}
	}
	if (x->id.spi) {
		spin_lock_bh(&net->xfrm.xfrm_state_lock);
		h = xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
		hlist_add_head(&x->byspi, net->xfrm.state_byspi + h);
		spin_unlock_bh(&net->xfrm.xfrm_state_lock);
		err = 0;
	}
unlock:
	spin_unlock_bh(&x->lock);
	return err;
}
EXPORT_SYMBOL(xfrm_alloc_spi);

// ---- walk and flush ----

static bool __xfrm_state_filter_match(const struct xfrm_state *x,
				      const struct xfrm_address_filter *filter)
{
	// No filter matches everything. If the filter names no known family, only the prefixes decide,
	// compared in the SA's own family.
	if (filter) {
		if ((filter->family == AF_INET || filter->family == AF_INET6) &&
		    x->props.family != filter->family)
			return false;
		return xfrm_addr_match_prefix(&x->props.saddr, &filter->saddr, filter->splen,
					      x->props.family) &&
		       xfrm_addr_match_prefix(&x->id.daddr, &filter->daddr, filter->dplen,
					      x->props.family);
	}
	return true;
}

// Prepares a cursor that looks like a dead SA, so other walks and lookups on state_all step over
// it. The walk takes ownership of the filter, which xfrm_state_walk_done frees; that call is
// needed even if the walk stops early, as the cursor may still be linked.
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto,
			  struct xfrm_address_filter *filter)
{
	INIT_LIST_HEAD(&walk->all);
	walk->proto = proto;
	walk->state = XFRM_STATE_DEAD;
	walk->seq = 0;
	walk->filter = filter;
}
EXPORT_SYMBOL(xfrm_state_walk_init);

// Calls func for each matching SA and can be resumed. If func returns an error on the third match,
// seq is 2 and the cursor is parked before that SA, so the next call offers the same SA again with
// seq 2. The function runs under xfrm_state_lock and must neither sleep nor take that lock.
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data)
{
	struct xfrm_state *state;
	struct xfrm_state_walk *x;
	int err = 0;

	// A non-zero seq with an unlinked cursor means that an earlier call reached the end; starting
	// again would report every SA twice.
	if (walk->seq != 0 && list_empty(&walk->all))
		return 0;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	if (list_empty(&walk->all))
		x = list_first_entry(&net->xfrm.state_all, struct xfrm_state_walk, all);
	else
		x = list_first_entry(&walk->all, struct xfrm_state_walk, all);
	list_for_each_entry_from(x, &net->xfrm.state_all, all) {
		if (x->state == XFRM_STATE_DEAD)
			continue;
		state = container_of(x, struct xfrm_state, km);
		if (!xfrm_id_proto_match(state->id.proto, walk->proto))
			continue;
		if (!__xfrm_state_filter_match(state, walk->filter))
			continue;
		err = func(state, walk->seq, data);
		if (err) {
			// Linking the cursor into state_all keeps the position even if the SA behind it is
			// deleted before the next call, which a saved pointer would not survive.
			list_move_tail(&walk->all, &x->all);
			goto out;
		}
		walk->seq++;
	}
	if (walk->seq == 0) {
		err = -ENOENT;
		goto out;
	}
	list_del_init(&walk->all);
out:
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_walk);

void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net)
{
	kfree(walk->filter);
	walk->filter = NULL;
	if (list_empty(&walk->all))
		return;
	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	list_del(&walk->all);
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_state_walk_done);

// Asks about all matching SAs before any is deleted, so a refusal leaves the database unchanged;
// the refused SA is audited and the flush ends with its error.
static int xfrm_state_flush_secctx_check(struct net *net, u8 proto, bool task_valid)
{
	unsigned int i;
	int err = 0;

	for (i = 0; i <= net->xfrm.state_hmask; i++) {
		struct xfrm_state *x;

		hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
			if (xfrm_id_proto_match(x->id.proto, proto) &&
			    (err = security_xfrm_state_delete(x)) != 0) {
				xfrm_audit_state_delete(x, 0, task_valid);
				return err;
			}
		}
	}
	return err;
}

// Deletes the matching SAs that are not kernel-held. Returns 0 if at least one was deleted and
// -ESRCH if there were none.
int xfrm_state_flush(struct net *net, u8 proto, bool task_valid)
{
	unsigned int i;
	int err = 0, cnt = 0;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	err = xfrm_state_flush_secctx_check(net, proto, task_valid);
	if (err)
		goto out;

	err = -ESRCH;
	for (i = 0; i <= net->xfrm.state_hmask; i++) {
		struct xfrm_state *x;
restart:
		hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
			if (!xfrm_state_kern(x) && xfrm_id_proto_match(x->id.proto, proto)) {
				// xfrm_state_delete takes the SA's lock, so the table lock has to be released
				// first, and the hold keeps x valid in between. Afterwards the chain may have
				// changed, which is why the bucket is started over instead of continuing from x.
				xfrm_state_hold(x);
				spin_unlock_bh(&net->xfrm.xfrm_state_lock);

				err = xfrm_state_delete(x);
				xfrm_audit_state_delete(x, err ? 0 : 1, task_valid);
				xfrm_state_put(x);
				if (!err)
					cnt++;

				spin_lock_bh(&net->xfrm.xfrm_state_lock);
				// The tables may have grown meanwhile.
				if (i > net->xfrm.state_hmask)
					goto out_cnt;
				// Staying at bucket i is enough even after a resize: doubling the mask splits a
				// bucket into itself and one higher up, for example 3 of 8 into 3 and 11 of 16, so
				// nothing moves to a bucket already passed.
				goto restart;
			}
		}
	}
out_cnt:
	if (cnt)
		err = 0;
out:
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_flush);

// The lock makes the numbers belong together while a resize may be pending. sadhcnt receives the
// mask, so tables of 8 buckets report 7.
void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si)
{
	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	si->sadcnt = net->xfrm.state_num;
	si->sadhcnt = net->xfrm.state_hmask;
	si->sadhmcnt = xfrm_state_hashmax;
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_sad_getinfo);

// Payload room left in a packet of the given size. A valid SA lets its type compute it; otherwise
// just the header length is subtracted, so 1500 with a header_len of 36 gives 1464. The lock keeps
// the state from changing between the test and the call.
int xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
	int res;

	spin_lock_bh(&x->lock);
	if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
		res = x->type->get_mtu(x, mtu);
	else
		res = mtu - x->props.header_len;
	spin_unlock_bh(&x->lock);
	return res;
}

// Writes the n templates to dst in the order the address family wants, or in their given order
// when the family has no sorter. src and dst are separate arrays of pointers; the templates
// themselves are not copied.
int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n,
		   unsigned short family, struct net *net)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	int err = 0;
	int i;

	if (!afinfo)
		return -EAFNOSUPPORT;

	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	if (afinfo->tmpl_sort)
		err = afinfo->tmpl_sort(dst, src, n);
	else
		for (i = 0; i < n; i++)
			dst[i] = src[i];
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_tmpl_sort);

int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n,
		    unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	struct net *net;
	int err = 0;
	int i;

	if (!afinfo)
		return -EAFNOSUPPORT;
	// Needed before the namespace is read from the first SA: with n of 0 there is no src[0] to
	// look at. The family operations were already obtained and have to be put on this path too.
	if (n <= 0) {
		xfrm_state_put_afinfo(afinfo);
		return 0;
	}
	net = xs_net(*src);
	spin_lock_bh(&net->xfrm.xfrm_state_lock);
	if (afinfo->state_sort)
		err = afinfo->state_sort(dst, src, n);
	else
		for (i = 0; i < n; i++)
			dst[i] = src[i];
	spin_unlock_bh(&net->xfrm.xfrm_state_lock);
	xfrm_state_put_afinfo(afinfo);
	return err;
}
EXPORT_SYMBOL(xfrm_state_sort);

// ---- namespace tables ----

int xfrm_state_init(struct net *net)
{
	// Starts with 8 buckets per table, thus a mask of 7; xfrm_hash_resize doubles from there. The
	// failure labels free in reverse order, each one releasing only what was allocated before the
	// failing step.
	unsigned int sz = 8 * sizeof(struct hlist_head);

	spin_lock_init(&net->xfrm.xfrm_state_lock);
	INIT_LIST_HEAD(&net->xfrm.state_all);

	net->xfrm.state_bydst = (struct hlist_head *)xfrm_hash_alloc(sz);
	if (!net->xfrm.state_bydst)
		goto out_bydst;
	net->xfrm.state_bysrc = (struct hlist_head *)xfrm_hash_alloc(sz);
	if (!net->xfrm.state_bysrc)
		goto out_bysrc;
	net->xfrm.state_byspi = (struct hlist_head *)xfrm_hash_alloc(sz);
	if (!net->xfrm.state_byspi)
		goto out_byspi;
	net->xfrm.state_hmask = (sz / sizeof(struct hlist_head)) - 1;

	net->xfrm.state_num = 0;
	INIT_WORK(&net->xfrm.state_hash_work, xfrm_hash_resize);
	INIT_HLIST_HEAD(&net->xfrm.state_gc_list);
	INIT_WORK(&net->xfrm.state_gc_work, xfrm_state_gc_task);
	return 0;

out_byspi:
	xfrm_hash_free(net->xfrm.state_bysrc, sz);
out_bysrc:
	xfrm_hash_free(net->xfrm.state_bydst, sz);
out_bydst:
	return -ENOMEM;
}

// The order matters: a pending resize is finished first so that it cannot swap tables being torn
// down, then SAs are flushed, and then the freeing work is waited for, because it uses the
// namespace. The arrays go last, after the warnings have checked that nothing is still linked in
// them.
void xfrm_state_fini(struct net *net)
{
	unsigned int sz;

	flush_work(&net->xfrm.state_hash_work);
	xfrm_state_flush(net, IPSEC_PROTO_ANY, false);
	flush_work(&net->xfrm.state_gc_work);

	WARN_ON(!list_empty(&net->xfrm.state_all));

	sz = (net->xfrm.state_hmask + 1) * sizeof(struct hlist_head);
	for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
		WARN_ON(!hlist_empty(net->xfrm.state_byspi + i));
		WARN_ON(!hlist_empty(net->xfrm.state_bysrc + i));
		WARN_ON(!hlist_empty(net->xfrm.state_bydst + i));
	}
	xfrm_hash_free(net->xfrm.state_byspi, sz);
	xfrm_hash_free(net->xfrm.state_bysrc, sz);
	xfrm_hash_free(net->xfrm.state_bydst, sz);
}
