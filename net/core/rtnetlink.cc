// Routing netlink core: RTNL, the (family, message type) handler table, the dispatcher with its
// privilege check and dump set-up, the per-namespace kernel socket of unit 0, and the sending
// helpers shared by every family that builds routing messages.
//
// rtnl_msg_handlers is written at start-up and by module load or unload only; requests index it
// without a lock while holding RTNL. Dumps run under rtnl_mutex as the unit's dump lock.
#include <net/rtnetlink.h>
#include <net/dst.h>
#include <norvo/export.h>
#include <net/rtnl_link.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/capability.h>
#include <norvo/init.h>
#include <norvo/mutex.h>
#include <norvo/netdevice.h>
#include <norvo/panic.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/socket.h>
#include <norvo/tcp.h>

extern "C" {

static DEFINE_MUTEX(rtnl_mutex);

// Sleeps until the mutex is free, so callers must be in process context and must not already hold
// RTNL: the mutex does not nest.
void rtnl_lock(void)
{
	mutex_lock(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_lock);

// Drops the mutex without running netdev_run_todo, for callers that unregistered nothing and only
// need the lock out of the way for a moment, as the dump path in rtnetlink_rcv_msg does.
void __rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
}

// Releasing RTNL finishes the devices unregistered under it; netdev_run_todo releases the
// mutex itself before it waits for their last references.
void rtnl_unlock(void)
{
	netdev_run_todo();
}
EXPORT_SYMBOL(rtnl_unlock);

// Returns 1 with RTNL held, or 0 at once when it is taken. It suits callers that would deadlock or
// must not sleep waiting; a success is paired with rtnl_unlock.
int rtnl_trylock(void)
{
	return mutex_trylock(&rtnl_mutex);
}

// True when any task holds RTNL, not necessarily the caller, so it can catch a missing lock but
// cannot prove ownership.
int rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}

// ---- the handler table ----------------------------------------------------------------------

static struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];
// Breaks the build when the entry layout or the number of message types changes, since every
// family's table is allocated at this size.
static_assert(sizeof(struct rtnl_link) * RTM_NR_MSGTYPES == 912);

// Turns a message type into a table index for the registration calls. A bad type there is a kernel
// bug and stops the machine, so the dispatcher does its own range check on types that come from
// user space.
static int rtm_msgindex(int msgtype)
{
	int msgindex = msgtype - RTM_BASE;

	BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
	return msgindex;
}

// Looks in the family's own table first and falls back to PF_UNSPEC when the table or just this
// one handler is missing. For example, AF_BRIDGE registers no RTM_NEWLINK here, so such a request
// reaches rtnl_newlink. The bound matters because the family is a byte taken straight from the
// message.
static rtnl_doit_func rtnl_get_doit(int protocol, int msgindex)
{
	struct rtnl_link *tab;

	if (protocol <= RTNL_FAMILY_MAX)
		tab = rtnl_msg_handlers[protocol];
	else
		tab = nullptr;
	if (tab == nullptr || tab[msgindex].doit == nullptr)
		tab = rtnl_msg_handlers[PF_UNSPEC];
	return tab ? tab[msgindex].doit : nullptr;
}

static rtnl_dumpit_func rtnl_get_dumpit(int protocol, int msgindex)
{
	struct rtnl_link *tab;

	if (protocol <= RTNL_FAMILY_MAX)
		tab = rtnl_msg_handlers[protocol];
	else
		tab = nullptr;
	if (tab == nullptr || tab[msgindex].dumpit == nullptr)
		tab = rtnl_msg_handlers[PF_UNSPEC];
	return tab ? tab[msgindex].dumpit : nullptr;
}

// The fallback is decided for this callback alone, apart from the dump handler's. With the
// registrations below, an AF_BRIDGE RTM_GETLINK dump runs rtnl_bridge_getlink but is sized by
// PF_UNSPEC's rtnl_calcit.
static rtnl_calcit_func rtnl_get_calcit(int protocol, int msgindex)
{
	struct rtnl_link *tab;

	if (protocol <= RTNL_FAMILY_MAX)
		tab = rtnl_msg_handlers[protocol];
	else
		tab = nullptr;
	if (tab == nullptr || tab[msgindex].calcit == nullptr)
		tab = rtnl_msg_handlers[PF_UNSPEC];
	return tab ? tab[msgindex].calcit : nullptr;
}

