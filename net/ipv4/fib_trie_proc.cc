// The routing tables' /proc/net files: "fib_trie" draws every table's trie, "fib_triestat"
// counts its nodes and lookups, "route" lists the main table in the fixed-width legacy format.
// All read the tries under RCU only.
#include <net/ip_fib.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/byteorder.h>
#include "fib_lookup.h"
#include "fib_trie_internal.h"

// ---- proc files ----

// A depth-first walk over every node of one trie.
struct fib_trie_iter {
	// Has to stay the first member: seq_file_net treats the seq_file's private area as a struct
	// seq_net_private and finds the network namespace there.
	struct seq_net_private p;
	struct fib_table *tb;
	// The internal node whose slots are being scanned, or the trie head once the walk is over or
	// when the root is a lone leaf.
	struct key_vector *tnode;
	// The next slot of tnode to look at, not the slot of the node last returned.
	unsigned int index;
	unsigned int depth;
};

// Returns the node after the last one in pre-order, a parent before its children, using only the
// state in iter. fib_trie_get_first has to have returned a node first, since it is what fills that
// state in.
static struct key_vector *fib_trie_get_next(struct fib_trie_iter *iter)
{
	unsigned long cindex = iter->index;
	struct key_vector *pn = iter->tnode;
	t_key pkey;

	pr_debug("get_next iter={node=%p index=%d depth=%d}\n", iter->tnode, iter->index,
		 iter->depth);

	while (!IS_TRIE(pn)) {
		while (cindex < child_length(pn)) {
			struct key_vector *n = get_child_rcu(pn, cindex++);

			if (!n)
				continue;

			// A leaf has no slots to scan, so the walk stays in its parent and goes on at the
			// following slot. An internal node becomes the new place to scan, from slot 0 and one
			// level deeper.
			if (IS_LEAF(n)) {
				iter->tnode = pn;
				iter->index = cindex;
			} else {
				iter->tnode = n;
				iter->index = 0;
				++iter->depth;
			}
			return n;
		}

		// This node is done: climb back up.
		pkey = pn->key;
		pn = node_parent_rcu(pn);
		// The slot just left is worked out again from the child's key, so no stack is needed. With
		// a parent of key 0x0A000000 and pos 8, a child of key 0x0A000200 gives 0x200 >> 8 = 2,
		// and the scan resumes at slot 3. For the trie head the slot is 0 and the outer loop then
		// ends.
		cindex = get_cindex(pkey, pn) + 1;
		--iter->depth;
	}

	// Parking on the trie head makes any further call return NULL again instead of restarting the
	// walk.
	iter->tnode = pn;
	iter->index = 0;
	return NULL;
}

// Points iter at the root and returns it. An empty trie returns NULL and leaves iter untouched, so
// iter may only be passed to fib_trie_get_next after a non-NULL result.
static struct key_vector *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t)
{
	struct key_vector *n, *pn = t->kv;

	n = rcu_dereference_raw(pn->tnode[0]);
	if (!n)
		return NULL;

	if (IS_TNODE(n)) {
		iter->tnode = n;
		iter->index = 0;
		iter->depth = 1;
	} else {
		// The root is a single leaf. With the head as tnode, the next fib_trie_get_next ends at
		// once.
		iter->tnode = pn;
		iter->index = 0;
		iter->depth = 0;
	}
	return n;
}

#define MAX_STAT_DEPTH 32

struct trie_stat {
	// Sum of the depths of the leaves alone; divided by leaves it gives the average.
	unsigned int totdepth;
	unsigned int maxdepth;
	unsigned int tnodes;
	unsigned int leaves;
	unsigned int nullpointers;
	unsigned int prefixes;
	// Count of internal nodes by their bits value, so entry 3 counts the nodes with 8 child slots.
	unsigned int nodesizes[MAX_STAT_DEPTH];
};

// Fills s from one full walk, in an RCU section of its own. Writers may change the trie meanwhile,
// so the totals need not match any single moment.
static void trie_collect_stats(struct trie *t, struct trie_stat *s)
{
	struct key_vector *n;
	struct fib_trie_iter iter;

	memset(s, 0, sizeof(*s));

	rcu_read_lock();
	for (n = fib_trie_get_first(&iter, t); n; n = fib_trie_get_next(&iter)) {
		if (IS_LEAF(n)) {
			struct fib_alias *fa;

			s->leaves++;
			s->totdepth += iter.depth;
			// Depth counts the internal nodes above the leaf: 0 for a lone root leaf, 1 for a leaf
			// directly below the root node.
			if (iter.depth > s->maxdepth)
				s->maxdepth = iter.depth;

			hlist_for_each_entry_rcu(fa, &n->leaf, fa_list)
				++s->prefixes;
		} else {
			s->tnodes++;
			if (n->bits < MAX_STAT_DEPTH)
				s->nodesizes[n->bits]++;
			s->nullpointers += tn_info(n)->empty_children;
		}
	}
	rcu_read_unlock();
}

