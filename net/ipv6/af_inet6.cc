// The IPv6 socket family: the protocol switch inetsw6 (socket type and protocol to transport),
// socket creation, bind, naming, release and ioctls, the per-socket IPv6 state that sits in the
// last bytes of every IPv6 socket object, the family's per-namespace state, and the start-up
// that brings the IPv6 stack up in a fixed order.
//
// inetsw6 is read under RCU by creators and written under inetsw6_lock (bottom halves off);
// unregistering waits a network grace period. Creation and getname take no socket lock; bind
// holds it from the state check to the end.
#define MODULE_PARAM_PREFIX "ipv6."
#include <net/ipv6.h>
#include <norvo/mroute6.h>
#include <net/protocol.h>
#include <net/inet_protosw.h>
#include <net/transp_v6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/inet_connection_sock.h>
#include <net/tcp_states.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/udp6.h>
#include <net/tcp6.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <norvo/icmpv6.h>
#include <norvo/if_ether.h>
#include <norvo/in.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/sockios.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/umh.h>
#include <norvo/rculist.h>
#include <norvo/spinlock.h>
#include <norvo/slab.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/moduleparam.h>
#include <net/ip6_flowlabel.h>

#define LOOPBACK4_IPV6 htonl(0x7f000006) // the IPv4 view of a socket bound to an IPv6 address
// The full struct is 28 bytes and the scope id is its last 4, so inet6_bind accepts 24 bytes but
// reads the scope id only when all 28 were passed.
#define SIN6_LEN_RFC2133 24 // an IPv6 socket address without its scope id
#ifndef SIOCDIFADDR
#define SIOCDIFADDR 0x8936
#endif

// ---- boot parameters --------------------------------------------------------------------------

int disable_ipv6_mod = 0;
// Read by inet6_init before it registers anything; mode 0444 makes it readable but not writable in
// sysfs, so it can be set only at boot, as ipv6.disable=1.
module_param_named(disable, disable_ipv6_mod, int, 0444);

struct ipv6_params ipv6_defaults = {
	.disable_ipv6 = 0,
	.autoconf = 1,
};
// Unlike ipv6.disable, this only sets a field of ipv6_defaults; inet6_init does not look at it and
// still brings the whole family up.
module_param_named(disable_ipv6, ipv6_defaults.disable_ipv6, int, 0444);
module_param_named(autoconf, ipv6_defaults.autoconf, int, 0444);

// ---- the protocol switch ----------------------------------------------------------------------

#define INETSW6_TYPES 11
// inet6_create compares the socket type with this size before the table is searched, so the two
// constants must stay equal for each valid type to have a list.
static_assert(SOCK_MAX == INETSW6_TYPES);

static struct list_head inetsw6[INETSW6_TYPES];
static DEFINE_SPINLOCK(inetsw6_lock);

int inet6_register_protosw(struct inet_protosw *p)
{
	return inet_protosw_insert(inetsw6, &inetsw6_lock, p, "IPv6: ");
}
EXPORT_SYMBOL(inet6_register_protosw);

void inet6_unregister_protosw(struct inet_protosw *p)
{
	inet_protosw_remove(&inetsw6_lock, p, "IPv6: ");
}
EXPORT_SYMBOL(inet6_unregister_protosw);

// ---- creation and destruction -----------------------------------------------------------------

// The IPv6 state occupies the last bytes of the protocol's object.
static struct ipv6_pinfo *inet6_sk_generic(struct sock *sk)
{
	// The offset is counted back from the end of the object: with an obj_size of 1000 and a state
	// of 200 bytes it would be 800. This holds only if the protocol's socket structure ends with
	// its ipv6_pinfo and obj_size is exactly that structure's size.
	const int offset = (int)sk->sk_prot->obj_size - (int)sizeof(struct ipv6_pinfo);

	return (struct ipv6_pinfo *)(((u8 *)sk) + offset);
}

