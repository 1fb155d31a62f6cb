// The address label policy table: prefixes mapped to labels, consulted by source address
// selection to prefer a source whose label matches the destination's.
//
// One list serves every namespace; each entry is tagged with its namespace and lookups skip the
// others. The list is kept in match order (longer prefixes first; among equal lengths the
// interface-specific entries ahead of the interface-independent one), so a lookup takes the
// first entry that matches. Readers walk it under RCU; writers hold ip6addrlbl_table.lock.
// Entries are reference-counted so that a reply can be built outside the read section; the
// last reference frees the entry after a grace period.
#include <net/addrconf.h>
#include <norvo/ipv6_netlink.h>
#include <net/ipv6.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/rculist.h>
#include <norvo/spinlock.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/export.h>

struct ip6addrlbl_entry {
	struct net *lbl_net;
	struct in6_addr prefix; // bits beyond prefixlen are zero
	int prefixlen;
	int ifindex; // 0: any interface
	int addrtype; // 0: any type, else one of IPV6_ADDRLBL_TYPES
	u32 label;
	struct hlist_node list;
	atomic_t refcnt;
	struct rcu_head rcu;
};

static struct {
	struct hlist_head head;
	spinlock_t lock; // writers
	u32 seq; // bumped by every insertion (lock)
} ip6addrlbl_table = { .head = {}, .lock = __SPIN_LOCK_UNLOCKED(ip6addrlbl_table.lock), .seq = 0 };

// The type bits an entry may be restricted to.
#define IPV6_ADDRLBL_TYPES (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)

// The label that no entry matched; never accepted from user space.
#define IPV6_ADDR_LABEL_DEFAULT 0xffffffffU

static const struct {
	struct in6_addr prefix;
	int prefixlen;
	u32 label;
} ip6addrlbl_init_table[] = {
	{ { { { 0 } } }, 0, 1 }, // ::/0
	{ { { { 0xfc } } }, 7, 5 }, // fc00::/7
	{ { { { 0xfe, 0xc0 } } }, 10, 11 }, // fec0::/10
	{ { { { 0x20, 0x02 } } }, 16, 2 }, // 2002::/16
	{ { { { 0x3f, 0xfe } } }, 16, 12 }, // 3ffe::/16
	{ { { { 0x20, 0x01 } } }, 32, 6 }, // 2001::/32
	{ { { { 0x20, 0x01, 0x00, 0x10 } } }, 28, 7 }, // 2001:10::/28
	{ { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff } } }, 96, 4 }, // ::ffff:0:0/96
	{ { { { 0 } } }, 96, 3 }, // ::/96
	{ { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } }, 128, 0 }, // ::1/128
};

static void ip6addrlbl_free_rcu(struct rcu_head *h)
{
	kfree(container_of(h, struct ip6addrlbl_entry, rcu));
}

static bool ip6addrlbl_hold(struct ip6addrlbl_entry *p)
{
	return atomic_inc_not_zero(&p->refcnt);
}

static void ip6addrlbl_put(struct ip6addrlbl_entry *p)
{
	if (atomic_dec_and_test(&p->refcnt))
		call_rcu(&p->rcu, ip6addrlbl_free_rcu);
}

static bool __ip6addrlbl_match(struct net *net, const struct ip6addrlbl_entry *p,
			       const struct in6_addr *addr, int addrtype, int ifindex)
{
	if (!net_eq(p->lbl_net, net))
		return false;
	if (p->ifindex && p->ifindex != ifindex)
		return false;
	if (p->addrtype && p->addrtype != (int)(addrtype & IPV6_ADDRLBL_TYPES))
		return false;
	return ipv6_prefix_equal(addr, &p->prefix, (unsigned int)p->prefixlen);
}

// RCU held.
static struct ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr,
						  int type, int ifindex)
{
	struct ip6addrlbl_entry *p;

	hlist_for_each_entry_rcu(p, &ip6addrlbl_table.head, list)
		if (__ip6addrlbl_match(net, p, addr, type, ifindex))
			return p;
	return nullptr;
}

u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	struct ip6addrlbl_entry *p;
	u32 label;

	type &= (int)IPV6_ADDRLBL_TYPES;
	rcu_read_lock();
	p = __ipv6_addr_label(net, addr, type, ifindex);
	label = p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
	rcu_read_unlock();
	return label;
}
EXPORT_SYMBOL_GPL(ipv6_addr_label);