static void trie_show_stats(struct seq_file *seq, struct trie_stat *stat)
{
	unsigned int i, max, pointers, bytes, avdepth;

	// The average is kept in hundredths to avoid floating point: a total depth of 7 over 3 leaves
	// gives 233, printed as 2.33. The test avoids a division by zero on an empty trie.
	if (stat->leaves)
		avdepth = stat->totdepth * 100 / stat->leaves;
	else
		avdepth = 0;

	seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
	seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);

	seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
	bytes = LEAF_SIZE * stat->leaves;

	seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
	bytes += sizeof(struct fib_alias) * stat->prefixes;

	seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
	// Counts the node headers only; the child slots are added below through pointers.
	bytes += TNODE_SIZE(0) * stat->tnodes;

	max = MAX_STAT_DEPTH;
	// Drops the unused large sizes from the end, so that max is one past the largest bits value in
	// use, or 0 with no internal nodes.
	while (max > 0 && stat->nodesizes[max - 1] == 0)
		max--;

	pointers = 0;
	// Starts at 1 because bits is 0 only for leaves. A node with i bits owns 2^i slots, so two
	// nodes of 3 bits add 16 pointers.
	for (i = 1; i < max; i++)
		if (stat->nodesizes[i] != 0) {
			seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
			pointers += (1 << i) * stat->nodesizes[i];
		}
	seq_putc(seq, '\n');
	seq_printf(seq, "\tPointers: %u\n", pointers);

	bytes += sizeof(struct key_vector *) * pointers;
	seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
	// Rounded up to whole kB. Two leaves, three prefixes and one node of 1 bit take 64 + 84 + 28 +
	// 8 = 184 bytes, shown as 1 kB.
	seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

static void trie_show_usage(struct seq_file *seq, const struct trie_use_stats __percpu *stats)
{
	struct trie_use_stats s = {};
	int cpu;

	// Sums over possible rather than online CPUs, so that counts made on a CPU now offline are
	// kept. Other CPUs may go on counting during the loop, so the sums are approximate.
	for_each_possible_cpu(cpu) {
		const struct trie_use_stats *pcpu = per_cpu_ptr(stats, cpu);

		s.gets += pcpu->gets;
		s.backtrack += pcpu->backtrack;
		s.semantic_match_passed += pcpu->semantic_match_passed;
		s.semantic_match_miss += pcpu->semantic_match_miss;
		s.null_node_hit += pcpu->null_node_hit;
		s.resize_node_skipped += pcpu->resize_node_skipped;
	}

	seq_printf(seq, "\nCounters:\n---------\n");
	seq_printf(seq, "gets = %u\n", s.gets);
	seq_printf(seq, "backtracks = %u\n", s.backtrack);
	seq_printf(seq, "semantic match passed = %u\n", s.semantic_match_passed);
	seq_printf(seq, "semantic match miss = %u\n", s.semantic_match_miss);
	seq_printf(seq, "null node hit= %u\n", s.null_node_hit);
	seq_printf(seq, "skipped node resize = %u\n\n", s.resize_node_skipped);
}

static void fib_table_print(struct seq_file *seq, struct fib_table *tb)
{
	if (tb->tb_id == RT_TABLE_LOCAL)
		seq_puts(seq, "Local:\n");
	else if (tb->tb_id == RT_TABLE_MAIN)
		seq_puts(seq, "Main:\n");
	else
		seq_printf(seq, "Id %d:\n", tb->tb_id);
}

// Produces the complete output in one call, for every table in every hash bucket; there is no
// iterator to resume.
static int fib_triestat_seq_show(struct seq_file *seq, void *v)
{
	struct net *net = seq_file_single_net(seq);
	unsigned int h;

	(void)v;
	seq_printf(seq, "Basic info: size of leaf: %zu bytes, size of tnode: %zu bytes.\n",
		   (size_t)LEAF_SIZE, (size_t)TNODE_SIZE(0));

	if (!net->ipv4.fib_table_hash)
		return 0;

	for (h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct fib_table *tb;

		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			struct trie *t = (struct trie *)tb->tb_data;
			struct trie_stat stat;

			if (!t)
				continue;

			fib_table_print(seq, tb);
			trie_collect_stats(t, &stat);
			trie_show_stats(seq, &stat);
			trie_show_usage(seq, t->stats);
		}
	}
	return 0;
}

