// The IP level of every AF_INET socket: its socket options, the control messages a sender may
// attach and a receiver may ask for, the router-alert registration of raw sockets, and the
// per-socket error queue that carries ICMP errors and local send errors to user space.
//
// Option values, request records and control messages come from user space: every length is
// checked before a read and every value against its bounds before it is stored. Options change
// under the socket lock; the multicast membership options take the routing-netlink lock first.
// The router-alert chain is written under ip_ra_lock (bottom halves off) and read under RCU;
// removed records drop their socket reference after a grace period.
#include <net/xfrm.h>
#include <net/inet_sockglue.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/raw.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/inet_common.h>
#include <net/rtnetlink.h>
#include <net/tcp_states.h>
#include <net/inet_connection_sock.h>
#include <norvo/in.h>
#include <norvo/in6.h>
#include <norvo/igmp.h>
#include <norvo/mroute.h>
#include <norvo/inetdevice.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/errqueue.h>
#include <norvo/skbuff.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/export.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/string.h>

// The packet-info data lives in cb after the IP control block, which the options control
// messages still read, and before the socket layer's drop count at the end.
static_assert((int)(PKTINFO_SKB_CB_OFFSET + sizeof(struct in_pktinfo)) <= SOCK_SKB_CB_OFFSET);

// The low two bits of the TOS byte carry ECN.
static constexpr int tos_ecn_mask = 3;

// ---- control messages on receive ----------------------------------------------------------

static void ip_cmsg_recv_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
	// Work on a stack copy: the interface index and the local address were put into cb by
	// ipv4_pktinfo_prepare, and only the header's destination address is filled in here, at read
	// time.
	struct in_pktinfo info = *PKTINFO_SKB_CB(skb);

	info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
	put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

static void ip_cmsg_recv_ttl(struct msghdr *msg, struct sk_buff *skb)
{
	int ttl = ip_hdr(skb)->ttl;

	// The TTL is widened to an int for the reader, while ip_cmsg_recv_tos below passes a single
	// byte. The two sizes are visible to user space, so they must stay as they are.
	put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

static void ip_cmsg_recv_tos(struct msghdr *msg, struct sk_buff *skb)
{
	put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
}

static void ip_cmsg_recv_opts(struct msghdr *msg, struct sk_buff *skb)
{
	if (IPCB(skb)->opt.optlen == 0)
		return;
	// The options follow the fixed 20-byte IP header directly, so ip_hdr + 1 is their first byte.
	// They are passed on exactly as received; ip_cmsg_recv_retopts gives the form that is ready
	// for a reply.
	put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
}

static void ip_cmsg_recv_retopts(struct msghdr *msg, struct sk_buff *skb)
{
	// One stack buffer holds the option header followed by room for the longest option area, so
	// opt->__data can take MAX_IPOPTLEN bytes without an allocation.
	unsigned char optbuf[sizeof(struct ip_options) + MAX_IPOPTLEN];
	struct ip_options *opt = (struct ip_options *)optbuf;

	if (IPCB(skb)->opt.optlen == 0)
		return;
	// An echo that fails does not fail the receive: the reader gets the data with MSG_CTRUNC set
	// and no IP_RETOPTS message.
	if (__ip_options_echo(sock_net(skb->sk), opt, skb, &IPCB(skb)->opt)) {
		msg->msg_flags |= MSG_CTRUNC;
		return;
	}
	ip_options_undo(opt);
	put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->optlen, opt->__data);
}

static void ip_cmsg_recv_dstaddr(struct msghdr *msg, struct sk_buff *skb)
{
	struct sockaddr_in sin;
	const struct iphdr *iph = ip_hdr(skb);
	__be16 *ports = (__be16 *)skb_transport_header(skb);

	// The ports come from the received transport header, which may be short.
	if (skb_transport_offset(skb) + 4 > (int)skb->len)
		return;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = iph->daddr;
	// The second 16-bit word of the transport header is the destination port in both TCP and UDP.
	// It stays in network byte order, as sockaddr_in expects.
	sin.sin_port = ports[1];
	// sin lives on the kernel stack and is copied out whole, so the padding has to be cleared or
	// old stack bytes would reach user space.
	memset(sin.sin_zero, 0, sizeof(sin.sin_zero));
	put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

static void ip_cmsg_recv_checksum(struct msghdr *msg, struct sk_buff *skb, int offset)
{
	__wsum csum = skb->csum;

	// Only CHECKSUM_COMPLETE means that skb->csum holds a sum over the packet's data. In the other
	// states the field has another meaning, so no message is sent.
	if (skb->ip_summed != CHECKSUM_COMPLETE)
		return;
	if (offset != 0)
		csum = csum_sub(csum, csum_partial(skb->data, offset, 0));
	put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof(__wsum), &csum);
}

// Turns the socket's cmsg_flags into control messages, one test per flag. Each handled flag is
// cleared from a local copy, so the function returns as soon as nothing is left and a socket that
// asked for one early item skips the later tests. The order of the tests is the order in which the
// reader finds the messages.
void ip_cmsg_recv_offset(struct msghdr *msg, struct sk_buff *skb, int offset)
{
	struct inet_sock *inet = inet_sk(skb->sk);
	unsigned int flags = inet->cmsg_flags;

	if (flags & IP_CMSG_PKTINFO) {
		ip_cmsg_recv_pktinfo(msg, skb);
		flags &= ~IP_CMSG_PKTINFO;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_TTL) {
		ip_cmsg_recv_ttl(msg, skb);
		flags &= ~IP_CMSG_TTL;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_TOS) {
		ip_cmsg_recv_tos(msg, skb);
		flags &= ~IP_CMSG_TOS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RECVOPTS) {
		ip_cmsg_recv_opts(msg, skb);
		flags &= ~IP_CMSG_RECVOPTS;
		if (!flags)
			return;
	}
	if (flags & IP_CMSG_RETOPTS) {
		ip_cmsg_recv_retopts(msg, skb);
		flags &= ~IP_CMSG_RETOPTS;
		if (!flags)
			return;
	}
	// No security module labels packets: there is no sender context to pass.
	flags &= ~IP_CMSG_PASSSEC;
	if (!flags)
		return;
	if (flags & IP_CMSG_ORIGDSTADDR) {
		ip_cmsg_recv_dstaddr(msg, skb);
		flags &= ~IP_CMSG_ORIGDSTADDR;
		if (!flags)
			return;
	}
	// The last test needs no clearing. The offset is only of use here: it is the number of leading
	// bytes to take out of the checksum.
	if (flags & IP_CMSG_CHECKSUM)
		ip_cmsg_recv_checksum(msg, skb, offset);
}
EXPORT_SYMBOL(ip_cmsg_recv_offset);

