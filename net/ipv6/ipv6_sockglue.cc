// The IPv6-level socket options of every IPv6 socket: setsockopt and getsockopt at level 41,
// replacement of a socket's sticky transmit options, conversion of a connected socket into an
// IPv4 socket, and the chain of raw sockets that want router-alert packets.
//
// Set and get run in process context under the socket lock; the membership options take the
// routing-netlink lock before the socket lock, never after. Lock order: rtnl_lock, then the
// socket lock.
//
// Sticky options: senders (UDP, raw) read np->opt without the socket lock. A set is therefore
// published by atomic exchange, carries a reference count, and is freed only after a grace
// period once the last sender dropped its reference (txopt_get / txopt_put); the socket's option
// memory is uncharged at once when the set is replaced.
//
// Trust boundary: optval and optlen come from user space; every read of optval is a checked
// copy, and every length is checked before the copy it bounds.
#include <net/xfrm.h>
#include <net/inet_sockglue.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/mld.h>
#include <net/transp_v6.h>
#include <net/rawv6.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <net/tcp.h>
#include <net/inet_common.h>
#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/tcp_states.h>
#include <net/rtnetlink.h>
#include <norvo/ipv6.h>
#include <norvo/mroute6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/in6.h>
#include <norvo/in.h>
#include <norvo/netfilter.h>
#include <norvo/netdevice.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/socket.h>
#include <norvo/slab.h>
#include <norvo/rcupdate.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/ip6_flowlabel.h>

struct ip6_ra_chain *ip6_ra_chain;
DEFINE_RWLOCK(ip6_ra_lock);

// ---- router alert -------------------------------------------------------------------------

int ip6_ra_control(struct sock *sk, int sel)
{
	struct ip6_ra_chain *ra, *new_ra, **rap;

	// Only raw sockets that build their own IPv6 header may see router-alert packets.
	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_RAW)
		return -ENOPROTOOPT;

	new_ra = sel >= 0 ? (struct ip6_ra_chain *)kmalloc(sizeof(*new_ra), GFP_KERNEL) : nullptr;

	write_lock_bh(&ip6_ra_lock);
	for (rap = &ip6_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
		if (ra->sk == sk) {
			if (sel >= 0) {
				write_unlock_bh(&ip6_ra_lock);
				kfree(new_ra);
				return -EADDRINUSE;
			}
			*rap = ra->next;
			write_unlock_bh(&ip6_ra_lock);
			sock_put(sk);
			kfree(ra);
			return 0;
		}
	}
	if (!new_ra) {
		write_unlock_bh(&ip6_ra_lock);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->sel = sel;
	new_ra->next = nullptr;
	*rap = new_ra;
	sock_hold(sk);
	write_unlock_bh(&ip6_ra_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(ip6_ra_control);

// ---- sticky options -----------------------------------------------------------------------

static void txopt_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct ipv6_txoptions, rcu));
}

void txopt_put(struct ipv6_txoptions *opt)
{
	if (opt && atomic_dec_and_test(&opt->refcnt))
		call_rcu(&opt->rcu, txopt_free_rcu);
}
EXPORT_SYMBOL_GPL(txopt_put);

struct ipv6_txoptions *txopt_get(const struct ipv6_pinfo *np)
{
	struct ipv6_txoptions *opt;

	rcu_read_lock();
	opt = rcu_dereference(np->opt);
	// A set whose count already reached 0 is on its way out: as good as none.
	if (opt && !atomic_inc_not_zero(&opt->refcnt))
		opt = nullptr;
	rcu_read_unlock();
	return opt;
}
EXPORT_SYMBOL_GPL(txopt_get);

void ipv6_txopt_release(struct sock *sk, struct ipv6_txoptions *opt)
{
	if (!opt)
		return;
	atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
	txopt_put(opt);
}
EXPORT_SYMBOL_GPL(ipv6_txopt_release);

struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	if (opt)
		atomic_set(&opt->refcnt, 1);

	if (inet_sk(sk)->is_icsk) {
		if (opt && !((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) &&
		    inet_sk(sk)->inet_daddr != htonl(0x7f000006)) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
	}
	opt = xchg((struct ipv6_txoptions **)&inet6_sk(sk)->opt, opt);
	// The cached route was found for the old headers: look it up again.
	sk_tx_queue_clear(sk);
	sk_dst_reset(sk);
	return opt;
}
EXPORT_SYMBOL_GPL(ipv6_update_options);