static int fib_triestat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, fib_triestat_seq_show);
}

static const struct file_operations fib_triestat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_triestat_seq_open,
	.release = single_release_net,
};

// Finds the node at position pos by counting from the first table, with positions running on
// across tables. It leaves iter on that node, so fib_trie_seq_next can carry on from it. The cost
// grows with pos, and it is paid on every start.
static struct key_vector *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
	struct fib_trie_iter *iter = (struct fib_trie_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	loff_t idx = 0;
	unsigned int h;

	if (!net->ipv4.fib_table_hash)
		return NULL;

	for (h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct fib_table *tb;

		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			struct key_vector *n;

			// An empty trie yields no node and so takes up no position.
			for (n = fib_trie_get_first(iter, (struct trie *)tb->tb_data); n;
			     n = fib_trie_get_next(iter))
				if (pos == idx++) {
					iter->tb = tb;
					return n;
				}
		}
	}
	return NULL;
}

static void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Held across the next and show calls until fib_trie_seq_stop. seq_file calls stop even when
	// start returns NULL, so the unlock is always matched.
	rcu_read_lock();
	return fib_trie_get_idx(seq, *pos);
}

// Steps to the next node of the current table, or else to the root of the next table whose trie is
// not empty. iter->tb changes only when such a table is found, because show takes the heading from
// it.
static void *fib_trie_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct fib_trie_iter *iter = (struct fib_trie_iter *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct fib_table *tb = iter->tb;
	struct hlist_node *tb_node;
	unsigned int h;
	struct key_vector *n;

	(void)v;
	++*pos;
	n = fib_trie_get_next(iter);
	if (n)
		return n;

	// The rest of this bucket, then the following buckets.
	h = tb->tb_id & (FIB_TABLE_HASHSZ - 1);
	// Begins at the successor of tb, whose own trie has just been used up.
	while ((tb_node = rcu_dereference_raw(tb->tb_hlist.next))) {
		tb = hlist_entry(tb_node, struct fib_table, tb_hlist);
		n = fib_trie_get_first(iter, (struct trie *)tb->tb_data);
		if (n)
			goto found;
	}

	// The increment comes first because the current bucket was finished above.
	while (++h < FIB_TABLE_HASHSZ) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];

		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			n = fib_trie_get_first(iter, (struct trie *)tb->tb_data);
			if (n)
				goto found;
		}
	}
	return NULL;

found:
	iter->tb = tb;
	return n;
}

static void fib_trie_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	rcu_read_unlock();
}

static void seq_indent(struct seq_file *seq, int n)
{
	while (n-- > 0)
		seq_puts(seq, "   ");
}

// Returns either a constant string or buf, so the result is valid only as long as the caller's
// buffer.
static const char *rtn_scope(char *buf, size_t len, unsigned char s)
{
	switch (s) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		snprintf(buf, len, "scope=%d", s);
		return buf;
	}
}

static const char *const rtn_type_names[__RTN_MAX] = {
	"UNSPEC", // RTN_UNSPEC
	"UNICAST", // RTN_UNICAST
	"LOCAL", // RTN_LOCAL
	"BROADCAST", // RTN_BROADCAST
	"ANYCAST", // RTN_ANYCAST
	"MULTICAST", // RTN_MULTICAST
	"BLACKHOLE", // RTN_BLACKHOLE
	"UNREACHABLE", // RTN_UNREACHABLE
	"PROHIBIT", // RTN_PROHIBIT
	"THROW", // RTN_THROW
	"NAT", // RTN_NAT
	"XRESOLVE", // RTN_XRESOLVE
};

static inline const char *rtn_type(char *buf, size_t len, unsigned int t)
{
	// The range test has to come before the lookup, as t may lie beyond the table; such values are
	// printed as numbers.
	if (t < __RTN_MAX && rtn_type_names[t])
		return rtn_type_names[t];
	snprintf(buf, len, "type %u", t);
	return buf;
}