// ---- control messages on send -------------------------------------------------------------

// The control data was copied into kernel memory by the socket layer, but its contents are the
// user's: each header's length is checked against the buffer before the message is read.
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
	struct cmsghdr *cmsg;
	int err, val;

	// Messages are applied to ipc one by one, so a later message of the same kind overrides an
	// earlier one. When one is refused, ipc keeps what the earlier ones wrote, which may include
	// options in ipc->opt.
	for_each_cmsghdr(cmsg, msg) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		// Only callers that pass allow_ipv6 accept this IPv6-level message. For the others it
		// falls to the level test below and is skipped like any message of a foreign level.
		if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
			struct in6_pktinfo *src_info;
			const struct in6_addr *a;

			// A longer message is accepted here, whereas IP_PKTINFO below must have exactly the
			// size of its structure.
			if (cmsg->cmsg_len < CMSG_LEN(sizeof(*src_info)))
				return -EINVAL;
			src_info = (struct in6_pktinfo *)CMSG_DATA(cmsg);
			a = &src_info->ipi6_addr;
			// Only an IPv4-mapped address (::ffff:a.b.c.d) names an IPv4 source.
			if (a->s6_addr32[0] || a->s6_addr32[1] || a->s6_addr32[2] != htonl(0x0000ffff))
				return -EINVAL;
			ipc->oif = (int)src_info->ipi6_ifindex;
			ipc->addr = a->s6_addr32[3];
			continue;
		}
		if (cmsg->cmsg_level != SOL_IP)
			continue;
		switch (cmsg->cmsg_type) {
		case IP_RETOPTS:
			// The option length is what remains after the aligned header, capped at MAX_IPOPTLEN.
			// With a 16-byte header, a cmsg_len of 28 gives 12 option bytes, and one of 100 gives
			// 84, cut to 40.
			err = (int)(cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr)));
			err = ip_options_get(net, &ipc->opt, (unsigned char *)CMSG_DATA(cmsg),
					     err < MAX_IPOPTLEN ? err : MAX_IPOPTLEN);
			if (err)
				return err;
			break;
		case IP_PKTINFO: {
			struct in_pktinfo *info;

			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
				return -EINVAL;
			info = (struct in_pktinfo *)CMSG_DATA(cmsg);
			ipc->oif = info->ipi_ifindex;
			// On send, ipi_spec_dst names the source address to use; ipi_addr is not read.
			ipc->addr = info->ipi_spec_dst.s_addr;
			break;
		}
		case IP_TTL:
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
				return -EINVAL;
			val = *(int *)CMSG_DATA(cmsg);
			// Zero is refused, as a packet with TTL 0 may not leave the host. Unlike the IP_TTL
			// socket option, -1 is not accepted here as a request for the default.
			if (val < 1 || val > 255)
				return -EINVAL;
			ipc->ttl = (u8)val;
			break;
		case IP_TOS:
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
				return -EINVAL;
			val = *(int *)CMSG_DATA(cmsg);
			if (val < 0 || val > 255)
				return -EINVAL;
			ipc->tos = (s16)val;
			// The priority comes from the four TOS bits under the mask 0x1E. For 0xB8 the mask
			// leaves 0x18, and the shift gives index 12 of ip_tos2prio. The socket option IP_TOS
			// uses the same formula.
			ipc->priority = (char)ip_tos2prio[(val & 0x1E) >> 1];
			break;
		default:
			// An unknown SOL_IP message fails the whole send, while messages of other levels are
			// passed over above.
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL(ip_cmsg_send);

// ---- router alert -------------------------------------------------------------------------

static void ip_ra_destroy_rcu(struct rcu_head *head)
{
	struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);

	// Runs after the grace period, when no reader can still be using the record. This drops the
	// reference that ip_ra_control took with sock_hold at registration.
	sock_put(ra->saved_sk);
	kfree(ra);
}

// Adds a raw socket to the router-alert chain or takes it off. A socket can be on the chain once:
// a second registration returns -EADDRINUSE. The chain holds a reference to the socket from
// registration until the RCU callback runs, so the socket outlives readers that picked it up.
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	struct ip_ra_chain *ra, *new_ra;
	struct ip_ra_chain **rap;

	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
		return -EINVAL;

	// Allocated before the lock is taken, because GFP_KERNEL may sleep and that is not allowed
	// under a spinlock. The record is freed again if the socket turns out to be registered.
	new_ra = on ? (struct ip_ra_chain *)kmalloc(sizeof(*new_ra), GFP_KERNEL) : nullptr;

	spin_lock_bh(&ip_ra_lock);
	// rap points at the link that leads to the current record, so removal rewrites that link
	// without a special case for the head. When the loop ends without a match, rap is the null
	// link at the tail, where a new record is appended.
	for (rap = &ip_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
		if (ra->sk == sk) {
			if (on) {
				spin_unlock_bh(&ip_ra_lock);
				kfree(new_ra);
				return -EADDRINUSE;
			}
			// Readers may still hold the record; they must not pick the socket up.
			WRITE_ONCE(ra->sk, nullptr);
			rcu_assign_pointer(*rap, ra->next);
			spin_unlock_bh(&ip_ra_lock);

			// The destructor runs after the lock is dropped. The record is already off the chain
			// by then, so no second caller can find it and run the destructor again.
			if (ra->destructor)
				ra->destructor(sk);
			// ra->sk was cleared for the readers, so the callback needs the socket kept in a field
			// of its own to drop the reference.
			ra->saved_sk = sk;
			call_rcu(&ra->rcu, ip_ra_destroy_rcu);
			return 0;
		}
	}
	// A null record means that the allocation failed, or that the caller asked to unregister a
	// socket that is not on the chain. Both return -ENOBUFS.
	if (!new_ra) {
		spin_unlock_bh(&ip_ra_lock);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	new_ra->next = nullptr;
	// The reference and all fields must be in place before rcu_assign_pointer publishes the
	// record, as a reader may follow the link at once.
	sock_hold(sk);
	rcu_assign_pointer(*rap, new_ra);
	spin_unlock_bh(&ip_ra_lock);
	return 0;
}
EXPORT_SYMBOL(ip_ra_control);

