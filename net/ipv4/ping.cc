// Ping sockets: socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) for users in the namespace's
// ping_group_range. The socket's local port is its echo identifier: every request it sends
// carries it, and echo replies and errors quoting a request are found by it.
//
// ping_table.lock: taken for writing with bottom halves off to bind and unhash; for reading
// (bottom halves off) by reply and error lookup and by /proc/net/icmp, which return or show
// sockets only while holding it or a reference. A socket is in the table exactly while it
// holds an identifier (inet_num != 0), and the table holds one reference on it.
//
// Lookups compare the socket's namespace as well as the slot: sockets of different namespaces
// may share an identifier, and one namespace never sees another's replies or errors.
//
// Trust boundary: sendmsg's header and address come from user space and are checked before
// use; ping_rcv and ping_err read only what ICMP input has already made linear.
#define KBUILD_MODNAME "ping"
#include <net/ping.h>
#include <net/ipv6.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/udp.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/netdevice.h>
#include <norvo/if_ether.h>
#include <norvo/in.h>
#include <norvo/in6.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/cred.h>
#include <norvo/uidgid.h>
#include <norvo/user_namespace.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/fs.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/dynamic_debug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include "datagram_internal.h"

static struct ping_table ping_table;
static u16 ping_port_rover; // (ping_table.lock, write) the last identifier handed out

struct pingv6_ops pingv6_ops;
EXPORT_SYMBOL_GPL(pingv6_ops);

// The echo request of each family: the only message a ping socket may send.
enum : u8 {
	PING_ICMPV6_ECHO_REQUEST = 128,
};

static u32 ping_hashfn(const struct net *net, u32 num, u32 mask)
{
	u32 res = (num + net_hash_mix(net)) & mask;

	dynamic_pr_debug("hash(%u) = %u\n", num, res);
	return res;
}

static struct hlist_head *ping_hashslot(struct ping_table *table, struct net *net,
					unsigned int num)
{
	return &table->hash[ping_hashfn(net, num, PING_HTABLE_MASK)];
}

static bool ping_ipv6_addr_any(const u32 *a)
{
	return (a[0] | a[1] | a[2] | a[3]) == 0;
}

// ---- identifiers and the table ------------------------------------------------------------

int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct net *net = sock_net(sk);
	struct inet_sock *isk = inet_sk(sk);
	struct hlist_head *hlist;
	struct sock *sk2;

	write_lock_bh(&ping_table.lock);
	if (ident == 0) {
		u16 result = (u16)(ping_port_rover + 1);
		u32 i;

		for (i = 0; i < (1U << 16); i++, result++) {
			bool taken = false;

			if (!result)
				result++; // identifier 0 means "not bound"
			hlist = ping_hashslot(&ping_table, net, result);
			ping_portaddr_for_each_entry(sk2, hlist) {
				if (net_eq(sock_net(sk2), net) && inet_sk(sk2)->inet_num == result) {
					taken = true;
					break;
				}
			}
			if (!taken) {
				ping_port_rover = ident = result;
				break;
			}
		}
		if (i >= (1U << 16))
			goto fail;
	} else {
		hlist = ping_hashslot(&ping_table, net, ident);
		ping_portaddr_for_each_entry(sk2, hlist) {
			if (sk2 == sk || !net_eq(sock_net(sk2), net) ||
			    inet_sk(sk2)->inet_num != ident)
				continue;
			if (!sk2->sk_reuse || !sk->sk_reuse)
				goto fail;
		}
	}

	dynamic_pr_debug("found port/ident = %d\n", ident);
	isk->inet_num = ident;
	if (sk_unhashed(sk)) {
		dynamic_pr_debug("was not hashed\n");
		sock_hold(sk);
		hlist_add_head(&sk->sk_node, ping_hashslot(&ping_table, net, ident));
		sock_prot_inuse_add(net, sk->sk_prot, 1);
	}
	write_unlock_bh(&ping_table.lock);
	return 0;

fail:
	write_unlock_bh(&ping_table.lock);
	return 1;
}
EXPORT_SYMBOL_GPL(ping_get_port);

// Sockets enter the table through ping_get_port only.
void ping_hash(struct sock *sk)
{
	dynamic_pr_debug("ping_hash(sk->port=%u)\n", inet_sk(sk)->inet_num);
}

