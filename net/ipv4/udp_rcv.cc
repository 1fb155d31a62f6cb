// The UDP receive path: datagrams from IP input to the socket queues (checksums, unicast and
// multicast delivery, the encapsulation hook, UDP-Lite coverage), ICMP errors about datagrams
// this host sent, and the reader's side (recvmsg, poll, the queue ioctls).
//
// Everything up to the socket queue runs in the NET_RX softirq under RCU. Queueing takes the
// socket's bottom-half lock; a socket its process holds gets the datagram on its backlog.
// Multicast fan-out holds one chain lock at a time while it collects sockets; a full
// collection is served with that lock held.
#include "udp_impl.h"
#include "datagram_internal.h"
#include <net/inet_common.h>
#include <net/xfrm_path.h>
#include <net/tcp_states.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/fs.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/jump_label.h>
#include <asm/ioctls.h>
#include <norvo/filter.h>

// The interface a datagram came in on, as input routing recorded it.
static inline int udp4_iif(const struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);

	if (rt && rt->rt_iif)
		return rt->rt_iif;
	return skb->skb_iif;
}

// The interface a datagram came in on, worked out only when the lookup meets a socket bound to a
// device, which few are.
namespace {
struct udp4_skb_iif {
	const struct sk_buff *skb;

	operator int() const { return udp4_iif(skb); }
};
} // namespace

// Inline: every datagram's socket is found here. `net` is the receiving device's, which is its
// input route's too. No reference: the caller queues on the socket inside the read-side section
// it found it in, which the socket outlives (SOCK_RCU_FREE: its destructor, which purges what was
// queued, runs after a grace period).
static __always_inline struct sock *__udp4_lib_lookup_skb(struct net *net, struct sk_buff *skb,
							  __be16 sport, __be16 dport,
							  struct udp_table *udptable)
{
	const struct iphdr *iph = ip_hdr(skb);

	return udp_lib_lookup<udp4_lookup, udp4_skb_iif, true>(net, iph->saddr, sport, iph->daddr,
								dport, udp4_skb_iif{ skb }, udptable);
}
// Datagrams up to this long are verified at once rather than at the copy to the reader.
#define UDP_CHECKSUM_BREAK 76

struct static_key udp_encap_needed = STATIC_KEY_INIT_FALSE;
EXPORT_SYMBOL(udp_encap_needed);

// Turned on by udp_encap_enable (udp_send.cc), never off.

static inline __wsum udp4_pseudo(const struct sk_buff *skb, int proto)
{
	return csum_tcpudp_nofold(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, skb->len,
				  (unsigned short)proto, 0);
}

static int udplite_checksum_init(struct sk_buff *skb, struct udphdr *uh)
{
	u16 cscov;

	if (uh->check == 0) {
		udp_dbg_ratelimited("UDPLite: zeroed checksum field\n");
		return 1;
	}
	cscov = ntohs(uh->len);
	if (cscov == 0)
		return 0; // the whole datagram
	if (cscov < sizeof(struct udphdr) || cscov > skb->len) {
		udp_dbg_ratelimited("UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
		return 1;
	}
	if (cscov < skb->len) {
		UDP_SKB_CB(skb)->partial_cov = 1;
		UDP_SKB_CB(skb)->cscov = cscov;
		// A device sum covers the whole packet, which is not what the checksum covers.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	}
	return 0;
}

// Nonzero: the checksum is known bad. Otherwise it is known good, or its check is deferred with
// the pseudo-header sum in skb->csum.
static __always_inline int udp4_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	__wsum psum;

	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = (u16)skb->len;
	if (proto == IPPROTO_UDPLITE && udplite_checksum_init(skb, uh))
		return 1;

	if (skb_csum_unnecessary(skb)) {
		// Marked verified for the reader's test, which would otherwise work it out again from
		// the checksum mode and, for a datagram this host sent, the summing offset. It stays
		// true: nothing between here and the reader moves the data or that offset (the
		// filter's trim and the encapsulation hook's pulls keep both in place).
		skb->csum_valid = 1;
		return 0;
	}
	if (proto == IPPROTO_UDP && uh->check == 0) {
		// No checksum was sent.
		skb->csum_valid = 1;
		return 0;
	}
	psum = udp4_pseudo(skb, proto);
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		if (!csum_fold(csum_add(psum, skb->csum))) {
			skb->csum_valid = 1;
			return 0;
		}
		// The device sum disagrees: verify in software below or at the copy.
		skb->ip_summed = CHECKSUM_NONE;
	} else if (skb->csum_bad) {
		return 1;
	}
	skb->csum = psum;
	skb->csum_valid = 0;
	if (skb->ip_summed != CHECKSUM_PARTIAL && skb->len <= UDP_CHECKSUM_BREAK)
		return __udp_lib_checksum_complete(skb) != 0;
	return 0;
}

