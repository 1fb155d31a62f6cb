// The UDP receive path: datagrams from IP input to the socket queues (checksums, unicast and
// multicast delivery, the encapsulation hook, UDP-Lite coverage), ICMP errors about datagrams
// this host sent, and the reader's side (recvmsg, poll, the queue ioctls).
//
// Everything up to the socket queue runs in the NET_RX softirq under RCU. Queueing takes the
// socket's bottom-half lock; a socket its process holds gets the datagram on its backlog.
// Multicast fan-out holds one chain lock at a time while it collects sockets; a full
// collection is served with that lock held.
#include "udp_impl.h"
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

static inline struct sock *__udp4_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport,
						 struct udp_table *udptable)
{
	const struct iphdr *iph = ip_hdr(skb);

	return __udp4_lib_lookup(dev_net(skb_dst(skb)->dev), iph->saddr, sport, iph->daddr, dport,
				 udp4_iif(skb), udptable);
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

// The sum over the bytes the checksum covers (all of them unless UDP-Lite said fewer), with the
// pseudo-header sum the receive path stored in skb->csum.
static inline __sum16 __udp_lib_checksum_complete(struct sk_buff *skb)
{
	if (UDP_SKB_CB(skb)->cscov == skb->len)
		return __skb_checksum_complete(skb);
	return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
}

static inline int udp_lib_checksum_complete(struct sk_buff *skb)
{
	return !skb_csum_unnecessary(skb) && __udp_lib_checksum_complete(skb);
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
static int udp4_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	__wsum psum;

	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = (u16)skb->len;
	if (proto == IPPROTO_UDPLITE && udplite_checksum_init(skb, uh))
		return 1;

	if (skb_csum_unnecessary(skb))
		return 0;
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

int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	int rc;

	if (inet_sk(sk)->inet_daddr) {
		if (sk->sk_rxhash != skb->hash)
			sk->sk_rxhash = skb->hash;
		sk->sk_napi_id = skb->napi_id;
		sk->sk_incoming_cpu = (u16)raw_smp_processor_id();
	}
	rc = __sock_queue_rcv_skb(sk, skb);
	if (rc < 0) {
		int is_udplite = IS_UDPLITE(sk);

		// A full buffer counts in both counters.
		if (rc == -ENOMEM)
			UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(__udp_queue_rcv_skb);

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	int is_udplite = IS_UDPLITE(sk);
	int rc;

	if (static_key_false(&udp_encap_needed) && up->encap_type) {
		int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);

		if (skb->len > sizeof(struct udphdr) && encap_rcv) {
			int ret;

			if (udp_lib_checksum_complete(skb))
				goto csum_error;
			ret = encap_rcv(sk, skb);
			if (ret <= 0) {
				UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
				return -ret;
			}
			// Not for the hook: plain UDP from here.
		}
	}

	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;

	if ((is_udplite & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0) {
			udp_dbg_ratelimited("UDPLite: partial coverage %d while full coverage %d requested\n",
					    UDP_SKB_CB(skb)->cscov, skb->len);
			goto drop;
		}
		if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
			udp_dbg_ratelimited("UDPLite: coverage %d too small, need min %d\n",
					    UDP_SKB_CB(skb)->cscov, up->pcrlen);
			goto drop;
		}
	}

	// A filter must never see a corrupted datagram.
	if (READ_ONCE(sk->sk_filter) && udp_lib_checksum_complete(skb))
		goto csum_error;
	// The filter may cut the payload, never the header the receive calls read.
	if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr)))
		goto drop;

	if (sk_rcvqueues_full(sk, (unsigned int)sk->sk_rcvbuf)) {
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
		goto drop;
	}

	rc = 0;
	ipv4_pktinfo_prepare(sk, skb);
	spin_lock(&sk->sk_lock.slock);
	if (!sock_owned_by_user(sk)) {
		rc = __udp_queue_rcv_skb(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
		spin_unlock(&sk->sk_lock.slock);
		goto drop;
	}
	spin_unlock(&sk->sk_lock.slock);
	return rc;

csum_error:
	UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
drop:
	UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
	atomic_inc(&sk->sk_drops);
	kfree_skb(skb);
	return -1;
}
EXPORT_SYMBOL(udp_queue_rcv_skb);