// Finds the transport for the type and protocol, allocates its socket object and fills in the
// generic, IPv6 and IPv4 defaults, then leaves the last step to inet_sk_finish_create, whose
// result is returned. Failures before the allocation leave nothing to free.
int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct inet_sock *inet;
	struct ipv6_pinfo *np;
	struct sock *sk;
	struct proto *answer_prot;
	unsigned char answer_flags;
	int err;

	if (sock->type < 0 || sock->type >= INETSW6_TYPES)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= IPPROTO_MAX)
		return -EINVAL;

	// The protocol goes in by pointer because the search may replace it, as when the caller passes
	// 0 for the default of the type; the code below must use the updated value.
	err = inet_protosw_find(inetsw6, PF_INET6, net, sock, &protocol, kern, &answer_prot,
				&answer_flags);
	if (err)
		goto out;

	WARN_ON(!answer_prot->slab);

	err = -ENOBUFS;
	sk = sk_alloc(net, PF_INET6, GFP_KERNEL, answer_prot);
	if (!sk)
		goto out;

	sock_init_data(sock, sk);

	err = 0;
	if (INET_PROTOSW_REUSE & answer_flags)
		sk->sk_reuse = 1;

	inet = inet_sk(sk);
	inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;

	if (sock->type == SOCK_RAW) {
		// A raw socket has no port, so its number field carries the protocol: an ICMPv6 raw socket
		// gets 58. With IPPROTO_RAW the caller supplies the IP header itself, hence hdrincl.
		inet->inet_num = (u16)protocol;
		if (protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}

	sk->sk_destruct = inet_sock_destruct;
	sk->sk_family = PF_INET6;
	sk->sk_protocol = protocol;
	sk->sk_backlog_rcv = answer_prot->backlog_rcv;

	// inet6_sk() reads this pointer, so it has to be set before anything reaches the IPv6 state
	// through the socket. The location depends on sk_prot, which sk_alloc has set by now.
	inet->pinet6 = np = inet6_sk_generic(sk);
	// -1 means that the socket has chosen no hop limit, so one is picked at send time; 0 could not
	// serve as the mark because it is a valid limit. uc_ttl below works the same way.
	np->hop_limit = -1;
	np->mcast_hops = IPV6_DEFAULT_MCASTHOPS;
	np->mc_loop = 1;
	np->pmtudisc = IP_PMTUDISC_WANT;
	// Copied once from the namespace, so a later change of bindv6only affects new sockets only.
	// inet6_net_init sets it to 0, which lets a socket serve both IPv4 and IPv6 unless told
	// otherwise.
	sk->sk_ipv6only = net->ipv6.sysctl.bindv6only ? 1 : 0;

	// The IPv4 half serves mapped addresses on the same socket.
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;
	inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

	err = inet_sk_finish_create(sk);
out:
	return err;
}
EXPORT_SYMBOL(inet6_create);

void inet6_destroy_sock(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt;
	struct sk_buff *skb;

	// Each pointer is taken with an exchange: a concurrent reader that took it first frees it.
	skb = xchg(&np->pktoptions, (struct sk_buff *)nullptr);
	if (skb)
		kfree_skb(skb);
	skb = xchg(&np->rxpmtu, (struct sk_buff *)nullptr);
	if (skb)
		kfree_skb(skb);
	fl6_free_socklist(sk);
	// The options were charged to the socket's option memory, so they go back through sock_kfree_s
	// with their full length to keep that account balanced.
	opt = xchg(&np->opt, (struct ipv6_txoptions *)nullptr);
	if (opt)
		sock_kfree_s(sk, opt, (size_t)opt->tot_len);
}
EXPORT_SYMBOL_GPL(inet6_destroy_sock);

// ---- socket operations ------------------------------------------------------------------------

static void inet6_reset_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	inet->inet_rcv_saddr = 0;
	inet->inet_saddr = 0;
	memset(sk_v6_rcv_saddr_ptr(sk), 0, sizeof(struct in6_addr));
	memset(&inet6_sk(sk)->saddr, 0, sizeof(struct in6_addr));
}