static int fib_trie_seq_show(struct seq_file *seq, void *v)
{
	const struct fib_trie_iter *iter = (const struct fib_trie_iter *)seq->private_;
	struct key_vector *n = (struct key_vector *)v;

	// Only a root node has the trie head as its parent, so the table's heading appears once, just
	// before its root. A table with an empty trie gets no heading.
	if (IS_TRIE(node_parent_rcu(n)))
		fib_table_print(seq, iter->tb);

	if (IS_TNODE(n)) {
		__be32 prf = htonl(n->key);

		// The root node has depth 1 and is drawn without indent. The prefix length is what lies
		// above the tested bits: pos 8 and bits 2 give 32 - 8 - 2 = /22. The three numbers after
		// it are bits, full children and empty children.
		seq_indent(seq, iter->depth - 1);
		seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf,
			   (size_t)(KEYLENGTH - n->pos - n->bits), n->bits,
			   tn_info(n)->full_children, tn_info(n)->empty_children);
	} else {
		__be32 val = htonl(n->key);
		struct fib_alias *fa;

		seq_indent(seq, iter->depth);
		seq_printf(seq, "  |-- %pI4\n", &val);

		hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
			// Two buffers are needed, since both names may be formatted in the same seq_printf
			// call.
			char buf1[32], buf2[32];

			seq_indent(seq, iter->depth + 1);
			// fa_slen counts the host bits, so 8 is shown as /24.
			seq_printf(seq, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
				   rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
				   rtn_type(buf2, sizeof(buf2), fa->fa_type));
			if (fa->fa_tos)
				seq_printf(seq, " tos=%d", fa->fa_tos);
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

static const struct seq_operations fib_trie_seq_ops = {
	.start = fib_trie_seq_start,
	.stop = fib_trie_seq_stop,
	.next = fib_trie_seq_next,
	.show = fib_trie_seq_show,
};

static int fib_trie_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_trie_seq_ops, sizeof(struct fib_trie_iter));
}

static const struct file_operations fib_trie_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_trie_seq_open,
	.release = seq_release_net,
};

// /proc/net/route: the main table's leaves in key order. The position and key of the last
// leaf shown let a sequential read go on from there without rescanning.
struct fib_route_iter {
	struct seq_net_private p;
	struct fib_table *main_tb;
	// Where leaf_walk_rcu resumes; good only within one RCU section, so start resets it.
	struct key_vector *tnode;
	// Zero means that no leaf is remembered and key must not be used.
	loff_t pos;
	t_key key;
};

// Finds the leaf at position pos. Position 0 is the header line, so leaves count from 1.
static struct key_vector *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
	struct trie *t = (struct trie *)iter->main_tb->tb_data;
	struct key_vector *l;
	loff_t cur;
	t_key key;

	// Goes on from the remembered leaf if pos is not before it: with 5 remembered and 7 wanted,
	// three walks suffice. If that leaf has since been removed, the walk yields the next higher
	// one in its place.
	if (iter->pos > 0 && pos >= iter->pos) {
		key = iter->key;
		cur = iter->pos;
	} else {
		key = 0;
		cur = 1;
	}
	iter->tnode = t->kv;

	for (;;) {
		l = leaf_walk_rcu(&iter->tnode, key);
		if (!l)
			break;
		if (cur == pos) {
			iter->pos = pos;
			iter->key = l->key;
			return l;
		}
		cur++;
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	iter->pos = 0;
	return NULL;
}

static void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb;

	// Taken before the table lookup and released in fib_route_seq_stop, also when there is no main
	// table and NULL is returned.
	rcu_read_lock();

	tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
	if (!tb)
		return NULL;

	iter->main_tb = tb;
	// Nodes seen in an earlier read may be gone: always descend from the head again.
	iter->tnode = ((struct trie *)tb->tb_data)->kv;

	if (*pos != 0)
		return fib_route_get_idx(iter, *pos);

	iter->pos = 0;
	iter->key = 0;
	return SEQ_START_TOKEN;
}

static void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct key_vector *l = NULL;
	t_key key = 0;

	++*pos;
	// After the header the search starts at key 0 itself, so a default route's leaf is included.
	// Otherwise it starts just past the last leaf, and stops if that key wraps.
	if (v != SEQ_START_TOKEN) {
		key = iter->key + 1;
		if (key < iter->key)
			goto out;
	}

	l = leaf_walk_rcu(&iter->tnode, key);
	if (l) {
		// Key and position are stored together, so that a later start can resume from this leaf.
		iter->key = l->key;
		iter->pos = *pos;
		return l;
	}
out:
	iter->pos = 0;
	return NULL;
}

static void fib_route_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	rcu_read_unlock();
}

// The legacy route flags of /proc/net/route.
enum {
	FIB_RTF_UP = 0x0001,
	FIB_RTF_GATEWAY = 0x0002,
	FIB_RTF_HOST = 0x0004,
	FIB_RTF_REJECT = 0x0200,
};