// ---- the error queue ----------------------------------------------------------------------

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info,
		   u8 *payload)
{
	struct sock_exterr_skb *serr;

	// The error queue needs an skb of its own, with its own cb to hold the error record; the
	// caller keeps the original. GFP_ATOMIC allows calls from contexts that cannot sleep. If the
	// clone fails, the error is dropped without notice.
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;

	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmp_hdr(skb)->type;
	serr->ee.ee_code = icmp_hdr(skb)->code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// The quoted header's destination: 8 bytes of ICMP header, then 16 into the IP header.
	serr->addr_offset = (u16)((u8 *)&((struct iphdr *)(icmp_hdr(skb) + 1))->daddr -
				  skb_network_header(skb));
	// For an ICMP error with a 20-byte outer header, the offset just stored is 20 + 8 + 16 = 44.
	// ip_recv_error adds it to the network header to find the address again.
	serr->port = port;

	// Moves the data start to the quoted payload, so that the reader receives only those bytes.
	// The headers stay in the buffer in front of it, where the stored offset still reaches them.
	// The pull fails when the payload lies beyond the packet's data, and the clone is then freed
	// below.
	if (skb_pull(skb, (unsigned int)(payload - skb->data))) {
		skb_reset_transport_header(skb);
		// Once queued, the clone belongs to the socket's error queue. On a refusal it is still
		// ours, and control falls through to the free.
		if (sock_queue_err_skb(sk, skb) == 0)
			return;
	}
	kfree_skb(skb);
}
EXPORT_SYMBOL(ip_icmp_error);

void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sock_exterr_skb *serr;
	struct iphdr *iph;
	struct sk_buff *skb;

	// Local errors are queued only for sockets that turned on IP_RECVERR. ip_icmp_error makes no
	// such test of its own.
	if (!inet->recverr)
		return;

	skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;

	skb_put(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	// The header exists only to carry this address; the other fields are left unset. ip_recv_error
	// does not read the source address of a record of local origin, because
	// ipv4_datagram_support_cmsg answers false for it.
	iph->daddr = daddr;

	serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_type = 0;
	serr->ee.ee_code = 0;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	serr->addr_offset = (u16)((u8 *)&iph->daddr - skb_network_header(skb));
	serr->port = port;

	// The record carries no payload: the reader gets the error and the address only.
	__skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);

	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL(ip_local_error);

// Whether the error names an address and port the reader may get as the message's source.
static bool ipv4_datagram_support_addr(struct sock_exterr_skb *serr)
{
	// Records of other origins, such as time stamps, have an address to report only when a port
	// was stored with them.
	return serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
	       serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->port;
}

// Whether the offender and the receive control messages go with this error.
static bool ipv4_datagram_support_cmsg(const struct sock *sk, struct sk_buff *skb, int ee_origin)
{
	struct in_pktinfo *info;

	if (ee_origin == SO_EE_ORIGIN_ICMP)
		return true;
	if (ee_origin == SO_EE_ORIGIN_LOCAL)
		return false;
	// A time-stamp record: only when asked for, and only when it passed a device.
	if (!(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_CMSG) || !skb->dev)
		return false;
	// An outgoing packet did not go through ipv4_pktinfo_prepare, so the packet information is
	// made up here from its source address and its device. This test therefore has a side effect:
	// it must run before ip_cmsg_recv reads the data.
	info = PKTINFO_SKB_CB(skb);
	info->ipi_spec_dst.s_addr = ip_hdr(skb)->saddr;
	info->ipi_ifindex = skb->dev->ifindex;
	return true;
}

int inet_recv_err_copy(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int len)
{
	int copied = (int)skb->len;
	int err;

	// A short buffer truncates the message and does not fail it. With 100 bytes queued and room
	// for 40, the reader gets 40, the return value is 40 and MSG_TRUNC tells of the loss.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
	if (err)
		return err;
	sock_recv_timestamp(msg, sk, skb);
	return copied;
}
EXPORT_SYMBOL(inet_recv_err_copy);

// Takes the next record off the error queue and copies its payload to the reader. On success the
// caller owns the returned skb and must free it. On null, *copied holds the error: -EAGAIN for an
// empty queue, or the copy's failure, in which case the record is gone and cannot be read again.
struct sk_buff *inet_recv_err_dequeue(struct sock *sk, struct msghdr *msg, int len, int *copied)
{
	struct sk_buff *skb = sock_dequeue_err_skb(sk);

	if (!skb) {
		*copied = -EAGAIN;
		return nullptr;
	}
	*copied = inet_recv_err_copy(sk, msg, skb, len);
	if (*copied < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}
EXPORT_SYMBOL(inet_recv_err_dequeue);

// Answers a receive with MSG_ERRQUEUE. The payload goes to the message buffer, the address the
// failed packet was sent to goes to msg_name, and the error itself with the offender's address
// goes into an IP_RECVERR control message. An empty queue returns -EAGAIN without waiting.
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	struct {
		struct sock_extended_err ee;
		struct sockaddr_in offender;
	} errhdr;
	int copied;

	// Two 16-byte parts with no padding between them: the layout is part of the user-space
	// interface, and a hole would carry stack bytes out.
	static_assert(sizeof(errhdr) == 32);

	skb = inet_recv_err_dequeue(sk, msg, len, &copied);
	if (!skb)
		return copied;

	serr = SKB_EXT_ERR(skb);
	if (sin && ipv4_datagram_support_addr(serr)) {
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = *(__be32 *)(skb_network_header(skb) + serr->addr_offset);
		sin->sin_port = serr->port;
		memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
		*addr_len = sizeof(*sin);
	}

	memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
	// sin changes its meaning here, from the caller's name buffer to the offender in the control
	// message. It is zeroed first, so an error without a known offender reports address family 0
	// and no leftover bytes.
	sin = &errhdr.offender;
	memset(sin, 0, sizeof(*sin));
	if (ipv4_datagram_support_cmsg(sk, skb, serr->ee.ee_origin)) {
		sin->sin_family = AF_INET;
		// The offender is the sender of the packet kept in the record: for an ICMP error, the host
		// or router that reported it, not the destination that was put in msg_name.
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	}

	put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(ip_recv_error);

// Saves the interface index and the local address in cb while the packet still has its route,
// because both are derived from it and the route is given up at the end.
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
	struct in_pktinfo *pktinfo = PKTINFO_SKB_CB(skb);
	struct rtable *rt = skb_rtable(skb);