// Cut the packet to the UDP length; a device sum over the old length no longer applies.
static int udp_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return __pskb_trim(skb, len);
}

static void udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old;

	dst_hold(dst);
	old = xchg(&sk->sk_rx_dst, dst);
	dst_release(old);
}

namespace {

struct udp4_rcv {
	using addr_t = __be32;
	static constexpr bool ipv4 = true;
	static constexpr bool policy_first = false;
	static constexpr const char *lite_tag = pr_fmt_udp "UDPLite";
	static constexpr struct static_key *encap_key = &udp_encap_needed;
	static constexpr auto policy_check = xfrm4_policy_check;
	// Inline for a plain IPv4 socket that asked for no packet information, as most do; the
	// others take ipv4_pktinfo_prepare, which decides alike.
	static void prepare(const struct sock *sk, struct sk_buff *skb)
	{
		if (likely(!(inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) &&
			   sk->sk_family == AF_INET)) {
			PKTINFO_SKB_CB(skb)->ipi_ifindex = 0;
			PKTINFO_SKB_CB(skb)->ipi_spec_dst.s_addr = 0;
			skb_dst_drop(skb);
		} else {
			ipv4_pktinfo_prepare(sk, skb);
		}
	}
	static constexpr auto queue_rcv_skb = udp_queue_rcv_skb;
	static constexpr auto portaddr_hash = udp4_portaddr_hash;

	static void count(struct net *net, bool, int field, int is_udplite)
	{
		UDP_INC_STATS(net, field, is_udplite);
	}
	static bool connected(const struct sock *sk) { return inet_sk(sk)->inet_daddr; }
	static addr_t any(void) { return htonl(INADDR_ANY); }
	static bool is_mcast_sock(struct net *net, struct sock *sk, const struct udphdr *uh,
				  addr_t loc_addr, addr_t rmt_addr, int dif, unsigned short hnum)
	{
		return __udp_is_mcast_sock(net, sk, uh->dest, loc_addr, uh->source, rmt_addr, dif,
					   hnum);
	}

	static bool by_ipv4(const struct sk_buff *) { return true; }
	static void name_and_cmsg(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, bool,
				  int *addr_len)
	{
		struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;

		if (sin) {
			sin->sin_family = AF_INET;
			sin->sin_port = udp_hdr(skb)->source;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
			*addr_len = sizeof(*sin);
		}
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv_offset(msg, skb, sizeof(struct udphdr));
	}
};

// What UDP's datagrams hand the queueing: the socket came from UDP's table, the only one that
// IPv4's receive searches for protocol 17.
struct udp4_rcv_plain : udp4_rcv {
	static constexpr bool plain_udp = true;
};

} // namespace

int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return udp_lib_queue_backlog<udp4_rcv>(sk, skb);
}
EXPORT_SYMBOL(__udp_queue_rcv_skb);

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return udp_lib_queue_rcv_skb<udp4_rcv>(sk, skb);
}
EXPORT_SYMBOL(udp_queue_rcv_skb);

static struct sock *udp_skb_steal_sock(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (sk) {
		skb->destructor = NULL;
		skb->sk = NULL;
	}
	return sk;
}

// A positive result asks IP to resubmit. Inline with its queueing, every unicast datagram takes
// it. One call site for the stolen and the looked-up socket: two copies of the queueing in one
// frame made the allocator keep the socket on the stack and read it back at each use.
template <class R>
static __always_inline int udp_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	int ret = udp_lib_queue_rcv_skb<R>(sk, skb);

	return ret > 0 ? -ret : 0;
}

// The two messages of a dropped datagram. Out of line: the addresses they print by reference
// would otherwise be kept in memory by every datagram's receive. The addresses are read here,
// from the IP header, which neither the trim nor the checksum's check moves, so that the receive
// does not read them up front for these messages alone.
static noinline void udp4_rcv_dbg(bool short_packet, int proto, const struct sk_buff *skb,
				  const struct udphdr *uh, unsigned short ulen, unsigned int len)
{
	__be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;

	if (short_packet)
		udp_dbg_ratelimited("UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n",
				    proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr,
				    ntohs(uh->source), ulen, len, &daddr, ntohs(uh->dest));
	else
		udp_dbg_ratelimited("UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n",
				    proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr,
				    ntohs(uh->source), &daddr, ntohs(uh->dest), ulen);
}

