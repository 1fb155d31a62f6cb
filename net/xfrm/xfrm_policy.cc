// The security policy database of each namespace: policies by selector (one hash table and one
// inexact list per direction), by index, and in one all-policies list that walks and flushes use;
// socket policies live only in the all-list and their socket's slots.
//
// Invariants: a linked policy is on policy_all and counted in policy_count; a namespace policy is
// also in exactly one selector chain (or inexact list) and in the index hash. Within a chain,
// policies are in ascending priority, equal priorities oldest first, so the first match of a
// scan is the one that wins. A killed policy has walk.dead set and stays valid for its holders.
//
// Locks: net->xfrm.xfrm_policy_lock (bottom halves off) over every list, table, count and socket
// slot; a policy's own lock only for the lifetime timer's view of its limits. Resize and rebuild
// work serialise on hash_resize_mutex and allocate outside the lock.
#include <net/xfrm.h>
#include "xfrm_internal.h"
#include <net/route.h>
#include <net/ip6_fib.h>
#include <net/sock.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/jhash.h>
#include <norvo/timer.h>
#include <norvo/workqueue.h>
#include <norvo/mutex.h>
#include <norvo/security.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/bug.h>
#include <norvo/rculist.h>
#include <norvo/kernel.h>
#include <norvo/sched.h>

// Selectors are matched against flows here, and policies are inserted, found, deleted, flushed,
// walked and expired. An insert verifies the policy, links it under the lock and arms its timer,
// and it may queue work that doubles the tables. Lookups hash the flow's addresses, scan that
// chain, then try the inexact list for something more important. Removal has two steps:
// __xfrm_policy_unlink takes the policy off the lists under the lock, then xfrm_policy_kill marks
// it dead and drops the lists' reference once the lock is released. Lookups return a reference
// that the caller must put.
unsigned int xfrm_policy_hashmax = XFRM_HASHMAX;
static DEFINE_MUTEX(hash_resize_mutex);

// Index generator shared by all namespaces (xfrm_policy_lock of the caller's namespace).
static u32 xfrm_idx_generator;

extern struct list_head xfrm_km_list; // xfrm_state.cc

// ---- selector matching ----

// The flow's ports as a selector sees them, by upper-layer protocol.
static __be16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli)
{
	// Protocols without ports borrow the fields: for ICMP the type stands in as source port and
	// the code as destination port, so an echo request (type 8, code 0) matches sport 8 and dport
	// 0. Other protocols yield 0.
	switch (fl->flowi_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		return uli->ports.sport;
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
		return htons(uli->icmpt.type);
	case IPPROTO_MH:
		return htons(uli->mht.type);
	case IPPROTO_GRE:
		// The 32-bit GRE key is split over both ports: key 0x00010002 gives source port 1 here and
		// destination port 2 in xfrm_flowi_dport.
		return htons(ntohl(uli->gre_key) >> 16);
	}
	return 0;
}

// Mobility header messages have a type but no second value, so they fall through to 0 here.
static __be16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli)
{
	switch (fl->flowi_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_SCTP:
		return uli->ports.dport;
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
		return htons(uli->icmpt.code);
	case IPPROTO_GRE:
		return htons(ntohl(uli->gre_key) & 0xffff);
	}
	return 0;
}

static bool addr4_match(__be32 a1, __be32 a2, u8 prefixlen)
{
	// A zero prefix must return before the shift below, because shifting a 32-bit value by 32 is
	// undefined.
	if (prefixlen == 0)
		return true;
	if (prefixlen >= 32)
		return a1 == a2;
	return !((a1 ^ a2) & htonl(~0U << (32 - prefixlen)));
}

// Compares whole 32-bit words first, then the leading bits of the next one. For /48, pdw is 1 and
// pbi is 16: one word goes through memcmp and the upper half of the second is checked under
// 0xffff0000. A /0 compares nothing and matches.
static bool addr_match(const void *token1, const void *token2, unsigned int prefixlen)
{
	const __be32 *a1 = (const __be32 *)token1;
	const __be32 *a2 = (const __be32 *)token2;
	unsigned int pdw = prefixlen >> 5;
	unsigned int pbi = prefixlen & 0x1f;

	if (pdw > 4)
		return false;
	if (pdw && memcmp(a1, a2, pdw << 2))
		return false;
	if (pbi) {
		__be32 mask = htonl(0xffffffffU << (32 - pbi));

		if ((a1[pdw] ^ a2[pdw]) & mask)
			return false;
	}
	return true;
}

// A zero proto or ifindex in the selector is a wildcard. Ports are compared only in the bits set
// in their mask, so a zero mask accepts any port and 0xffff demands an exact one.
static bool __xfrm4_selector_match(const struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi4 *fl4 = &fl->u.ip4;

	return addr4_match(fl4->daddr, sel->daddr.a4, sel->prefixlen_d) &&
	       addr4_match(fl4->saddr, sel->saddr.a4, sel->prefixlen_s) &&
	       !((xfrm_flowi_dport(fl, &fl4->uli) ^ sel->dport) & sel->dport_mask) &&
	       !((xfrm_flowi_sport(fl, &fl4->uli) ^ sel->sport) & sel->sport_mask) &&
	       (fl4->flowi4_proto == sel->proto || !sel->proto) &&
	       (fl4->flowi4_oif == sel->ifindex || !sel->ifindex);
}

static bool __xfrm6_selector_match(const struct xfrm_selector *sel, const struct flowi *fl)
{
	const struct flowi6 *fl6 = &fl->u.ip6;

	return addr_match(&fl6->daddr, &sel->daddr, sel->prefixlen_d) &&
	       addr_match(&fl6->saddr, &sel->saddr, sel->prefixlen_s) &&
	       !((xfrm_flowi_dport(fl, &fl6->uli) ^ sel->dport) & sel->dport_mask) &&
	       !((xfrm_flowi_sport(fl, &fl6->uli) ^ sel->sport) & sel->sport_mask) &&
	       (fl6->flowi6_proto == sel->proto || !sel->proto) &&
	       (fl6->flowi6_oif == sel->ifindex || !sel->ifindex);
}

bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl,
			 unsigned short family)
{
	switch (family) {
	case AF_INET:
		return __xfrm4_selector_match(sel, fl);
	case AF_INET6:
		return __xfrm6_selector_match(sel, fl);
	}
	// An unknown family matches nothing, so a caller sees it as a selector that does not apply.
	return false;
}

// ---- hashing ----

static u32 xfrm_prefix_mask4(unsigned int bits)
{
	if (bits == 0)
		return 0;
	if (bits >= 32)
		return ~0U;
	return ~0U << (32 - bits);
}

static u32 xfrm_hash4(__be32 d, __be32 s, u8 dbits, u8 sbits)
{
	return jhash_2words(ntohl(d) & xfrm_prefix_mask4(dbits), ntohl(s) & xfrm_prefix_mask4(sbits),
			    0);
}

// Whole words of the prefix go through the hash; the partial word seeds it.
static u32 xfrm_hash6_prefix(const xfrm_address_t *a, u8 bits)
{
	unsigned int words = bits / 32;
	u32 initval = 0;

	if (words > 4)
		words = 4;
	// For 48 bits, one whole word is hashed and the top 16 bits of the second become the seed.
	// Host bits are masked off, so they cannot scatter one prefix over several buckets. At 128
	// bits no partial word is left to read.
	if (words < 4 && bits % 32)
		initval = a->a6[words] & htonl(xfrm_prefix_mask4(bits % 32));
	return jhash2((const u32 *)a->a6, words, initval);
}

static unsigned int xfrm_fold_hash(u32 h, unsigned int hmask)
{
	// Mixes the upper half into the lower, since small masks would otherwise ignore the upper
	// bits. The mask must be a power of two minus one.
	h ^= h >> 16;
	return h & hmask;
}