// ---- setting options ----------------------------------------------------------------------

static bool setsockopt_needs_rtnl(int optname)
{
	switch (optname) {
	case IPV6_ADD_MEMBERSHIP:
	case IPV6_DROP_MEMBERSHIP:
	case IPV6_ANYCAST_JOIN:
	case IPV6_ANYCAST_DROP:
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_SET_GROUP_FILTER:
		return true;
	}
	return false;
}

static bool ip6_may(struct sock *sk, int cap)
{
	return ns_capable(sock_net(sk)->user_ns, cap);
}

// Options that are one receive flag of the sock: a set keeps whether the value is non-zero, a
// get answers the flag.
struct ip6_rxflag_opt {
	int optname;
	int (*get)(const struct ipv6_pinfo *np);
	void (*set)(struct ipv6_pinfo *np, int valbool);
};

#define IP6_RXFLAG(opt, bit)                                                                     \
	{ opt, [](const struct ipv6_pinfo *np) -> int { return np->rxopt.bits.bit; },            \
	  [](struct ipv6_pinfo *np, int valbool) { np->rxopt.bits.bit = valbool; } }

static constexpr ip6_rxflag_opt ip6_rxflag_opts[] = {
	IP6_RXFLAG(IPV6_2292_PKTINFO, rxoinfo),	     IP6_RXFLAG(IPV6_2292_HOPOPTS, ohopopts),
	IP6_RXFLAG(IPV6_2292_DSTOPTS, odstopts),     IP6_RXFLAG(IPV6_2292_RTHDR, osrcrt),
	IP6_RXFLAG(IPV6_2292_HOPLIMIT, rxohlim),     IP6_RXFLAG(IPV6_SET_RXFLOW, rxflow),
	IP6_RXFLAG(IPV6_RECVPKTINFO, rxinfo),	     IP6_RXFLAG(IPV6_RECVHOPLIMIT, rxhlim),
	IP6_RXFLAG(IPV6_RECVHOPOPTS, hopopts),	     IP6_RXFLAG(IPV6_RECVRTHDR, srcrt),
	IP6_RXFLAG(IPV6_RECVDSTOPTS, dstopts),	     IP6_RXFLAG(IPV6_RECVPATHMTU, rxpmtu),
	IP6_RXFLAG(IPV6_RECVTCLASS, rxtclass),	     IP6_RXFLAG(IPV6_SET_RXORIGDSTADDR, rxorigdstaddr),
};

#undef IP6_RXFLAG

static const ip6_rxflag_opt *ip6_find_rxflag(int optname)
{
	for (const ip6_rxflag_opt &o : ip6_rxflag_opts)
		if (o.optname == optname)
			return &o;
	return nullptr;
}

static int ipv6_addrform(struct sock *sk, int val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt;
	struct sk_buff *pktopt;

	if (sk->sk_type == SOCK_RAW)
		return -ENOPROTOOPT;
	if (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE) {
		// A datagram corked as IPv6 cannot be finished as IPv4.
		if (udp_sk(sk)->pending == AF_INET6)
			return -EBUSY;
	} else if (sk->sk_protocol != IPPROTO_TCP) {
		return -ENOPROTOOPT;
	}
	if (val != PF_INET)
		return -EINVAL;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (ipv6_only_sock(sk) || !ipv6_addr_v4mapped((struct in6_addr *)sk->sk_v6_daddr))
		return -EADDRNOTAVAIL;

	fl6_free_socklist(sk);
	ipv6_sock_mc_close(sk);

	if (sk->sk_protocol == IPPROTO_TCP) {
		struct inet_connection_sock *icsk = inet_csk(sk);

		local_bh_disable();
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		sock_prot_inuse_add(sock_net(sk), &tcp_prot, 1);
		local_bh_enable();
		sk->sk_prot = &tcp_prot;
		icsk->icsk_af_ops = &ipv4_specific;
		sk->sk_socket->ops = &inet_stream_ops;
		sk->sk_family = PF_INET;
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	} else {
		struct proto *prot = &udp_prot;

		if (sk->sk_protocol == IPPROTO_UDPLITE)
			prot = &udplite_prot;
		local_bh_disable();
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		sock_prot_inuse_add(sock_net(sk), prot, 1);
		local_bh_enable();
		sk->sk_prot = prot;
		sk->sk_socket->ops = &inet_dgram_ops;
		sk->sk_family = PF_INET;
	}
	opt = xchg((struct ipv6_txoptions **)&np->opt, (struct ipv6_txoptions *)nullptr);
	ipv6_txopt_release(sk, opt);
	pktopt = xchg(&np->pktoptions, (struct sk_buff *)nullptr);
	kfree_skb(pktopt);

	sk->sk_destruct = inet_sock_destruct;
	return 0;
}