void ping_unhash(struct sock *sk)
{
	struct inet_sock *isk = inet_sk(sk);

	dynamic_pr_debug("ping_unhash(isk=%p,isk->num=%u)\n", isk, isk->inet_num);
	write_lock_bh(&ping_table.lock);
	if (sk_hashed(sk)) {
		hlist_del_init(&sk->sk_node);
		isk->inet_num = 0;
		isk->inet_sport = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		// The caller holds its own reference: this is never the last one.
		__sock_put(sk);
	}
	write_unlock_bh(&ping_table.lock);
}
EXPORT_SYMBOL_GPL(ping_unhash);

// Returns a referenced socket for identifier ident that accepts skb (by family, bound address
// and bound interface), or null.
static struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident)
{
	struct hlist_head *hslot = ping_hashslot(&ping_table, net, ident);
	int dif = skb->dev ? skb->dev->ifindex : 0;
	bool v4 = skb->protocol == htons(ETH_P_IP);
	bool v6 = skb->protocol == htons(ETH_P_IPV6);
	u32 v6_daddr[4] = {};
	struct sock *sk;

	if (v4) {
		dynamic_pr_debug("try to find: num = %d, daddr = %pI4, dif = %d\n", (int)ident,
				 &ip_hdr(skb)->daddr, dif);
	} else if (v6) {
		// The destination of an IPv6 header sits 24 bytes in.
		memcpy(v6_daddr, skb_network_header(skb) + 24, sizeof(v6_daddr));
		dynamic_pr_debug("try to find: num = %d, daddr = %pI6c, dif = %d\n", (int)ident,
				 v6_daddr, dif);
	} else {
		return nullptr;
	}

	read_lock_bh(&ping_table.lock);
	ping_portaddr_for_each_entry(sk, hslot) {
		struct inet_sock *isk = inet_sk(sk);

		dynamic_pr_debug("iterate\n");
		if (!net_eq(sock_net(sk), net) || isk->inet_num != ident)
			continue;
		if (v4 && sk->sk_family == AF_INET) {
			dynamic_pr_debug("found: %p: num=%d, daddr=%pI4, dif=%d\n", sk,
					 (int)isk->inet_num, &isk->inet_rcv_saddr, sk->sk_bound_dev_if);
			if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != ip_hdr(skb)->daddr)
				continue;
		} else if (v6 && sk->sk_family == AF_INET6) {
			dynamic_pr_debug("found: %p: num=%d, daddr=%pI6c, dif=%d\n", sk,
					 (int)isk->inet_num, sk->sk_v6_rcv_saddr, sk->sk_bound_dev_if);
			if (!ping_ipv6_addr_any(sk->sk_v6_rcv_saddr) &&
			    memcmp(sk->sk_v6_rcv_saddr, v6_daddr, sizeof(v6_daddr)))
				continue;
		} else {
			continue;
		}
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
			continue;
		sock_hold(sk);
		goto exit;
	}
	sk = nullptr;
exit:
	read_unlock_bh(&ping_table.lock);
	return sk;
}

// ---- creation, binding and closing --------------------------------------------------------

static void inet_get_ping_group_range_net(struct net *net, kgid_t *low, kgid_t *high)
{
	unsigned int seq;

	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
		*low = net->ipv4.ping_group_range.range[0];
		*high = net->ipv4.ping_group_range.range[1];
	} while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
}

static bool ping_gid_in(kgid_t gid, kgid_t low, kgid_t high)
{
	return !gid_lt(gid, low) && !gid_gt(gid, high);
}

int ping_init_sock(struct sock *sk)
{
	const struct group_info *gi;
	kgid_t low, high;
	int count;

	if (sk->sk_family == AF_INET6)
		sk->sk_ipv6only = 1;

	inet_get_ping_group_range_net(sock_net(sk), &low, &high);
	if (ping_gid_in(current_egid(), low, high))
		return 0;

	gi = current_cred()->group_info;
	if (!gi)
		return -EACCES;
	count = gi->ngroups;
	for (int i = 0; i < gi->nblocks && count > 0; i++) {
		int cp_count = count < (int)NGROUPS_PER_BLOCK ? count : (int)NGROUPS_PER_BLOCK;

		for (int j = 0; j < cp_count; j++)
			if (ping_gid_in(gi->blocks[i][j], low, high))
				return 0;
		count -= cp_count;
	}
	return -EACCES;
}
EXPORT_SYMBOL_GPL(ping_init_sock);