// Bucket of a selector in a table with mask hmask and thresholds (dbits, sbits) of its family,
// or hmask + 1 when its prefixes are too short for the table.
static unsigned int __sel_hash(const struct xfrm_selector *sel, unsigned short family,
			       unsigned int hmask, u8 dbits, u8 sbits)
{
	u32 h = 0;

	switch (family) {
	case AF_INET:
	case AF_INET6:
		// A selector shorter than a threshold covers addresses from several buckets, so no single
		// chain could hold it. With thresholds of 32 and hmask 7, a /24 returns 8, one past the
		// last bucket, which policy_hash_bysel turns into the inexact list.
		if (sel->prefixlen_d < dbits || sel->prefixlen_s < sbits)
			return hmask + 1;
		if (family == AF_INET)
			h = xfrm_hash4(sel->daddr.a4, sel->saddr.a4, dbits, sbits);
		else
			h = xfrm_hash6_prefix(&sel->daddr, dbits) ^
			    xfrm_hash6_prefix(&sel->saddr, sbits);
		break;
	}
	return xfrm_fold_hash(h, hmask);
}

static unsigned int __addr_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				unsigned short family, unsigned int hmask, u8 dbits, u8 sbits)
{
	u32 h = 0;

	switch (family) {
	case AF_INET:
		h = xfrm_hash4(daddr->a4, saddr->a4, dbits, sbits);
		break;
	case AF_INET6:
		h = xfrm_hash6_prefix(daddr, dbits) ^ xfrm_hash6_prefix(saddr, sbits);
		break;
	}
	return xfrm_fold_hash(h, hmask);
}

static void xfrm_table_bits(const struct xfrm_policy_hash *htab, unsigned short family, u8 *dbits,
			    u8 *sbits)
{
	if (family == AF_INET6) {
		*dbits = htab->dbits6;
		*sbits = htab->sbits6;
	} else {
		*dbits = htab->dbits4;
		*sbits = htab->sbits4;
	}
}

// Table, mask and thresholds must belong together, so callers hold the policy lock here and for as
// long as they use the returned chain.
static struct hlist_head *policy_hash_bysel(struct net *net, const struct xfrm_selector *sel,
					    unsigned short family, int dir)
{
	struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
	unsigned int hash;
	u8 dbits, sbits;

	xfrm_table_bits(htab, family, &dbits, &sbits);
	hash = __sel_hash(sel, family, htab->hmask, dbits, sbits);
	if (hash == htab->hmask + 1)
		return &net->xfrm.policy_inexact[dir];
	return htab->table + hash;
}

// Unlike policy_hash_bysel this cannot answer with the inexact list, so a lookup has to scan that
// list separately.
static struct hlist_head *policy_hash_direct(struct net *net, const xfrm_address_t *daddr,
					     const xfrm_address_t *saddr, unsigned short family,
					     int dir)
{
	struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
	u8 dbits, sbits;

	xfrm_table_bits(htab, family, &dbits, &sbits);
	return htab->table + __addr_hash(daddr, saddr, family, htab->hmask, dbits, sbits);
}

struct hlist_head *xfrm_policy_chain_direct(struct net *net, const xfrm_address_t *daddr,
					    const xfrm_address_t *saddr, unsigned short family,
					    int dir)
{
	return policy_hash_direct(net, daddr, saddr, family, dir);
}

// Folds the second byte into the first: index 0x108 becomes 0x109, which lands in bucket 1 under
// mask 7. xfrm_byidx_resize repeats this formula with the new mask, and the two must stay the
// same.
static unsigned int idx_hash(struct net *net, u32 index)
{
	return (index ^ (index >> 8)) & net->xfrm.policy_idx_hmask;
}

// ---- growth and rebuild ----

static void xfrm_dst_hash_transfer(struct net *net, struct hlist_head *list,
				   struct hlist_head *ndsttable, unsigned int nhashmask, int dir)
{
	struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
	struct hlist_node *tmp, *entry0 = NULL;
	struct xfrm_policy *pol;
	unsigned int h0 = 0;
	u8 dbits, sbits;

	// Entries that land in the same new bucket keep their relative (priority) order: each
	// pass moves the first remaining entry and every later one bound for the same bucket.
redo:
	hlist_for_each_entry_safe(pol, tmp, list, bydst) {
		unsigned int h;

		xfrm_table_bits(htab, pol->family, &dbits, &sbits);
		// Entries already in the table have prefixes at least as long as the thresholds, so the
		// plain address hash is enough and the inexact case cannot arise.
		h = __addr_hash(&pol->selector.daddr, &pol->selector.saddr, pol->family, nhashmask,
				dbits, sbits);
		// For a chain A, B, C with new buckets 1, 9, 1, the first pass moves A to bucket 1, skips
		// B and puts C behind A; the second pass moves B to 9. Adding at the head keeps the order
		// because a new bucket is fed by a single old one, and so is still empty when a pass
		// begins.
		if (!entry0) {
			hlist_del_init(&pol->bydst);
			hlist_add_head(&pol->bydst, ndsttable + h);
			h0 = h;
		} else {
			if (h != h0)
				continue;
			hlist_del_init(&pol->bydst);
			hlist_add_behind(&pol->bydst, entry0);
		}
		entry0 = &pol->bydst;
	}
	if (!hlist_empty(list)) {
		entry0 = NULL;
		goto redo;
	}
}

// Doubles one direction's table: mask 7 becomes 15, or 16 buckets. hmask can be read before taking
// the lock because its writers run under hash_resize_mutex. If the allocation fails the old table
// stays in use, and a later insert can queue the work again.
static void xfrm_bydst_resize(struct net *net, int dir)
{
	unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
	unsigned int nhashmask = 2 * hmask + 1;
	unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
	// No bucket is initialised after this, so the code depends on xfrm_hash_alloc returning zeroed
	// memory.
	struct hlist_head *ndst = (struct hlist_head *)xfrm_hash_alloc(nsize);
	struct hlist_head *odst;
	int i;

	if (!ndst)
		return;

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	odst = net->xfrm.policy_bydst[dir].table;
	// The index is signed so that the loop can end at -1 after bucket 0.
	for (i = hmask; i >= 0; i--)
		xfrm_dst_hash_transfer(net, odst + i, ndst, nhashmask, dir);
	net->xfrm.policy_bydst[dir].table = ndst;
	net->xfrm.policy_bydst[dir].hmask = nhashmask;
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);

	// Readers use the table only under the lock, so once the new pointer is published and the lock
	// released the old array can go.
	xfrm_hash_free(odst, (hmask + 1) * sizeof(struct hlist_head));
}

// Same doubling for the index table. Order inside a chain does not matter here because entries are
// found by exact index, so plain head insertion is enough.
static void xfrm_byidx_resize(struct net *net)
{
	unsigned int hmask = net->xfrm.policy_idx_hmask;
	unsigned int nhashmask = 2 * hmask + 1;
	unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
	struct hlist_head *nidx = (struct hlist_head *)xfrm_hash_alloc(nsize);
	struct hlist_head *oidx;
	int i;

	if (!nidx)
		return;

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	oidx = net->xfrm.policy_byidx;
	for (i = hmask; i >= 0; i--) {
		struct xfrm_policy *pol;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(pol, tmp, oidx + i, byidx) {
			u32 h = (pol->index ^ (pol->index >> 8)) & nhashmask;

			hlist_del_init(&pol->byidx);
			hlist_add_head(&pol->byidx, nidx + h);
		}
	}
	net->xfrm.policy_byidx = nidx;
	net->xfrm.policy_idx_hmask = nhashmask;
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);

	xfrm_hash_free(oidx, (hmask + 1) * sizeof(struct hlist_head));
}