// Sticky extension headers (hop-by-hop, destination options before and after a routing
// header, the routing header itself).
static int ipv6_set_exthdr(struct sock *sk, int optname, char __user *optval,
			   unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_txoptions *opt;

	// optlen 0 removes the header; the pointer then means nothing.
	if (optlen == 0)
		optval = nullptr;
	else if (!optval || optlen < sizeof(struct ipv6_opt_hdr) || (optlen & 0x7) ||
		 optlen > 8 * 255)
		return -EINVAL;

	if (optname != IPV6_RTHDR && !ip6_may(sk, CAP_NET_RAW))
		return -EPERM;

	opt = rcu_dereference_protected(np->opt, sock_owned_by_user(sk));
	opt = ipv6_renew_options(sk, opt, optname, (struct ipv6_opt_hdr __user *)optval, (int)optlen);
	if (IS_ERR(opt))
		return (int)PTR_ERR(opt);

	// Of the routing headers, only the one-address type 2 (home address) one may be sent.
	if (optname == IPV6_RTHDR && opt && opt->srcrt) {
		struct ipv6_rt_hdr *rthdr = opt->srcrt;

		if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 ||
		    rthdr->segments_left != 1) {
			sock_kfree_s(sk, opt, opt->tot_len);
			return -EINVAL;
		}
	}

	opt = ipv6_update_options(sk, opt);
	ipv6_txopt_release(sk, opt);
	return 0;
}

// The RFC 2292 packet options: a raw control-message buffer parsed into a sticky set; only its
// extension headers remain.
static int ipv6_set_pktoptions(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct ipv6_txoptions *opt = nullptr;
	struct msghdr msg = {};
	struct flowi6 fl6 = {};
	int junk = 0;
	int err;

	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;

	if (optlen == 0)
		goto update;

	// 64 KiB is the largest control buffer a set may be built from.
	if (optlen > 64 * 1024)
		return -EINVAL;

	opt = (struct ipv6_txoptions *)sock_kmalloc(sk, (int)(sizeof(*opt) + optlen), GFP_KERNEL);
	if (!opt)
		return -ENOBUFS;
	memset(opt, 0, sizeof(*opt));
	opt->tot_len = (int)(sizeof(*opt) + optlen);
	if (copy_from_user(opt + 1, optval, optlen)) {
		err = -EFAULT;
		goto done;
	}

	msg.msg_controllen = optlen;
	msg.msg_control = (void *)(opt + 1);
	err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, opt, &junk, &junk, &junk);
	if (err)
		goto done;
update:
	opt = ipv6_update_options(sk, opt);
	err = 0;
done:
	ipv6_txopt_release(sk, opt);
	return err;
}

static int ipv6_set_mcast_if(struct sock *sk, int val, unsigned int optlen)
{
	if (sk->sk_type == SOCK_STREAM)
		return -ENOPROTOOPT;
	if (optlen < sizeof(int))
		return -EINVAL;
	if (val) {
		struct net_device *dev;

		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val)
			return -EINVAL;
		rcu_read_lock();
		dev = dev_get_by_index_rcu(sock_net(sk), val);
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}
	inet6_sk(sk)->mcast_oif = val;
	return 0;
}

static int ipv6_set_ucast_oif(struct sock *sk, int val, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_device *dev;
	unsigned int ifindex;

	if (optlen != sizeof(int))
		return -EINVAL;
	// The value is an interface index in network order.
	ifindex = ntohl((__be32)val);
	if (ifindex == 0) {
		np->ucast_oif = 0;
		return 0;
	}
	dev = dev_get_by_index(sock_net(sk), (int)ifindex);
	if (!dev)
		return -EADDRNOTAVAIL;
	dev_put(dev);
	if (sk->sk_bound_dev_if)
		return -EINVAL;
	np->ucast_oif = (int)ifindex;
	return 0;
}

static int ipv6_set_membership(struct sock *sk, int optname, char __user *optval,
			       unsigned int optlen)
{
	struct ipv6_mreq mreq;

	if (optlen < sizeof(struct ipv6_mreq))
		return -EINVAL;
	if (inet_sk(sk)->is_icsk)
		return -EPROTO;
	if (copy_from_user(&mreq, optval, sizeof(mreq)))
		return -EFAULT;
	if (optname == IPV6_ADD_MEMBERSHIP)
		return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
}

