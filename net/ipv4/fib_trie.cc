// The routing tables' level-compressed trie: internal nodes test a run of key bits and fan out
// to 2^bits children; leaves carry a full key and the sorted list of route aliases for it.
//
// Invariants a reader must keep in mind:
//  - Every node's slen is the largest suffix length (32 - prefix length) of any alias at or
//    below it; lookups rely on it to know where backtracking can find a shorter prefix.
//  - A leaf's aliases are sorted by suffix length ascending (longest prefix first), then table
//    id descending, then TOS descending, then priority ascending.
//
// Locking: every writer (insert, delete, flush, unmerge and the resizes they trigger) holds the
// routing-netlink lock, so there is one writer in the system. Readers hold only the RCU
// read-side lock: nodes are rebuilt copy-on-write, published with release stores, and retired
// nodes and aliases are freed after a grace period.
#include <net/ip_fib.h>
#include <net/route.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/rculist.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/byteorder.h>
#include "fib_lookup.h"
#include "fib_trie_internal.h"

// Per route type: the error a lookup that ends on it returns, and the narrowest scope its
// route information may have.
const struct fib_prop fib_props[RTN_MAX + 1] = {
	{ 0, RT_SCOPE_NOWHERE }, // RTN_UNSPEC
	{ 0, RT_SCOPE_UNIVERSE }, // RTN_UNICAST
	{ 0, RT_SCOPE_HOST }, // RTN_LOCAL
	{ 0, RT_SCOPE_LINK }, // RTN_BROADCAST
	{ 0, RT_SCOPE_LINK }, // RTN_ANYCAST
	{ 0, RT_SCOPE_UNIVERSE }, // RTN_MULTICAST
	{ -EINVAL, RT_SCOPE_UNIVERSE }, // RTN_BLACKHOLE
	{ -EHOSTUNREACH, RT_SCOPE_UNIVERSE }, // RTN_UNREACHABLE
	{ -EACCES, RT_SCOPE_UNIVERSE }, // RTN_PROHIBIT
	{ -EAGAIN, RT_SCOPE_UNIVERSE }, // RTN_THROW
	{ -EINVAL, RT_SCOPE_NOWHERE }, // RTN_NAT
	{ -EINVAL, RT_SCOPE_NOWHERE }, // RTN_XRESOLVE
};
EXPORT_SYMBOL(fib_props);

// Nodes of up to a page come from the general allocator, larger ones are virtually contiguous.
static inline bool tnode_is_kmalloc(int bits)
{
	return TNODE_SIZE(1ul << bits) <= PAGE_SIZE;
}

static struct kmem_cache *fn_alias_kmem;
static struct kmem_cache *trie_leaf_kmem;

// Memory held by retired nodes waiting for a grace period; bounded by a synchronous wait.
static size_t tnode_free_size;
static const size_t sync_pages = 128;

static const int halve_threshold = 25;
static const int inflate_threshold = 50;
static const int halve_threshold_root = 15;
static const int inflate_threshold_root = 30;
enum { MAX_WORK = 10 };

// ---- node helpers ----
static inline void empty_child_inc(struct key_vector *n)
{
	// A node of 2^32 slots counts its empty slots with a carry into full_children.
	if (!++tn_info(n)->empty_children)
		++tn_info(n)->full_children;
}

static inline void empty_child_dec(struct key_vector *n)
{
	if (!tn_info(n)->empty_children)
		tn_info(n)->full_children--;
	tn_info(n)->empty_children--;
}

// The new alias takes the old one's place in one store; readers on the old one still find
// their way forward.
static void fib_alias_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;

	n->next = next;
	n->pprev = old->pprev;
	smp_wmb();
	WRITE_ONCE(*n->pprev, n);
	if (next)
		next->pprev = &n->next;
	old->pprev = (struct hlist_node **)LIST_POISON2;
}

static void __alias_free_mem(struct rcu_head *head)
{
	struct fib_alias *fa = container_of(head, struct fib_alias, rcu);

	kmem_cache_free(fn_alias_kmem, fa);
}

static inline void alias_free_mem_rcu(struct fib_alias *fa)
{
	call_rcu(&fa->rcu, __alias_free_mem);
}

static void __node_free_rcu(struct rcu_head *head)
{
	struct tnode *n = container_of(head, struct tnode, rcu);

	if (!n->kv[0].bits)
		kmem_cache_free(trie_leaf_kmem, n);
	else if (tnode_is_kmalloc(n->kv[0].bits))
		kfree(n);
	else
		vfree(n);
}

static inline void node_free(struct key_vector *n)
{
	call_rcu(&tn_info(n)->rcu, __node_free_rcu);
}

static struct tnode *tnode_alloc(int bits)
{
	size_t size;

	// Beyond 2^29 slots the size no longer fits the address space.
	if (bits > 29)
		return NULL;
	size = TNODE_SIZE(1ul << bits);
	if (tnode_is_kmalloc(bits))
		return (struct tnode *)kzalloc(size, GFP_KERNEL);
	return (struct tnode *)vzalloc(size);
}