// Checks the address without the lock, then under it confirms that the socket is unbound,
// validates the address by kind, stores it and asks the transport for the port. A protocol with
// its own bind takes over completely, before any of these checks.
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	__be32 v4addr = 0;
	unsigned short snum;
	int old_bound_dev_if;
	int addr_type;
	int err = 0;

	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);

	// The address was copied in by the socket layer; only its length is known to be sane.
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	addr_type = ipv6_addr_type(&addr->sin6_addr);
	if ((addr_type & IPV6_ADDR_MULTICAST) && sock->type == SOCK_STREAM)
		return -EINVAL;

	snum = ntohs(addr->sin6_port);
	// Port 0 asks for an automatic choice and needs no privilege. A port such as 80 needs the
	// capability in the user namespace that owns the network namespace, not in the initial one.
	if (snum && snum < PROT_SOCK && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	lock_sock(sk);
	old_bound_dev_if = sk->sk_bound_dev_if;

	// A non-zero inet_num means that a port is already held, so a second bind is refused. The test
	// needs the lock, or two binds could both pass it.
	if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
		err = -EINVAL;
		goto out;
	}

	// An exact comparison: a mapped address is checked by IPv4 rules against IPv4 addresses, so an
	// IPv6-only socket has to refuse it.
	if (addr_type == IPV6_ADDR_MAPPED) {
		int chk_addr_ret;

		if (sk->sk_ipv6only) {
			err = -EINVAL;
			goto out;
		}
		v4addr = addr->sin6_addr.s6_addr32[3];
		chk_addr_ret = (int)inet_addr_type(net, v4addr);
		if (!net->ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
		    v4addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
		    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
	} else if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = nullptr;

		// The device is found without taking a reference, so the read section must last until
		// ipv6_chk_addr has finished with it.
		rcu_read_lock();
		// A scope id in the address overrides an earlier interface binding; without one, or with a
		// 24-byte address, the existing binding is used. The change is provisional, because the
		// exit path restores the old value on error.
		if (__ipv6_addr_needs_scope_id(addr_type)) {
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
			// A scoped address means nothing without its interface.
			if (!sk->sk_bound_dev_if) {
				err = -EINVAL;
				goto out_unlock;
			}
			dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
			if (!dev) {
				err = -ENODEV;
				goto out_unlock;
			}
		}
		v4addr = LOOPBACK4_IPV6;
		// A multicast group is not assigned to an interface as an address, so it skips the local
		// check. For an unscoped address dev is still null and the check is not tied to one
		// interface.
		if (!(addr_type & IPV6_ADDR_MULTICAST)) {
			if (!(inet->freebind || inet->transparent) &&
			    !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
				err = -EADDRNOTAVAIL;
				goto out_unlock;
			}
		}
		rcu_read_unlock();
	}

	// For :: v4addr is still 0, so the IPv4 side is a wildcard too; a mapped address gives its own
	// IPv4 address and a native one gives 127.0.0.6.
	inet->inet_rcv_saddr = v4addr;
	inet->inet_saddr = v4addr;
	*sk_v6_rcv_saddr_ptr(sk) = addr->sin6_addr;
	// A group can be received on but cannot be a source address, so saddr is left alone for
	// multicast.
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;

	// The addresses must be stored first, because the transport's conflict check compares them
	// with those of other sockets on the port. Any failure it reports becomes EADDRINUSE.
	if (sk->sk_prot->get_port(sk, snum)) {
		inet6_reset_saddr(sk);
		err = -EADDRINUSE;
		goto out;
	}

	// Binding to :: leaves the IPv6-only setting unchanged, while a specific native address turns
	// it on, since no IPv4 traffic can match that address.
	if (addr_type != IPV6_ADDR_ANY) {
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
		if (addr_type != IPV6_ADDR_MAPPED)
			sk->sk_ipv6only = 1;
	}
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	// Taken from inet_num and not from snum: when the caller asked for port 0, only inet_num holds
	// the port the transport picked.
	inet->inet_sport = htons(inet->inet_num);
	inet->inet_dport = 0;
	inet->inet_daddr = 0;
out:
	// A refused bind leaves the socket as it found it, its interface binding included.
	if (err)
		sk->sk_bound_dev_if = old_bound_dev_if;
	release_sock(sk);
	return err;
out_unlock:
	rcu_read_unlock();
	goto out;
}
EXPORT_SYMBOL(inet6_bind);

// Multicast and anycast memberships are dropped first, while the socket still has its sock;
// inet_release then detaches and closes it.
int inet6_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return -EINVAL;
	ipv6_sock_mc_close(sk);
	ipv6_sock_ac_close(sk);
	return inet_release(sock);
}
EXPORT_SYMBOL(inet6_release);