static struct ip6addrlbl_entry *ip6addrlbl_alloc(struct net *net, const struct in6_addr *prefix,
						 int prefixlen, int ifindex, u32 label)
{
	struct ip6addrlbl_entry *newp;
	int addrtype = (int)(__ipv6_addr_type(prefix) & IPV6_ADDRLBL_TYPES);

	// A type restriction applies only where the prefix covers exactly that kind of address.
	switch (addrtype) {
	case IPV6_ADDR_MAPPED:
		if (prefixlen > 96)
			return (struct ip6addrlbl_entry *)ERR_PTR(-EINVAL);
		if (prefixlen < 96)
			addrtype = 0;
		break;
	case IPV6_ADDR_COMPATv4:
		if (prefixlen != 96)
			addrtype = 0;
		break;
	case IPV6_ADDR_LOOPBACK:
		if (prefixlen != 128)
			addrtype = 0;
		break;
	}

	newp = (struct ip6addrlbl_entry *)kmalloc(sizeof(*newp), GFP_KERNEL);
	if (!newp)
		return (struct ip6addrlbl_entry *)ERR_PTR(-ENOMEM);
	ipv6_addr_prefix(&newp->prefix, prefix, prefixlen);
	newp->prefixlen = prefixlen;
	newp->ifindex = ifindex;
	newp->addrtype = addrtype;
	newp->label = label;
	INIT_HLIST_NODE(&newp->list);
	newp->lbl_net = net;
	atomic_set(&newp->refcnt, 1);
	return newp;
}

static bool ip6addrlbl_same_key(const struct ip6addrlbl_entry *a, const struct ip6addrlbl_entry *b)
{
	return net_eq(a->lbl_net, b->lbl_net) && a->prefixlen == b->prefixlen &&
	       a->ifindex == b->ifindex && ipv6_addr_equal(&a->prefix, &b->prefix);
}

// Table lock held. The duplicate is looked for over the whole list before a place is chosen:
// entries of other namespaces with the same length may stand between the place and an
// existing entry of this namespace.
static int __ip6addrlbl_add(struct ip6addrlbl_entry *newp, int replace)
{
	lockdep_assert_held(&ip6addrlbl_table.lock);
	struct ip6addrlbl_entry *p, *last = nullptr;
	struct hlist_node *n;

	hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (!ip6addrlbl_same_key(p, newp))
			continue;
		if (!replace)
			return -EEXIST;
		// In place: a reader standing on the old entry still reaches the rest of the list.
		hlist_add_before_rcu(&newp->list, &p->list);
		hlist_del_rcu(&p->list);
		ip6addrlbl_put(p);
		goto out;
	}
	hlist_for_each_entry(p, &ip6addrlbl_table.head, list) {
		if (newp->prefixlen > p->prefixlen ||
		    (newp->prefixlen == p->prefixlen && !p->ifindex)) {
			hlist_add_before_rcu(&newp->list, &p->list);
			goto out;
		}
		last = p;
	}
	if (last)
		hlist_add_behind_rcu(&newp->list, &last->list);
	else
		hlist_add_head_rcu(&newp->list, &ip6addrlbl_table.head);
out:
	ip6addrlbl_table.seq++;
	return 0;
}

int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex,
		   u32 label, int replace)
{
	struct ip6addrlbl_entry *newp;
	int ret;

	newp = ip6addrlbl_alloc(net, prefix, prefixlen, ifindex, label);
	if (IS_ERR(newp))
		return (int)PTR_ERR(newp);
	spin_lock(&ip6addrlbl_table.lock);
	ret = __ip6addrlbl_add(newp, replace);
	spin_unlock(&ip6addrlbl_table.lock);
	if (ret)
		ip6addrlbl_put(newp);
	return ret;
}

// Table lock held.
static int __ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen,
			    int ifindex)
{
	lockdep_assert_held(&ip6addrlbl_table.lock);
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;

	hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (p->prefixlen == prefixlen && net_eq(p->lbl_net, net) && p->ifindex == ifindex &&
		    ipv6_addr_equal(&p->prefix, prefix)) {
			hlist_del_rcu(&p->list);
			ip6addrlbl_put(p);
			return 0;
		}
	}
	return -ESRCH;
}

int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	struct in6_addr prefix_buf;
	int ret;

	ipv6_addr_prefix(&prefix_buf, prefix, prefixlen);
	spin_lock(&ip6addrlbl_table.lock);
	ret = __ip6addrlbl_del(net, &prefix_buf, prefixlen, ifindex);
	spin_unlock(&ip6addrlbl_table.lock);
	return ret;
}

// ---- per-namespace set-up -------------------------------------------------------------------

// Every default is attempted; the first error is kept, except that running out of memory
// outranks whatever came before it.
static int ip6addrlbl_net_init(struct net *net)
{
	int err = 0;

	for (const auto &d : ip6addrlbl_init_table) {
		int ret = ip6addrlbl_add(net, &d.prefix, d.prefixlen, 0, d.label, 0);

		if (ret && (!err || ret == -ENOMEM))
			err = ret;
	}
	return err;
}

static void ip6addrlbl_net_exit(struct net *net)
{
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;

	spin_lock(&ip6addrlbl_table.lock);
	hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (net_eq(p->lbl_net, net)) {
			hlist_del_rcu(&p->list);
			ip6addrlbl_put(p);
		}
	}
	spin_unlock(&ip6addrlbl_table.lock);
}