// Asks for growth once there are more policies than hmask: 8 policies in 8 buckets (hmask 7)
// qualify, 7 do not. The count also includes policies on the inexact list. xfrm_policy_hashmax
// caps the number of buckets.
static bool xfrm_bydst_should_resize(struct net *net, int dir)
{
	unsigned int cnt = net->xfrm.policy_count[dir];
	unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;

	return hmask + 1 < xfrm_policy_hashmax && cnt > hmask;
}

static bool xfrm_byidx_should_resize(struct net *net, unsigned int total)
{
	unsigned int hmask = net->xfrm.policy_idx_hmask;

	return hmask + 1 < xfrm_policy_hashmax && total > hmask;
}

// Work handler queued by xfrm_policy_insert. The conditions are tested again here because counts
// and masks may have changed since queuing. The index table is shared by the directions, so it is
// sized by their total, which leaves out socket policies.
static void xfrm_hash_resize(struct work_struct *work)
{
	struct net *net = container_of(work, struct net, xfrm.policy_hash_work);
	unsigned int total = 0;
	int dir;

	mutex_lock(&hash_resize_mutex);
	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		if (xfrm_bydst_should_resize(net, dir))
			xfrm_bydst_resize(net, dir);
		total += net->xfrm.policy_count[dir];
	}
	if (xfrm_byidx_should_resize(net, total))
		xfrm_byidx_resize(net);
	mutex_unlock(&hash_resize_mutex);
}

// Puts a namespace policy into the chain its selector now hashes to, after the last entry of
// lower or equal priority.
static void xfrm_policy_rehash_one(struct net *net, struct xfrm_policy *policy, int dir)
{
	struct hlist_head *chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
	struct hlist_node *newpos = NULL;
	struct xfrm_policy *pol;

	hlist_for_each_entry(pol, chain, bydst) {
		if (policy->priority >= pol->priority)
			newpos = &pol->bydst;
		else
			break;
	}
	if (newpos)
		hlist_add_behind(&policy->bydst, newpos);
	else
		hlist_add_head(&policy->bydst, chain);
}

// Work handler that applies new thresholds. It empties the chains and inexact lists, sets the
// thresholds, then reinserts from policy_all. The write lock is held throughout, so no lookup sees
// a half-filled table. The index hash is left alone because it does not depend on prefixes.
static void xfrm_hash_rebuild(struct work_struct *work)
{
	struct net *net = container_of(work, struct net, xfrm.policy_hthresh.work);
	struct xfrm_policy *pol;
	struct xfrm_policy_walk_entry *w;
	u8 lbits4, rbits4, lbits6, rbits6;
	unsigned int seq;
	int dir;

	mutex_lock(&hash_resize_mutex);
	// The retry loop gives one consistent set of four values even if a writer changes them during
	// the read.
	do {
		seq = read_seqbegin(&net->xfrm.policy_hthresh.lock);
		lbits4 = net->xfrm.policy_hthresh.lbits4;
		rbits4 = net->xfrm.policy_hthresh.rbits4;
		lbits6 = net->xfrm.policy_hthresh.lbits6;
		rbits6 = net->xfrm.policy_hthresh.rbits6;
	} while (read_seqretry(&net->xfrm.policy_hthresh.lock, seq));

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
		struct hlist_node *tmp;
		unsigned int i;

		// hlist_del_init rather than a bare delete leaves the node reading as unhashed until it is
		// linked again, which is what __xfrm_policy_unlink tests.
		hlist_for_each_entry_safe(pol, tmp, &net->xfrm.policy_inexact[dir], bydst)
			hlist_del_init(&pol->bydst);
		for (i = 0; i <= htab->hmask; i++)
			hlist_for_each_entry_safe(pol, tmp, htab->table + i, bydst)
				hlist_del_init(&pol->bydst);

		// Outbound selectors name the remote end as destination; the others the local end.
		if (dir == XFRM_POLICY_OUT) {
			// With a local threshold of 24 and a remote one of 16, outbound tables get dbits4 16
			// and sbits4 24, and the other directions the reverse.
			htab->dbits4 = rbits4;
			htab->sbits4 = lbits4;
			htab->dbits6 = rbits6;
			htab->sbits6 = lbits6;
		} else {
			htab->dbits4 = lbits4;
			htab->sbits4 = rbits4;
			htab->dbits6 = lbits6;
			htab->sbits6 = rbits6;
		}
	}

	// Oldest first, so that equal priorities end up in insertion order again.
	list_for_each_entry_reverse(w, &net->xfrm.policy_all, all) {
		// Walk cursors from xfrm_policy_walk sit in this list too, with dead set. They are not
		// embedded in a policy, so this test has to come before container_of.
		if (w->dead)
			continue;
		pol = container_of(w, struct xfrm_policy, walk);
		dir = xfrm_policy_id2dir(pol->index);
		if (dir >= XFRM_POLICY_MAX)
			continue; // socket policies are not hashed
		xfrm_policy_rehash_one(net, pol, dir);
	}
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);
	mutex_unlock(&hash_resize_mutex);
}

void xfrm_policy_hash_rebuild(struct net *net)
{
	schedule_work(&net->xfrm.policy_hthresh.work);
}
EXPORT_SYMBOL(xfrm_policy_hash_rebuild);

// ---- life of a policy ----

static void xfrm_policy_timer(unsigned long data);

// Lets the flow cache reuse an entry: a live policy gains a reference for the user, a dead one
// gives NULL.
static struct flow_cache_object *xfrm_policy_flo_get(struct flow_cache_object *flo)
{
	struct xfrm_policy *pol = container_of(flo, struct xfrm_policy, flo);

	if (unlikely(READ_ONCE(pol->walk.dead)))
		return NULL;
	xfrm_pol_hold(pol);
	return flo;
}

static int xfrm_policy_flo_check(struct flow_cache_object *flo)
{
	struct xfrm_policy *pol = container_of(flo, struct xfrm_policy, flo);

	return !READ_ONCE(pol->walk.dead);
}

// Drops the reference that xfrm_policy_lookup took for the cache entry.
static void xfrm_policy_flo_delete(struct flow_cache_object *flo)
{
	xfrm_pol_put(container_of(flo, struct xfrm_policy, flo));
}

const struct flow_cache_ops xfrm_policy_fc_ops = {
	.get = xfrm_policy_flo_get,
	.check = xfrm_policy_flo_check,
	.delete_ = xfrm_policy_flo_delete,
};