// The namespace and the input route are read where they are used, not kept from the start:
// kept, both went through the stack on every datagram's way past the header's checks. The caller's
// read-side section covers the socket's use: no reference is held on it while it is queued on.
// R: udp4_rcv_plain for UDP's own handler, whose table and protocol are constants there.
template <class R>
static __always_inline int udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable,
					int proto)
{
	struct rtable *rt;
	struct udphdr *uh;
	struct sock *sk;
	unsigned short ulen;

	// Outside input from here: nothing of the header is read before it is known present.
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;

	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);

	if (ulen > skb->len)
		goto short_packet;
	if (proto == IPPROTO_UDP) {
		if (ulen < sizeof(*uh) || udp_trim_rcsum(skb, ulen))
			goto short_packet;
		uh = udp_hdr(skb);
	}

	if (udp4_csum_init(skb, uh, proto))
		goto csum_error;

	sk = udp_skb_steal_sock(skb);
	if (sk) {
		struct dst_entry *dst = skb_dst(skb);

		if (unlikely(sk->sk_rx_dst != dst))
			udp_sk_rx_dst_set(sk, dst);
		// The early demultiplexer's reference goes at once: it found the socket on a chain of
		// the table, which makes it last this read-side section as a looked-up one does.
		sock_put(sk);
		goto unicast;
	}

	rt = skb_rtable(skb);
	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return udp_lib_mcast_deliver<udp4_rcv>(dev_net(skb->dev), skb, uh,
						       ip_hdr(skb)->saddr, ip_hdr(skb)->daddr,
						       skb->dev->ifindex, udptable, proto);

	sk = __udp4_lib_lookup_skb(dev_net(skb->dev), skb, uh->source, uh->dest, udptable);
	if (sk) {
		// A verified checksum becomes a full-packet sum for sockets that pass it on.
		if (inet_sk(sk)->convert_csum && uh->check && !IS_UDPLITE(sk) &&
		    skb->ip_summed == CHECKSUM_NONE && skb->csum_valid && !skb->csum_bad) {
			skb->csum = ~udp4_pseudo(skb, proto);
			skb->ip_summed = CHECKSUM_COMPLETE;
		}
unicast:
		return udp_unicast_rcv_skb<R>(sk, skb);
	}

	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto drop;

	// No socket: only a datagram that arrived intact earns an answer.
	if (udp_lib_checksum_complete(skb))
		goto csum_error;
	UDP_INC_STATS_BH(dev_net(skb->dev), UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	udp4_rcv_dbg(true, proto, skb, uh, ulen, skb->len);
	goto drop;

csum_error:
	udp4_rcv_dbg(false, proto, skb, uh, ulen, 0);
	UDP_INC_STATS_BH(dev_net(skb->dev), UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
drop:
	UDP_INC_STATS_BH(dev_net(skb->dev), UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	kfree_skb(skb);
	return 0;
}

// Any other protocol's datagrams (UDP-Lite's) take the general build, out of the way.
static noinline int udp4_lib_rcv_any(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	return udp4_lib_rcv<udp4_rcv>(skb, udptable, proto);
}

// UDP's datagrams have a build of their own, with the protocol and the table constants, in this
// function, whose name the drop reports give as the place of a drop: two builds in one frame made
// the allocator keep more of both on the stack.
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	if (unlikely(udptable != &udp_table || proto != IPPROTO_UDP))
		return udp4_lib_rcv_any(skb, udptable, proto);
	return udp4_lib_rcv<udp4_rcv_plain>(skb, &udp_table, IPPROTO_UDP);
}

notrace int udp_rcv(struct sk_buff *skb)
{
	return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}
EXPORT_SYMBOL(udp_rcv);

int udplite_rcv(struct sk_buff *skb)
{
	return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}
EXPORT_SYMBOL(udplite_rcv);

// ---- ICMP errors about datagrams this host sent ---------------------------------------------

void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	const struct iphdr *iph;
	const struct udphdr *uh;
	struct inet_sock *inet;
	struct net *net = dev_net(skb->dev);
	int type, code, harderr = 0, err = 0, ihl;
	struct sock *sk;

	// The quoted header and the first 8 bytes behind it are outside input too.
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return;
	iph = (const struct iphdr *)skb->data;
	ihl = iph->ihl * 4;
	if (ihl < (int)sizeof(struct iphdr) || !pskb_may_pull(skb, ihl + sizeof(struct udphdr)))
		return;
	iph = (const struct iphdr *)skb->data;
	uh = (const struct udphdr *)(skb->data + ihl);
	type = icmp_hdr(skb)->type;
	code = icmp_hdr(skb)->code;

	sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source,
			       skb->dev->ifindex, udptable);
	if (!sk) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	inet = inet_sk(sk);

	switch (type) {
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		goto out;
	default:
		err = ip4_datagram_icmp_errno(sk, skb, type, code, info, &harderr);
		if (!err)
			goto out;
	}

	// Without recverr only a hard error on a connected socket is worth telling.
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