int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sockaddr_in6 *sin = (struct sockaddr_in6 *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	sin->sin6_family = AF_INET6;
	sin->sin6_flowinfo = 0;
	sin->sin6_scope_id = 0;
	if (peer) {
		// A zero destination port marks a socket with no peer.
		if (!inet->inet_dport)
			return -ENOTCONN;
		// Each state is one bit, so a single mask test covers both closed and connecting. Only
		// peer == 1 applies it; another non-zero value gets the peer address in those states too.
		if (((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)) && peer == 1)
			return -ENOTCONN;
		sin->sin6_port = inet->inet_dport;
		sin->sin6_addr = *sk_v6_daddr_ptr(sk);
		if (np->sndflow)
			sin->sin6_flowinfo = np->flow_label;
	} else {
		// The receive address comes first; when it is the wildcard, as on a connected socket that
		// never bound one, the source address is reported instead.
		if (ipv6_addr_any(sk_v6_rcv_saddr_ptr(sk)))
			sin->sin6_addr = np->saddr;
		else
			sin->sin6_addr = *sk_v6_rcv_saddr_ptr(sk);
		sin->sin6_port = inet->inet_sport;
	}
	// This has to follow the choice of address, because the scope id depends on it: a link-local
	// address reports the bound interface, a global one reports 0.
	sin->sin6_scope_id = ipv6_iface_scope_id(&sin->sin6_addr, sk->sk_bound_dev_if);
	*uaddr_len = sizeof(*sin);
	return 0;
}
EXPORT_SYMBOL(inet6_getname);

int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	void __user *argp = (void __user *)arg;

	switch (cmd) {
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, (struct timeval __user *)argp);
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, (struct timespec __user *)argp);
	case SIOCADDRT:
	case SIOCDELRT:
		return ipv6_route_ioctl(net, cmd, argp);
	case SIOCSIFADDR:
		return addrconf_add_ifaddr(net, argp);
	case SIOCDIFADDR:
		return addrconf_del_ifaddr(net, argp);
	case SIOCSIFDSTADDR:
		return addrconf_set_dstaddr(net, argp);
	default:
		// ENOIOCTLCMD is an internal code that tells the socket layer to try its other handlers,
		// such as the device ioctls.
		if (!sk->sk_prot->ioctl)
			return -ENOIOCTLCMD;
		return sk->sk_prot->ioctl(sk, (int)cmd, arg);
	}
}
EXPORT_SYMBOL(inet6_ioctl);

// Makes sure a connected socket has a valid route: the cached one is kept if its cookie still
// matches, otherwise a new lookup is made from the socket's own addresses, ports, mark and
// interface.
int inet6_sk_rebuild_header(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst;

	dst = __sk_dst_check(sk, np->dst_cookie);
	if (!dst) {
		struct inet_sock *inet = inet_sk(sk);
		struct in6_addr *final_p, final;
		struct flowi6 fl6;

		memset(&fl6, 0, sizeof(fl6));
		fl6.flowi6_proto = sk->sk_protocol;
		fl6.daddr = *sk_v6_daddr_ptr(sk);
		fl6.saddr = np->saddr;
		fl6.flowlabel = np->flow_label;
		fl6.flowi6_oif = sk->sk_bound_dev_if;
		fl6.flowi6_mark = sk->sk_mark;
		fl6.fl6_dport = inet->inet_dport;
		fl6.fl6_sport = inet->inet_sport;

		rcu_read_lock();
		// With a routing header among the options, the packet first goes to an intermediate hop.
		// The flow's destination becomes that hop and final keeps the real one; without such a
		// header final_p is null.
		final_p = fl6_update_dst(&fl6, READ_ONCE(np->opt), &final);
		rcu_read_unlock();

		dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
		if (IS_ERR(dst)) {
			// The capabilities came from a route that is gone. The error is stored as a positive
			// number, so -EHOSTUNREACH is kept as EHOSTUNREACH, and the caller receives the
			// negative form.
			sk->sk_route_caps = 0;
			sk->sk_err_soft = (int)-PTR_ERR(dst);
			return (int)PTR_ERR(dst);
		}
		__ip6_dst_store(sk, dst, nullptr, nullptr);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(inet6_sk_rebuild_header);

// True when the packet carries at least one item the socket asked to receive, by either the
// current or the older form of the option. A packet with only a hop-by-hop header, on a socket
// that asked only for routing headers, gives false.
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb,
		       const struct inet6_skb_parm *opt)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	// One test of the combined word dismisses sockets that asked for nothing before the packet is
	// examined.
	if (np->rxopt.all) {
		if ((opt->hop && (np->rxopt.bits.hopopts || np->rxopt.bits.ohopopts)) ||
		    (ip6_flowinfo((const struct ipv6hdr *)skb_network_header(skb)) &&
		     np->rxopt.bits.rxflow) ||
		    (opt->srcrt && (np->rxopt.bits.srcrt || np->rxopt.bits.osrcrt)) ||
		    ((opt->dst1 || opt->dst0) && (np->rxopt.bits.dstopts || np->rxopt.bits.odstopts)))
			return true;
	}
	return false;
}
EXPORT_SYMBOL_GPL(ipv6_opt_accepted);