static int ipv6_set_anycast(struct sock *sk, int optname, char __user *optval,
			    unsigned int optlen)
{
	struct ipv6_mreq mreq;

	if (optlen < sizeof(struct ipv6_mreq))
		return -EINVAL;
	if (copy_from_user(&mreq, optval, sizeof(mreq)))
		return -EFAULT;
	if (optname == IPV6_ANYCAST_JOIN)
		return ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	return ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
}

static int ipv6_set_group(struct sock *sk, int optname, char __user *optval,
			  unsigned int optlen)
{
	struct group_req greq;
	struct sockaddr_in6 *psin6;

	if (optlen < sizeof(struct group_req))
		return -EINVAL;
	if (copy_from_user(&greq, optval, sizeof(greq)))
		return -EFAULT;
	if (greq.gr_group.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;
	psin6 = (struct sockaddr_in6 *)&greq.gr_group;
	if (optname == MCAST_JOIN_GROUP)
		return ipv6_sock_mc_join(sk, (int)greq.gr_interface, &psin6->sin6_addr);
	return ipv6_sock_mc_drop(sk, (int)greq.gr_interface, &psin6->sin6_addr);
}

static int ipv6_set_group_source(struct sock *sk, int optname, char __user *optval,
				 unsigned int optlen)
{
	struct group_source_req greqs;

	if (optlen < sizeof(struct group_source_req))
		return -EINVAL;
	if (copy_from_user(&greqs, optval, sizeof(greqs)))
		return -EFAULT;
	if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
		return -EADDRNOTAVAIL;
	if (optname == MCAST_JOIN_SOURCE_GROUP) {
		struct sockaddr_in6 *psin6 = (struct sockaddr_in6 *)&greqs.gsr_group;
		int err = ipv6_sock_mc_join(sk, (int)greqs.gsr_interface, &psin6->sin6_addr);

		if (err && err != -EADDRINUSE)
			return err;
	}
	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		return ip6_mc_source(1, MCAST_EXCLUDE, sk, &greqs);
	case MCAST_UNBLOCK_SOURCE:
		return ip6_mc_source(0, MCAST_EXCLUDE, sk, &greqs);
	case MCAST_JOIN_SOURCE_GROUP:
		return ip6_mc_source(1, MCAST_INCLUDE, sk, &greqs);
	default:
		return ip6_mc_source(0, MCAST_INCLUDE, sk, &greqs);
	}
}

static int ipv6_set_group_filter(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct group_filter *gsf;
	int err;

	gsf = inet_copy_group_filter(optval, optlen, (u32)sysctl_mld_max_msf, &err);
	if (!gsf)
		return err;
	err = ip6_mc_msfilter(sk, gsf);
	kfree(gsf);
	return err;
}

static int ipv6_set_pktinfo(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_pktinfo pkt;

	if (optlen == 0 || !optval || optlen < sizeof(pkt))
		return -EINVAL;
	if (copy_from_user(&pkt, optval, sizeof(pkt)))
		return -EFAULT;
	if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if)
		return -EINVAL;
	np->sticky_pktinfo.ipi6_ifindex = pkt.ipi6_ifindex;
	np->sticky_pktinfo.ipi6_addr = pkt.ipi6_addr;
	return 0;
}

static int ipv6_set_addr_preferences(struct sock *sk, int val, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	unsigned int pref = 0;
	unsigned int prefmask = ~0U;

	if (optlen < sizeof(int))
		return -EINVAL;

	switch (val & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP |
		       IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
	case IPV6_PREFER_SRC_PUBLIC:
		pref |= IPV6_PREFER_SRC_PUBLIC;
		prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
		break;
	case IPV6_PREFER_SRC_TMP:
		pref |= IPV6_PREFER_SRC_TMP;
		prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
		break;
	case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
		prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
		break;
	case 0:
		break;
	default:
		return -EINVAL;
	}

	switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
	case IPV6_PREFER_SRC_HOME:
		prefmask &= ~(unsigned int)IPV6_PREFER_SRC_COA;
		break;
	case IPV6_PREFER_SRC_COA:
		pref |= IPV6_PREFER_SRC_COA;
		break;
	case 0:
		break;
	default:
		return -EINVAL;
	}

	// Cryptographically generated addresses are not told apart here; only the
	// contradiction is refused.
	if ((val & IPV6_PREFER_SRC_CGA) && (val & IPV6_PREFER_SRC_NONCGA))
		return -EINVAL;

	np->srcprefs = (np->srcprefs & prefmask) | pref;
	return 0;
}