static struct key_vector *leaf_new(t_key key, struct fib_alias *fa)
{
	struct tnode *kv = (struct tnode *)kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL);
	struct key_vector *l;

	if (!kv)
		return NULL;
	memset(kv, 0, LEAF_SIZE);
	l = kv->kv;
	l->key = key;
	l->pos = 0;
	l->bits = 0;
	l->slen = fa->fa_slen;
	INIT_HLIST_HEAD(&l->leaf);
	hlist_add_head(&fa->fa_list, &l->leaf);
	return l;
}

static struct key_vector *tnode_new(t_key key, int pos, int bits)
{
	unsigned int shift = pos + bits;
	struct tnode *tnode = tnode_alloc(bits);
	struct key_vector *tn;

	if (!tnode)
		return NULL;
	pr_debug("AT %p s=%zu %zu\n", tnode, TNODE_SIZE(0), sizeof(struct key_vector *) << bits);
	if (bits == KEYLENGTH)
		tnode->full_children = 1;
	else
		tnode->empty_children = 1ul << bits;
	tn = tnode->kv;
	// Keep the common prefix; the bits the node and its children test are cleared.
	tn->key = (shift < KEYLENGTH) ? (key >> shift) << shift : 0;
	tn->pos = pos;
	tn->bits = bits;
	tn->slen = pos;
	return tn;
}

static void put_child(struct key_vector *tn, unsigned long i, struct key_vector *n)
{
	struct key_vector *chi = get_child(tn, i);
	int isfull, wasfull;

	BUG_ON(i >= child_length(tn));

	if (!n && chi)
		empty_child_inc(tn);
	else if (n && !chi)
		empty_child_dec(tn);

	wasfull = tnode_full(tn, chi);
	isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		tn_info(tn)->full_children--;
	else if (!wasfull && isfull)
		tn_info(tn)->full_children++;

	if (n && (tn->slen < n->slen))
		tn->slen = n->slen;

	rcu_assign_pointer(tn->tnode[i], n);
}

static inline void put_child_root(struct key_vector *tp, t_key key, struct key_vector *n)
{
	if (IS_TRIE(tp))
		rcu_assign_pointer(tp->tnode[0], n);
	else
		put_child(tp, get_cindex(key, tp), n);
}

static inline void tnode_free_init(struct key_vector *tn)
{
	tn_info(tn)->rcu.next = NULL;
}