void ping_close(struct sock *sk, long timeout)
{
	(void)timeout;
	dynamic_pr_debug("ping_close(sk=%p,sk->num=%u)\n", inet_sk(sk), inet_sk(sk)->inet_num);
	dynamic_pr_debug("isk->refcnt = %d\n", atomic_read(&sk->sk_refcnt));
	sk_common_release(sk);
}
EXPORT_SYMBOL_GPL(ping_close);

// The IPv6 address classes bind cares about, read from the address itself.
static bool ping_ipv6_is_multicast(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xff;
}

static bool ping_ipv6_needs_scope(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}

static int ping_check_bind_addr(struct sock *sk, struct inet_sock *isk, struct sockaddr *uaddr,
				int addr_len)
{
	struct net *net = sock_net(sk);

	if (sk->sk_family == AF_INET) {
		struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
		unsigned int chk_addr_ret;

		if (addr_len < (int)sizeof(*addr))
			return -EINVAL;
		if (addr->sin_family != AF_INET &&
		    !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == htonl(INADDR_ANY)))
			return -EAFNOSUPPORT;

		dynamic_pr_debug("ping_check_bind_addr(sk=%p,addr=%pI4,port=%d)\n", sk,
				 &addr->sin_addr.s_addr, ntohs(addr->sin_port));

		chk_addr_ret = inet_addr_type(net, addr->sin_addr.s_addr);
		if (addr->sin_addr.s_addr == htonl(INADDR_ANY))
			chk_addr_ret = RTN_LOCAL;

		if ((net->ipv4.sysctl_ip_nonlocal_bind == 0 && isk->freebind == 0 &&
		     isk->transparent == 0 && chk_addr_ret != RTN_LOCAL) ||
		    chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
			return -EADDRNOTAVAIL;
		return 0;
	}

	if (sk->sk_family == AF_INET6) {
		struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
		const u32 *a32;
		bool any;

		if (addr_len < (int)sizeof(*addr))
			return -EINVAL;
		if (addr->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;

		dynamic_pr_debug("ping_check_bind_addr(sk=%p,addr=%pI6c,port=%d)\n", sk,
				 &addr->sin6_addr, ntohs(addr->sin6_port));

		a32 = (const u32 *)&addr->sin6_addr;
		any = ping_ipv6_addr_any(a32);
		if (!any && ping_ipv6_is_multicast(&addr->sin6_addr))
			return -EINVAL;
		if (ping_ipv6_needs_scope(&addr->sin6_addr)) {
			struct net_device *dev;

			if (!addr->sin6_scope_id)
				return -EINVAL;
			rcu_read_lock();
			dev = dev_get_by_index_rcu(net, (int)addr->sin6_scope_id);
			rcu_read_unlock();
			if (!dev)
				return -ENODEV;
		}
		if (!isk->freebind && !isk->transparent && !any &&
		    !(pingv6_ops.ipv6_chk_addr &&
		      pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, nullptr, 0)))
			return -EADDRNOTAVAIL;
		if (ping_ipv6_needs_scope(&addr->sin6_addr))
			sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
		return 0;
	}

	return -EAFNOSUPPORT;
}

static void ping_set_saddr(struct sock *sk, struct sockaddr *saddr)
{
	if (saddr->sa_family == AF_INET) {
		struct inet_sock *isk = inet_sk(sk);
		struct sockaddr_in *addr = (struct sockaddr_in *)saddr;

		isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
	} else if (saddr->sa_family == AF_INET6) {
		struct sockaddr_in6 *addr = (struct sockaddr_in6 *)saddr;

		memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, sizeof(sk->sk_v6_rcv_saddr));
		inet6_sk(sk)->saddr = addr->sin6_addr;
	}
}

static void ping_clear_saddr(struct sock *sk, int dif)
{
	sk->sk_bound_dev_if = dif;
	if (sk->sk_family == AF_INET) {
		struct inet_sock *isk = inet_sk(sk);

		isk->inet_rcv_saddr = isk->inet_saddr = 0;
	} else if (sk->sk_family == AF_INET6) {
		memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
		memset(&inet6_sk(sk)->saddr, 0, sizeof(inet6_sk(sk)->saddr));
	}
}