// Creates a family's table on its first registration and then merges: a null argument leaves the
// stored handler alone, a non-null one replaces it. One message type can thus be filled by several
// calls. Returns -ENOBUFS when the table cannot be allocated.
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		    rtnl_calcit_func calcit)
{
	struct rtnl_link *tab;
	int msgindex;

	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	msgindex = rtm_msgindex(msgtype);

	tab = rtnl_msg_handlers[protocol];
	if (tab == nullptr) {
		// Zeroed memory is required, because the lookups read a null slot as "not registered".
		tab = (struct rtnl_link *)kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL);
		if (tab == nullptr)
			return -ENOBUFS;
		rtnl_msg_handlers[protocol] = tab;
	}
	if (doit)
		tab[msgindex].doit = doit;
	if (dumpit)
		tab[msgindex].dumpit = dumpit;
	if (calcit)
		tab[msgindex].calcit = calcit;
	return 0;
}

// For callers that cannot go on without their handler: a failed table allocation panics instead of
// being returned.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		   rtnl_calcit_func calcit)
{
	if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
		      protocol, msgtype);
}

// The family's table stays allocated with its other message types intact; a family that has no
// table gets -ENOENT.
int rtnl_unregister(int protocol, int msgtype)
{
	int msgindex;

	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	msgindex = rtm_msgindex(msgtype);
	if (rtnl_msg_handlers[protocol] == nullptr)
		return -ENOENT;
	rtnl_msg_handlers[protocol][msgindex].doit = nullptr;
	rtnl_msg_handlers[protocol][msgindex].dumpit = nullptr;
	return 0;
}

void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	// kfree ignores null, so a family that never registered may be passed.
	kfree(rtnl_msg_handlers[protocol]);
	rtnl_msg_handlers[protocol] = nullptr;
}

// ---- sending --------------------------------------------------------------------------------

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
	struct sock *rtnl = net->rtnl;
	int err = 0;

	NETLINK_CB(skb).dst_group = group;
	// The broadcast drops one reference, so the unicast that follows needs its own or it would
	// send a freed buffer.
	if (echo)
		atomic_inc(&skb->users);
	netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
	if (echo)
		err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
	return err;
}

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	return nlmsg_unicast(net->rtnl, skb, pid);
}

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
		 gfp_t flags)
{
	int report = 0;

	// The requester gets a copy only if its request carried NLM_F_ECHO; with no request header
	// there is nobody to echo to.
	if (nlh)
		report = nlh->nlmsg_flags & NLM_F_ECHO;
	nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

// Listeners of the group see this error on their socket, which tells them that a notification was
// lost and their view may be stale.
void rtnl_set_sk_err(struct net *net, u32 group, int error)
{
	netlink_set_err(net->rtnl, 0, group, error);
}

// The non-zero entries of a 16-entry metrics array as a nest; the congestion-control entry
// holds a key and goes out as the algorithm's name.
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
	struct nlattr *mx;
	int i, valid = 0;

	mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;

	for (i = 0; i < RTAX_MAX; i++) {
		if (!metrics[i])
			continue;
		// Attribute types start at 1 while the array starts at 0, hence the minus one here and i +
		// 1 below: metrics[0] goes out as type 1.
		if (i == RTAX_CC_ALGO - 1) {
			char tmp[TCP_CA_NAME_MAX];
			const char *name = tcp_ca_get_name_by_key(metrics[i], tmp);

			// The key no longer names a known algorithm; the entry is left out and does not count
			// as written.
			if (!name)
				continue;
			if (nla_put_string(skb, i + 1, name))
				goto nla_put_failure;
		} else if (nla_put_u32(skb, i + 1, metrics[i])) {
			goto nla_put_failure;
		}
		valid++;
	}

	if (!valid) {
		// Takes the nest header back out, so the receiver never sees an empty RTA_METRICS.
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);

nla_put_failure:
	nla_nest_cancel(skb, mx);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(rtnetlink_put_metrics);

// A route entry's cache record; the times go out in user clock ticks.
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires,
		       u32 error)
{
	struct rta_cacheinfo ci = {};
	// The unsigned subtraction survives a jiffies wrap. A result below zero means the entry was
	// used after jiffies was read here, and is reported as 0.
	long lastuse = (long)(jiffies - dst->lastuse);

	ci.rta_clntref = atomic_read(&dst->__refcnt);
	ci.rta_lastuse = jiffies_to_clock_t(lastuse < 0 ? 0 : lastuse);
	ci.rta_used = dst->__use;
	// The magnitude is converted and capped first and the sign put back last, since the conversion
	// takes an unsigned value. With HZ at 250 and 100 user ticks a second, -500 jiffies gives 200
	// and goes out as -200. Zero leaves the field 0.
	if (expires) {
		unsigned long clock = jiffies_to_clock_t(expires < 0 ? -expires : expires);

		if (clock > INT_MAX)
			clock = INT_MAX;
		ci.rta_expires = expires < 0 ? -(s32)clock : (s32)clock;
	}
	ci.rta_error = error;
	ci.rta_id = id;
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
EXPORT_SYMBOL_GPL(rtnl_put_cacheinfo);

// ---- receiving ------------------------------------------------------------------------------

static int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	int idx;
	int s_idx = cb->family;

	if (s_idx == 0)
		s_idx = 1;
	for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
		int type = cb->nlh->nlmsg_type - RTM_BASE;

		if (idx < s_idx || idx == PF_PACKET)
			continue;
		if (rtnl_msg_handlers[idx] == nullptr || rtnl_msg_handlers[idx][type].dumpit == nullptr)
			continue;
		// The family being resumed keeps its saved position, while every later one must start from
		// zeroed args. If family 2 filled the last buffer, this call continues it with its args
		// and clears them before the next family.
		if (idx > s_idx) {
			memset(&cb->args[0], 0, sizeof(cb->args));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		// A nonzero return ends this pass; idx then names the family to resume. When all are done
		// it is RTNL_FAMILY_MAX + 1, so the next call adds nothing.
		if (rtnl_msg_handlers[idx][type].dumpit(skb, cb))
			break;
	}
	cb->family = idx;
	return skb->len;
}

