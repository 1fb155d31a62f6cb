// Extended match trees: the registry of match kinds, building a tree from its netlink form,
// evaluating it on a packet with a bounded explicit stack, dumping and destroying it.
//
// A container may only refer forward in the array, so evaluation always terminates; its depth is
// bounded by CONFIG_NET_EMATCH_STACK. Validation, dump and destruction run under RTNL; evaluation
// runs in the packet path on a tree its classifier replaces only as a whole. The registry list is
// protected by ematch_mod_lock.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/module.h>
#include <norvo/rwlock.h>
#include <norvo/printk.h>
#include <norvo/net.h>
#include <norvo/umh.h>
#include <norvo/netdevice.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/pkt_cls.h>

static LIST_HEAD(ematch_ops);
static DEFINE_RWLOCK(ematch_mod_lock);

struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
	struct tcf_ematch_ops *e = nullptr;

	read_lock(&ematch_mod_lock);
	list_for_each_entry(e, &ematch_ops, link) {
		if (kind == e->kind) {
			if (!try_module_get(e->owner))
				e = nullptr;
			read_unlock(&ematch_mod_lock);
			return e;
		}
	}
	read_unlock(&ematch_mod_lock);
	return nullptr;
}

int tcf_em_register(struct tcf_ematch_ops *ops)
{
	struct tcf_ematch_ops *e;
	int err = -EEXIST;

	if (ops->match == nullptr)
		return -EINVAL;

	write_lock(&ematch_mod_lock);
	list_for_each_entry(e, &ematch_ops, link)
		if (ops->kind == e->kind)
			goto out_unlock;
	list_add_tail(&ops->link, &ematch_ops);
	err = 0;
out_unlock:
	write_unlock(&ematch_mod_lock);
	return err;
}

void tcf_em_unregister(struct tcf_ematch_ops *ops)
{
	write_lock(&ematch_mod_lock);
	list_del(&ops->link);
	write_unlock(&ematch_mod_lock);
}

// ---- validation -----------------------------------------------------------------------------

static int tcf_em_validate(struct tcf_proto *tp, struct tcf_ematch_tree_hdr *tree_hdr,
			   struct tcf_ematch *em, struct nlattr *nla, int idx)
{
	int err = -EINVAL;
	struct tcf_ematch_hdr *em_hdr = (struct tcf_ematch_hdr *)nla_data(nla);
	int data_len = nla_len(nla) - sizeof(*em_hdr);
	void *data = (char *)em_hdr + sizeof(*em_hdr);
	struct net *net = dev_net(qdisc_dev(tp->q));

	if (!TCF_EM_REL_VALID(em_hdr->flags))
		goto errout;

	if (em_hdr->kind == TCF_EM_CONTAINER) {
		u32 ref;

		if (data_len < (int)sizeof(ref))
			goto errout;
		memcpy(&ref, data, sizeof(ref));

		// Only forward references: a container can never reach itself.
		if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
			goto errout;
		em->data = ref;
	} else {
		em->ops = tcf_em_lookup(em_hdr->kind);
		if (em->ops == nullptr) {
			err = -ENOENT;
			__rtnl_unlock();
			request_module("ematch-kind-%u", em_hdr->kind);
			rtnl_lock();
			em->ops = tcf_em_lookup(em_hdr->kind);
			if (em->ops) {
				// The caller replays the request; this tree is built again then.
				module_put(em->ops->owner);
				em->ops = nullptr;
				err = -EAGAIN;
			}
			goto errout;
		}

		if (em->ops->datalen && data_len < em->ops->datalen)
			goto errout;

		if (em->ops->change) {
			err = em->ops->change(net, data, data_len, em);
			if (err < 0)
				goto errout;
		} else if (data_len > 0) {
			if (em_hdr->flags & TCF_EM_SIMPLE) {
				u32 v;

				if (data_len < (int)sizeof(v))
					goto errout;
				memcpy(&v, data, sizeof(v));
				em->data = v;
			} else {
				void *v = kmalloc(data_len, GFP_KERNEL);

				if (v == nullptr) {
					err = -ENOBUFS;
					goto errout;
				}
				memcpy(v, data, data_len);
				em->data = (unsigned long)v;
			}
		}
	}