// ---- operation tables -------------------------------------------------------------------------

constinit const struct proto_ops inet6_stream_ops =
	inet_proto_ops(PF_INET6, inet6_release, inet6_bind, inet6_getname, inet6_ioctl,
		       inet_stream_connect, inet_accept, tcp_poll, inet_listen, inet_sendpage,
		       tcp_splice_read);
EXPORT_SYMBOL(inet6_stream_ops);

// Datagram sockets have no connections to queue, so accept and listen go to the refusing stubs;
// there is no splice handler either.
constinit const struct proto_ops inet6_dgram_ops =
	inet_proto_ops(PF_INET6, inet6_release, inet6_bind, inet6_getname, inet6_ioctl,
		       inet_dgram_connect, sock_no_accept, udp_poll, sock_no_listen,
		       sock_no_sendpage, NULL);
EXPORT_SYMBOL(inet6_dgram_ops);

static const struct net_proto_family inet6_family_ops = {
	.family = PF_INET6,
	.create = inet6_create,
	.owner = NULL,
};

// ---- reaching the family from outside ---------------------------------------------------------

static const struct ipv6_stub ipv6_stub_impl = {
	.ipv6_sock_mc_join = ipv6_sock_mc_join,
	.ipv6_sock_mc_drop = ipv6_sock_mc_drop,
	.ipv6_dst_lookup = ip6_dst_lookup,
	.udpv6_encap_enable = udpv6_encap_enable,
	.ndisc_send_na = ndisc_send_na,
	.nd_tbl = &nd_tbl,
};

// Lets code outside the family call into it without linking to it. It is null until inet6_init has
// started neighbour discovery and multicast, and stays null when IPv6 is disabled, so users must
// not assume it is set.
const struct ipv6_stub *ipv6_stub = nullptr;
EXPORT_SYMBOL_GPL(ipv6_stub);

// ---- per-namespace state ----------------------------------------------------------------------

static int ipv6_init_mibs(struct net *net)
{
	int cpu;

	net->mib.udp_stats_in6 = alloc_percpu(struct udp_mib);
	if (!net->mib.udp_stats_in6)
		return -ENOMEM;
	net->mib.udplite_stats_in6 = alloc_percpu(struct udp_mib);
	if (!net->mib.udplite_stats_in6)
		goto err_udplite_mib;
	net->mib.ipv6_statistics = alloc_percpu(struct ipstats_mib);
	if (!net->mib.ipv6_statistics)
		goto err_ip_mib;
	for_each_possible_cpu(cpu) {
		struct ipstats_mib *m = per_cpu_ptr(net->mib.ipv6_statistics, cpu);

		memset(m, 0, sizeof(*m));
		// The counters are read under a sequence count so that a reader sees whole values; each
		// CPU's copy needs its own set up before first use.
		seqcount_init(&m->syncp);
	}
	net->mib.icmpv6_statistics = alloc_percpu(struct icmpv6_mib);
	if (!net->mib.icmpv6_statistics)
		goto err_icmp_mib;
	// One zeroed block for the whole namespace, not one per CPU, so it is released with kfree and
	// not free_percpu.
	net->mib.icmpv6msg_statistics =
		(struct icmpv6msg_mib *)kzalloc(sizeof(struct icmpv6msg_mib), GFP_KERNEL);
	if (!net->mib.icmpv6msg_statistics)
		goto err_icmpmsg_mib;
	return 0;

// Each label frees what was allocated before the step that failed: if the ICMPv6 counters cannot
// be had, the jump to err_icmp_mib frees the IPv6, UDP-Lite and UDP ones.
err_icmpmsg_mib:
	free_percpu(net->mib.icmpv6_statistics);
err_icmp_mib:
	free_percpu(net->mib.ipv6_statistics);
err_ip_mib:
	free_percpu(net->mib.udplite_stats_in6);
err_udplite_mib:
	free_percpu(net->mib.udp_stats_in6);
	return -ENOMEM;
}