static inline void tnode_free_append(struct key_vector *tn, struct key_vector *n)
{
	tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
	tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

// Frees a node and everything chained to it for freeing with it.
static void tnode_free(struct key_vector *tn)
{
	struct rcu_head *head = &tn_info(tn)->rcu;

	while (head) {
		head = head->next;
		tnode_free_size += TNODE_SIZE(1ul << tn->bits);
		node_free(tn);
		if (head)
			tn = container_of(head, struct tnode, rcu)->kv;
	}

	if (tnode_free_size >= PAGE_SIZE * sync_pages) {
		tnode_free_size = 0;
		synchronize_rcu();
	}
}

static void update_children(struct key_vector *tn)
{
	unsigned long i;

	for (i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (!inode)
			continue;
		// A child built with the new node already points at it, but its own children still
		// point at the node it came from.
		if (node_parent(inode) == tn)
			update_children(inode);
		else
			node_set_parent(inode, tn);
	}
}

static struct key_vector *resize(struct trie *t, struct key_vector *tn);

static struct key_vector *replace(struct trie *t, struct key_vector *oldtnode,
				  struct key_vector *tn)
{
	struct key_vector *tp = node_parent(oldtnode);
	unsigned long i;

	// The new node is fully built before it becomes visible.
	tn_info(tn)->parent = tp;
	put_child_root(tp, tn->key, tn);
	update_children(tn);
	tnode_free(oldtnode);

	for (i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (tnode_full(tn, inode))
			tn = resize(t, inode);
	}
	return tp;
}

static struct key_vector *inflate(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *tn;
	unsigned long i;
	t_key m;

	pr_debug("In inflate\n");
	tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
	if (!tn)
		return NULL;
	tnode_free_init(oldtnode);
	tnode_free_init(tn);

	// Walk from the last slot down: each old slot i becomes new slots 2i and 2i+1.
	for (i = child_length(oldtnode), m = 1u << tn->pos; i;) {
		struct key_vector *inode = get_child(oldtnode, --i);
		struct key_vector *node0, *node1;
		unsigned long j, k;

		if (!inode)
			continue;

		if (!tnode_full(oldtnode, inode)) {
			put_child(tn, get_cindex(inode->key, tn), inode);
			continue;
		}

		// A full child is split in two along the bit the new node now tests.
		tnode_free_append(oldtnode, inode);

		if (inode->bits == 1) {
			put_child(tn, 2 * i + 1, get_child(inode, 1));
			put_child(tn, 2 * i, get_child(inode, 0));
			continue;
		}

		node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
		if (!node1)
			goto nomem;
		node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
		tnode_free_append(tn, node1);
		if (!node0)
			goto nomem;
		tnode_free_append(tn, node0);

		for (k = child_length(inode), j = k / 2; j;) {
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
		}

		tn_info(node1)->parent = tn;
		tn_info(node0)->parent = tn;
		put_child(tn, 2 * i + 1, node1);
		put_child(tn, 2 * i, node0);
	}

	return replace(t, oldtnode, tn);
nomem:
	// The new node and the halves made so far go; the old node stays as it was.
	tnode_free(tn);
	return NULL;
}

static struct key_vector *halve(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *tn;
	unsigned long i;

	pr_debug("In halve\n");
	tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
	if (!tn)
		return NULL;
	tnode_free_init(oldtnode);
	tnode_free_init(tn);

	for (i = child_length(oldtnode); i;) {
		struct key_vector *node1 = get_child(oldtnode, --i);
		struct key_vector *node0 = get_child(oldtnode, --i);
		struct key_vector *inode;

		if (!node1 || !node0) {
			put_child(tn, i / 2, node1 ? node1 : node0);
			continue;
		}

		inode = tnode_new(node0->key, oldtnode->pos, 1);
		if (!inode)
			goto nomem;
		tnode_free_append(tn, inode);

		put_child(inode, 1, node1);
		put_child(inode, 0, node0);
		tn_info(inode)->parent = tn;
		put_child(tn, i / 2, inode);
	}

	return replace(t, oldtnode, tn);
nomem:
	tnode_free(tn);
	return NULL;
}

static struct key_vector *collapse(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *n, *tp;
	unsigned long i;

	(void)t;
	for (n = NULL, i = child_length(oldtnode); !n && i;)
		n = get_child(oldtnode, --i);

	tp = node_parent(oldtnode);
	put_child_root(tp, oldtnode->key, n);
	node_set_parent(n, tp);
	node_free(oldtnode);
	return tp;
}

static unsigned char update_suffix(struct key_vector *tn)
{
	unsigned char slen = tn->pos;
	unsigned long stride, i;

	// A child holding a suffix of length s > pos has its low s - pos index bits clear, so
	// only every 2^(s - pos)-th slot can raise the result further.
	for (i = 0, stride = 0x2ul; i < child_length(tn); i += stride) {
		struct key_vector *n = get_child(tn, i);

		if (!n || (n->slen <= slen))
			continue;

		stride <<= (n->slen - slen);
		slen = n->slen;
		i &= ~(stride - 1);

		if ((slen + 1) >= (tn->pos + tn->bits))
			break;
	}

	tn->slen = slen;
	return slen;
}

static inline bool should_inflate(struct key_vector *tp, struct key_vector *tn)
{
	unsigned long used = child_length(tn);
	unsigned long threshold = used;

	threshold *= IS_TRIE(tp) ? inflate_threshold_root : inflate_threshold;
	used -= tn_info(tn)->empty_children;
	used += tn_info(tn)->full_children;

	return (used > 1) && tn->pos && ((50 * used) >= threshold);
}

static inline bool should_halve(struct key_vector *tp, struct key_vector *tn)
{
	unsigned long used = child_length(tn);
	unsigned long threshold = used;

	threshold *= IS_TRIE(tp) ? halve_threshold_root : halve_threshold;
	used -= tn_info(tn)->empty_children;

	return (used > 1) && (tn->bits > 1) && ((100 * used) < threshold);
}

static inline bool should_collapse(struct key_vector *tn)
{
	unsigned long used = child_length(tn);

	used -= tn_info(tn)->empty_children;
	// A 2^32-slot node keeps a carry of its empty count in full_children.
	if ((tn->bits == KEYLENGTH) && tn_info(tn)->full_children)
		used -= KEY_MAX;

	return used < 2;
}

static struct key_vector *resize(struct trie *t, struct key_vector *tn)
{
	struct trie_use_stats __percpu *stats = t->stats;
	struct key_vector *tp = node_parent(tn);
	unsigned long cindex = get_cindex(tn->key, tp);
	int max_work = MAX_WORK;

	pr_debug("In tnode_resize %p inflate_threshold=%d threshold=%d\n", tn, inflate_threshold,
		 halve_threshold);

	// The parent must hold this node where its key says.
	BUG_ON(tn != get_child(tp, cindex));

	while (should_inflate(tp, tn) && max_work) {
		tp = inflate(t, tn);
		if (!tp) {
			this_cpu_inc(stats->resize_node_skipped);
			break;
		}
		max_work--;
		tn = get_child(tp, cindex);
	}

	tp = node_parent(tn);
	if (max_work != MAX_WORK)
		return tp;

	while (should_halve(tp, tn) && max_work) {
		tp = halve(t, tn);
		if (!tp) {
			this_cpu_inc(stats->resize_node_skipped);
			break;
		}
		max_work--;
		tn = get_child(tp, cindex);
	}

	if (should_collapse(tn))
		return collapse(t, tn);

	tp = node_parent(tn);
	if (max_work != MAX_WORK)
		return tp;

	if (tn->slen > tn->pos) {
		unsigned char slen = update_suffix(tn);

		if (slen > tp->slen)
			tp->slen = slen;
	}
	return tp;
}

static void node_pull_suffix(struct key_vector *tn, unsigned char slen)
{
	while (tn->slen < slen) {
		tn->slen = slen;
		tn = node_parent(tn);
	}
}

static void node_push_suffix(struct key_vector *tn, unsigned char slen)
{
	while ((tn->slen > tn->pos) && (tn->slen > slen)) {
		if (update_suffix(tn) > slen)
			break;
		tn = node_parent(tn);
	}
}

static void trie_rebalance(struct trie *t, struct key_vector *tn)
{
	while (!IS_TRIE(tn))
		tn = resize(t, tn);
}

// ---- finding ----

// The leaf for key, or none; *tp is the last internal node on the way (the insertion point).
static struct key_vector *fib_find_node(struct trie *t, struct key_vector **tp, u32 key)
{
	struct key_vector *pn, *n = t->kv;
	unsigned long index = 0;

	do {
		pn = n;
		n = get_child_rcu(n, index);
		if (!n)
			break;

		index = get_cindex(key, n);
		// The skipped bits differ: no leaf for this key below here.
		if (index >> n->bits) {
			n = NULL;
			break;
		}
	} while (IS_TNODE(n));

	*tp = pn;
	return n;
}

struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id)
{
	struct fib_alias *fa;

	if (!fah)
		return NULL;

	hlist_for_each_entry(fa, fah, fa_list) {
		if (fa->fa_slen < slen)
			continue;
		if (fa->fa_slen != slen)
			break;
		if (fa->tb_id > tb_id)
			continue;
		if (fa->tb_id != tb_id)
			break;
		if (fa->fa_tos > tos)
			continue;
		if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
			return fa;
	}
	return NULL;
}