	// A dual-stack IPv6 socket asking for IPv6 packet information reads it from here too.
	bool wanted = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) ||
		      (sk->sk_family == AF_INET6 && inet6_sk(sk)->rxopt.bits.rxinfo);

	if (wanted && rt) {
		// A route with no input interface recorded falls back to the interface the packet was
		// received on.
		pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
	} else {
		// Without a request or a route the fields are zeroed, as cb may hold data left by another
		// layer that must not reach a reader.
		pktinfo->ipi_ifindex = 0;
		pktinfo->ipi_spec_dst.s_addr = 0;
	}
	skb_dst_drop(skb);
}
EXPORT_SYMBOL(ipv4_pktinfo_prepare);

// ---- setting options ----------------------------------------------------------------------

// The options whose value is an int (or a single byte when the caller passes fewer than 4).
static bool ip_opt_is_int(int optname)
{
	// do_ip_setsockopt reads the user's value only for the numbers listed here. A new integer
	// option that is missing from this list would be set to 0 whatever the caller passed.
	switch (optname) {
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case IP_ROUTER_ALERT:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PKTINFO:
	case IP_MTU_DISCOVER:
	case IP_RECVERR:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_FREEBIND:
	case IP_PASSSEC:
	case IP_TRANSPARENT:
	case IP_ORIGDSTADDR:
	case IP_MINTTL:
	case IP_NODEFRAG:
	case IP_CHECKSUM:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case IP_MULTICAST_ALL:
	case IP_UNICAST_IF:
		return true;
	}
	return false;
}

static bool setsockopt_needs_rtnl(int optname)
{
	// A range test instead of a list: it relies on the membership and source-filter options having
	// consecutive numbers, from IP_ADD_MEMBERSHIP to MCAST_MSFILTER.
	return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER;
}

static void ip_set_cmsg_flag(struct inet_sock *inet, u16 bit, int val)
{
	if (val)
		inet->cmsg_flags |= bit;
	else
		inet->cmsg_flags &= (u16)~bit;
}

// Options that are one receive-control flag: a set keeps whether the value is non-zero, a get
// answers 0 or 1. IP_CHECKSUM is here for its get; its set also counts the flag's users.
struct ip_cmsg_opt {
	int optname;
	u16 flag;
};

static constexpr ip_cmsg_opt ip_cmsg_opts[] = {
	{ IP_PKTINFO, IP_CMSG_PKTINFO },	 { IP_RECVTTL, IP_CMSG_TTL },
	{ IP_RECVTOS, IP_CMSG_TOS },		 { IP_RECVOPTS, IP_CMSG_RECVOPTS },
	{ IP_RETOPTS, IP_CMSG_RETOPTS },	 { IP_PASSSEC, IP_CMSG_PASSSEC },
	{ IP_RECVORIGDSTADDR, IP_CMSG_ORIGDSTADDR }, { IP_CHECKSUM, IP_CMSG_CHECKSUM },
};

static const ip_cmsg_opt *ip_find_cmsg_opt(int optname)
{
	for (const ip_cmsg_opt &o : ip_cmsg_opts)
		if (o.optname == optname)
			return &o;
	return nullptr;
}

// Options that are one field of the inet sock: a get answers the field as it is; those with a
// set store a value of [min, max] (the one-bit fields whether it is non-zero), after at least
// one byte of it where byte is set; the others have a set of their own.
struct ip_field_opt {
	int optname;
	int (*get)(const struct inet_sock *inet);
	void (*set)(struct inet_sock *inet, int val);
	bool byte;
	int min, max;
};

// Rows with a null setter have their own case in do_ip_setsockopt; without one, a set would answer
// -ENOPROTOOPT. The bounds apply before the setter, so IP_MULTICAST_ALL refuses 2, while
// IP_MULTICAST_LOOP takes any int and keeps only whether it is non-zero.
static constexpr ip_field_opt ip_field_opts[] = {
	{ IP_TOS, [](const struct inet_sock *inet) -> int { return inet->tos; }, nullptr },
	{ IP_HDRINCL, [](const struct inet_sock *inet) -> int { return inet->hdrincl; }, nullptr },
	{ IP_NODEFRAG, [](const struct inet_sock *inet) -> int { return inet->nodefrag; },
	  nullptr },
	{ IP_MTU_DISCOVER, [](const struct inet_sock *inet) -> int { return inet->pmtudisc; },
	  [](struct inet_sock *inet, int val) { inet->pmtudisc = (u8)val; }, false,
	  IP_PMTUDISC_DONT, IP_PMTUDISC_OMIT },
	{ IP_RECVERR, [](const struct inet_sock *inet) -> int { return inet->recverr; }, nullptr },
	{ IP_MULTICAST_TTL, [](const struct inet_sock *inet) -> int { return inet->mc_ttl; },
	  nullptr },
	{ IP_MULTICAST_LOOP, [](const struct inet_sock *inet) -> int { return inet->mc_loop; },
	  [](struct inet_sock *inet, int val) { inet->mc_loop = !!val; }, true, INT_MIN, INT_MAX },
	{ IP_MULTICAST_ALL, [](const struct inet_sock *inet) -> int { return inet->mc_all; },
	  [](struct inet_sock *inet, int val) { inet->mc_all = (u8)val; }, true, 0, 1 },
	{ IP_FREEBIND, [](const struct inet_sock *inet) -> int { return inet->freebind; },
	  [](struct inet_sock *inet, int val) { inet->freebind = !!val; }, true, INT_MIN, INT_MAX },
	{ IP_TRANSPARENT, [](const struct inet_sock *inet) -> int { return inet->transparent; },
	  nullptr },
	{ IP_MINTTL, [](const struct inet_sock *inet) -> int { return inet->min_ttl; },
	  [](struct inet_sock *inet, int val) { inet->min_ttl = (u8)val; }, true, 0, 255 },
};

static const ip_field_opt *ip_find_field_opt(int optname)
{
	for (const ip_field_opt &o : ip_field_opts)
		if (o.optname == optname)
			return &o;
	return nullptr;
}

// The peer address an IPv6 sock of a mapped IPv4 connection stands for (127.0.0.6).
#define IP_SOCKGLUE_LOOPBACK4_IPV6 0x7f000006U