int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	int dif = sk->sk_bound_dev_if;
	unsigned short snum;
	int err;

	err = ping_check_bind_addr(sk, isk, uaddr, addr_len);
	if (err)
		return err;

	lock_sock(sk);

	err = -EINVAL;
	if (isk->inet_num != 0)
		goto out;

	err = -EADDRINUSE;
	ping_set_saddr(sk, uaddr);
	// sin_port and sin6_port share their offset.
	snum = ntohs(((struct sockaddr_in *)uaddr)->sin_port);
	if (ping_get_port(sk, snum) != 0) {
		ping_clear_saddr(sk, dif);
		goto out;
	}

	dynamic_pr_debug("after bind(): num = %d, dif = %d\n", (int)isk->inet_num,
			 (int)sk->sk_bound_dev_if);

	err = 0;
	if (sk->sk_family == AF_INET && isk->inet_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (sk->sk_family == AF_INET6 && !ping_ipv6_addr_any(sk->sk_v6_rcv_saddr))
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	isk->inet_sport = htons(isk->inet_num);
	isk->inet_daddr = 0;
	isk->inet_dport = 0;
	if (sk->sk_family == AF_INET6)
		memset(sk->sk_v6_daddr, 0, sizeof(sk->sk_v6_daddr));
	sk_dst_reset(sk);
out:
	release_sock(sk);
	dynamic_pr_debug("ping_v4_bind -> %d\n", err);
	return err;
}
EXPORT_SYMBOL_GPL(ping_bind);

// ---- sending ------------------------------------------------------------------------------

static bool ping_supported(int family, int type, int code)
{
	return (family == AF_INET && type == ICMP_ECHO && code == 0) ||
	       (family == AF_INET6 && type == PING_ICMPV6_ECHO_REQUEST && code == 0);
}

int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph,
			size_t icmph_len)
{
	const u8 *hdr = (const u8 *)user_icmph;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	// The caller's header is read once, here; the payload follows it in the iterator.
	if (memcpy_from_msg(user_icmph, msg, (int)icmph_len))
		return -EFAULT;

	// type and code are the first two bytes in both families.
	if (!ping_supported(family, hdr[0], hdr[1]))
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(ping_common_sendmsg);

int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	struct pingfakehdr *pfh = (struct pingfakehdr *)from;
	__wsum csum;

	(void)odd;
	if (offset == 0) {
		// The first fragment keeps room for the header, written when the frames go out.
		fraglen -= (int)sizeof(struct icmphdr);
		to += sizeof(struct icmphdr);
		if (fraglen < 0)
			return -EINVAL;
	} else if (offset < (int)sizeof(struct icmphdr)) {
		return -EINVAL;
	}
	if (copy_from_iter(to, (size_t)fraglen, &pfh->msg->msg_iter) != (size_t)fraglen)
		return -EFAULT;
	// Fragment boundaries are multiples of 8 bytes past the header, so each part's sum
	// adds in without byte rotation.
	csum = csum_partial(to, fraglen, 0);
	pfh->wcheck = csum_add(pfh->wcheck, csum);

	// An ICMPv6 checksum needs the pseudo header: each packet keeps its own part.
	if (pfh->family == AF_INET6) {
		skb->csum = pfh->wcheck;
		skb->ip_summed = CHECKSUM_NONE;
		pfh->wcheck = 0;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ping_getfrag);

static int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh,
				       struct flowi4 *fl4)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);

	if (!skb)
		return 0;
	pfh->wcheck = csum_partial((char *)&pfh->icmph, sizeof(struct icmphdr), pfh->wcheck);
	pfh->icmph.checksum = csum_fold(pfh->wcheck);
	memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(struct icmphdr));
	skb->ip_summed = CHECKSUM_NONE;
	return ip_push_pending_frames(sk, fl4);
}