// Builds the Flags column; an unreachable /32 without a gateway gives 0x0200 | 0x0004 | 0x0001 =
// 0x0205.
static unsigned int fib_flag_trans(int type, __be32 mask, const struct fib_info *fi)
{
	unsigned int flags = 0;

	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags = FIB_RTF_REJECT;
	if (fi && fi->fib_nh->nh_gw)
		flags |= FIB_RTF_GATEWAY;
	if (mask == htonl(0xFFFFFFFF))
		flags |= FIB_RTF_HOST;
	flags |= FIB_RTF_UP;
	return flags;
}

static inline __be32 fib_prefix_mask(int plen)
{
	// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24
	// gives ~0u << 8 = 0xFFFFFF00 before the byte swap.
	return plen ? htonl(~0u << (KEYLENGTH - plen)) : 0;
}

// Prints one line per listed alias of the leaf, so a leaf may give several lines or none at all.
static int fib_route_seq_show(struct seq_file *seq, void *v)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb = iter->main_tb;
	struct key_vector *l = (struct key_vector *)v;
	struct fib_alias *fa;
	__be32 prefix;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
			   "\tWindow\tIRTT");
		return 0;
	}

	prefix = htonl(l->key);

	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		const struct fib_info *fi = fa->fa_info;
		__be32 mask = fib_prefix_mask(KEYLENGTH - fa->fa_slen);
		unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);

		if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
			continue;
		// Aliases carrying another table's id are left out, so only routes of the main table are
		// listed.
		if (fa->tb_id != tb->tb_id)
			continue;

		// Marks where the line starts, so it has to precede the printing; seq_pad then fills up to
		// 127 characters and adds the newline. The header is padded to the same width.
		seq_setwidth(seq, 127);

		// RefCnt and Use are always shown as 0. The MTU column is fib_advmss plus 40, so 1460
		// shows 1500, while an unset value stays 0. IRTT is fib_rtt divided by 8.
		if (fi)
			seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
				   fi->fib_dev ? fi->fib_dev->name : "*", (__force u32)prefix,
				   (__force u32)fi->fib_nh->nh_gw, flags, 0, 0, fi->fib_priority,
				   (__force u32)mask, (fi->fib_advmss ? fi->fib_advmss + 40 : 0),
				   fi->fib_window, fi->fib_rtt >> 3);
		else
			seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
				   (__force u32)prefix, 0, flags, 0, 0, 0, (__force u32)mask, 0, 0, 0);

		seq_pad(seq, '\n');
	}
	return 0;
}

static const struct seq_operations fib_route_seq_ops = {
	.start = fib_route_seq_start,
	.stop = fib_route_seq_stop,
	.next = fib_route_seq_next,
	.show = fib_route_seq_show,
};

static int fib_route_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_route_seq_ops, sizeof(struct fib_route_iter));
}

static const struct file_operations fib_route_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_route_seq_open,
	.release = seq_release_net,
};

// Creates the three entries or none: a failure falls through the labels and removes those already
// made, newest first.
int fib_proc_init(struct net *net)
{
	if (!proc_create("fib_trie", 0444, net->proc_net, &fib_trie_fops))
		goto out1;
	if (!proc_create("fib_triestat", 0444, net->proc_net, &fib_triestat_fops))
		goto out2;
	if (!proc_create("route", 0444, net->proc_net, &fib_route_fops))
		goto out3;
	return 0;

out3:
	remove_proc_entry("fib_triestat", net->proc_net);
out2:
	remove_proc_entry("fib_trie", net->proc_net);
out1:
	return -ENOMEM;
}
EXPORT_SYMBOL(fib_proc_init);

void fib_proc_exit(struct net *net)
{
	remove_proc_entry("fib_trie", net->proc_net);
	remove_proc_entry("fib_triestat", net->proc_net);
	remove_proc_entry("route", net->proc_net);
}
EXPORT_SYMBOL(fib_proc_exit);

// ---- test access ----

struct fib_trie_shape fib_trie_shape_of(struct fib_table *tb)
{
	struct trie *t = (struct trie *)tb->tb_data;
	struct fib_trie_shape s = {};
	struct key_vector *n = get_child(t->kv, 0);
	struct trie_stat stat;

	// An empty trie returns the shape with all fields zero.
	if (!n)
		return s;
	s.root_bits = n->bits;
	s.root_pos = n->pos;
	// For a lone root leaf, root_bits is 0 and root_empty and root_full stay 0, as those counters
	// matter only for internal nodes.
	if (IS_TNODE(n)) {
		s.root_empty = tn_info(n)->empty_children;
		s.root_full = tn_info(n)->full_children;
	}
	trie_collect_stats(t, &stat);
	s.leaves = stat.leaves;
	s.prefixes = stat.prefixes;
	s.tnodes = stat.tnodes;
	s.maxdepth = stat.maxdepth;
	return s;
}