// Replaces the IP options that the socket puts on its packets. The new ones are parsed into an
// allocation of their own first, so bad input leaves the old ones in place.
static int ip_set_options(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_rcu *old, *opt = nullptr;
	int err;

	if (optlen > MAX_IPOPTLEN)
		return -EINVAL;
	err = ip_options_get_from_user(sock_net(sk), &opt, (unsigned char __user *)optval,
				       (int)optlen);
	if (err)
		return err;
	// A plain read is enough because the caller holds the socket lock, which serialises the
	// writers of inet_opt.
	old = rcu_dereference_protected(inet->inet_opt, sock_owned_by_user(sk));
	// Every segment of a connection carries the options: its MSS shrinks or grows with them.
	// An IPv6 sock carrying IPv4 only does so once connected to a real IPv4 peer.
	if (inet->is_icsk) {
		struct inet_connection_sock *icsk = inet_csk(sk);

		if (sk->sk_family == PF_INET ||
		    (!((1 << sk->sk_state) & (1 << TCP_LISTEN | 1 << TCP_CLOSE)) &&
		     inet->inet_daddr != htonl(IP_SOCKGLUE_LOOPBACK4_IPV6))) {
			if (old)
				icsk->icsk_ext_hdr_len -= old->opt.optlen;
			// The old length is taken out and the new one added. Going from 8 to 12 option bytes
			// moves icsk_ext_hdr_len up by 4, and the MSS must then be recomputed from the cached
			// path MTU, or segments would be sized for the old header.
			if (opt)
				icsk->icsk_ext_hdr_len += opt->opt.optlen;
			icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
		}
	}
	rcu_assign_pointer(inet->inet_opt, opt);
	// Senders may still be reading the old options under RCU, so they are freed only after a grace
	// period, and only once the new pointer is published.
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

// Chooses the default interface and source address for outgoing multicast. An interface index wins
// over an address; with neither given, the choice is reset to 0 and left to routing.
static int ip_set_mcast_if(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_device *dev = nullptr;
	struct ip_mreqn mreq;

	if (sk->sk_type == SOCK_STREAM || optlen < sizeof(struct in_addr))
		return -EINVAL;

	// Three request shapes by length: ip_mreqn, ip_mreq (its interface address lands in
	// imr_address) or a bare address.
	memset(&mreq, 0, sizeof(mreq));
	if (optlen >= sizeof(struct ip_mreqn)) {
		if (copy_from_user(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
	} else if (optlen >= sizeof(struct ip_mreq)) {
		if (copy_from_user(&mreq, optval, sizeof(struct ip_mreq)))
			return -EFAULT;
	} else if (copy_from_user(&mreq.imr_address, optval, sizeof(struct in_addr))) {
		return -EFAULT;
	}

	if (!mreq.imr_ifindex) {
		if (mreq.imr_address.s_addr == htonl(INADDR_ANY)) {
			inet->mc_index = 0;
			inet->mc_addr = 0;
			return 0;
		}
		dev = ip_dev_find(sock_net(sk), mreq.imr_address.s_addr);
		if (dev)
			mreq.imr_ifindex = dev->ifindex;
	} else {
		dev = dev_get_by_index(sock_net(sk), mreq.imr_ifindex);
	}
	if (!dev)
		return -EADDRNOTAVAIL;
	// Only the index is kept in the socket, so the reference from the lookup is dropped at once.
	// The lookup serves to prove that the device exists.
	dev_put(dev);

	// A socket bound to a device may only select that same device for multicast.
	if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if)
		return -EINVAL;
	inet->mc_index = mreq.imr_ifindex;
	inet->mc_addr = mreq.imr_address.s_addr;
	return 0;
}

static int ip_set_membership(struct sock *sk, int optname, char __user *optval,
			     unsigned int optlen)
{
	struct ip_mreqn mreq;

	if (optlen < sizeof(struct ip_mreq))
		return -EINVAL;
	if (inet_sk(sk)->is_icsk)
		return -EPROTO;
	memset(&mreq, 0, sizeof(mreq));
	// Both request shapes begin with the group and an interface address. With the shorter one,
	// imr_ifindex keeps the 0 from the memset, so the interface is chosen by address.
	if (copy_from_user(&mreq, optval,
			   optlen >= sizeof(struct ip_mreqn) ? sizeof(struct ip_mreqn)
							     : sizeof(struct ip_mreq)))
		return -EFAULT;
	if (optname == IP_ADD_MEMBERSHIP)
		return ip_mc_join_group(sk, &mreq);
	return ip_mc_leave_group(sk, &mreq);
}

// Maps the four source options onto one call. Block and unblock edit an exclude list; add and drop
// edit an include list; the add flag says whether the source goes in or out.
static int ip_set_source(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct ip_mreq_source mreqs;
	int omode, add;

	if (optlen != sizeof(struct ip_mreq_source))
		return -EINVAL;
	if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
		return -EFAULT;
	switch (optname) {
	case IP_BLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 1;
		break;
	case IP_UNBLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 0;
		break;
	case IP_ADD_SOURCE_MEMBERSHIP: {
		struct ip_mreqn mreq;
		int err;

		mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
		mreq.imr_address.s_addr = mreqs.imr_interface;
		mreq.imr_ifindex = 0;
		err = ip_mc_join_group(sk, &mreq);
		// An include filter needs a membership to hang on, so the group is joined first.
		// -EADDRINUSE means that the socket is a member already, the normal case when a second
		// source is added.
		if (err && err != -EADDRINUSE)
			return err;
		omode = MCAST_INCLUDE;
		add = 1;
		break;
	}
	default: // IP_DROP_SOURCE_MEMBERSHIP
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, 0);
}

// Copies a variable-length request into kernel memory. *err is set ahead of each step to the code
// that step would fail with, and to 0 at the end. On success the caller must kfree the buffer,
// which holds optlen bytes, at least min of them.
void *inet_sockopt_copy(char __user *optval, unsigned int optlen, unsigned int min, int *err)
{
	void *p;

	*err = -EINVAL;
	if (optlen < min)
		return nullptr;
	*err = -ENOBUFS;
	if (optlen > (unsigned int)sysctl_optmem_max)
		return nullptr;
	p = kmalloc(optlen, GFP_KERNEL);
	if (!p)
		return nullptr;
	*err = -EFAULT;
	if (copy_from_user(p, optval, optlen)) {
		kfree(p);
		return nullptr;
	}
	*err = 0;
	return p;
}
EXPORT_SYMBOL(inet_sockopt_copy);

// Returns a group filter whose source count is proven to fit in the optlen bytes copied, so
// callers may walk gf_slist up to gf_numsrc. The caller frees it; on failure the buffer is already
// released and *err holds the reason.
struct group_filter *inet_copy_group_filter(char __user *optval, unsigned int optlen,
					    u32 max_msf, int *err)
{
	struct group_filter *gsf;

	gsf = (struct group_filter *)inet_sockopt_copy(optval, optlen, GROUP_FILTER_SIZE(0), err);
	if (!gsf)
		return nullptr;
	// A count this large would overflow the size computed from it.
	*err = -ENOBUFS;
	// Each source is a 128-byte sockaddr_storage. 0x1ffffff of them take 0xffffff80 bytes, and the
	// header on top would pass 32 bits, making a huge count look small in the size test below.
	if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > max_msf)
		goto fail;
	*err = -EINVAL;
	if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
		goto fail;
	*err = 0;
	return gsf;
fail:
	kfree(gsf);
	return nullptr;
}
EXPORT_SYMBOL(inet_copy_group_filter);

static int ip_set_msfilter(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct ip_msfilter *msf;
	int err;

	msf = (struct ip_msfilter *)inet_sockopt_copy(optval, optlen, IP_MSFILTER_SIZE(0), &err);
	if (!msf)
		return err;
	// A count this large would overflow the size computed from it.
	err = -ENOBUFS;
	// At 4 bytes a source and a 16-byte header, 0x3ffffffc sources come to exactly 2 to the power
	// 32, which is 0 in 32 bits. The count must be bounded before the size is computed from it.
	if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (u32)sysctl_igmp_max_msf)
		goto out;
	err = -EINVAL;
	if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
		goto out;
	err = ip_mc_msfilter(sk, msf, 0);
out:
	kfree(msf);
	return err;
}