void udp_err(struct sk_buff *skb, u32 info)
{
	__udp4_lib_err(skb, info, &udp_table);
}
EXPORT_SYMBOL(udp_err);

void udplite_err(struct sk_buff *skb, u32 info)
{
	__udp4_lib_err(skb, info, &udplite_table);
}
EXPORT_SYMBOL(udplite_err);

// ---- the reader's side ---------------------------------------------------------------------

// A peek keeps its offset and the datagram: its own build of the read, out of line.
static noinline int udp4_recvmsg_peek(struct sock *sk, struct msghdr *msg, size_t len,
				      int noblock, int flags, int *addr_len)
{
	return udp_lib_recvmsg<udp4_rcv>(sk, msg, len, noblock, flags, addr_len);
}

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		int *addr_len)
{
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	if (unlikely(flags & MSG_PEEK))
		return udp4_recvmsg_peek(sk, msg, len, noblock, flags, addr_len);
	// Without the peek bit, which the read's build then knows is clear: no offset to work out
	// and no peek to test again at the dequeue.
	return udp_lib_recvmsg<udp4_rcv>(sk, msg, len, noblock, flags & ~MSG_PEEK, addr_len);
}
EXPORT_SYMBOL(udp_recvmsg);

// Three words in registers instead of six, three of them on the stack, and no name length to
// hand back by address: the family's step of every plain read. The wait flag stays in the flags,
// where the general dequeue, its only reader, would put it back: no split to keep across the
// read. The length is the cursor's, as the datagram calls ask for.
int udp_recvmsg_plain(struct sock *sk, struct msghdr *msg, int flags)
{
	int addr_len = 0;
	int err = udp_lib_recvmsg<udp4_rcv, true>(sk, msg, iov_iter_count(&msg->msg_iter), 0,
					    flags & ~MSG_PEEK, &addr_len);

	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

notrace void udp_skb_given_back(struct sk_buff *)
{
}
EXPORT_SYMBOL(udp_skb_given_back);

// The length of the first datagram that survives a full checksum check; the bad ones ahead of
// it are dropped on the way, their memory given back under the queue's lock (udp_skb_release).
static unsigned int first_packet_length(struct sock *sk)
{
	struct sk_buff_head list_kill, *rcvq = &sk->sk_receive_queue;
	struct sk_buff *skb;
	unsigned int res;
	bool killed = false;

	__skb_queue_head_init(&list_kill);
	spin_lock_bh(&rcvq->lock);
	while ((skb = skb_peek(rcvq)) != NULL && udp_lib_checksum_complete(skb)) {
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_CSUMERRORS, IS_UDPLITE(sk));
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, IS_UDPLITE(sk));
		atomic_inc(&sk->sk_drops);
		__skb_unlink(skb, rcvq);
		killed = true;
		// A reader that still holds a peeked one frees it when it is done.
		if (__udp_skb_unref(skb))
			__skb_queue_tail(&list_kill, skb);
	}
	res = skb ? skb->len : 0;
	if (killed)
		sk_mem_reclaim_partial(sk);
	spin_unlock_bh(&rcvq->lock);

	while ((skb = __skb_dequeue(&list_kill)) != NULL) {
		trace_kfree_skb(skb, __builtin_return_address(0));
		__kfree_skb(skb);
	}
	return res;
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCOUTQ: { // bytes queued for sending
		int amount = sk_wmem_alloc_get(sk);

		return put_user(amount, (int __user *)arg);
	}
	case FIONREAD: { // bytes of the next datagram
		unsigned int amount = first_packet_length(sk);

		if (amount)
			amount -= sizeof(struct udphdr);
		return put_user(amount, (unsigned int __user *)arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(udp_ioctl);

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	unsigned int mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;

	// A blocking reader woken for a datagram that turns out bad would sleep in recvmsg.
	if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) &&
	    !(sk->sk_shutdown & RCV_SHUTDOWN) && !first_packet_length(sk))
		mask &= ~(POLLIN | POLLRDNORM);
	return mask;
}
EXPORT_SYMBOL(udp_poll);

const struct net_protocol udp_protocol = {
	.early_demux = udp_v4_early_demux,
	.handler = udp_rcv,
	.err_handler = udp_err,
	.no_policy = 1,
	.netns_ok = 1,
};
EXPORT_SYMBOL(udp_protocol);
