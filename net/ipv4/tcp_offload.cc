// TCP's layer of segmentation and receive coalescing. Segmentation cuts an offload buffer into
// MSS-sized segments that each carry the one header with its own sequence number, flags and
// checksum; coalescing merges in-order segments of one connection while nothing but the
// sequence number, FIN and PSH differs between their headers.
//
// Segments of a buffer that counts against the socket's send memory (tcp_wfree) keep counting:
// each takes the destructor, and the socket is charged the difference between the pieces and the
// whole, atomically, since segmentation runs on any CPU without the socket lock.
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>
#include <norvo/ip.h>
#include <norvo/in.h>
#include <norvo/tcp.h>
#include <norvo/init.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <net/tcp.h>
#include "tcp_internal.h"
#include <net/ip.h>
#include <net/protocol.h>
#include <net/gso.h>
#include <net/ip_offload.h>

// What a device that segments by itself may be handed as TCP.
static constexpr unsigned int TCP_GSO_DEVICE_TYPES =
	SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 | SKB_GSO_GRE |
	SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
	SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM;

// The fourth header word: data offset, flags, window.
static inline __be32 *tcp_flag_word_ptr(struct tcphdr *th)
{
	return &((__be32 *)th)[3];
}

// Puts the software time-stamp request on the segment that carries the byte it was asked for.
static void tcp_gso_tstamp(struct sk_buff *skb, u32 ts_seq, u32 seq, unsigned int mss)
{
	for (; skb; skb = skb->next, seq += mss) {
		if (before(ts_seq, seq + mss)) {
			skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
			skb_shinfo(skb)->tskey = ts_seq;
			return;
		}
	}
}

// Sets a segment's checksum: the seed for a device that finishes it, else the whole sum.
static void tcp_gso_set_check(struct sk_buff *skb, struct tcphdr *th, __sum16 seed)
{
	th->check = seed;
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		gso_store_checksum(skb, &th->check, gso_make_checksum(skb));
}

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	struct sk_buff *gso_skb = skb;
	unsigned int sum_truesize = 0;
	bool ooo_okay, copy_destructor;
	unsigned int thlen, mss;
	struct tcphdr *th;
	__sum16 newcheck;
	u32 oldlen, seq;
	__be32 delta;

	if (unlikely(!pskb_may_pull(skb, sizeof(*th))))
		goto out;
	th = tcp_hdr(skb);
	thlen = th->doff * 4;
	if (thlen < sizeof(*th))
		goto out;
	if (unlikely(!pskb_may_pull(skb, thlen)))
		goto out;

	oldlen = (u16)~skb->len;
	__skb_pull(skb, thlen);

	mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		goto out;

	if (net_gso_ok(features | NETIF_F_GSO_ROBUST, skb_shinfo(skb)->gso_type) &&
	    (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST))) {
		unsigned int type = skb_shinfo(skb)->gso_type;

		// A packet from an untrusted source may carry any type: refuse what no device
		// could take.
		if (unlikely((type & ~TCP_GSO_DEVICE_TYPES) ||
			     !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))))
			goto out;
		skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(skb->len, mss);
		segs = NULL;
		goto out;
	}

	copy_destructor = gso_skb->destructor == tcp_wfree;
	ooo_okay = gso_skb->ooo_okay;
	// Only the first segment may change the transmit queue.
	skb->ooo_okay = 0;

	segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		goto out;
	segs->ooo_okay = ooo_okay;

	th = tcp_hdr(segs);
	seq = ntohl(th->seq);
	if (unlikely(skb_shinfo(gso_skb)->tx_flags & SKBTX_SW_TSTAMP))
		tcp_gso_tstamp(segs, skb_shinfo(gso_skb)->tskey, seq, mss);

	// The seed of a full segment: the pseudo-header sum with the length replaced, which in
	// network order adds (new length - old length) to the word the length sits in.
	delta = htonl(oldlen + (thlen + mss));
	newcheck = (__sum16)~csum_fold((__wsum)((u32)th->check + (u32)delta));

	for (skb = segs; skb->next; skb = skb->next) {
		th->fin = th->psh = 0;
		tcp_gso_set_check(skb, th, newcheck);
		seq += mss;
		if (copy_destructor) {
			skb->destructor = gso_skb->destructor;
			skb->sk = gso_skb->sk;
			sum_truesize += skb->truesize;
		}
		th = tcp_hdr(skb->next);
		th->seq = htonl(seq);
		th->cwr = 0;
	}

	// The last segment takes over the socket's reference, so the socket is credited when the
	// last piece has gone; it was charged for the whole, now for the pieces.
	if (copy_destructor) {
		swap(gso_skb->sk, skb->sk);
		swap(gso_skb->destructor, skb->destructor);
		sum_truesize += skb->truesize;
		atomic_add((int)(sum_truesize - gso_skb->truesize), &skb->sk->sk_wmem_alloc);
	}

	delta = htonl(oldlen + (u32)(skb_tail_pointer(skb) - skb_transport_header(skb)) +
		      skb->data_len);
	tcp_gso_set_check(skb, th, (__sum16)~csum_fold((__wsum)((u32)th->check + (u32)delta)));