static int ip_set_group(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct group_req greq;
	struct sockaddr_in *psin;
	struct ip_mreqn mreq;

	if (optlen < sizeof(struct group_req))
		return -EINVAL;
	if (copy_from_user(&greq, optval, sizeof(greq)))
		return -EFAULT;
	// gr_group is a generic sockaddr_storage, so its family must be checked before it is used as
	// an IPv4 address.
	psin = (struct sockaddr_in *)&greq.gr_group;
	if (psin->sin_family != AF_INET)
		return -EINVAL;
	memset(&mreq, 0, sizeof(mreq));
	mreq.imr_multiaddr = psin->sin_addr;
	mreq.imr_ifindex = (int)greq.gr_interface;
	if (optname == MCAST_JOIN_GROUP)
		return ip_mc_join_group(sk, &mreq);
	return ip_mc_leave_group(sk, &mreq);
}

static int ip_set_group_source(struct sock *sk, int optname, char __user *optval,
			       unsigned int optlen)
{
	struct group_source_req greqs;
	struct ip_mreq_source mreqs;
	struct sockaddr_in *psin;
	int omode, add;

	if (optlen != sizeof(struct group_source_req))
		return -EINVAL;
	if (copy_from_user(&greqs, optval, sizeof(greqs)))
		return -EFAULT;
	if (greqs.gsr_group.ss_family != AF_INET || greqs.gsr_source.ss_family != AF_INET)
		return -EADDRNOTAVAIL;
	psin = (struct sockaddr_in *)&greqs.gsr_group;
	mreqs.imr_multiaddr = psin->sin_addr.s_addr;
	psin = (struct sockaddr_in *)&greqs.gsr_source;
	mreqs.imr_sourceaddr = psin->sin_addr.s_addr;
	// The MCAST options name the interface by index and not by address, so the address stays 0 and
	// the index is passed to ip_mc_source separately.
	mreqs.imr_interface = 0;

	switch (optname) {
	case MCAST_BLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 1;
		break;
	case MCAST_UNBLOCK_SOURCE:
		omode = MCAST_EXCLUDE;
		add = 0;
		break;
	case MCAST_JOIN_SOURCE_GROUP: {
		struct ip_mreqn mreq;
		int err;

		psin = (struct sockaddr_in *)&greqs.gsr_group;
		mreq.imr_multiaddr = psin->sin_addr;
		mreq.imr_address.s_addr = 0;
		mreq.imr_ifindex = (int)greqs.gsr_interface;
		err = ip_mc_join_group(sk, &mreq);
		if (err && err != -EADDRINUSE)
			return err;
		// The join gets mreq by pointer and may fill in the interface it settled on. Reading the
		// index back keeps the source on the same interface as the membership.
		greqs.gsr_interface = (u32)mreq.imr_ifindex;
		omode = MCAST_INCLUDE;
		add = 1;
		break;
	}
	default: // MCAST_LEAVE_SOURCE_GROUP
		omode = MCAST_INCLUDE;
		add = 0;
		break;
	}
	return ip_mc_source(add, omode, sk, &mreqs, (int)greqs.gsr_interface);
}

// Converts the protocol-independent filter into the IPv4 one: each 128-byte source address shrinks
// to its 4-byte IPv4 address, and the result goes to the same ip_mc_msfilter that serves
// IP_MSFILTER.
static int ip_set_group_filter(struct sock *sk, char __user *optval, unsigned int optlen)
{
	struct group_filter *gsf;
	struct ip_msfilter *msf = nullptr;
	struct sockaddr_in *psin;
	int ifindex;
	u32 i;
	int err;

	gsf = inet_copy_group_filter(optval, optlen, (u32)sysctl_igmp_max_msf, &err);
	if (!gsf)
		return err;
	msf = (struct ip_msfilter *)kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL);
	err = -ENOBUFS;
	if (!msf)
		goto out;
	ifindex = (int)gsf->gf_interface;
	psin = (struct sockaddr_in *)&gsf->gf_group;
	// This error stays set through the loop below, so a group or any single source that is not
	// AF_INET fails the whole request with it before the socket's filter is touched.
	err = -EADDRNOTAVAIL;
	if (psin->sin_family != AF_INET)
		goto out;
	msf->imsf_multiaddr = psin->sin_addr.s_addr;
	msf->imsf_interface = 0;
	msf->imsf_fmode = gsf->gf_fmode;
	msf->imsf_numsrc = gsf->gf_numsrc;
	for (i = 0; i < gsf->gf_numsrc; ++i) {
		psin = (struct sockaddr_in *)&gsf->gf_slist[i];
		if (psin->sin_family != AF_INET)
			goto out;
		msf->imsf_slist[i] = psin->sin_addr.s_addr;
	}
	kfree(gsf);
	// The request is no longer needed once converted. Clearing the pointer lets the shared exit
	// free both buffers, since kfree ignores null.
	gsf = nullptr;
	err = ip_mc_msfilter(sk, msf, ifindex);
out:
	kfree(msf);
	kfree(gsf);
	return err;
}