static int do_ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			      unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	bool needs_rtnl = setsockopt_needs_rtnl(optname);
	int val = 0, valbool;
	int retv = -ENOPROTOOPT;

	(void)level;
	// The multicast-routing options belong to the multicast router, lengths and all.
	if (ip6_mroute_opt(optname))
		return ip6_mroute_setsockopt(sk, optname, optval, optlen);

	if (optval && optlen >= sizeof(int)) {
		if (get_user(val, (int __user *)optval))
			return -EFAULT;
	}
	valbool = val != 0;

	if (needs_rtnl)
		rtnl_lock();
	lock_sock(sk);

	if (const ip6_rxflag_opt *r = ip6_find_rxflag(optname)) {
		if (optlen < sizeof(int))
			goto e_inval;
		r->set(np, valbool);
		retv = 0;
		goto out;
	}

	switch (optname) {
	case IPV6_ADDRFORM:
		if (optlen < sizeof(int))
			goto e_inval;
		retv = ipv6_addrform(sk, val);
		break;

	case IPV6_V6ONLY:
		if (optlen < sizeof(int) || inet_sk(sk)->inet_num)
			goto e_inval;
		sk->sk_ipv6only = valbool;
		retv = 0;
		break;

	case IPV6_2292_PKTOPTIONS:
		retv = ipv6_set_pktoptions(sk, optval, optlen);
		break;

	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		retv = ipv6_set_exthdr(sk, optname, optval, optlen);
		break;

	case IPV6_PKTINFO:
		retv = ipv6_set_pktinfo(sk, optval, optlen);
		break;

	case IPV6_UNICAST_HOPS:
		if (optlen < sizeof(int) || val > 255 || val < -1)
			goto e_inval;
		np->hop_limit = val;
		retv = 0;
		break;

	case IPV6_MULTICAST_HOPS:
		if (sk->sk_type == SOCK_STREAM)
			break;
		if (optlen < sizeof(int) || val > 255 || val < -1)
			goto e_inval;
		np->mcast_hops = val == -1 ? IPV6_DEFAULT_MCASTHOPS : val;
		retv = 0;
		break;

	case IPV6_MULTICAST_LOOP:
		if (optlen < sizeof(int) || (val != 0 && val != 1))
			goto e_inval;
		np->mc_loop = valbool;
		retv = 0;
		break;

	case IPV6_SET_UCAST_OIF:
		retv = ipv6_set_ucast_oif(sk, val, optlen);
		break;

	case IPV6_MULTICAST_IF:
		retv = ipv6_set_mcast_if(sk, val, optlen);
		break;

	case IPV6_ADD_MEMBERSHIP:
	case IPV6_DROP_MEMBERSHIP:
		retv = ipv6_set_membership(sk, optname, optval, optlen);
		break;

	case IPV6_ANYCAST_JOIN:
	case IPV6_ANYCAST_DROP:
		retv = ipv6_set_anycast(sk, optname, optval, optlen);
		break;

	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		retv = ipv6_set_group(sk, optname, optval, optlen);
		break;

	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
		retv = ipv6_set_group_source(sk, optname, optval, optlen);
		break;

	case MCAST_SET_GROUP_FILTER:
		retv = ipv6_set_group_filter(sk, optval, optlen);
		break;

	case IPV6_RA_CONTROL:
		if (optlen < sizeof(int))
			goto e_inval;
		retv = ip6_ra_control(sk, val);
		break;

	case IPV6_SET_PMTUDISC:
		if (optlen < sizeof(int) || val < PMTUDISC_MODE_DONT || val > PMTUDISC_MODE_OMIT)
			goto e_inval;
		np->pmtudisc = val;
		retv = 0;
		break;

	case IPV6_SET_FRAG_SIZE:
		if (optlen < sizeof(int) || (val && val < IPV6_MIN_MTU))
			goto e_inval;
		np->frag_size = (u32)val;
		retv = 0;
		break;

	case IPV6_SET_RECVERR:
		if (optlen < sizeof(int))
			goto e_inval;
		np->recverr = valbool;
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		retv = 0;
		break;

	case IPV6_FLOWLABEL_OPT:
		retv = ipv6_flowlabel_opt(sk, optval, (int)optlen);
		break;

	case IPV6_SET_SNDFLOW:
		if (optlen < sizeof(int))
			goto e_inval;
		np->sndflow = valbool;
		retv = 0;
		break;

	case IPV6_USER_POLICY:
	case IPV6_USER_XFRM_POLICY:
		retv = -EPERM;
		if (!ip6_may(sk, CAP_NET_ADMIN))
			break;
		retv = xfrm_user_policy(sk, optname, (u8 __user *)optval, (int)optlen);
		break;

	case IPV6_DONTFRAG:
		// No length check: a short argument clears the flag.
		np->dontfrag = valbool;
		retv = 0;
		break;

	case IPV6_TCLASS:
		if (optlen < sizeof(int) || val < -1 || val > 0xff)
			goto e_inval;
		np->tclass = (u8)(val == -1 ? 0 : val);
		retv = 0;
		break;

	case IPV6_SET_AUTOFLOWLABEL:
		np->autoflowlabel = valbool;
		retv = 0;
		break;

	case IPV6_ADDR_PREFERENCES:
		retv = ipv6_set_addr_preferences(sk, val, optlen);
		break;

	case IPV6_SET_MIN_HOPCOUNT:
		if (optlen < sizeof(int) || val < 0 || val > 255)
			goto e_inval;
		np->min_hopcount = (u8)val;
		retv = 0;
		break;

	case IPV6_SET_TRANSPARENT:
		if (valbool && !ip6_may(sk, CAP_NET_ADMIN) && !ip6_may(sk, CAP_NET_RAW)) {
			retv = -EPERM;
			break;
		}
		if (optlen < sizeof(int))
			goto e_inval;
		inet_sk(sk)->transparent = valbool;
		retv = 0;
		break;
	}