// ---- insertion and removal ----

static int fib_insert_node(struct trie *t, struct key_vector *tp, struct fib_alias *new_fa,
			   t_key key)
{
	struct key_vector *n, *l;

	l = leaf_new(key, new_fa);
	if (!l)
		goto noleaf;

	n = get_child(tp, get_cindex(key, tp));

	// The slot holds a node whose prefix differs: both go under a new one-bit node that
	// tests the highest bit in which they differ.
	if (n) {
		struct key_vector *tn;

		tn = tnode_new(key, __fls(key ^ n->key), 1);
		if (!tn)
			goto notnode;

		tn_info(tn)->parent = tp;
		put_child(tn, get_cindex(key, tn) ^ 1, n);
		put_child_root(tp, key, tn);
		node_set_parent(n, tn);
		tp = tn;
	}

	tn_info(l)->parent = tp;
	put_child_root(tp, key, l);
	trie_rebalance(t, tp);
	return 0;
notnode:
	// Never published: no grace period needed.
	kmem_cache_free(trie_leaf_kmem, tn_info(l));
noleaf:
	return -ENOMEM;
}

static int fib_insert_alias(struct trie *t, struct key_vector *tp, struct key_vector *l,
			    struct fib_alias *new_fa, struct fib_alias *fa, t_key key)
{
	if (!l)
		return fib_insert_node(t, tp, new_fa, key);

	if (fa) {
		hlist_add_before_rcu(&new_fa->fa_list, &fa->fa_list);
	} else {
		struct fib_alias *last = NULL;

		hlist_for_each_entry(fa, &l->leaf, fa_list) {
			if (new_fa->fa_slen < fa->fa_slen)
				break;
			if ((new_fa->fa_slen == fa->fa_slen) && (new_fa->tb_id > fa->tb_id))
				break;
			last = fa;
		}

		if (last)
			hlist_add_behind_rcu(&new_fa->fa_list, &last->fa_list);
		else
			hlist_add_head_rcu(&new_fa->fa_list, &l->leaf);
	}

	if (l->slen < new_fa->fa_slen) {
		l->slen = new_fa->fa_slen;
		node_pull_suffix(tp, new_fa->fa_slen);
	}
	return 0;
}

static void fib_remove_alias(struct trie *t, struct key_vector *tp, struct key_vector *l,
			     struct fib_alias *old)
{
	bool was_last = old->fa_list.next == NULL;
	struct fib_alias *fa, *last = NULL;

	hlist_del_rcu(&old->fa_list);

	if (hlist_empty(&l->leaf)) {
		put_child_root(tp, l->key, NULL);
		node_free(l);
		trie_rebalance(t, tp);
		return;
	}

	if (!was_last)
		return;

	hlist_for_each_entry(fa, &l->leaf, fa_list)
		last = fa;
	l->slen = last->fa_slen;
	node_push_suffix(tp, last->fa_slen);
}