static int ip_set_unicast_if(struct sock *sk, int val, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_device *dev;
	int ifindex;

	if (optlen != sizeof(int))
		return -EINVAL;
	// User space passes the index in network byte order: for interface 3 it stores htonl(3). The
	// get side converts it back the same way.
	ifindex = (int)ntohl((__be32)val);
	if (ifindex == 0) {
		inet->uc_index = 0;
		return 0;
	}
	dev = dev_get_by_index(sock_net(sk), ifindex);
	if (!dev)
		return -EADDRNOTAVAIL;
	dev_put(dev);
	// A socket bound to a device cannot also choose a unicast interface, though resetting the
	// choice to 0 is allowed above.
	if (sk->sk_bound_dev_if)
		return -EINVAL;
	inet->uc_index = ifindex;
	return 0;
}

// Sets one IP-level option. The integer value is fetched from user space before any lock is taken;
// then come the locks and the switch, whose default case serves the table-driven options. Every
// exit after locking must release the socket lock first and the netlink lock second.
static int do_ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	bool needs_rtnl = setsockopt_needs_rtnl(optname);
	int val = 0;
	int err = 0;

	(void)level;
	// An optlen of 0 leaves the value 0.
	if (ip_opt_is_int(optname)) {
		if (optlen >= sizeof(int)) {
			if (get_user(val, (int __user *)optval))
				return -EFAULT;
		} else if (optlen >= sizeof(char)) {
			unsigned char ucval;

			if (get_user(ucval, (unsigned char __user *)optval))
				return -EFAULT;
			// A single byte is unsigned: 0xFF arrives as 255 and never as -1, so the special value
			// -1 of IP_TTL and IP_MULTICAST_TTL needs a full int.
			val = ucval;
		}
	}

	if (ip_mroute_opt(optname))
		return ip_mroute_setsockopt(sk, optname, optval, optlen);

	// The netlink lock is taken before the socket lock. Taking them the other way round could
	// deadlock against a path that uses this order.
	if (needs_rtnl)
		rtnl_lock();
	lock_sock(sk);

	switch (optname) {
	case IP_OPTIONS:
		err = ip_set_options(sk, optval, optlen);
		break;
	case IP_CHECKSUM:
		// convert_csum counts the users of complete checksums; only a change moves it.
		if (val && !(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
			inet->convert_csum++;
			inet->cmsg_flags |= IP_CMSG_CHECKSUM;
		} else if (!val && (inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
			inet->convert_csum--;
			inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
		}
		break;
	case IP_TOS:
		// A stream socket's ECN bits belong to the congestion code.
		if (sk->sk_type == SOCK_STREAM) {
			val &= ~tos_ecn_mask;
			// The user's two low bits are replaced by the current ones. If the socket has 0x02 and
			// the user sets 0xBB, the result is 0xB8 | 0x02 = 0xBA.
			val |= inet->tos & tos_ecn_mask;
		}
		val &= 0xFF;
		if (inet->tos != val) {
			inet->tos = (u8)val;
			sk->sk_priority = ip_tos2prio[(val & 0x1E) >> 1];
			// The cached route was looked up with the old TOS, so it is dropped and the next
			// packet looks up a new one.
			sk_dst_reset(sk);
		}
		break;
	case IP_TTL:
		// -1 stands for the system default and is stored as it is; do_ip_getsockopt turns it into
		// the current sysctl value. An empty value is refused, while 0 is out of range anyway.
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			goto e_inval;
		inet->uc_ttl = (s16)val;
		break;
	case IP_HDRINCL:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->hdrincl = val ? 1 : 0;
		break;
	case IP_NODEFRAG:
		if (sk->sk_type != SOCK_RAW) {
			err = -ENOPROTOOPT;
			break;
		}
		inet->nodefrag = val ? 1 : 0;
		break;
	case IP_RECVERR:
		inet->recverr = !!val;
		// Turning the option off also discards the records already queued, so that the socket is
		// not left with errors its owner no longer reads.
		if (!val)
			skb_queue_purge(&sk->sk_error_queue);
		break;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1)
			goto e_inval;
		// For multicast, -1 means the default of 1, which keeps packets on the local network. Here
		// 0 is valid, unlike for IP_TTL.
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			goto e_inval;
		inet->mc_ttl = (u8)val;
		break;
	case IP_UNICAST_IF:
		err = ip_set_unicast_if(sk, val, optlen);
		break;
	case IP_MULTICAST_IF:
		err = ip_set_mcast_if(sk, optval, optlen);
		break;
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP:
		err = ip_set_membership(sk, optname, optval, optlen);
		break;
	case IP_MSFILTER:
		err = ip_set_msfilter(sk, optval, optlen);
		break;
	case IP_BLOCK_SOURCE:
	case IP_UNBLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP:
		err = ip_set_source(sk, optname, optval, optlen);
		break;
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		err = ip_set_group(sk, optname, optval, optlen);
		break;
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
		err = ip_set_group_source(sk, optname, optval, optlen);
		break;
	case MCAST_MSFILTER:
		err = ip_set_group_filter(sk, optval, optlen);
		break;
	case IP_ROUTER_ALERT:
		err = ip_ra_control(sk, val ? 1 : 0, nullptr);
		break;
	case IP_IPSEC_POLICY:
	case IP_XFRM_POLICY:
		err = -EPERM;
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			break;
		err = xfrm_user_policy(sk, optname, (u8 __user *)optval, (int)optlen);
		break;
	case IP_TRANSPARENT:
		// The privilege is needed only to turn the option on; any owner may turn it off. Either of
		// the two capabilities will do, in the user namespace that owns the socket's network
		// namespace.
		if (!!val && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			err = -EPERM;
			break;
		}
		if (optlen < 1)
			goto e_inval;
		inet->transparent = !!val;
		break;
	default: {
		const ip_cmsg_opt *c = ip_find_cmsg_opt(optname);
		const ip_field_opt *f = c ? nullptr : ip_find_field_opt(optname);

		// The flag table is searched first, then the field table. A field that has a getter but no
		// setter is treated like an unknown number.
		if (c) {
			ip_set_cmsg_flag(inet, c->flag, val);
		} else if (f && f->set) {
			if ((f->byte && optlen < 1) || val < f->min || val > f->max)
				goto e_inval;
			f->set(inet, val);
		} else {
			err = -ENOPROTOOPT;
		}
		break;
	}
	}
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	return err;

e_inval:
	release_sock(sk);
	if (needs_rtnl)
		rtnl_unlock();
	return -EINVAL;
}