// Returns an unlinked policy with one reference, owned by the caller, or NULL when memory runs
// out. Neither timer is armed yet. The memory is zeroed, so walk.dead starts at 0, and a creator
// that gives the policy up must set it before the last put.
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp)
{
	struct xfrm_policy *policy = (struct xfrm_policy *)kzalloc(sizeof(*policy), gfp);

	if (!policy)
		return NULL;
	write_pnet(&policy->xp_net, net);
	// __xfrm_policy_unlink uses list_empty and hlist_unhashed to tell what is linked, so these
	// nodes must be initialised even if the policy is never inserted.
	INIT_LIST_HEAD(&policy->walk.all);
	INIT_HLIST_NODE(&policy->bydst);
	INIT_HLIST_NODE(&policy->byidx);
	rwlock_init(&policy->lock);
	atomic_set(&policy->refcnt, 1);
	skb_queue_head_init(&policy->polq.hold_queue);
	setup_timer(&policy->timer, xfrm_policy_timer, (unsigned long)policy);
	setup_timer(&policy->polq.hold_timer, xfrm_policy_queue_process, (unsigned long)policy);
	policy->flo.ops = &xfrm_policy_fc_ops;
	return policy;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

void xfrm_policy_destroy(struct xfrm_policy *policy)
{
	// A policy that never got linked is marked dead by its creator before the last put.
	WARN_ON(!policy->walk.dead);
	if (WARN_ON(timer_pending(&policy->timer) || timer_pending(&policy->polq.hold_timer)))
		return; // a pending timer still owns a reference: leak rather than free under it
	security_xfrm_policy_free(policy->security);
	kfree(policy);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

// Ends a policy that the caller has already unlinked, and consumes the lists' reference. For an
// inserted policy whose creator has put its own, two references remain, timer and lists; both go
// here, and the memory with them unless someone else still holds one.
void xfrm_policy_kill(struct xfrm_policy *policy)
{
	// Set first, so that the flow cache callbacks and the lifetime timer see a dead policy from
	// here on.
	WRITE_ONCE(policy->walk.dead, 1);
	atomic_inc(&policy->genid);

	if (del_timer(&policy->polq.hold_timer))
		xfrm_pol_put(policy);
	skb_queue_purge(&policy->polq.hold_queue);

	// del_timer reports true only when it removed a pending timer, and then the timer's reference
	// is dropped here. A handler that is already running drops its own.
	if (del_timer(&policy->timer))
		xfrm_pol_put(policy);

	xfrm_pol_put(policy); // the lists' reference
}

void xfrm_pols_put(struct xfrm_policy **pols, int npols)
{
	while (--npols >= 0)
		xfrm_pol_put(pols[npols]);
}

// Policies and selectors arrive from key managers and from socket options: everything the
// lookups and hashes index by is checked once, here.
static int xfrm_selector_verify(const struct xfrm_selector *sel, unsigned short family)
{
	switch (family) {
	case AF_INET:
		if (sel->prefixlen_d > 32 || sel->prefixlen_s > 32)
			return -EINVAL;
		return 0;
	case AF_INET6:
		if (sel->prefixlen_d > 128 || sel->prefixlen_s > 128)
			return -EINVAL;
		return 0;
	}
	return -EINVAL;
}

static int xfrm_policy_verify(const struct xfrm_policy *pol)
{
	int i;

	// These values are checked before the policy is linked, because later code uses them without
	// looking again.
	if (pol->type >= XFRM_POLICY_TYPE_MAX || pol->action > XFRM_POLICY_BLOCK)
		return -EINVAL;
	// Bounds the template loop below and the memcpy in clone_policy.
	if (pol->xfrm_nr > XFRM_MAX_DEPTH)
		return -EINVAL;
	if (xfrm_selector_verify(&pol->selector, pol->family))
		return -EINVAL;
	// A zero selector family is accepted as unset; any other value must agree with the policy,
	// whose family decides how the addresses are read.
	if (pol->selector.family && pol->selector.family != pol->family)
		return -EINVAL;
	for (i = 0; i < pol->xfrm_nr; i++) {
		const struct xfrm_tmpl *t = &pol->xfrm_vec[i];

		if (t->mode >= XFRM_MODE_MAX)
			return -EINVAL;
		if (t->encap_family != AF_INET && t->encap_family != AF_INET6)
			return -EINVAL;
	}
	return 0;
}

// Finds an index not yet in the index hash. A non-zero request is tried once; if it is taken, the
// generator takes over. Steps of 8 keep the low three bits for the direction: generator 16 with
// dir 1 gives 17. Needs the policy lock, and its answer holds only until that is released.
static u32 xfrm_gen_index(struct net *net, int dir, u32 index)
{
	for (;;) {
		struct xfrm_policy *p;
		u32 idx;
		bool found = false;

		if (!index) {
			idx = (xfrm_idx_generator | dir);
			xfrm_idx_generator += 8;
		} else {
			idx = index;
			index = 0;
		}
		// Zero means "choose one" to this function, so it is not handed out. With the generator at
		// 0 and dir 0 the result is 8; the next such call computes 8 again, finds it taken and
		// moves on to 16.
		if (idx == 0)
			idx = 8;
		hlist_for_each_entry(p, net->xfrm.policy_byidx + idx_hash(net, idx), byidx) {
			if (p->index == idx) {
				found = true;
				break;
			}
		}
		if (!found)
			return idx;
	}
}

// Compares raw bytes, so selectors that differ in an unused address word or in padding count as
// different even if they match the same flows.
static bool selector_equal(const struct xfrm_selector *a, const struct xfrm_selector *b)
{
	return memcmp(a, b, sizeof(*a)) == 0;
}

// Marks of a new policy and a chain entry count as the same slot when they are identical, or
// when the new value falls under the entry's mask at the same priority.
static bool xfrm_policy_mark_match_ins(const struct xfrm_policy *policy,
				       const struct xfrm_policy *pol)
{
	u32 mark = policy->mark.v & policy->mark.m;

	if (policy->mark.v == pol->mark.v && policy->mark.m == pol->mark.m)
		return true;
	// An entry with value 0x10 and mask 0xf0 is the same slot for a new policy with value 0x12 and
	// mask 0xff: 0x12 & 0xf0 is 0x10. That holds only at equal priority.
	return (mark & pol->mark.m) == pol->mark.v && policy->priority == pol->priority;
}

// Cached flow and route decisions may predate the new policy. Moving both generation counts makes
// them stale, so that traffic is looked up again.
static void xfrm_bump_route_genid(struct net *net, unsigned short family)
{
	atomic_inc(&net->xfrm.flow_cache_genid);
	if (family == AF_INET)
		rt_genid_bump_ipv4(net);
	else if (family == AF_INET6)
		rt_genid_bump_ipv6(net);
}

// Links a policy, replacing one that occupies the same slot unless excl is set. The caller keeps
// its own reference on success and on failure. On an error nothing has been linked, counted or
// armed.
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
	struct net *net = xp_net(policy);
	struct xfrm_policy *pol, *delpol = NULL;
	struct hlist_node *newpos = NULL;
	struct hlist_head *chain;
	int err;

	if (dir < 0 || dir >= XFRM_POLICY_MAX)
		return -EINVAL;
	err = xfrm_policy_verify(policy);
	if (err)
		return err;

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
	// One scan looks for both the duplicate and the position. Among priorities 10, 20, 20, 30, a
	// new 20 goes behind the second 20, but the scan continues past that point because a duplicate
	// may follow. Once a duplicate is known, it stops at the first entry that no longer moves the
	// position.
	hlist_for_each_entry(pol, chain, bydst) {
		if (pol->type == policy->type && selector_equal(&pol->selector, &policy->selector) &&
		    xfrm_policy_mark_match_ins(policy, pol) &&
		    xfrm_sec_ctx_match(pol->security, policy->security) && !WARN_ON(delpol)) {
			if (excl) {
				write_unlock_bh(&net->xfrm.xfrm_policy_lock);
				return -EEXIST;
			}
			delpol = pol;
			// A replacement with a larger priority value belongs further down, so the scan goes on
			// to find its place. Otherwise it stops here, and at equal priority the new policy
			// goes directly in front of the one it replaces.
			if (policy->priority > pol->priority)
				continue;
		} else if (policy->priority >= pol->priority) {
			newpos = &pol->bydst;
			continue;
		}
		if (delpol)
			break;
	}
	if (newpos)
		hlist_add_behind(&policy->bydst, newpos);
	else
		hlist_add_head(&policy->bydst, chain);

	list_add(&policy->walk.all, &net->xfrm.policy_all);
	net->xfrm.policy_count[dir]++;
	xfrm_pol_hold(policy);
	xfrm_bump_route_genid(net, policy->family);

	// The replacement takes over the old index, so users that refer to the policy by index still
	// find it. The old entry leaves the index hash before the new one is added, so the index does
	// not appear there twice.
	if (delpol) {
		xfrm_policy_requeue(delpol, policy);
		__xfrm_policy_unlink(delpol, dir);
		policy->index = delpol->index;
	} else {
		policy->index = xfrm_gen_index(net, dir, policy->index);
	}
	hlist_add_head(&policy->byidx, net->xfrm.policy_byidx + idx_hash(net, policy->index));

	policy->curlft.add_time = xfrm_now_seconds();
	policy->curlft.use_time = 0;
	// mod_timer returns 0 when the timer was idle, and then the newly pending timer needs its own
	// reference. The first run comes after one second and works out the real deadline from the
	// limits.
	if (!mod_timer(&policy->timer, jiffies + HZ))
		xfrm_pol_hold(policy);
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);

	// Replacing leaves the count unchanged, so growth is considered only for a real addition.
	if (delpol)
		xfrm_policy_kill(delpol);
	else if (xfrm_bydst_should_resize(net, dir))
		schedule_work(&net->xfrm.policy_hash_work);
	return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

// Takes a policy off its lists with the write lock held, and passes the lists' reference to the
// caller. It returns NULL if another path got there first, so when a timer and a user delete the
// same policy just one of them goes on to kill it. dir must be the direction it was counted under,
// including the pseudo-direction of a socket policy.
struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
	struct net *net = xp_net(pol);

	if (list_empty(&pol->walk.all))
		return NULL;

	// Socket policies are on the all-list only.
	if (!hlist_unhashed(&pol->bydst)) {
		hlist_del_init(&pol->bydst);
		hlist_del_init(&pol->byidx);
	}
	list_del_init(&pol->walk.all);
	net->xfrm.policy_count[dir]--;
	return pol;
}