// A route request's prefix: its length is at most 32 and the key has no bits beyond it.
static int fib_check_prefix(const struct fib_config *cfg, t_key *key)
{
	u8 plen = cfg->fc_dst_len;

	if (plen > KEYLENGTH)
		return -EINVAL;
	*key = ntohl(cfg->fc_dst);
	if ((plen < KEYLENGTH) && (plen == 0 ? *key : (*key << plen)))
		return -EINVAL;
	return 0;
}

int fib_table_insert(struct fib_table *tb, struct fib_config *cfg)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct fib_alias *fa, *new_fa;
	struct key_vector *l, *tp;
	struct fib_info *fi;
	u8 plen = cfg->fc_dst_len;
	u8 slen = KEYLENGTH - plen;
	u8 tos = cfg->fc_tos;
	t_key key;
	int err;

	err = fib_check_prefix(cfg, &key);
	if (err)
		return err;

	pr_debug("Insert table=%u %08x/%d\n", tb->tb_id, key, plen);

	fi = fib_create_info(cfg);
	if (IS_ERR(fi))
		return PTR_ERR(fi);

	l = fib_find_node(t, &tp, key);
	fa = l ? fib_find_alias(&l->leaf, slen, tos, fi->fib_priority, tb->tb_id) : NULL;

	if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
		struct fib_alias *fa_first, *fa_match;

		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;

		// Routes of the same key differ by type or route information only.
		fa_match = NULL;
		fa_first = fa;
		hlist_for_each_entry_from(fa, fa_list) {
			if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
				break;
			if (fa->fa_info->fib_priority != fi->fib_priority)
				break;
			if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
				fa_match = fa;
				break;
			}
		}

		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			struct fib_info *fi_drop;
			u8 state;

			fa = fa_first;
			if (fa_match) {
				if (fa == fa_match)
					err = 0;
				goto out;
			}
			err = -ENOBUFS;
			new_fa = (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa)
				goto out;

			fi_drop = fa->fa_info;
			new_fa->fa_tos = fa->fa_tos;
			new_fa->fa_info = fi;
			new_fa->fa_type = cfg->fc_type;
			state = fa->fa_state;
			new_fa->fa_state = state & ~FA_S_ACCESSED;
			new_fa->fa_slen = fa->fa_slen;
			new_fa->tb_id = tb->tb_id;

			fib_alias_replace_rcu(&fa->fa_list, &new_fa->fa_list);
			alias_free_mem_rcu(fa);

			fib_release_info(fi_drop);
			if (state & FA_S_ACCESSED)
				rt_cache_flush(cfg->fc_nlinfo.nl_net);
			rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo,
				  NLM_F_REPLACE);
			return 0;
		}

		if (fa_match)
			goto out;

		// Appended after the last route of this key; else in front of the first.
		if (!(cfg->fc_nlflags & NLM_F_APPEND))
			fa = fa_first;
	}

	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;

	err = -ENOBUFS;
	new_fa = (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
	if (!new_fa)
		goto out;

	new_fa->fa_info = fi;
	new_fa->fa_tos = tos;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_state = 0;
	new_fa->fa_slen = slen;
	new_fa->tb_id = tb->tb_id;

	err = fib_insert_alias(t, tp, l, new_fa, fa, key);
	if (err)
		goto out_free_new_fa;

	if (!plen)
		tb->tb_num_default++;

	rt_cache_flush(cfg->fc_nlinfo.nl_net);
	rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, 0);
	return 0;

out_free_new_fa:
	kmem_cache_free(fn_alias_kmem, new_fa);
out:
	fib_release_info(fi);
	return err;
}
EXPORT_SYMBOL(fib_table_insert);

int fib_table_delete(struct fib_table *tb, struct fib_config *cfg)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct fib_alias *fa, *fa_to_delete;
	struct key_vector *l, *tp;
	u8 plen = cfg->fc_dst_len;
	u8 slen = KEYLENGTH - plen;
	u8 tos = cfg->fc_tos;
	t_key key;
	int err;

	err = fib_check_prefix(cfg, &key);
	if (err)
		return err;

	l = fib_find_node(t, &tp, key);
	if (!l)
		return -ESRCH;

	fa = fib_find_alias(&l->leaf, slen, tos, 0, tb->tb_id);
	if (!fa)
		return -ESRCH;

	pr_debug("Deleting %08x/%d tos=%d t=%p\n", key, plen, tos, t);

	fa_to_delete = NULL;
	hlist_for_each_entry_from(fa, fa_list) {
		struct fib_info *fi = fa->fa_info;

		if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
			break;

		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
		    (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
		    fib_nh_match(cfg, fi) == 0) {
			fa_to_delete = fa;
			break;
		}
	}

	if (!fa_to_delete)
		return -ESRCH;

	rtmsg_fib(RTM_DELROUTE, htonl(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);

	if (!plen)
		tb->tb_num_default--;

	fib_remove_alias(t, tp, l, fa_to_delete);

	if (fa_to_delete->fa_state & FA_S_ACCESSED)
		rt_cache_flush(cfg->fc_nlinfo.nl_net);

	fib_release_info(fa_to_delete->fa_info);
	alias_free_mem_rcu(fa_to_delete);
	return 0;
}
EXPORT_SYMBOL(fib_table_delete);