int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		  unsigned int optlen)
{
	int err;

	if (level != SOL_IP)
		return -ENOPROTOOPT;

	err = do_ip_setsockopt(sk, level, optname, optval, optlen);
	// Numbers IP does not know may belong to a packet-filter module.
	if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY &&
	    optname != IP_XFRM_POLICY && !ip_mroute_opt(optname)) {
		// The lock was released inside do_ip_setsockopt, so it is taken again for the
		// packet-filter handlers. The excluded options have their final answer already.
		lock_sock(sk);
		err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(ip_setsockopt);

// ---- getting options ----------------------------------------------------------------------

// Called with the socket locked; unlocks it.
static int ip_get_options(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	unsigned char optbuf[sizeof(struct ip_options) + MAX_IPOPTLEN];
	struct ip_options *opt = (struct ip_options *)optbuf;
	struct ip_options_rcu *inet_opt;

	inet_opt = rcu_dereference_protected(inet_sk(sk)->inet_opt, sock_owned_by_user(sk));
	opt->optlen = 0;
	// The copy to the stack is made under the lock, and the slower copy to user space after it is
	// released. opt->optlen stays 0 when no options are set, and the caller is then told a length
	// of 0.
	if (inet_opt)
		memcpy(optbuf, &inet_opt->opt, sizeof(struct ip_options) + inet_opt->opt.optlen);
	release_sock(sk);

	if (opt->optlen == 0)
		return put_user(0, optlen);

	ip_options_undo(opt);
	len = min(len, (int)opt->optlen);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, opt->__data, (unsigned long)len))
		return -EFAULT;
	return 0;
}

// Called with the socket unlocked. Only stream sockets keep packet options to report.
static int ip_get_pktoptions(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct msghdr msg;

	if (sk->sk_type != SOCK_STREAM)
		return -ENOPROTOOPT;

	memset(&msg, 0, sizeof(msg));
	// The user's option buffer serves as the control buffer, so put_cmsg writes the messages
	// straight into it and stops them at len bytes.
	msg.msg_control = (__force void *)optval;
	msg.msg_controllen = (size_t)len;

	if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
		struct in_pktinfo info;

		info.ipi_addr.s_addr = inet->inet_rcv_saddr;
		info.ipi_spec_dst.s_addr = inet->inet_rcv_saddr;
		info.ipi_ifindex = inet->mc_index;
		put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
	}
	if (inet->cmsg_flags & IP_CMSG_TTL) {
		int hlim = inet->mc_ttl;

		put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
	}
	if (inet->cmsg_flags & IP_CMSG_TOS) {
		int tos = inet->rcv_tos;

		put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
	}
	// put_cmsg lowers msg_controllen by the space it uses, so the difference is the number of
	// bytes written. With len 100 and one 24-byte message, 76 remain and 24 is reported.
	len -= (int)msg.msg_controllen;
	return put_user(len, optlen);
}

// Reads one IP-level option. Cases that only compute an int break out of the switch to the shared
// copy at the end; the others answer user space themselves. Each path must drop the socket lock
// exactly once, either here or in the helper it returns through.
static int do_ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
			    int __user *optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	int val;
	int len;
	int err;

	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (ip_mroute_opt(optname))
		return ip_mroute_getsockopt(sk, optname, optval, optlen);

	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	lock_sock(sk);

	switch (optname) {
	case IP_OPTIONS:
		return ip_get_options(sk, optval, optlen, len);
	case IP_TTL:
		val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
		break;
	case IP_MTU: {
		// sk_dst_get takes a reference on the cached route, which is released as soon as the MTU
		// is read. Without a route there is no path MTU to report, hence -ENOTCONN.
		struct dst_entry *dst = sk_dst_get(sk);

		val = 0;
		if (dst) {
			val = (int)dst_mtu(dst);
			dst_release(dst);
		}
		if (!val) {
			release_sock(sk);
			return -ENOTCONN;
		}
		break;
	}
	case IP_UNICAST_IF:
		val = (int)htonl((u32)inet->uc_index);
		break;
	case IP_MULTICAST_IF: {
		struct in_addr addr;

		len = min(len, (int)sizeof(struct in_addr));
		addr.s_addr = inet->mc_addr;
		// The address is already in a local variable, so the lock can go before the copies, which
		// may fault and sleep. A short buffer receives only the first len bytes.
		release_sock(sk);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &addr, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_MSFILTER: {
		struct ip_msfilter msf;

		err = -EINVAL;
		if (len < (int)IP_MSFILTER_SIZE(0))
			goto out;
		err = -EFAULT;
		// Only the fixed header is read: it names the group and interface to look up. The user's
		// buffer itself is passed on for the answer.
		if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
			goto out;
		err = ip_mc_msfget(sk, &msf, (struct ip_msfilter __user *)optval, optlen);
		goto out;
	}
	case MCAST_MSFILTER: {
		struct group_filter gsf;

		err = -EINVAL;
		if (len < (int)GROUP_FILTER_SIZE(0))
			goto out;
		err = -EFAULT;
		if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
			goto out;
		err = ip_mc_gsfget(sk, &gsf, (struct group_filter __user *)optval, optlen);
		goto out;
	}
	case IP_PKTOPTIONS:
		release_sock(sk);
		return ip_get_pktoptions(sk, optval, optlen, len);
	default: {
		const ip_cmsg_opt *c = ip_find_cmsg_opt(optname);
		const ip_field_opt *f = c ? nullptr : ip_find_field_opt(optname);

		if (c) {
			val = (inet->cmsg_flags & c->flag) != 0;
		} else if (f) {
			val = f->get(inet);
		} else {
			release_sock(sk);
			return -ENOPROTOOPT;
		}
		break;
	}
	}
	release_sock(sk);

	// A caller with a short buffer gets one byte when the value fits in it.
	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = (unsigned char)val;

		len = 1;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &ucval, 1))
			return -EFAULT;
	} else {
		len = min((int)sizeof(int), len);
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &val, (unsigned long)len))
			return -EFAULT;
	}
	return 0;

out:
	release_sock(sk);
	return err;
}

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		  int __user *optlen)
{
	int err = do_ip_getsockopt(sk, level, optname, optval, optlen);

	// As on the set side, a number unknown here is offered to the packet-filter modules.
	// IP_PKTOPTIONS is left out because its -ENOPROTOOPT means the wrong socket type, not an
	// unknown option.
	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS && !ip_mroute_opt(optname)) {
		int len;

		if (get_user(len, optlen))
			return -EFAULT;
		lock_sock(sk);
		err = nf_getsockopt(sk, PF_INET, optname, optval, &len);
		release_sock(sk);
		// The handler changes only the kernel copy of the length, so it is written back to the
		// user here, and only on success.
		if (err >= 0)
			err = put_user(len, optlen);
	}
	return err;
}
EXPORT_SYMBOL(ip_getsockopt);