static void ipv6_cleanup_mibs(struct net *net)
{
	free_percpu(net->mib.udp_stats_in6);
	free_percpu(net->mib.udplite_stats_in6);
	free_percpu(net->mib.ipv6_statistics);
	free_percpu(net->mib.icmpv6_statistics);
	kfree(net->mib.icmpv6msg_statistics);
}

// Runs for each network namespace. The settings at the top need no undoing; the counters come
// next, before the proc files are created, and a failure removes the earlier steps in reverse.
int inet6_net_init(struct net *net)
{
	net->ipv6.sysctl.bindv6only = 0;
	net->ipv6.sysctl.icmpv6_time = 1 * HZ;
	net->ipv6.sysctl.flowlabel_consistency = 1;
	net->ipv6.sysctl.auto_flowlabels = 0;
	net->ipv6.sysctl.idgen_retries = 3;
	net->ipv6.sysctl.idgen_delay = 1 * HZ;
	atomic_set(&net->ipv6.fib6_sernum, 1);

	int err = ipv6_init_mibs(net);

	if (err)
		return err;
	err = tcp6_proc_init(net);
	if (err)
		goto tcp6_fail;
	err = udp6_proc_init(net);
	if (err)
		goto udp6_fail;
	err = ac6_proc_init(net);
	if (err)
		goto ac6_fail;
	return 0;

ac6_fail:
	udp6_proc_exit(net);
udp6_fail:
	tcp6_proc_exit(net);
tcp6_fail:
	ipv6_cleanup_mibs(net);
	return err;
}

void inet6_net_exit(struct net *net)
{
	ac6_proc_exit(net);
	udp6_proc_exit(net);
	tcp6_proc_exit(net);
	ipv6_cleanup_mibs(net);
}

// No id or size is given because the state lives directly in struct net. Registering this runs the
// init for existing namespaces as well as for later ones.
static struct pernet_operations inet6_net_ops = {
	.list = {},
	.init = inet6_net_init,
	.exit = inet6_net_exit,
	.exit_batch = NULL,
	.id = NULL,
	.size = 0,
};

// ---- start-up ---------------------------------------------------------------------------------