out:
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	(void)net;
	return retv;

e_inval:
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	return -EINVAL;
}

int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		    unsigned int optlen)
{
	int err;

	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;

	err = do_ipv6_setsockopt(sk, level, optname, optval, optlen);
	// Numbers IPv6 does not know may belong to a packet-filter module.
	if (err == -ENOPROTOOPT && optname != IPV6_USER_POLICY &&
	    optname != IPV6_USER_XFRM_POLICY && !ip6_mroute_opt(optname)) {
		lock_sock(sk);
		err = nf_setsockopt(sk, PF_INET6, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(ipv6_setsockopt);

// ---- getting options ----------------------------------------------------------------------

// Copies the stored extension header of one kind: as much as fits, the copied length written
// back by the caller.
static int ipv6_getsockopt_sticky(struct ipv6_txoptions *opt, int optname, char __user *optval,
				  int len)
{
	struct ipv6_opt_hdr *hdr;

	if (!opt)
		return 0;

	switch (optname) {
	case IPV6_HOPOPTS:
		hdr = opt->hopopt;
		break;
	case IPV6_RTHDRDSTOPTS:
		hdr = opt->dst0opt;
		break;
	case IPV6_RTHDR:
		hdr = (struct ipv6_opt_hdr *)opt->srcrt;
		break;
	case IPV6_DSTOPTS:
		hdr = opt->dst1opt;
		break;
	default:
		return -EINVAL;
	}
	if (!hdr)
		return 0;

	len = min_t(unsigned int, (unsigned int)len, ipv6_optlen(hdr));
	if (copy_to_user(optval, hdr, (unsigned long)len))
		return -EFAULT;
	return len;
}

static int ipv6_get_pktoptions(struct sock *sk, char __user *optval, int __user *optlen,
			       int len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct msghdr msg = {};
	struct sk_buff *skb;

	if (sk->sk_type != SOCK_STREAM)
		return -ENOPROTOOPT;

	msg.msg_control = (__force void *)optval;
	msg.msg_controllen = (size_t)len;

	lock_sock(sk);
	skb = np->pktoptions;
	if (skb)
		ip6_datagram_recv_ctl(sk, &msg, skb);
	release_sock(sk);
	if (!skb) {
		if (np->rxopt.bits.rxinfo) {
			struct in6_pktinfo src_info;

			src_info.ipi6_ifindex = np->mcast_oif ? np->mcast_oif :
								np->sticky_pktinfo.ipi6_ifindex;
			src_info.ipi6_addr = np->mcast_oif ?
						     *(struct in6_addr *)sk->sk_v6_daddr :
						     np->sticky_pktinfo.ipi6_addr;
			put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
		}
		if (np->rxopt.bits.rxhlim) {
			int hlim = np->mcast_hops;

			put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
		}
		if (np->rxopt.bits.rxtclass) {
			int tclass = (int)ip6_tclass(np->rcv_flowinfo);

			put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
		}
		if (np->rxopt.bits.rxoinfo) {
			struct in6_pktinfo src_info;

			src_info.ipi6_ifindex = np->mcast_oif ? np->mcast_oif :
								np->sticky_pktinfo.ipi6_ifindex;
			src_info.ipi6_addr = np->mcast_oif ?
						     *(struct in6_addr *)sk->sk_v6_daddr :
						     np->sticky_pktinfo.ipi6_addr;
			put_cmsg(&msg, SOL_IPV6, IPV6_2292_PKTINFO, sizeof(src_info), &src_info);
		}
		if (np->rxopt.bits.rxohlim) {
			int hlim = np->mcast_hops;

			put_cmsg(&msg, SOL_IPV6, IPV6_2292_HOPLIMIT, sizeof(hlim), &hlim);
		}
		if (np->rxopt.bits.rxflow) {
			__be32 flowinfo = np->rcv_flowinfo;

			put_cmsg(&msg, SOL_IPV6, IPV6_SET_RXFLOW, sizeof(flowinfo), &flowinfo);
		}
	}
	len -= (int)msg.msg_controllen;
	return put_user(len, optlen);
}

// The hop limit a socket sends with when its own value is -1: its cached route's, else the
// namespace's default.
static int ipv6_get_hoplimit(struct sock *sk, int val)
{
	struct dst_entry *dst;

	if (val >= 0)
		return val;
	dst = sk_dst_get(sk);
	if (dst) {
		val = ip6_dst_hoplimit(dst);
		dst_release(dst);
	}
	if (val < 0) {
		const struct ipv6_devconf *cnf = sock_net(sk)->ipv6.devconf_all;

		// The namespace's settings exist once address configuration started.
		val = cnf ? cnf->hop_limit : IPV6_DEFAULT_HOPLIMIT;
	}
	return val;
}

static int ipv6_get_addr_preferences(const struct ipv6_pinfo *np)
{
	int val = 0;

	if (np->srcprefs & IPV6_PREFER_SRC_TMP)
		val |= IPV6_PREFER_SRC_TMP;
	else if (np->srcprefs & IPV6_PREFER_SRC_PUBLIC)
		val |= IPV6_PREFER_SRC_PUBLIC;
	else
		val |= IPV6_PREFER_SRC_PUBTMP_DEFAULT;

	if (np->srcprefs & IPV6_PREFER_SRC_COA)
		val |= IPV6_PREFER_SRC_COA;
	else
		val |= IPV6_PREFER_SRC_HOME;
	return val;
}

static int do_ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			      int __user *optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int len;
	int val;

	(void)level;
	if (ip6_mroute_opt(optname))
		return ip6_mroute_getsockopt(sk, optname, optval, optlen);

	if (get_user(len, optlen))
		return -EFAULT;

	if (const ip6_rxflag_opt *r = ip6_find_rxflag(optname)) {
		val = r->get(np);
		goto put_int;
	}

	switch (optname) {
	case IPV6_ADDRFORM:
		if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE &&
		    sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		if (sk->sk_state != TCP_ESTABLISHED)
			return -ENOTCONN;
		val = sk->sk_family;
		break;

	case IPV6_2292_PKTOPTIONS:
		return ipv6_get_pktoptions(sk, optval, optlen, len);

	case IPV6_SET_FRAG_SIZE: {
		struct dst_entry *dst;

		val = 0;
		rcu_read_lock();
		dst = __sk_dst_get(sk);
		if (dst)
			val = (int)dst_mtu(dst);
		rcu_read_unlock();
		if (!val)
			return -ENOTCONN;
		break;
	}

	case IPV6_V6ONLY:
		val = sk->sk_ipv6only;
		break;

	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS: {
		struct ipv6_txoptions *opt;

		lock_sock(sk);
		opt = rcu_dereference_protected(np->opt, sock_owned_by_user(sk));
		len = ipv6_getsockopt_sticky(opt, optname, optval, len);
		release_sock(sk);
		// A stored header whose length is wrong reads as none.
		if (len < 0)
			return len;
		return put_user(len, optlen);
	}

	case IPV6_PATHMTU: {
		struct dst_entry *dst;
		struct ip6_mtuinfo mtuinfo;

		if ((unsigned int)len < sizeof(mtuinfo))
			return -EINVAL;
		len = sizeof(mtuinfo);
		memset(&mtuinfo, 0, sizeof(mtuinfo));

		rcu_read_lock();
		dst = __sk_dst_get(sk);
		if (dst)
			mtuinfo.ip6m_mtu = dst_mtu(dst);
		rcu_read_unlock();
		if (!mtuinfo.ip6m_mtu)
			return -ENOTCONN;

		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &mtuinfo, (unsigned long)len))
			return -EFAULT;
		return 0;
	}

	case IPV6_TCLASS:
		val = np->tclass;
		break;

	case IPV6_UNICAST_HOPS:
		val = ipv6_get_hoplimit(sk, np->hop_limit);
		break;

	case IPV6_MULTICAST_HOPS:
		val = ipv6_get_hoplimit(sk, np->mcast_hops);
		break;

	case IPV6_MULTICAST_LOOP:
		val = np->mc_loop;
		break;

	case IPV6_MULTICAST_IF:
		val = np->mcast_oif;
		break;

	case IPV6_SET_UCAST_OIF:
		val = (int)htonl((u32)np->ucast_oif);
		break;

	case IPV6_SET_PMTUDISC:
		val = np->pmtudisc;
		break;

	case IPV6_SET_RECVERR:
		val = np->recverr;
		break;

	case IPV6_SET_SNDFLOW:
		val = np->sndflow;
		break;

	case IPV6_FLOWLABEL_OPT: {
		struct in6_flowlabel_req freq;
		int flags;

		if ((unsigned int)len < sizeof(freq))
			return -EINVAL;
		if (copy_from_user(&freq, optval, sizeof(freq)))
			return -EFAULT;
		if (freq.flr_action != FL_ACTION_GET)
			return -EINVAL;
		len = sizeof(freq);
		flags = freq.flr_flags;
		memset(&freq, 0, sizeof(freq));
		val = ipv6_flowlabel_opt_get(sk, &freq, flags);
		if (val < 0)
			return val;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &freq, sizeof(freq)))
			return -EFAULT;
		return 0;
	}

	case IPV6_SET_TRANSPARENT:
		val = inet_sk(sk)->transparent;
		break;

	case IPV6_SET_AUTOFLOWLABEL:
		val = np->autoflowlabel;
		break;

	case IPV6_ADDR_PREFERENCES:
		val = ipv6_get_addr_preferences(np);
		break;

	case IPV6_SET_MIN_HOPCOUNT:
		val = np->min_hopcount;
		break;

	case IPV6_DONTFRAG:
		val = np->dontfrag;
		break;

	case MCAST_SET_GROUP_FILTER: {
		struct group_filter gsf;
		int err;

		if ((unsigned int)len < GROUP_FILTER_SIZE(0))
			return -EINVAL;
		if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
			return -EFAULT;
		if (gsf.gf_group.ss_family != AF_INET6)
			return -EADDRNOTAVAIL;
		// No more entries are written than the caller's buffer holds, whatever its count says.
		gsf.gf_numsrc = min_t(u32, gsf.gf_numsrc,
				      ((unsigned int)len - GROUP_FILTER_SIZE(0)) /
					      sizeof(struct __kernel_sockaddr_storage));
		lock_sock(sk);
		err = ip6_mc_msfget(sk, &gsf, (struct group_filter __user *)optval, optlen);
		release_sock(sk);
		return err;
	}

	default:
		return -ENOPROTOOPT;
	}

put_int:
	len = (int)min_t(unsigned int, sizeof(int), (unsigned int)len);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		    int __user *optlen)
{
	int err;

	if (level == SOL_IP && sk->sk_type != SOCK_RAW)
		return udp_prot.getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;

	err = do_ipv6_getsockopt(sk, level, optname, optval, optlen);
	// Numbers IPv6 does not know may belong to a packet-filter module.
	if (err == -ENOPROTOOPT && optname != IPV6_2292_PKTOPTIONS && !ip6_mroute_opt(optname)) {
		int len;

		if (get_user(len, optlen))
			return -EFAULT;
		lock_sock(sk);
		err = nf_getsockopt(sk, PF_INET6, optname, optval, &len);
		release_sock(sk);
		if (err >= 0)
			err = put_user(len, optlen);
	}
	return err;
}
EXPORT_SYMBOL(ipv6_getsockopt);