static int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct net *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_data opt_copy;
	struct icmphdr user_icmph;
	struct pingfakehdr pfh;
	struct rtable *rt = nullptr;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	__be32 saddr, daddr, faddr;
	bool free = false;
	u8 tos;
	int err;

	dynamic_pr_debug("ping_v4_sendmsg(sk=%p,sk->num=%u)\n", inet, inet->inet_num);

	err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	if (msg->msg_name) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
		// There is no port.
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}

	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;
	ipc.opt = nullptr;
	ipc.tx_flags = 0;
	ipc.ttl = 0;
	ipc.tos = -1;
	ipc.priority = 0;
	sock_tx_timestamp(sk, &ipc.tx_flags);

	if (msg->msg_controllen) {
		err = ip_cmsg_send(net, msg, &ipc, false);
		if (err)
			return err;
		if (ipc.opt)
			free = true;
	}
	if (!ipc.opt)
		ipc.opt = ip_options_copy_rcu(&inet->inet_opt, &opt_copy);

	saddr = ipc.addr;
	ipc.addr = faddr = daddr;

	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out;
		}
		faddr = ipc.opt->opt.faddr;
	}
	tos = (u8)((ipc.tos != -1 ? ipc.tos : inet->tos) & 0x1E);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute))
		tos |= RTO_ONLINK;

	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, sk->sk_protocol,
			   (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0, faddr,
			   saddr, 0, 0);
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		rt = nullptr;
		if (err == -ENETUNREACH)
			IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
		goto out;
	}

	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;

	if (msg->msg_flags & MSG_CONFIRM) {
		// The neighbour of this route is known to be reachable.
		rt->dst.pending_confirm = 1;
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			err = 0;
			goto out;
		}
	}

	if (!ipc.addr)
		ipc.addr = fl4.daddr;

	lock_sock(sk);

	pfh.icmph.type = user_icmph.type;
	pfh.icmph.code = user_icmph.code;
	pfh.icmph.checksum = 0;
	// Whatever identifier the caller wrote, replies must find this socket.
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET;

	err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &rt,
			     msg->msg_flags);
	if (err)
		ip_flush_pending_frames(sk);
	else
		err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
	release_sock(sk);

out:
	ip_rt_put(rt);
	if (free)
		kfree(ipc.opt);
	// The datagram builder counts the sent echo request (as for every ICMP packet it
	// makes); counting it here again would show each request twice.
	if (!err)
		return (int)len;
	return err;
}

// ---- receiving ----------------------------------------------------------------------------

int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		 int *addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	int family = sk->sk_family;
	struct sk_buff *skb;
	size_t copied;
	int err;

	dynamic_pr_debug("ping_recvmsg(sk=%p,sk->num=%u)\n", isk, isk->inet_num);

	err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		goto out;

	if (flags & MSG_ERRQUEUE) {
		if (family == AF_INET6)
			return pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len);
		return inet_recv_error(sk, msg, (int)len, addr_len);
	}

	skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		goto out;

	copied = skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}

	// The checksum was verified by ICMP input; the data starts at the ICMP header.
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
	if (err)
		goto done;

	sock_recv_timestamp(msg, sk, skb);

	if (family == AF_INET) {
		struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;

		if (sin) {
			sin->sin_family = AF_INET;
			sin->sin_port = 0;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
			*addr_len = sizeof(*sin);
		}
		if (isk->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	} else if (family == AF_INET6) {
		struct ipv6_pinfo *np = inet6_sk(sk);
		struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;

		if (sin6) {
			const struct ipv6hdr *ip6 = ipv6_hdr(skb);

			memset(sin6, 0, sizeof(*sin6));
			sin6->sin6_family = AF_INET6;
			sin6->sin6_port = 0;
			sin6->sin6_addr = ip6->saddr;
			sin6->sin6_flowinfo = 0;
			if (np->sndflow)
				sin6->sin6_flowinfo = ip6_flowinfo(ip6);
			sin6->sin6_scope_id =
				__ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr)) ?
					(u32)inet6_iif(skb) :
					0;
			*addr_len = sizeof(*sin6);
		}
		if (np->rxopt.all)
			pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
		if (skb->protocol == htons(ETH_P_IPV6) && np->rxopt.all)
			pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
		else if (skb->protocol == htons(ETH_P_IP) && isk->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	}
	err = (int)copied;

done:
	skb_free_datagram(sk, skb);
out:
	dynamic_pr_debug("ping_recvmsg -> %d\n", err);
	return err;
}
EXPORT_SYMBOL_GPL(ping_recvmsg);