// ---- lookup ----

int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res,
		     int fib_flags)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct trie_use_stats __percpu *stats = t->stats;
	const t_key key = ntohl(flp->daddr);
	struct key_vector *n, *pn;
	struct key_vector **cptr;
	struct fib_alias *fa;
	unsigned long index;
	t_key cindex;

	pn = t->kv;
	cindex = 0;

	n = get_child_rcu(pn, cindex);
	if (!n)
		return -EAGAIN;

	this_cpu_inc(stats->gets);

	// Descend while the node's skipped bits match the key.
	for (;;) {
		index = get_cindex(key, n);

		if (index >> n->bits)
			break;

		if (IS_LEAF(n))
			goto found;

		// Some prefix below is shorter than this node's span: backtracking may have to
		// come back here and clear index bits.
		if (n->slen > n->pos) {
			pn = n;
			cindex = index;
		}

		n = get_child_rcu(n, index);
		if (!n)
			goto backtrace;
	}

	// Look for a shorter prefix that still covers the key.
	for (;;) {
		cptr = n->tnode;

		if (prefix_mismatch(key, n) || (n->slen == n->pos))
			goto backtrace;

		if (IS_LEAF(n))
			break;

		// In a shorter prefix all remaining index bits are zero: child 0.
		while ((n = rcu_dereference_raw(*cptr)) == NULL) {
backtrace:
			if (!n)
				this_cpu_inc(stats->null_node_hit);

			while (!cindex) {
				t_key pkey = pn->key;

				if (IS_TRIE(pn))
					return -EAGAIN;

				this_cpu_inc(stats->backtrack);
				pn = node_parent_rcu(pn);
				cindex = get_cindex(pkey, pn);
			}

			// Drop the lowest set index bit: the next shorter candidate prefix.
			cindex &= cindex - 1;
			cptr = &pn->tnode[cindex];
		}
	}

found:
	index = key ^ n->key;

	hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		int nhsel, err;

		if ((fa->fa_slen < KEYLENGTH) && (index >> fa->fa_slen))
			continue;
		if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
			continue;
		if (fi->fib_dead)
			continue;
		if (fi->fib_scope < flp->flowi4_scope)
			continue;
		fib_alias_accessed(fa);
		err = fib_props[fa->fa_type].error;
		if (err < 0) {
			this_cpu_inc(stats->semantic_match_passed);
			return err;
		}
		if (fi->fib_flags & RTNH_F_DEAD)
			continue;
		for (nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
			const struct fib_nh *nh = &fi->fib_nh[nhsel];

			if (nh->nh_flags & RTNH_F_DEAD)
				continue;
			if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
				continue;

			if (!(fib_flags & FIB_LOOKUP_NOREF))
				atomic_inc(&fi->fib_clntref);

			res->prefixlen = KEYLENGTH - fa->fa_slen;
			res->nh_sel = nhsel;
			res->type = fa->fa_type;
			res->scope = fi->fib_scope;
			res->fi = fi;
			res->table = tb;
			res->fa_head = &n->leaf;
			this_cpu_inc(stats->semantic_match_passed);
			return 0;
		}
	}
	this_cpu_inc(stats->semantic_match_miss);
	goto backtrace;
}
EXPORT_SYMBOL_GPL(fib_table_lookup);

// ---- walks ----

// The first leaf with a key at or above key, in ascending order; *tn is where the descent
// starts and, on return, the leaf's parent so that the next call resumes there.
struct key_vector *leaf_walk_rcu(struct key_vector **tn, t_key key)
{
	struct key_vector *pn, *n = *tn;
	unsigned long cindex;

	do {
		pn = n;
		cindex = (key > pn->key) ? get_cindex(key, pn) : 0;

		if (cindex >> pn->bits)
			break;

		n = get_child_rcu(pn, cindex++);
		if (!n)
			break;

		if (IS_LEAF(n) && (n->key >= key))
			goto found;
	} while (IS_TNODE(n));

	while (!IS_TRIE(pn)) {
		if (cindex >= (1ul << pn->bits)) {
			t_key pkey = pn->key;

			pn = node_parent_rcu(pn);
			cindex = get_cindex(pkey, pn) + 1;
			continue;
		}

		n = get_child_rcu(pn, cindex++);
		if (!n)
			continue;

		if (IS_LEAF(n))
			goto found;

		pn = n;
		cindex = 0;
	}

	*tn = pn;
	return NULL;
found:
	*tn = pn;
	return n;
}