// Returns 0 to the one caller that really removed the policy and -ENOENT to later ones. The caller
// needs its own reference to use pol afterwards, because the kill drops the lists' one.
int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
	struct net *net = xp_net(pol);

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	pol = __xfrm_policy_unlink(pol, dir);
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);
	if (pol) {
		xfrm_policy_kill(pol);
		return 0;
	}
	return -ENOENT;
}
EXPORT_SYMBOL(xfrm_policy_delete);

// Finds a policy by exact selector, mark and security context, and deletes it if asked. A found
// policy is returned with a reference even after deletion. If the hook refuses, it is also
// returned, still linked, with *err set. No match gives NULL with *err 0, so callers must test
// both.
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
					  struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx,
					  int delete_, int *err)
{
	struct xfrm_policy *pol, *ret = NULL;
	struct hlist_head *chain;

	*err = 0;
	if (dir < 0 || dir >= XFRM_POLICY_MAX)
		return NULL;
	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	chain = policy_hash_bysel(net, sel, sel->family, dir);
	hlist_for_each_entry(pol, chain, bydst) {
		if (pol->type == type && (mark & pol->mark.m) == pol->mark.v &&
		    selector_equal(sel, &pol->selector) && xfrm_sec_ctx_match(ctx, pol->security)) {
			// Taken before the unlink, so that the policy outlives the kill below and can be
			// returned.
			xfrm_pol_hold(pol);
			if (delete_) {
				*err = security_xfrm_policy_delete(pol->security);
				if (*err) {
					write_unlock_bh(&net->xfrm.xfrm_policy_lock);
					return pol;
				}
				__xfrm_policy_unlink(pol, dir);
			}
			ret = pol;
			break;
		}
	}
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);

	if (ret && delete_)
		xfrm_policy_kill(ret);
	return ret;
}
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);

// Like xfrm_policy_bysel_ctx, but through the index hash. *err is -ENOENT only when the id encodes
// another direction; an unused id gives NULL with *err 0.
struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id,
				     int delete_, int *err)
{
	struct xfrm_policy *pol, *ret = NULL;
	struct hlist_head *chain;

	*err = -ENOENT;
	if (xfrm_policy_id2dir(id) != dir)
		return NULL;

	*err = 0;
	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	chain = net->xfrm.policy_byidx + idx_hash(net, id);
	hlist_for_each_entry(pol, chain, byidx) {
		if (pol->type == type && pol->index == id && (mark & pol->mark.m) == pol->mark.v) {
			xfrm_pol_hold(pol);
			if (delete_) {
				*err = security_xfrm_policy_delete(pol->security);
				if (*err) {
					write_unlock_bh(&net->xfrm.xfrm_policy_lock);
					return pol;
				}
				__xfrm_policy_unlink(pol, dir);
			}
			ret = pol;
			break;
		}
	}
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);

	if (ret && delete_)
		xfrm_policy_kill(ret);
	return ret;
}
EXPORT_SYMBOL(xfrm_policy_byid);

// Lock held. Nothing is deleted unless the security hook consents to every deletion.
static int xfrm_policy_flush_secctx_check(struct net *net, u8 type, bool task_valid)
{
	lockdep_assert_held_write(&net->xfrm.xfrm_policy_lock);
	struct xfrm_policy *pol;
	int dir, err;

	// Scans the selector chains rather than policy_all, so socket policies are not considered. The
	// first refusal is audited as a failure and ends the flush.
	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		unsigned int i;

		hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst) {
			if (pol->type != type)
				continue;
			err = security_xfrm_policy_delete(pol->security);
			if (err) {
				xfrm_audit_policy_delete(pol, 0, task_valid);
				return err;
			}
		}
		for (i = 0; i <= net->xfrm.policy_bydst[dir].hmask; i++) {
			hlist_for_each_entry(pol, net->xfrm.policy_bydst[dir].table + i, bydst) {
				if (pol->type != type)
					continue;
				err = security_xfrm_policy_delete(pol->security);
				if (err) {
					xfrm_audit_policy_delete(pol, 0, task_valid);
					return err;
				}
			}
		}
	}
	return 0;
}

// Lock held; dropped and retaken around each deletion, after which the list is rescanned.
static int xfrm_policy_flush_list(struct net *net, struct hlist_head *head, u8 type, int dir,
				  bool task_valid)
{
	lockdep_assert_held_write(&net->xfrm.xfrm_policy_lock);
	struct xfrm_policy *pol;
	int cnt = 0;

again:
	hlist_for_each_entry(pol, head, bydst) {
		if (pol->type != type)
			continue;
		__xfrm_policy_unlink(pol, dir);
		write_unlock_bh(&net->xfrm.xfrm_policy_lock);
		cnt++;
		// The unlink handed the lists' reference to this function. The audit call reads the
		// policy, so it must come before the kill, which may drop the last reference.
		xfrm_audit_policy_delete(pol, 1, task_valid);
		xfrm_policy_kill(pol);
		write_lock_bh(&net->xfrm.xfrm_policy_lock);
		goto again;
	}
	return cnt;
}

// Deletes the namespace policies of one type and leaves socket policies alone. A refusal from the
// security check is returned before any deletion, and -ESRCH means that nothing of this type was
// found.
int xfrm_policy_flush(struct net *net, u8 type, bool task_valid)
{
	int dir, err, cnt = 0;

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	err = xfrm_policy_flush_secctx_check(net, type, task_valid);
	if (err)
		goto out;

	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		int i;

		cnt += xfrm_policy_flush_list(net, &net->xfrm.policy_inexact[dir], type, dir,
					      task_valid);
		// The table may have grown while the lock was dropped: re-read the mask each time.
		for (i = net->xfrm.policy_bydst[dir].hmask; i >= 0; i--) {
			if ((unsigned int)i > net->xfrm.policy_bydst[dir].hmask)
				continue;
			cnt += xfrm_policy_flush_list(net, net->xfrm.policy_bydst[dir].table + i,
						      type, dir, task_valid);
		}
	}
	if (!cnt)
		err = -ESRCH;
out:
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_policy_flush);

// ---- walk ----

void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type)
{
	INIT_LIST_HEAD(&walk->walk.all);
	// The cursor is linked into policy_all between calls; marking it dead makes other walks and
	// xfrm_hash_rebuild step over it. An unlinked cursor with seq 0 means not started.
	walk->walk.dead = 1;
	walk->type = type;
	walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_policy_walk_init);