struct packet_type ipv6_packet_type = {
	.type = htons(ETH_P_IPV6),
	.dev = nullptr,
	.func = ipv6_rcv,
	.id_match = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// The family comes up in one fixed order; each step that fails undoes the earlier ones in
// reverse. The transports of TCP, UDP and UDP-Lite, flow labels and fragment
// reassembly take their places in it when they are built.
int __init inet6_init(void)
{
	struct list_head *r;
	int err = 0;

	// Done even when IPv6 is disabled, so that a later inet6_register_protosw finds valid empty
	// lists instead of zeroed ones.
	for (r = &inetsw6[0]; r < &inetsw6[INETSW6_TYPES]; ++r)
		INIT_LIST_HEAD(r);

	if (disable_ipv6_mod) {
		pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
		// err is still 0, so a disabled stack counts as a successful start. The family was never
		// registered, and creating an IPv6 socket therefore fails.
		goto out;
	}

	// The 1 asks for a slab cache for the protocol's sockets; inet6_create warns if a transport
	// has none.
	err = proto_register(&tcpv6_prot, 1);
	if (err)
		goto out;
	err = proto_register(&udpv6_prot, 1);
	if (err)
		goto out_unregister_tcp_proto;
	err = proto_register(&udplitev6_prot, 1);
	if (err)
		goto out_unregister_udp_proto;
	err = proto_register(&rawv6_prot, 1);
	if (err)
		goto out_unregister_udplite_proto;
	err = proto_register(&pingv6_prot, 1);
	if (err)
		goto out_unregister_raw_proto;

	// The raw tables exist before any control socket does.
	err = rawv6_init();
	if (err)
		goto out_unregister_ping_proto;

	// From here on the socket layer can call inet6_create, so the protocols and raw tables it
	// relies on come before this.
	err = sock_register(&inet6_family_ops);
	if (err)
		goto out_sock_register_fail;

	err = register_pernet_subsys(&inet6_net_ops);
	if (err)
		goto register_pernet_fail;

	err = icmpv6_init();
	if (err)
		goto icmp_fail;
	err = ip6_mr_init();
	if (err)
		goto ipmr_fail;
	err = ndisc_init();
	if (err)
		goto ndisc_fail;
	err = igmp6_init();
	if (err)
		goto igmp_fail;

	// Published only after ndisc_init and igmp6_init, whose functions and neighbour table it hands
	// out.
	ipv6_stub = &ipv6_stub_impl;

	err = ipv6_netfilter_init();
	if (err)
		goto netfilter_fail;

	// Whatever a file's creation failed on, the start-up reports a lack of memory.
	err = -ENOMEM;
	if (raw6_proc_init())
		goto proc_raw6_fail;
	if (udplite6_proc_init())
		goto proc_udplite6_fail;
	if (ipv6_misc_proc_init())
		goto proc_misc6_fail;
	if (if6_proc_init())
		goto proc_if6_fail;

	err = ip6_route_init();
	if (err)
		goto ip6_route_fail;
	err = ndisc_late_init();
	if (err)
		goto ndisc_late_fail;
	err = ip6_flowlabel_init();
	if (err)
		goto ip6_flowlabel_fail;
	err = addrconf_init();
	if (err)
		goto addrconf_fail;

	err = ipv6_exthdrs_init();
	if (err)
		goto ipv6_exthdrs_fail;
	err = ipv6_frag_init();
	if (err)
		goto ipv6_frag_fail;

	err = udpv6_init();
	if (err)
		goto udpv6_fail;
	err = udplitev6_init();
	if (err)
		goto udplitev6_fail;
	err = tcpv6_init();
	if (err)
		goto tcpv6_fail;

	// Received IPv6 packets reach ipv6_rcv from this point on, so routes, addresses, extension
	// headers, reassembly and the TCP and UDP transports are set up before it.
	dev_add_pack(&ipv6_packet_type);

	err = pingv6_init();
	if (err)
		goto pingv6_fail;
	err = ipv6_sysctl_register();
	if (err)
		goto sysctl_fail;
out:
	return err;

// Each label starts by undoing the step before the one that failed and falls through to the rest.
// If ip6_route_init fails, for example, the first call is if6_proc_exit. A new step needs its undo
// at the matching place here.
sysctl_fail:
	pingv6_exit();
pingv6_fail:
	// dev_remove_pack waits for receivers already in ipv6_rcv, so none is still running when the
	// transports below are taken down.
	dev_remove_pack(&ipv6_packet_type);
	tcpv6_exit();
tcpv6_fail:
	udplitev6_exit();
udplitev6_fail:
	udpv6_exit();
udpv6_fail:
	ipv6_frag_exit();
ipv6_frag_fail:
	ipv6_exthdrs_exit();
ipv6_exthdrs_fail:
	addrconf_cleanup();
addrconf_fail:
	ip6_flowlabel_cleanup();
ip6_flowlabel_fail:
	ndisc_late_cleanup();
ndisc_late_fail:
	ip6_route_cleanup();
ip6_route_fail:
	if6_proc_exit();
proc_if6_fail:
	ipv6_misc_proc_exit();
proc_misc6_fail:
	udplite6_proc_exit();
proc_udplite6_fail:
	raw6_proc_exit();
proc_raw6_fail:
	ipv6_netfilter_fini();
netfilter_fail:
	// Withdrawn before multicast and neighbour discovery are taken down, the reverse of the order
	// in which it was published.
	ipv6_stub = nullptr;
	igmp6_cleanup();
igmp_fail:
	ndisc_cleanup();
ndisc_fail:
	ip6_mr_cleanup();
ipmr_fail:
	icmpv6_cleanup();
icmp_fail:
	// Drops every routing netlink handler of the family at once, whichever of the steps had
	// registered them.
	rtnl_unregister_all(PF_INET6);
	unregister_pernet_subsys(&inet6_net_ops);
register_pernet_fail:
	sock_unregister(PF_INET6);
out_sock_register_fail:
	rawv6_exit();
out_unregister_ping_proto:
	proto_unregister(&pingv6_prot);
out_unregister_raw_proto:
	proto_unregister(&rawv6_prot);
out_unregister_udplite_proto:
	proto_unregister(&udplitev6_prot);
out_unregister_udp_proto:
	proto_unregister(&udpv6_prot);
out_unregister_tcp_proto:
	proto_unregister(&tcpv6_prot);
	// Leaves through the common exit with err still holding the code of the step that failed.
	goto out;
}
device_initcall(inet6_init);