// Serve the collected sockets: clones for all, the packet itself for the one at `final`.
static void flush_stack(struct sock **stack, unsigned int count, struct sk_buff *skb,
			unsigned int final)
{
	struct sk_buff *skb1 = NULL;
	unsigned int i;

	for (i = 0; i < count; i++) {
		struct sock *sk = stack[i];

		if (i == final) {
			// A copy left over from a resubmit is no use once the packet itself goes.
			kfree_skb(skb1);
			skb1 = skb;
		} else if (!skb1) {
			skb1 = skb_clone(skb, GFP_ATOMIC);
		}
		if (!skb1) {
			atomic_inc(&sk->sk_drops);
			UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_RCVBUFERRORS, IS_UDPLITE(sk));
			UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, IS_UDPLITE(sk));
		}
		if (skb1 && udp_queue_rcv_skb(sk, skb1) <= 0)
			skb1 = NULL;
		sock_put(sk);
	}
	kfree_skb(skb1);
}

#define UDP_MCAST_STACK (256 / sizeof(struct sock *))

static int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh,
				    __be32 saddr, __be32 daddr, struct udp_table *udptable,
				    int proto)
{
	struct sock *sk, *stack[UDP_MCAST_STACK];
	struct hlist_nulls_node *node;
	unsigned short hnum = ntohs(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	int dif = skb->dev->ifindex;
	unsigned int count = 0, hash2 = 0, hash2_any = 0;
	bool use_hash2 = hslot->count > UDP_HSLOT_SCAN_MAX, inner_flushed = false;

	if (use_hash2) {
		hash2_any = udp4_portaddr_hash(net, htonl(INADDR_ANY), hnum) & udptable->mask;
		hash2 = udp4_portaddr_hash(net, daddr, hnum) & udptable->mask;
	}
start_lookup:
	if (use_hash2)
		hslot = &udptable->hash2[hash2];
	spin_lock(&hslot->lock);
	for (node = hslot->head.first; !is_a_nulls(node); node = node->next) {
		sk = use_hash2 ? hlist_nulls_entry(node, struct sock, __sk_common.skc_portaddr_node)
			       : hlist_nulls_entry(node, struct sock, __sk_common.skc_nulls_node);
		if (!__udp_is_mcast_sock(net, sk, uh->dest, daddr, uh->source, saddr, dif, hnum))
			continue;
		if (unlikely(count == UDP_MCAST_STACK)) {
			flush_stack(stack, count, skb, ~0U);
			inner_flushed = true;
			count = 0;
		}
		stack[count++] = sk;
		sock_hold(sk);
	}
	spin_unlock(&hslot->lock);

	if (use_hash2 && hash2 != hash2_any) {
		hash2 = hash2_any;
		goto start_lookup;
	}

	if (count) {
		flush_stack(stack, count, skb, count - 1);
	} else {
		if (!inner_flushed)
			UDP_INC_STATS_BH(net, UDP_MIB_IGNOREDMULTI, proto == IPPROTO_UDPLITE);
		consume_skb(skb);
	}
	return 0;
}

static struct sock *udp_skb_steal_sock(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (sk) {
		skb->destructor = NULL;
		skb->sk = NULL;
	}
	return sk;
}

// The socket's reference is dropped here; a positive result asks IP to resubmit.
static int udp_unicast_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	int ret = udp_queue_rcv_skb(sk, skb);

	sock_put(sk);
	return ret > 0 ? -ret : 0;
}

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	struct udphdr *uh;
	struct sock *sk;
	unsigned short ulen;
	__be32 saddr, daddr;

	// Outside input from here: nothing of the header is read before it is known present.
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;

	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;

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
		return udp_unicast_rcv_skb(sk, skb);
	}

	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable, proto);

	sk = __udp4_lib_lookup_skb(skb, uh->source, uh->dest, udptable);
	if (sk) {
		// A verified checksum becomes a full-packet sum for sockets that pass it on.
		if (inet_sk(sk)->convert_csum && uh->check && !IS_UDPLITE(sk) &&
		    skb->ip_summed == CHECKSUM_NONE && skb->csum_valid && !skb->csum_bad) {
			skb->csum = ~udp4_pseudo(skb, proto);
			skb->ip_summed = CHECKSUM_COMPLETE;
		}
		return udp_unicast_rcv_skb(sk, skb);
	}

	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto drop;

	// No socket: only a datagram that arrived intact earns an answer.
	if (udp_lib_checksum_complete(skb))
		goto csum_error;
	UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;