// Calls func for matching policies, socket ones included, until it returns non-zero; that value is
// returned and the next call resumes at the same policy. If func refuses the third, seq is 2 and
// the cursor waits in front of it. func runs under the write lock with bottom halves off, so it
// must neither sleep nor take that lock.
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
	struct xfrm_policy *pol;
	struct xfrm_policy_walk_entry *x;
	int error = 0;

	if (walk->type >= XFRM_POLICY_TYPE_MAX && walk->type != XFRM_POLICY_TYPE_ANY)
		return -EINVAL;
	// An unlinked cursor that has already delivered something belongs to a finished walk.
	if (list_empty(&walk->walk.all) && walk->seq != 0)
		return 0;

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	// If no entry follows, the first entry is computed from the list head itself, and the loop
	// below ends before touching it.
	if (list_empty(&walk->walk.all))
		x = list_first_entry(&net->xfrm.policy_all, struct xfrm_policy_walk_entry, all);
	else
		x = list_first_entry(&walk->walk.all, struct xfrm_policy_walk_entry, all);

	list_for_each_entry_from(x, &net->xfrm.policy_all, all) {
		if (x->dead)
			continue;
		pol = container_of(x, struct xfrm_policy, walk);
		if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
			continue;
		error = func(pol, xfrm_policy_id2dir(pol->index), walk->seq, data);
		if (error) {
			// Adding at the tail relative to x puts the cursor just before it. The cursor keeps
			// the place even if x is deleted before the next call.
			list_move_tail(&walk->walk.all, &x->all);
			goto out;
		}
		walk->seq++;
	}
	// Reached with seq still 0 only if the whole list had no policy of this type, so -ENOENT is
	// not confused with the end of a resumed walk.
	if (walk->seq == 0) {
		error = -ENOENT;
		goto out;
	}
	list_del_init(&walk->walk.all);
out:
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);
	return error;
}
EXPORT_SYMBOL(xfrm_policy_walk);

// Must be called for a walk abandoned midway, since the cursor lives in the walker's memory and
// would otherwise stay linked after that is released. The cursor needs xfrm_policy_walk_init
// before reuse.
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net)
{
	if (list_empty(&walk->walk.all))
		return;
	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	list_del(&walk->walk.all);
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);
}
EXPORT_SYMBOL(xfrm_policy_walk_done);

void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si)
{
	read_lock_bh(&net->xfrm.xfrm_policy_lock);
	si->incnt = net->xfrm.policy_count[XFRM_POLICY_IN];
	si->outcnt = net->xfrm.policy_count[XFRM_POLICY_OUT];
	si->fwdcnt = net->xfrm.policy_count[XFRM_POLICY_FWD];
	// Socket policies are counted in the upper half of the array, at the direction plus
	// XFRM_POLICY_MAX.
	si->inscnt = net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
	si->outscnt = net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
	si->fwdscnt = net->xfrm.policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
	// This is the mask, not the number of buckets: a table of 8 reports 7.
	si->spdhcnt = net->xfrm.policy_idx_hmask;
	si->spdhmcnt = xfrm_policy_hashmax;
	read_unlock_bh(&net->xfrm.xfrm_policy_lock);
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

// ---- lookups ----

// 0 when the policy applies to the flow, -ESRCH when it does not, another error from the
// security hook.
static int xfrm_policy_match(const struct xfrm_policy *pol, const struct flowi *fl, u8 type,
			     u16 family, int dir)
{
	// Family comes first because one chain can hold both IPv4 and IPv6 policies, and the selector
	// is read according to the family. The security hook is asked last, for policies that
	// otherwise apply.
	if (pol->family != family || (fl->flowi_mark & pol->mark.m) != pol->mark.v ||
	    pol->type != type)
		return -ESRCH;
	if (!xfrm_selector_match(&pol->selector, fl, family))
		return -ESRCH;
	return security_xfrm_policy_lookup(pol->security, fl->flowi_secid, dir);
}

// Returns the most important matching policy with a reference, NULL when none applies, or an error
// pointer when the security hook fails with something other than -ESRCH. Such an error ends the
// search at once and is not passed over for a later policy.
struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl,
					      u16 family, u8 dir)
{
	xfrm_address_t daddr, saddr;
	struct xfrm_policy *pol, *ret = NULL;
	struct hlist_head *chain;
	u32 priority = ~0U;
	int err;

	if (family != AF_INET && family != AF_INET6)
		return NULL;
	if (dir >= XFRM_POLICY_MAX)
		return NULL;
	memset(&daddr, 0, sizeof(daddr));
	memset(&saddr, 0, sizeof(saddr));
	xfrm_flowi_addr_get(fl, &saddr, &daddr, family);

	read_lock_bh(&net->xfrm.xfrm_policy_lock);
	chain = policy_hash_direct(net, &daddr, &saddr, family, dir);
	hlist_for_each_entry(pol, chain, bydst) {
		err = xfrm_policy_match(pol, fl, type, family, dir);
		if (err) {
			if (err == -ESRCH)
				continue;
			ret = (struct xfrm_policy *)ERR_PTR(err);
			goto fail;
		}
		ret = pol;
		priority = ret->priority;
		break;
	}
	// The inexact list is in priority order: once the hashed winner is at least as
	// important, nothing later can beat it.
	hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst) {
		// With a hashed winner of priority 100, an inexact entry of 50 that matches replaces it,
		// while one of 100 ends the scan, so the hashed policy wins ties.
		if (ret && pol->priority >= priority)
			break;
		err = xfrm_policy_match(pol, fl, type, family, dir);
		if (err) {
			if (err == -ESRCH)
				continue;
			ret = (struct xfrm_policy *)ERR_PTR(err);
			goto fail;
		}
		ret = pol;
		break;
	}
	// The reference must be taken before the lock is released, because a deletion could free the
	// policy right after. Error pointers jump past this line, as they have no count to raise.
	if (ret)
		xfrm_pol_hold(ret);
fail:
	read_unlock_bh(&net->xfrm.xfrm_policy_lock);
	return ret;
}

// Sub policies take precedence over main ones. An error pointer is not NULL either, so a failure
// in the first lookup is returned instead of being hidden by a main policy.
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family,
					 u8 dir)
{
	struct xfrm_policy *pol;

	pol = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_SUB, fl, family, dir);
	if (pol != NULL)
		return pol;
	return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}

// Resolver in the flow cache's form. It puts the reference that comes with old_obj, then looks the
// flow up afresh.
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl,
					     u16 family, u8 dir, struct flow_cache_object *old_obj,
					     void *)
{
	struct xfrm_policy *pol;

	if (old_obj)
		xfrm_pol_put(container_of(old_obj, struct xfrm_policy, flo));

	pol = __xfrm_policy_lookup(net, fl, family, dir);
	// NULL and error pointers are cast rather than converted through the member: taking &pol->flo
	// would add the member's offset and spoil both values.
	if (IS_ERR_OR_NULL(pol))
		return (struct flow_cache_object *)pol;

	// One reference for the cache entry, one for the caller of the cache.
	xfrm_pol_hold(pol);
	return &pol->flo;
}

// ---- lifetime timer ----

static unsigned long make_jiffies(long secs)
{
	// Compared before multiplying, so a very long lifetime is cut to the maximum timeout instead
	// of overflowing.
	if (secs >= (long)((MAX_SCHEDULE_TIMEOUT - 1) / HZ))
		return MAX_SCHEDULE_TIMEOUT - 1;
	return secs * HZ;
}