// Removes aliases for which drop() holds, leaf by leaf in reverse order, resizing each
// internal node once its children are done. Returns the number removed.
template <typename Drop>
static int trie_remove_aliases(struct trie *t, Drop drop)
{
	struct key_vector *pn = t->kv;
	unsigned long cindex = 1;
	int found = 0;

	for (;;) {
		struct fib_alias *fa;
		struct hlist_node *tmp;
		struct key_vector *n;
		unsigned char slen = 0;

		if (!(cindex--)) {
			t_key pkey = pn->key;

			if (IS_TRIE(pn))
				break;

			pn = resize(t, pn);
			cindex = get_cindex(pkey, pn);
			continue;
		}

		n = get_child(pn, cindex);
		if (!n)
			continue;

		if (IS_TNODE(n)) {
			pn = n;
			cindex = 1ul << n->bits;
			continue;
		}

		hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
			if (!drop(fa)) {
				slen = fa->fa_slen;
				continue;
			}
			hlist_del_rcu(&fa->fa_list);
			found++;
		}

		n->slen = slen;
		if (hlist_empty(&n->leaf)) {
			put_child_root(pn, n->key, NULL);
			node_free(n);
		}
	}
	return found;
}

int fib_table_flush(struct fib_table *tb)
{
	struct trie *t = (struct trie *)tb->tb_data;
	int found;

	found = trie_remove_aliases(t, [](struct fib_alias *fa) {
		struct fib_info *fi = fa->fa_info;

		if (!fi || !(fi->fib_flags & RTNH_F_DEAD))
			return false;
		fib_release_info(fi);
		alias_free_mem_rcu(fa);
		return true;
	});
	pr_debug("trie_flush found=%d\n", found);
	return found;
}
EXPORT_SYMBOL(fib_table_flush);

// A namespace's tables go with it: every alias is removed, also those whose route information
// never dies with a device (unreachable, blackhole and prohibit routes have none).
void fib_table_flush_all(struct fib_table *tb)
{
	struct trie *t = (struct trie *)tb->tb_data;

	trie_remove_aliases(t, [](struct fib_alias *fa) {
		fib_release_info(fa->fa_info);
		alias_free_mem_rcu(fa);
		return true;
	});
}

void fib_table_flush_external(struct fib_table *tb)
{
	struct trie *t = (struct trie *)tb->tb_data;
	u32 id = tb->tb_id;

	// The copies in the split-out table own the route information references now.
	trie_remove_aliases(t, [id](struct fib_alias *fa) {
		if (fa->tb_id == id)
			return false;
		alias_free_mem_rcu(fa);
		return true;
	});
}
EXPORT_SYMBOL(fib_table_flush_external);

// ---- dumps ----

static int fn_trie_dump_leaf(struct key_vector *l, struct fib_table *tb, struct sk_buff *skb,
			     struct netlink_callback *cb)
{
	__be32 xkey = htonl(l->key);
	struct fib_alias *fa;
	int i, s_i;

	s_i = cb->args[4];
	i = 0;

	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		if (i < s_i || tb->tb_id != fa->tb_id) {
			i++;
			continue;
		}

		if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
				  RTM_NEWROUTE, tb->tb_id, fa->fa_type, xkey, KEYLENGTH - fa->fa_slen,
				  fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
			cb->args[4] = i;
			return -1;
		}
		i++;
	}

	cb->args[4] = i;
	return skb->len;
}

int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct key_vector *l, *tp = t->kv;
	// args[2]: leaves done; args[3]: the next key; args[4], args[5]: within the leaf.
	int count = cb->args[2];
	t_key key = cb->args[3];

	while ((l = leaf_walk_rcu(&tp, key)) != NULL) {
		if (fn_trie_dump_leaf(l, tb, skb, cb) < 0) {
			cb->args[3] = key;
			cb->args[2] = count;
			return -1;
		}

		++count;
		key = l->key + 1;
		cb->args[4] = 0;
		cb->args[5] = 0;

		// The last possible key has been dumped.
		if (key < l->key)
			break;
	}

	cb->args[3] = key;
	cb->args[2] = count;
	return skb->len;
}
EXPORT_SYMBOL(fib_table_dump);

// ---- tables ----

static void __trie_free_rcu(struct rcu_head *head)
{
	struct fib_table *tb = container_of(head, struct fib_table, rcu);
	struct trie *t = (struct trie *)tb->tb_data;

	if (tb->tb_data == tb->__data)
		free_percpu(t->stats);
	kfree(tb);
}

void fib_free_table(struct fib_table *tb)
{
	call_rcu(&tb->rcu, __trie_free_rcu);
}
EXPORT_SYMBOL(fib_free_table);

struct fib_table *fib_trie_table(u32 id, struct fib_table *alias)
{
	struct fib_table *tb;
	struct trie *t;
	size_t sz = sizeof(*tb);

	if (!alias)
		sz += sizeof(struct trie);

	tb = (struct fib_table *)kzalloc(sz, GFP_KERNEL);
	if (!tb)
		return NULL;

	tb->tb_id = id;
	tb->tb_default = -1;
	tb->tb_num_default = 0;
	tb->tb_data = alias ? alias->__data : tb->__data;

	if (alias)
		return tb;

	t = (struct trie *)tb->tb_data;
	t->kv[0].pos = KEYLENGTH;
	t->kv[0].slen = KEYLENGTH;
	t->stats = alloc_percpu(struct trie_use_stats);
	if (!t->stats) {
		kfree(tb);
		tb = NULL;
	}
	return tb;
}
EXPORT_SYMBOL(fib_trie_table);