int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	dynamic_pr_debug("ping_queue_rcv_skb(sk=%p,sk->num=%d,skb=%p)\n", inet_sk(sk),
			 inet_sk(sk)->inet_num, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		dynamic_pr_debug("ping_queue_rcv_skb -> failed\n");
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ping_queue_rcv_skb);

// An echo reply from ICMP input: skb->data is past the ICMP header, the transport header at it.
bool ping_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct icmphdr *icmph = icmp_hdr(skb);
	struct sock *sk;

	dynamic_pr_debug("ping_rcv(skb=%p,id=%04x,seq=%04x)\n", skb, ntohs(icmph->un.echo.id),
			 ntohs(icmph->un.echo.sequence));

	// The socket reads the reply from its ICMP header on.
	skb_push(skb, (unsigned int)(skb->data - (u8 *)icmph));

	sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
	if (sk) {
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

		dynamic_pr_debug("rcv on socket %p\n", sk);
		if (skb2)
			ping_queue_rcv_skb(sk, skb2);
		sock_put(sk);
		return true;
	}
	dynamic_pr_debug("no socket, dropping\n");
	return false;
}
EXPORT_SYMBOL_GPL(ping_rcv);

// An ICMP error quoting an echo request; its ICMP header is at skb->data + offset, made linear
// by ICMP input together with the 8 bytes that matter here.
void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	struct net *net = dev_net(skb->dev);
	struct icmphdr *icmph;
	struct inet_sock *inet_sock;
	struct sock *sk;
	int family, type, code;
	int harderr = 0;
	int err = 0;

	if (skb->protocol == htons(ETH_P_IP)) {
		family = AF_INET;
		type = icmp_hdr(skb)->type;
		code = icmp_hdr(skb)->code;
	} else if (skb->protocol == htons(ETH_P_IPV6)) {
		family = AF_INET6;
		// The ICMPv6 header starts with type and code as well.
		type = skb_transport_header(skb)[0];
		code = skb_transport_header(skb)[1];
	} else {
		return;
	}
	icmph = (struct icmphdr *)(skb->data + offset);

	if (!ping_supported(family, icmph->type, icmph->code))
		return;

	dynamic_pr_debug("ping_err(proto=0x%x,type=%d,code=%d,id=%04x,seq=%04x)\n",
			 ntohs(skb->protocol), type, code, ntohs(icmph->un.echo.id),
			 ntohs(icmph->un.echo.sequence));

	sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
	if (!sk) {
		dynamic_pr_debug("no socket, dropping\n");
		return;
	}
	dynamic_pr_debug("err on socket %p\n", sk);

	inet_sock = inet_sk(sk);
	if (family == AF_INET) {
		switch (type) {
		case ICMP_SOURCE_QUENCH:
			// The request may get through later.
			err = EREMOTEIO;
			break;
		case ICMP_REDIRECT:
			ipv4_sk_redirect(skb, sk);
			err = EREMOTEIO;
			break;
		default:
			err = ip4_datagram_icmp_errno(sk, skb, type, code, info, &harderr);
			if (!err)
				goto out;
		}
		if (!inet_sock->recverr) {
			// Only a connected socket hears about hard errors without asking.
			if (!harderr || sk->sk_state != TCP_ESTABLISHED)
				goto out;
		} else {
			ip_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
		}
	} else {
		struct ipv6_pinfo *np = inet6_sk(sk);

		harderr = pingv6_ops.icmpv6_err_convert((u8)type, (u8)code, &err);
		if (!np->recverr) {
			// Only a connected socket hears about hard errors without asking.
			if (!harderr || sk->sk_state != TCP_ESTABLISHED)
				goto out;
		} else {
			pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
		}
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}
EXPORT_SYMBOL_GPL(ping_err);

// ---- /proc/net/icmp -----------------------------------------------------------------------

static bool ping_seq_wants(struct seq_file *seq, struct sock *sk)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;

	return net_eq(sock_net(sk), seq_file_net(seq)) && sk->sk_family == state->family;
}

static struct sock *ping_get_first(struct seq_file *seq, int start)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;
	struct sock *sk;

	for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
		ping_portaddr_for_each_entry(sk, &ping_table.hash[state->bucket]) {
			if (ping_seq_wants(seq, sk))
				return sk;
		}
	}
	return nullptr;
}

static struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;

	do {
		struct hlist_node *next = sk->sk_node.next;

		sk = next ? hlist_entry(next, struct sock, sk_node) : nullptr;
	} while (sk && !ping_seq_wants(seq, sk));

	if (!sk)
		return ping_get_first(seq, state->bucket + 1);
	return sk;
}

static struct sock *ping_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = ping_get_first(seq, 0);

	if (sk)
		while (pos && (sk = ping_get_next(seq, sk)) != nullptr)
			--pos;
	return pos ? nullptr : sk;
}

void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;

	state->bucket = 0;
	state->family = family;
	read_lock_bh(&ping_table.lock);
	return *pos ? (void *)ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL_GPL(ping_seq_start);

static void *ping_v4_seq_start(struct seq_file *seq, loff_t *pos)
{
	return ping_seq_start(seq, pos, AF_INET);
}

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk;

	if (v == SEQ_START_TOKEN)
		sk = ping_get_idx(seq, 0);
	else
		sk = ping_get_next(seq, (struct sock *)v);
	++*pos;
	return sk;
}
EXPORT_SYMBOL_GPL(ping_seq_next);

void ping_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	read_unlock_bh(&ping_table.lock);
}
EXPORT_SYMBOL_GPL(ping_seq_stop);

static void ping_v4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
	struct inet_sock *inet = inet_sk(sp);
	__be32 dest = inet->inet_daddr;
	__be32 src = inet->inet_rcv_saddr;
	u16 destp = ntohs(inet->inet_dport);
	u16 srcp = ntohs(inet->inet_sport);

	seq_printf(f,
		   "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
		   bucket, src, srcp, dest, destp, sp->sk_state, sk_wmem_alloc_get(sp),
		   sk_rmem_alloc_get(sp), 0, 0UL, 0,
		   from_kuid_munged(&init_user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

static int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
			      "retrnsmt   uid  timeout inode ref pointer drops");
	} else {
		struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;

		ping_v4_format_sock((struct sock *)v, seq, state->bucket);
	}
	seq_pad(seq, '\n');
	return 0;
}

int ping_seq_open(struct inode *inode, struct file *file)
{
	struct ping_seq_afinfo *afinfo = (struct ping_seq_afinfo *)PDE_DATA(inode);

	return seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct ping_iter_state));
}
EXPORT_SYMBOL_GPL(ping_seq_open);

static const struct file_operations ping_v4_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ping_seq_open,
	.release = seq_release_net,
};

struct ping_seq_afinfo ping_v4_seq_afinfo = {
	.name = "icmp",
	.family = AF_INET,
	.seq_fops = &ping_v4_seq_fops,
	.seq_ops = {
		.start = ping_v4_seq_start,
		.stop = ping_seq_stop,
		.next = ping_seq_next,
		.show = ping_v4_seq_show,
	},
};

int ping_proc_register(struct net *net, struct ping_seq_afinfo *afinfo)
{
	if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
		return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL_GPL(ping_proc_register);

void ping_proc_unregister(struct net *net, struct ping_seq_afinfo *afinfo)
{
	remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL_GPL(ping_proc_unregister);

static int ping_v4_proc_init_net(struct net *net)
{
	return ping_proc_register(net, &ping_v4_seq_afinfo);
}

static void ping_v4_proc_exit_net(struct net *net)
{
	ping_proc_unregister(net, &ping_v4_seq_afinfo);
}

static struct pernet_operations ping_v4_net_ops = {
	.list = {},
	.init = ping_v4_proc_init_net,
	.exit = ping_v4_proc_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init ping_proc_init(void)
{
	return register_pernet_subsys(&ping_v4_net_ops);
}

void ping_proc_exit(void)
{
	unregister_pernet_subsys(&ping_v4_net_ops);
}

// ---- the protocol -------------------------------------------------------------------------

struct proto ping_prot = {
	.close = ping_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.obj_size = sizeof(struct inet_sock),
	.name = "PING",
};
EXPORT_SYMBOL(ping_prot);

void __init ping_init(void)
{
	for (int i = 0; i < PING_HTABLE_SIZE; i++)
		INIT_HLIST_HEAD(&ping_table.hash[i]);
	rwlock_init(&ping_table.lock);
}