// Runs with the reference taken when the timer was armed and puts it on every path. A hard limit
// deletes the policy; a soft one only notifies the key managers. Otherwise the timer is set for
// the nearest deadline. With add time 1000, hard limit 100 and now 1040, the hard limit is 60
// seconds away.
static void xfrm_policy_timer(unsigned long data)
{
	struct xfrm_policy *xp = (struct xfrm_policy *)data;
	long now = xfrm_now_seconds();
	long next = LONG_MAX;
	bool warn = false;
	int dir;

	read_lock(&xp->lock);
	// A killed policy must not be armed again, so only the handler's reference is put.
	if (unlikely(xp->walk.dead))
		goto out;

	dir = xfrm_policy_id2dir(xp->index);

	if (xp->lft.hard_add_expires_seconds) {
		long tmo = (long)xp->lft.hard_add_expires_seconds + (long)xp->curlft.add_time - now;
		if (tmo <= 0)
			goto expired;
		if (tmo < next)
			next = tmo;
	}
	if (xp->lft.hard_use_expires_seconds) {
		// A policy that has not been used yet has use_time 0, and its use limit then counts from
		// the time it was added.
		long base = xp->curlft.use_time ? (long)xp->curlft.use_time : (long)xp->curlft.add_time;
		long tmo = (long)xp->lft.hard_use_expires_seconds + base - now;
		if (tmo <= 0)
			goto expired;
		if (tmo < next)
			next = tmo;
	}
	if (xp->lft.soft_add_expires_seconds) {
		long tmo = (long)xp->lft.soft_add_expires_seconds + (long)xp->curlft.add_time - now;
		if (tmo <= 0) {
			warn = true;
			// A passed soft limit asks for another run after XFRM_KM_TIMEOUT, so the warning
			// repeats until the policy is replaced or a hard limit ends it.
			tmo = XFRM_KM_TIMEOUT;
		}
		if (tmo < next)
			next = tmo;
	}
	if (xp->lft.soft_use_expires_seconds) {
		long base = xp->curlft.use_time ? (long)xp->curlft.use_time : (long)xp->curlft.add_time;
		long tmo = (long)xp->lft.soft_use_expires_seconds + base - now;
		if (tmo <= 0) {
			warn = true;
			tmo = XFRM_KM_TIMEOUT;
		}
		if (tmo < next)
			next = tmo;
	}

	if (warn)
		km_policy_expired(xp, dir, 0, 0);
	// With no limits set, next stays LONG_MAX and the timer is not armed again. As in
	// xfrm_policy_insert, a return of 0 means the timer was idle and needs a new reference.
	if (next != LONG_MAX && !mod_timer(&xp->timer, jiffies + make_jiffies(next)))
		xfrm_pol_hold(xp);

out:
	read_unlock(&xp->lock);
	xfrm_pol_put(xp);
	return;

expired:
	// The handler's reference keeps xp valid through the deletion and the notice. Only the caller
	// that unlinked the policy reports the hard expiry, so a simultaneous delete by a user is not
	// also announced as one.
	read_unlock(&xp->lock);
	if (!xfrm_policy_delete(xp, dir))
		km_policy_expired(xp, dir, 1, 0);
	xfrm_pol_put(xp);
}

// ---- socket policies ----

struct xfrm_policy *xfrm_sk_policy_lookup(const struct sock *sk, int dir, const struct flowi *fl)
{
	struct net *net = sock_net(sk);
	struct xfrm_policy *pol;

	// A socket has slots for inbound and outbound only; forwarded traffic belongs to no socket.
	if (dir < 0 || dir > XFRM_POLICY_OUT)
		return NULL;
	read_lock_bh(&net->xfrm.xfrm_policy_lock);
	// The slot is read and the reference taken under one lock, so a concurrent replacement cannot
	// free the policy in between.
	pol = sk->sk_policy[dir];
	if (pol != NULL) {
		int err;

		if (!xfrm_selector_match(&pol->selector, fl, sk->sk_family) ||
		    (sk->sk_mark & pol->mark.m) != pol->mark.v) {
			pol = NULL;
			goto out;
		}
		err = security_xfrm_policy_lookup(pol->security, fl->flowi_secid, dir);
		if (!err)
			xfrm_pol_hold(pol);
		else if (err == -ESRCH)
			pol = NULL;
		else
			pol = (struct xfrm_policy *)ERR_PTR(err);
	}
out:
	read_unlock_bh(&net->xfrm.xfrm_policy_lock);
	return pol;
}

// Lock held. Socket policies are counted under the pseudo-directions but never hashed.
static void xfrm_sk_policy_link(struct xfrm_policy *pol, int dir)
{
	lockdep_assert_held_write(&xp_net(pol)->xfrm.xfrm_policy_lock);
	struct net *net = xp_net(pol);

	list_add(&pol->walk.all, &net->xfrm.policy_all);
	net->xfrm.policy_count[dir]++;
	// This is the lists' reference, later dropped by xfrm_policy_kill. The socket slot holds none
	// of its own.
	xfrm_pol_hold(pol);
}

// Replaces the policy in a socket slot; a NULL pol just clears it. The caller keeps its own
// reference. The swap, the link and the unlink share one locked section, so a lookup finds either
// the old policy or the new one.
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
	struct net *net = sock_net(sk);
	struct xfrm_policy *old_pol;

	if (dir < 0 || dir > XFRM_POLICY_OUT)
		return -EINVAL;
	if (pol && (pol->type != XFRM_POLICY_TYPE_MAIN || xfrm_policy_verify(pol)))
		return -EINVAL;

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	old_pol = sk->sk_policy[dir];
	sk->sk_policy[dir] = pol;
	if (pol) {
		pol->curlft.add_time = xfrm_now_seconds();
		// The pseudo-direction in the index is how xfrm_hash_rebuild recognises a socket policy
		// and leaves it out of the chains.
		pol->index = xfrm_gen_index(net, XFRM_POLICY_MAX + dir, 0);
		xfrm_sk_policy_link(pol, XFRM_POLICY_MAX + dir);
	}
	if (old_pol) {
		// Packets held by the old policy are handed over only if there is a successor; otherwise
		// the kill below purges them.
		if (pol)
			xfrm_policy_requeue(old_pol, pol);
		__xfrm_policy_unlink(old_pol, XFRM_POLICY_MAX + dir);
	}
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);

	if (old_pol)
		xfrm_policy_kill(old_pol);
	return 0;
}

// Copies a socket policy for a child socket and links it under the same pseudo-direction. It
// allocates atomically and returns NULL if memory or the security context copy fails. The timers
// and held packets are not copied.
static struct xfrm_policy *clone_policy(const struct xfrm_policy *old, int dir)
{
	struct net *net = xp_net(old);
	struct xfrm_policy *newp = xfrm_policy_alloc(net, GFP_ATOMIC);

	if (!newp)
		return NULL;
	newp->selector = old->selector;
	if (security_xfrm_policy_clone(old->security, &newp->security)) {
		kfree(newp); // never linked, no timer: nothing else refers to it
		return NULL;
	}
	newp->lft = old->lft;
	newp->curlft = old->curlft;
	newp->mark = old->mark;
	newp->action = old->action;
	newp->flags = old->flags;
	newp->xfrm_nr = old->xfrm_nr;
	// The copy shares its parent's index. That causes no clash because socket policies are not in
	// the index hash.
	newp->index = old->index;
	newp->type = old->type;
	newp->family = old->family;
	newp->priority = old->priority;
	memcpy(newp->xfrm_vec, old->xfrm_vec, newp->xfrm_nr * sizeof(struct xfrm_tmpl));

	write_lock_bh(&net->xfrm.xfrm_policy_lock);
	xfrm_sk_policy_link(newp, XFRM_POLICY_MAX + dir);
	write_unlock_bh(&net->xfrm.xfrm_policy_lock);
	xfrm_pol_put(newp); // the list keeps the only reference
	return newp;
}

