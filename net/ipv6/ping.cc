// ICMPv6 echo sockets: socket(AF_INET6, SOCK_DGRAM, NEXTHDR_ICMP) over the ping-socket core
// that IPv4 and IPv6 share. This file holds the IPv6 send call, the protocol table, the
// /proc/net/icmp6 listing and pingv6_ops, through which the shared core reaches IPv6 code
// without linking to it.
//
// pingv6_ops is written only at start-up and exit. The send call takes the socket lock only
// around building and pushing the datagram.
//
// Trust boundary: the request header, the name and the payload are the user's; the header and
// name are checked before anything is routed.
#define KBUILD_MODNAME "ping6"
#include <net/ping.h>
#include <net/rawv6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/tcp_states.h>
#include <net/net_namespace.h>
#include <norvo/ipv6.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/icmpv6.h>
#include <norvo/in6.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/dynamic_debug.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include "datagram_internal.h"

// ---- the stand-ins used while IPv6 is not up ----------------------------------------------

static int dummy_ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	(void)sk, (void)msg, (void)len, (void)addr_len;
	return -EAFNOSUPPORT;
}

static void dummy_ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
	(void)sk, (void)msg, (void)skb;
}

static int dummy_icmpv6_err_convert(u8 type, u8 code, int *err)
{
	(void)type, (void)code, (void)err;
	return -EAFNOSUPPORT;
}

static void dummy_ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port,
				  u32 info, u8 *payload)
{
	(void)sk, (void)skb, (void)err, (void)port, (void)info, (void)payload;
}

static int dummy_ipv6_chk_addr(struct net *net, const struct in6_addr *addr,
			       const struct net_device *dev, int strict)
{
	(void)net, (void)addr, (void)dev, (void)strict;
	return 0;
}

// ---- sending ------------------------------------------------------------------------------

static int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct icmp6hdr user_icmph;
	struct pingfakehdr pfh;
	struct dst_entry *dst;
	struct rt6_info *rt;
	struct flowi6 fl6;
	const struct in6_addr *daddr;
	int addr_type;
	int iif = 0;
	int hlimit;
	int err;

	dynamic_pr_debug("ping_v6_sendmsg(sk=%p,sk->num=%u)\n", inet, inet->inet_num);

	err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	if (msg->msg_name) {
		struct sockaddr_in6 *u = (struct sockaddr_in6 *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*u))
			return -EINVAL;
		if (u->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)u->sin6_scope_id)
			return -EINVAL;
		daddr = &u->sin6_addr;
		iif = (int)u->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = (const struct in6_addr *)sk->sk_v6_daddr;
	}

	if (!iif)
		iif = sk->sk_bound_dev_if;

	addr_type = ipv6_addr_type(daddr);
	if (__ipv6_addr_needs_scope_id(addr_type) && !iif)
		return -EINVAL;
	if (addr_type & IPV6_ADDR_MAPPED)
		return -EINVAL;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = NEXTHDR_ICMP;
	fl6.saddr = np->saddr;
	fl6.daddr = *daddr;
	fl6.flowi6_oif = iif;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_icmp_type = user_icmph.icmp6_type;
	fl6.fl6_icmp_code = user_icmph.icmp6_code;

	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.flowi6_oif = np->mcast_oif;
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->ucast_oif;

	dst = ip6_sk_dst_lookup_flow(sk, &fl6, daddr);
	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);
	rt = (struct rt6_info *)dst;

	pfh.icmph.type = user_icmph.icmp6_type;
	pfh.icmph.code = user_icmph.icmp6_code;
	pfh.icmph.checksum = 0;
	// Whatever identifier the caller wrote, replies must find this socket.
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.icmp6_sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET6;

	if (ipv6_addr_is_multicast(&fl6.daddr))
		hlimit = np->mcast_hops;
	else
		hlimit = np->hop_limit;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);

	// Control messages are not parsed: nothing a caller passes changes an echo request.
	lock_sock(sk);
	err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, hlimit, np->tclass, nullptr,
			      &fl6, rt, msg->msg_flags, np->dontfrag);
	if (err) {
		ICMP6_INC_STATS(sock_net(sk), rt->rt6i_idev, ICMP6_MIB_OUTERRORS);
		ip6_flush_pending_frames(sk);
	} else {
		err = icmpv6_push_pending_frames(sk, &fl6, (struct icmp6hdr *)&pfh.icmph, (int)len);
	}
	release_sock(sk);

	dst_release(dst);
	if (err)
		return err;
	return (int)len;
}

// ---- the protocol -------------------------------------------------------------------------

struct proto pingv6_prot = {
	.close = ping_close,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.sendmsg = ping_v6_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	// The family finds ipv6_pinfo at the end of the object, as in a raw socket.
	.obj_size = sizeof(struct raw6_sock),
	.name = "PINGv6",
};
EXPORT_SYMBOL_GPL(pingv6_prot);

static struct inet_protosw pingv6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = NEXTHDR_ICMP,
	.prot = &pingv6_prot,
	// Not the UDP table: UDP's poll would check each queued reply as a UDP datagram, find its
	// checksum wrong and drop it. Echo sockets poll as raw ones do, as in IPv4.
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

// ---- /proc/net/icmp6 ----------------------------------------------------------------------

static void *ping_v6_seq_start(struct seq_file *seq, loff_t *pos)
{
	return ping_seq_start(seq, pos, AF_INET6);
}

static int ping_v6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
	} else {
		struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;
		struct sock *sk = (struct sock *)v;

		ip6_dgram_sock_seq_show(seq, sk, ntohs(inet_sk(sk)->inet_sport),
					ntohs(sk->sk_dport), state->bucket);
	}
	return 0;
}

static const struct file_operations ping_v6_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ping_seq_open,
	.release = seq_release_net,
};

static struct ping_seq_afinfo ping_v6_seq_afinfo = {
	.name = "icmp6",
	.family = AF_INET6,
	.seq_fops = &ping_v6_seq_fops,
	.seq_ops = {
		.start = ping_v6_seq_start,
		.stop = ping_seq_stop,
		.next = ping_seq_next,
		.show = ping_v6_seq_show,
	},
};

static int ping_v6_proc_init_net(struct net *net)
{
	return ping_proc_register(net, &ping_v6_seq_afinfo);
}

static void ping_v6_proc_exit_net(struct net *net)
{
	ping_proc_unregister(net, &ping_v6_seq_afinfo);
}

static struct pernet_operations ping_v6_net_ops = {
	.list = {},
	.init = ping_v6_proc_init_net,
	.exit = ping_v6_proc_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// ---- start-up -----------------------------------------------------------------------------

int __init pingv6_init(void)
{
	int ret = register_pernet_subsys(&ping_v6_net_ops);

	if (ret)
		return ret;
	pingv6_ops.ipv6_recv_error = ipv6_recv_error;
	pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
	pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
	pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
	pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
	pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
	return inet6_register_protosw(&pingv6_protosw);
}

// After exit, IPv6 sockets still open reach only the stand-ins.
void pingv6_exit(void)
{
	pingv6_ops.ipv6_recv_error = dummy_ipv6_recv_error;
	pingv6_ops.ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl;
	pingv6_ops.ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl;
	pingv6_ops.icmpv6_err_convert = dummy_icmpv6_err_convert;
	pingv6_ops.ipv6_icmp_error = dummy_ipv6_icmp_error;
	pingv6_ops.ipv6_chk_addr = dummy_ipv6_chk_addr;
	unregister_pernet_subsys(&ping_v6_net_ops);
	inet6_unregister_protosw(&pingv6_protosw);
}