static int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	rtnl_doit_func doit;
	int kind;
	int family;
	int type;

	type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;

	// A bare header asks nothing.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtgenmsg)))
		return 0;

	family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	// Message types come in groups of four: new, delete, get, set. RTM_GETLINK is 18, less the
	// base of 16 gives 2, a get.
	kind = type & 3;

	// Everything but a get changes state and needs CAP_NET_ADMIN over the socket's network
	// namespace.
	if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (kind == 2 && nlh->nlmsg_flags & NLM_F_DUMP) {
		struct sock *rtnl;
		rtnl_dumpit_func dumpit;
		rtnl_calcit_func calcit;
		u16 min_dump_alloc = 0;
		int err;

		dumpit = rtnl_get_dumpit(family, type);
		if (dumpit == nullptr)
			return -EOPNOTSUPP;
		calcit = rtnl_get_calcit(family, type);
		if (calcit)
			min_dump_alloc = calcit(skb, nlh);

		// netlink_dump_start takes the socket's dump lock, which is this same mutex (cb_mutex in
		// rtnetlink_net_init), and would deadlock if RTNL were still held. It is taken again
		// afterwards because rtnetlink_rcv releases it.
		__rtnl_unlock();
		rtnl = net->rtnl;
		{
			struct netlink_dump_control c = {
				.dump = dumpit,
				.min_dump_alloc = min_dump_alloc,
			};
			err = netlink_dump_start(rtnl, skb, nlh, &c);
		}
		rtnl_lock();
		return err;
	}

	doit = rtnl_get_doit(family, type);
	if (doit == nullptr)
		return -EOPNOTSUPP;
	return doit(skb, nlh);
}

static void rtnetlink_rcv(struct sk_buff *skb)
{
	rtnl_lock();
	// One buffer may carry several messages; apart from the gap around a dump start, all of them
	// are handled under a single hold of RTNL.
	netlink_rcv_skb(skb, &rtnetlink_rcv_msg);
	rtnl_unlock();
}

// ---- per namespace --------------------------------------------------------------------------

static int rtnetlink_net_init(struct net *net)
{
	struct sock *sk;
	// NL_CFG_F_NONROOT_RECV lets unprivileged sockets join the multicast groups. Sharing
	// rtnl_mutex as cb_mutex is what lets dump handlers assert RTNL.
	struct netlink_kernel_cfg cfg = {
		.groups = RTNLGRP_MAX,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = rtnetlink_rcv,
		.cb_mutex = &rtnl_mutex,
	};

	sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

static void rtnetlink_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

static struct pernet_operations rtnetlink_net_ops = {
	.init = rtnetlink_net_init,
	.exit = rtnetlink_net_exit,
};

// Failure to set up the namespace sockets panics. The PF_UNSPEC entries below also act as the
// fallback for every family without a handler of its own.
void rtnetlink_init(void)
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnetlink_dev_notifier);

	rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
	rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
	// Only a dump is offered for these two: a plain get that finds no handler in its own family's
	// table ends in -EOPNOTSUPP.
	rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);

	rtnl_register(AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
	rtnl_register(AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
	rtnl_register(AF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
	rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
	rtnl_register(AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
	rtnl_register(AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

} // extern "C"