static struct pernet_operations ipv6_addr_label_ops = {
	.list = {},
	.init = ip6addrlbl_net_init,
	.exit = ip6addrlbl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init ipv6_addr_label_init(void)
{
	return register_pernet_subsys(&ipv6_addr_label_ops);
}

void ipv6_addr_label_cleanup(void)
{
	unregister_pernet_subsys(&ipv6_addr_label_ops);
}

// ---- routing netlink -------------------------------------------------------------------------

static const struct nla_policy ifal_policy[IFAL_MAX + 1] = {
	[IFAL_UNSPEC] = {},
	[IFAL_ADDRESS] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[IFAL_LABEL] = { NLA_U32, 0 },
};

static int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	struct ifaddrlblmsg *ifal;
	struct in6_addr *pfx;
	u32 label;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifal), tb, IFAL_MAX, ifal_policy);
	if (err < 0)
		return err;
	ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen > 128)
		return -EINVAL;
	if (!tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
		return -EINVAL;
	pfx = (struct in6_addr *)nla_data(tb[IFAL_ADDRESS]);
	label = nla_get_u32(tb[IFAL_LABEL]);
	if (label == IPV6_ADDR_LABEL_DEFAULT)
		return -EINVAL;

	switch (nlh->nlmsg_type) {
	case RTM_NEWADDRLABEL:
		if (ifal->ifal_index && !__dev_get_by_index(net, (int)ifal->ifal_index))
			return -EINVAL;
		return ip6addrlbl_add(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index, label,
				      nlh->nlmsg_flags & NLM_F_REPLACE);
	case RTM_DELADDRLABEL:
		return ip6addrlbl_del(net, pfx, ifal->ifal_prefixlen, (int)ifal->ifal_index);
	default:
		return -EOPNOTSUPP;
	}
}

static void ip6addrlbl_putmsg(struct nlmsghdr *nlh, int prefixlen, int ifindex, u32 lseq)
{
	struct ifaddrlblmsg *ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);

	ifal->ifal_family = AF_INET6;
	ifal->__ifal_reserved = 0;
	ifal->ifal_prefixlen = (u8)prefixlen;
	ifal->ifal_flags = 0;
	ifal->ifal_index = (u32)ifindex;
	ifal->ifal_seq = lseq;
}

static int ip6addrlbl_fill(struct sk_buff *skb, const struct ip6addrlbl_entry *p, u32 lseq,
			   u32 portid, u32 seq, int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg),
					 (int)flags);

	if (!nlh)
		return -EMSGSIZE;
	ip6addrlbl_putmsg(nlh, p->prefixlen, p->ifindex, lseq);
	if (nla_put(skb, IFAL_ADDRESS, 16, &p->prefix) < 0 ||
	    nla_put_u32(skb, IFAL_LABEL, p->label) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Resume position: how many entries (of every namespace) were passed.
static int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct ip6addrlbl_entry *p;
	int idx = 0, s_idx = (int)cb->args[0];

	rcu_read_lock();
	hlist_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
		if (idx >= s_idx && net_eq(p->lbl_net, net)) {
			if (ip6addrlbl_fill(skb, p, READ_ONCE(ip6addrlbl_table.seq),
					    NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					    RTM_NEWADDRLABEL, NLM_F_MULTI) < 0)
				break;
		}
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return skb->len;
}

static inline int ip6addrlbl_msgsize(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + nla_total_size(16) + nla_total_size(4);
}

static int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(in_skb->sk);
	struct ip6addrlbl_entry *p;
	struct nlattr *tb[IFAL_MAX + 1];
	struct ifaddrlblmsg *ifal;
	struct in6_addr *addr;
	struct sk_buff *skb;
	u32 lseq;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifal), tb, IFAL_MAX, ifal_policy);
	if (err < 0)
		return err;
	ifal = (struct ifaddrlblmsg *)nlmsg_data(nlh);
	if (ifal->ifal_family != AF_INET6 || ifal->ifal_prefixlen != 128)
		return -EINVAL;
	if (ifal->ifal_index && !__dev_get_by_index(net, (int)ifal->ifal_index))
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	addr = (struct in6_addr *)nla_data(tb[IFAL_ADDRESS]);

	rcu_read_lock();
	p = __ipv6_addr_label(net, addr, __ipv6_addr_type(addr) & 0xffff, (int)ifal->ifal_index);
	if (p && !ip6addrlbl_hold(p))
		p = nullptr;
	lseq = READ_ONCE(ip6addrlbl_table.seq);
	rcu_read_unlock();
	if (!p)
		return -ESRCH;

	skb = nlmsg_new((size_t)ip6addrlbl_msgsize(), GFP_KERNEL);
	if (!skb) {
		ip6addrlbl_put(p);
		return -ENOBUFS;
	}
	err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
			      RTM_NEWADDRLABEL, 0);
	ip6addrlbl_put(p);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

void __init ipv6_addr_label_rtnl_register(void)
{
	rtnl_register(PF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
	rtnl_register(PF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, nullptr);
}