	em->matchid = em_hdr->matchid;
	em->flags = em_hdr->flags;
	em->datalen = data_len;
	em->net = net;
	return 0;

errout:
	// A rejected match is not part of the tree: its kind cleaned up after its own failed change,
	// so the tree's destruction must neither call the kind's destroy on it nor release its
	// module a second time.
	if (em->ops) {
		module_put(em->ops->owner);
		em->ops = nullptr;
	}
	em->data = 0;
	return err;
}

static const struct nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
	{}, // unused
	{ NLA_UNSPEC, sizeof(struct tcf_ematch_tree_hdr) }, // TCA_EMATCH_TREE_HDR
	{ NLA_NESTED, 0 }, // TCA_EMATCH_TREE_LIST
};

int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
	int idx, list_len, matches_len, err;
	struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
	struct nlattr *rt_match, *rt_hdr, *rt_list;
	struct tcf_ematch_tree_hdr *tree_hdr;
	struct tcf_ematch *em;

	memset(tree, 0, sizeof(*tree));
	if (!nla)
		return 0;

	err = nla_parse(tb, TCA_EMATCH_TREE_MAX, (struct nlattr *)nla_data(nla), nla_len(nla),
			em_policy);
	if (err < 0)
		goto errout;

	err = -EINVAL;
	rt_hdr = tb[TCA_EMATCH_TREE_HDR];
	rt_list = tb[TCA_EMATCH_TREE_LIST];
	if (rt_hdr == nullptr || rt_list == nullptr)
		goto errout;
	// The policy gives a minimum; the header must be exactly its size.
	if (nla_len(rt_hdr) != sizeof(*tree_hdr))
		goto errout;

	tree_hdr = (struct tcf_ematch_tree_hdr *)nla_data(rt_hdr);
	memcpy(&tree->hdr, tree_hdr, sizeof(*tree_hdr));

	rt_match = (struct nlattr *)nla_data(rt_list);
	list_len = nla_len(rt_list);
	matches_len = tree_hdr->nmatches * sizeof(*em);

	if (matches_len) {
		tree->matches = (struct tcf_ematch *)kzalloc(matches_len, GFP_KERNEL);
		if (tree->matches == nullptr) {
			err = -ENOMEM;
			goto errout;
		}
	}

	// Matches must be numbered 1, 2, 3, ... in order; the walk stops at the first one that is
	// not, and the count check below refuses the tree.
	for (idx = 0; nla_ok(rt_match, list_len); idx++) {
		err = -EINVAL;

		if (rt_match->nla_type != (idx + 1))
			goto errout_abort;
		if (idx >= tree_hdr->nmatches)
			goto errout_abort;
		if (nla_len(rt_match) < (int)sizeof(struct tcf_ematch_hdr))
			goto errout_abort;

		em = tcf_em_get_match(tree, idx);

		err = tcf_em_validate(tp, tree_hdr, em, rt_match, idx);
		if (err < 0)
			goto errout_abort;

		rt_match = nla_next(rt_match, &list_len);
	}

	if (idx != tree_hdr->nmatches) {
		err = -EINVAL;
		goto errout_abort;
	}

	err = 0;
errout:
	return err;

errout_abort:
	tcf_em_tree_destroy(tree);
	return err;
}

// ---- destruction ----------------------------------------------------------------------------

void tcf_em_tree_destroy(struct tcf_ematch_tree *tree)
{
	int i;

	if (tree->matches == nullptr)
		return;

	for (i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = tcf_em_get_match(tree, i);

		if (em->ops) {
			if (em->ops->destroy)
				em->ops->destroy(em);
			else if (!tcf_em_is_simple(em))
				kfree((void *)em->data);
			module_put(em->ops->owner);
		}
		// A second destroy of the same tree must find nothing left to release.
		em->ops = nullptr;
		em->data = 0;
	}

	tree->hdr.nmatches = 0;
	kfree(tree->matches);
	tree->matches = nullptr;
}