// The new socket arrives with its parent's slot pointers copied byte for byte: they are the
// parent's policies, never to be freed through the child.
int __xfrm_sk_clone_policy(struct sock *sk)
{
	struct xfrm_policy *p0 = sk->sk_policy[0];
	struct xfrm_policy *p1 = sk->sk_policy[1];

	// The slots are emptied before anything can fail, so an error leaves the child with NULL and
	// not with pointers to its parent's policies.
	sk->sk_policy[0] = sk->sk_policy[1] = NULL;
	if (p0 && (sk->sk_policy[0] = clone_policy(p0, 0)) == NULL)
		return -ENOMEM;
	if (p1 && (sk->sk_policy[1] = clone_policy(p1, 1)) == NULL) {
		// The abandoned clone is freed without the socket destruction paths that release
		// its policies: the copy already made would stay linked and counted for ever.
		if (sk->sk_policy[0]) {
			__xfrm_sk_free_policy(sk->sk_policy[0], 0);
			sk->sk_policy[0] = NULL;
		}
		return -ENOMEM;
	}
	return 0;
}

notrace int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk)
{
	if (likely(!osk->sk_policy[0] && !osk->sk_policy[1]))
		return 0;
	return __xfrm_sk_clone_policy(sk);
}
EXPORT_SYMBOL(xfrm_sk_clone_policy);

void __xfrm_sk_free_policy(struct xfrm_policy *pol, int dir)
{
	xfrm_policy_delete(pol, XFRM_POLICY_MAX + dir);
}

void __xfrm_sk_free_policies(struct sock *sk)
{
	int dir;

	for (dir = 0; dir < 2; dir++) {
		struct xfrm_policy *pol;

		// This unlocked look only skips empty slots cheaply; the slot is read again under the lock
		// before it is used.
		if (likely(!READ_ONCE(sk->sk_policy[dir])))
			continue;
		// Cleared under the lock that lookups read the slot under, so that no lookup can
		// find the policy after its last reference is gone.
		write_lock_bh(&sock_net(sk)->xfrm.xfrm_policy_lock);
		pol = sk->sk_policy[dir];
		sk->sk_policy[dir] = NULL;
		// The unlink gives NULL if the policy was already removed elsewhere, and then its lists'
		// reference has been dealt with and it must not be killed twice.
		if (pol)
			pol = __xfrm_policy_unlink(pol, XFRM_POLICY_MAX + dir);
		write_unlock_bh(&sock_net(sk)->xfrm.xfrm_policy_lock);
		if (pol)
			xfrm_policy_kill(pol);
	}
}
EXPORT_SYMBOL(__xfrm_sk_free_policies);

// Sets a socket policy from an option value. The raw bytes are offered to the registered key
// managers in turn, and the first to answer with a non-negative err decides: that value is the
// direction. If none accepts, the last error is returned, or -EINVAL when there was nobody to ask.
int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen)
{
	struct xfrm_policy *pol = NULL;
	struct xfrm_mgr *km;
	u8 *data;
	int err;

	// Limits the kernel allocation that a caller can request to one page.
	if (optlen <= 0 || optlen > (int)PAGE_SIZE)
		return -EMSGSIZE;

	data = (u8 *)kmalloc(optlen, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	err = -EFAULT;
	if (copy_from_user(data, optval, optlen))
		goto out;

	err = -EINVAL;
	rcu_read_lock();
	list_for_each_entry_rcu(km, &xfrm_km_list, list) {
		if (!km->compile_policy)
			continue;
		pol = km->compile_policy(sk, optname, data, optlen, &err);
		if (err >= 0)
			break;
	}
	rcu_read_unlock();

	if (err >= 0) {
		int dir = err;

		// A key manager answering a direction without a policy, or an unusable one, is
		// refused rather than trusted.
		err = pol ? xfrm_sk_policy_insert(sk, dir, pol) : -EINVAL;
		if (pol) {
			// After a refused insert the put below frees the policy, and xfrm_policy_destroy warns
			// unless it is marked dead. After a successful one the lists' reference keeps it
			// alive.
			if (err)
				pol->walk.dead = 1;
			xfrm_pol_put(pol);
		}
	}
out:
	kfree(data);
	return err;
}
EXPORT_SYMBOL(xfrm_user_policy);

// ---- namespace tables ----

int xfrm_policy_init(struct net *net)
{
	// Tables start with 8 buckets, mask 7, and grow by doubling.
	unsigned int hmask = 8 - 1;
	unsigned int sz = (hmask + 1) * sizeof(struct hlist_head);
	int dir;

	rwlock_init(&net->xfrm.xfrm_policy_lock);
	net->xfrm.policy_byidx = (struct hlist_head *)xfrm_hash_alloc(sz);
	if (!net->xfrm.policy_byidx)
		return -ENOMEM;
	net->xfrm.policy_idx_hmask = hmask;

	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];

		net->xfrm.policy_count[dir] = 0;
		net->xfrm.policy_count[XFRM_POLICY_MAX + dir] = 0;
		INIT_HLIST_HEAD(&net->xfrm.policy_inexact[dir]);
		htab->table = (struct hlist_head *)xfrm_hash_alloc(sz);
		if (!htab->table)
			goto out_bydst;
		htab->hmask = hmask;
		// Thresholds start at full length, so only host-to-host selectors are hashed and a /24
		// goes to the inexact list. Lowering them and rebuilding moves shorter prefixes into the
		// table.
		htab->dbits4 = 32;
		htab->sbits4 = 32;
		htab->dbits6 = 128;
		htab->sbits6 = 128;
	}
	net->xfrm.policy_hthresh.lbits4 = 32;
	net->xfrm.policy_hthresh.rbits4 = 32;
	net->xfrm.policy_hthresh.lbits6 = 128;
	net->xfrm.policy_hthresh.rbits6 = 128;
	seqlock_init(&net->xfrm.policy_hthresh.lock);
	INIT_LIST_HEAD(&net->xfrm.policy_all);
	INIT_WORK(&net->xfrm.policy_hash_work, xfrm_hash_resize);
	INIT_WORK(&net->xfrm.policy_hthresh.work, xfrm_hash_rebuild);
	return 0;

out_bydst:
	// The direction that failed has no table, so the count steps back first: a failure at dir 2
	// frees 1 and then 0.
	for (dir--; dir >= 0; dir--)
		xfrm_hash_free(net->xfrm.policy_bydst[dir].table, sz);
	xfrm_hash_free(net->xfrm.policy_byidx, sz);
	return -ENOMEM;
}

// Tears the tables down once nothing else uses the namespace. The warnings report policies still
// linked, such as those of a socket that has not been released.
void xfrm_policy_fini(struct net *net)
{
	unsigned int sz;
	int dir;

	// Pending resize or rebuild work must finish first, since it would otherwise touch or swap
	// tables that are freed below.
	flush_work(&net->xfrm.policy_hash_work);
	flush_work(&net->xfrm.policy_hthresh.work);
	xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false);
	xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);

	WARN_ON(!list_empty(&net->xfrm.policy_all));
	for (dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
		unsigned int i;

		WARN_ON(!hlist_empty(&net->xfrm.policy_inexact[dir]));
		for (i = 0; i <= htab->hmask; i++)
			WARN_ON(!hlist_empty(htab->table + i));
		// Tables may have grown since init, so the size is worked out from the current mask.
		xfrm_hash_free(htab->table, (htab->hmask + 1) * sizeof(struct hlist_head));
	}
	sz = (net->xfrm.policy_idx_hmask + 1) * sizeof(struct hlist_head);
	for (unsigned int i = 0; i <= net->xfrm.policy_idx_hmask; i++)
		WARN_ON(!hlist_empty(net->xfrm.policy_byidx + i));
	xfrm_hash_free(net->xfrm.policy_byidx, sz);
}