short_packet:
	udp_dbg_ratelimited("UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n",
			    proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source), ulen,
			    skb->len, &daddr, ntohs(uh->dest));
	goto drop;

csum_error:
	udp_dbg_ratelimited("UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n",
			    proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source),
			    &daddr, ntohs(uh->dest), ulen);
	UDP_INC_STATS_BH(net, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
drop:
	UDP_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	kfree_skb(skb);
	return 0;
}

int udp_rcv(struct sk_buff *skb)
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
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = 1;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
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

int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int peeked, off, err;
	int is_udplite = IS_UDPLITE(sk);
	bool slow;

	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);

try_again:
	off = (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	skb = __skb_recv_datagram(sk, (unsigned int)flags | (noblock ? MSG_DONTWAIT : 0), &peeked,
				  &off, &err);
	if (!skb)
		return err;

	ulen = skb->len - sizeof(struct udphdr);
	copied = (unsigned int)min_t(size_t, len, ulen);
	if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	// A partial copy or partial coverage cannot be checked on the way: check first.
	if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
		if (udp_lib_checksum_complete(skb))
			goto csum_copy_err;
	}

	if (skb_csum_unnecessary(skb)) {
		err = skb_copy_datagram_iter(skb, sizeof(struct udphdr), &msg->msg_iter,
					     (int)copied);
	} else {
		err = skb_copy_and_csum_datagram_msg(skb, sizeof(struct udphdr), msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (unlikely(err)) {
		if (!peeked) {
			atomic_inc(&sk->sk_drops);
			UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
		}
		goto out_free;
	}

	if (!peeked)
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);

	sock_recv_ts_and_drops(msg, sk, skb);

	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
		*addr_len = sizeof(*sin);
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv_offset(msg, skb, sizeof(struct udphdr));

	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)ulen;
out_free:
	skb_free_datagram_locked(sk, skb);
	return err;

csum_copy_err:
	slow = lock_sock_fast(sk);
	if (!skb_kill_datagram(sk, skb, (unsigned int)flags)) {
		UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
	}
	unlock_sock_fast(sk, slow);
	cond_resched();
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}
EXPORT_SYMBOL(udp_recvmsg);

// The length of the first datagram that survives a full checksum check; the bad ones ahead of
// it are dropped on the way.
static unsigned int first_packet_length(struct sock *sk)
{
	struct sk_buff_head list_kill, *rcvq = &sk->sk_receive_queue;
	struct sk_buff *skb;
	unsigned int res;

	__skb_queue_head_init(&list_kill);
	spin_lock_bh(&rcvq->lock);
	while ((skb = skb_peek(rcvq)) != NULL && udp_lib_checksum_complete(skb)) {
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_CSUMERRORS, IS_UDPLITE(sk));
		UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, IS_UDPLITE(sk));
		atomic_inc(&sk->sk_drops);
		__skb_unlink(skb, rcvq);
		__skb_queue_tail(&list_kill, skb);
	}
	res = skb ? skb->len : 0;
	spin_unlock_bh(&rcvq->lock);

	if (!skb_queue_empty(&list_kill)) {
		bool slow = lock_sock_fast(sk);

		__skb_queue_purge(&list_kill);
		sk_mem_reclaim_partial(sk);
		unlock_sock_fast(sk, slow);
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