// ---- dump -----------------------------------------------------------------------------------

int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
	int i;
	unsigned char *tail;
	struct nlattr *top_start;
	struct nlattr *list_start;

	top_start = nla_nest_start(skb, tlv);
	if (top_start == nullptr)
		goto nla_put_failure;

	if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
		goto nla_put_failure;

	list_start = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
	if (list_start == nullptr)
		goto nla_put_failure;

	tail = skb_tail_pointer(skb);
	for (i = 0; i < tree->hdr.nmatches; i++) {
		struct nlattr *match_start = (struct nlattr *)tail;
		struct tcf_ematch *em = tcf_em_get_match(tree, i);
		struct tcf_ematch_hdr em_hdr = {
			.matchid = em->matchid,
			.kind = (u16)(em->ops ? em->ops->kind : TCF_EM_CONTAINER),
			.flags = em->flags,
			.pad = 0,
		};

		if (nla_put(skb, i + 1, sizeof(em_hdr), &em_hdr))
			goto nla_put_failure;

		if (em->ops && em->ops->dump) {
			if (em->ops->dump(skb, em) < 0)
				goto nla_put_failure;
		} else if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
			u32 u = em->data;

			// Appended to the match's own attribute, which grows to cover it.
			if (nla_append(skb, sizeof(u), &u))
				goto nla_put_failure;
		} else if (em->datalen > 0) {
			if (nla_append(skb, (int)em->datalen, (void *)em->data))
				goto nla_put_failure;
		}

		tail = skb_tail_pointer(skb);
		match_start->nla_len = tail - (unsigned char *)match_start;
		// Keep the next attribute aligned after a configuration of odd length.
		if (NLA_ALIGN(match_start->nla_len) != match_start->nla_len) {
			int pad = NLA_ALIGN(match_start->nla_len) - match_start->nla_len;

			if ((int)skb_tailroom(skb) < pad)
				goto nla_put_failure;
			memset(skb_put(skb, pad), 0, pad);
			tail = skb_tail_pointer(skb);
		}
	}

	nla_nest_end(skb, list_start);
	nla_nest_end(skb, top_start);

	return 0;

nla_put_failure:
	return -1;
}

// ---- evaluation -----------------------------------------------------------------------------

static inline int tcf_em_match(struct sk_buff *skb, struct tcf_ematch *em,
			       struct tcf_pkt_info *info)
{
	int r = em->ops->match(skb, em, info);

	return tcf_em_is_inverted(em) ? !r : r;
}

int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree,
			struct tcf_pkt_info *info)
{
	int stackp = 0, match_idx = 0, res = 0;
	struct tcf_ematch *cur_match;
	int stack[CONFIG_NET_EMATCH_STACK];

proceed:
	while (match_idx < tree->hdr.nmatches) {
		cur_match = tcf_em_get_match(tree, match_idx);

		if (tcf_em_is_container(cur_match)) {
			if (unlikely(stackp >= CONFIG_NET_EMATCH_STACK))
				goto stack_overflow;

			stack[stackp++] = match_idx;
			match_idx = cur_match->data;
			goto proceed;
		}

		res = tcf_em_match(skb, cur_match, info);

		if (tcf_em_early_end(cur_match, res))
			break;

		match_idx++;
	}

pop_stack:
	if (stackp > 0) {
		match_idx = stack[--stackp];
		cur_match = tcf_em_get_match(tree, match_idx);

		if (tcf_em_is_inverted(cur_match))
			res = !res;

		if (tcf_em_early_end(cur_match, res)) {
			goto pop_stack;
		} else {
			match_idx++;
			goto proceed;
		}
	}

	return res;

stack_overflow:
	if (net_ratelimit())
		pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
	return -1;
}