out:
	return segs;
}
EXPORT_SYMBOL(tcp_gso_segment);

struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// Seed the checksum with the pseudo-header as the device would have been asked to.
	if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
		const struct iphdr *iph = ip_hdr(skb);

		tcp_hdr(skb)->check = 0;
		skb->ip_summed = CHECKSUM_PARTIAL;
		__tcp_v4_send_check(skb, iph->saddr, iph->daddr);
	}
	return tcp_gso_segment(skb, features);
}

struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct sk_buff **pp = NULL;
	struct sk_buff *p = NULL;
	struct tcphdr *th, *th2;
	unsigned int len, thlen, off, hlen;
	unsigned int mss = 1;
	__be32 flags;
	u32 flush = 1;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*th);
	th = (struct tcphdr *)skb_gro_header_fast(skb, off);
	if (skb_gro_header_hard(skb, hlen)) {
		th = (struct tcphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!th))
			goto out;
	}
	thlen = th->doff * 4;
	if (thlen < sizeof(*th))
		goto out;
	hlen = off + thlen;
	if (skb_gro_header_hard(skb, hlen)) {
		th = (struct tcphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!th))
			goto out;
	}

	skb_gro_pull(skb, thlen);
	len = skb_gro_len(skb);
	flags = *tcp_flag_word_ptr(th);

	for (; (p = *head); head = &p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		th2 = tcp_hdr(p);
		// Source and destination port in one word.
		if (*(u32 *)&th->source ^ *(u32 *)&th2->source) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		goto found;
	}
	goto out_check_final;

found:
	flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
	flush |= flags & TCP_FLAG_CWR;
	// The data offset sits in this word too: headers of different lengths never merge.
	flush |= (flags ^ *tcp_flag_word_ptr(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH);
	flush |= th->ack_seq ^ th2->ack_seq;
	if (!flush) {
		for (unsigned int i = sizeof(*th); i < thlen; i += 4)
			flush |= *(u32 *)((u8 *)th + i) ^ *(u32 *)((u8 *)th2 + i);
	}
	mss = skb_shinfo(p)->gso_size;
	flush |= (len - 1) >= mss;
	flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq);

	if (flush || skb_gro_receive(head, skb)) {
		mss = 1;
		goto out_check_final;
	}
	p = *head;
	th2 = tcp_hdr(p);
	*tcp_flag_word_ptr(th2) |= flags & (TCP_FLAG_FIN | TCP_FLAG_PSH);

out_check_final:
	flush = len < mss;
	flush |= flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN);
	if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
		pp = head;
out:
	NAPI_GRO_CB(skb)->flush |= (flush != 0);
	return pp;
}

int tcp_gro_complete(struct sk_buff *skb)
{
	struct tcphdr *th = tcp_hdr(skb);

	skb->csum_start = (u16)((unsigned char *)th - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
	if (th->cwr)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
	return 0;
}
EXPORT_SYMBOL(tcp_gro_complete);

struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (!NAPI_GRO_CB(skb)->flush) {
		const struct iphdr *iph = (const struct iphdr *)skb_gro_network_header(skb);
		__wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb),
						 IPPROTO_TCP, 0);

		if (skb_gro_checksum_validate(skb, false, 0, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return NULL;
		}
	}
	return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct tcphdr *th;

	skb_set_transport_header(skb, thoff);
	th = tcp_hdr(skb);
	th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - thoff,
						IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
	return tcp_gro_complete(skb);
}

static const struct net_offload tcpv4_offload = {
	.callbacks = {
		.gso_segment = tcp4_gso_segment,
		.gro_receive = tcp4_gro_receive,
		.gro_complete = tcp4_gro_complete,
	},
	.flags = 0,
};

int __init tcpv4_offload_init(void)
{
	return inet_add_offload(&tcpv4_offload, IPPROTO_TCP);
}