// Frees a table that was never published, with every node and alias in it, at once. The
// aliases' route information references belong to the table they were copied from.
static void fib_trie_free(struct fib_table *tb)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct key_vector *pn = t->kv;
	unsigned long cindex = 1;

	for (;;) {
		struct fib_alias *fa;
		struct hlist_node *tmp;
		struct key_vector *n;

		if (!(cindex--)) {
			t_key pkey = pn->key;

			if (IS_TRIE(pn))
				break;

			n = pn;
			pn = node_parent(pn);
			put_child_root(pn, n->key, NULL);
			if (tnode_is_kmalloc(n->bits))
				kfree(tn_info(n));
			else
				vfree(tn_info(n));
			cindex = get_cindex(pkey, pn);
			continue;
		}

		n = get_child(pn, cindex);
		if (!n)
			continue;

		if (IS_TNODE(n)) {
			pn = n;
			cindex = 1ul << n->bits;
			continue;
		}

		hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
			hlist_del(&fa->fa_list);
			kmem_cache_free(fn_alias_kmem, fa);
		}
		put_child_root(pn, n->key, NULL);
		kmem_cache_free(trie_leaf_kmem, tn_info(n));
	}

	free_percpu(t->stats);
	kfree(tb);
}

struct fib_table *fib_trie_unmerge(struct fib_table *oldtb)
{
	struct trie *ot = (struct trie *)oldtb->tb_data;
	struct key_vector *l, *tp = ot->kv;
	struct fib_table *local_tb;
	struct fib_alias *fa;
	struct trie *lt;
	t_key key = 0;

	if (oldtb->tb_data == oldtb->__data)
		return oldtb;

	local_tb = fib_trie_table(RT_TABLE_LOCAL, NULL);
	if (!local_tb)
		return NULL;

	lt = (struct trie *)local_tb->tb_data;

	while ((l = leaf_walk_rcu(&tp, key)) != NULL) {
		struct key_vector *local_l = NULL, *local_tp;

		hlist_for_each_entry(fa, &l->leaf, fa_list) {
			struct fib_alias *new_fa;

			if (local_tb->tb_id != fa->tb_id)
				continue;

			new_fa = (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa)
				goto out;

			memcpy(new_fa, fa, sizeof(*fa));

			if (!local_l)
				local_l = fib_find_node(lt, &local_tp, l->key);

			if (fib_insert_alias(lt, local_tp, local_l, new_fa, NULL, l->key)) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto out;
			}
		}

		key = l->key + 1;
		if (key < l->key)
			break;
	}

	return local_tb;
out:
	fib_trie_free(local_tb);
	return NULL;
}
EXPORT_SYMBOL(fib_trie_unmerge);

void fib_trie_init(void)
{
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC,
					  NULL);
	trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, SLAB_PANIC, NULL);
}
EXPORT_SYMBOL(fib_trie_init);

// Every structural rule of the trie, checked node by node: the counts of empty and full
// children, parent links, keys inside their parent's prefix, suffix lengths, and the order of
// each leaf's aliases. Returns the number of broken rules.
static int fib_trie_check_node(struct key_vector *tn)
{
	unsigned long i, empty = 0, full = 0;
	unsigned char slen = tn->pos;
	int bad = 0;

	for (i = 0; i < child_length(tn); i++) {
		struct key_vector *n = get_child(tn, i);

		if (!n) {
			empty++;
			continue;
		}
		if (node_parent(n) != tn)
			bad++;
		if (get_cindex(n->key, tn) != i || prefix_mismatch(n->key, tn))
			bad++;
		if (tnode_full(tn, n))
			full++;
		if (n->slen > slen)
			slen = n->slen;
		if (IS_TNODE(n)) {
			if (n->pos + n->bits > tn->pos)
				bad++;
			bad += fib_trie_check_node(n);
		} else {
			struct fib_alias *fa, *prev = NULL;

			hlist_for_each_entry(fa, &n->leaf, fa_list) {
				if (prev && (prev->fa_slen > fa->fa_slen ||
					     (prev->fa_slen == fa->fa_slen && prev->tb_id < fa->tb_id)))
					bad++;
				prev = fa;
			}
			if (!prev || prev->fa_slen != n->slen)
				bad++;
		}
	}
	if (empty != tn_info(tn)->empty_children || full != tn_info(tn)->full_children)
		bad++;
	// A node's suffix may be stale upwards (only costs a backtrack), never too small.
	if (tn->slen < slen)
		bad++;
	return bad;
}

int fib_trie_check(struct fib_table *tb)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct key_vector *n = get_child(t->kv, 0);

	if (!n)
		return 0;
	if (node_parent(n) != t->kv)
		return 1;
	if (IS_LEAF(n))
		return hlist_empty(&n->leaf) ? 1 : 0;
	return fib_trie_check_node(n);
}
