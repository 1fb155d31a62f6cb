// Rules of the output path that the datagram builder, fragmentation and UDP's send share
// (private to net/ipv4's output files and their tests).
#pragma once
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <norvo/netdevice.h>
#include <norvo/netfilter.h>
#include <norvo/checksum.h>

// The largest MTU a header's 16-bit total length can describe.
#define IP_MAX_MTU 0xFFFFU

// The loopback device's index, the input interface of locally originated flows.
#define IP_LOOPBACK_IFINDEX 1

// The routing key's TOS bits of a socket's TOS byte.
#define IP_TOS_ROUTE_MASK 0x1E

static inline unsigned int ip_network_header_len(const struct sk_buff *skb)
{
	return skb->transport_header - skb->network_header;
}

// Modes don't, want and omit let the host fragment a datagram it builds.
static inline bool ip_sk_ignore_df(const struct sock *sk)
{
	u8 mode = inet_sk(sk)->pmtudisc;

	return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

// Modes below probe follow the route's (path) MTU; the others the device's.
static inline bool ip_sk_use_pmtu(const struct sock *sk)
{
	return inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE;
}

// ---- local out ------------------------------------------------------------------------------

static __always_inline void __ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum((const u8 *)iph, iph->ihl);
}

// The local-out filter point; 1: the caller continues with the route's output. The patched
// jump first: the hooks' output device is read only where a hook sits, where an argument read
// before the jump was loaded for every packet.
static __always_inline int ip_local_out_point(struct sock *sk, struct sk_buff *skb)
{
	if (likely(!nf_hooks_active(NFPROTO_IPV4, NF_INET_LOCAL_OUT)))
		return 1;
	return nf_hook_slow_point(NFPROTO_IPV4, NF_INET_LOCAL_OUT, INT_MIN, sk, skb, nullptr,
				  skb_dst(skb)->dev, dst_output_sk);
}

// The sum of an option-less header whose checksum field is not written yet: the field is
// taken as zero, where it was cleared first to be summed. In memory order the third word's
// low half is the TTL and the protocol, its high half the field; whatever the field holds
// is left out of the sum.
static __always_inline __sum16 ip_plain_csum_unset(const struct iphdr *iph)
{
	const u32 *w = (const u32 *)iph;
	u32 s;

	asm("movzwl 8(%1), %0\n\t"
	    "addl (%1), %0\n\t"
	    "adcl 4(%1), %0\n\t"
	    "adcl 12(%1), %0\n\t"
	    "adcl 16(%1), %0\n\t"
	    "adcl $0, %0"
	    : "=&r"(s)
	    : "r"(w), "m"(*(const u32(*)[5])w)
	    : "cc");
	return csum_fold(s);
}

// The local-out step for the option-less header at iph that the caller built itself, at a
// place it knows: its sum takes the five words alone.
static __always_inline int ip_local_out_hook_plain(struct sock *sk, struct sk_buff *skb,
						   struct iphdr *iph)
{
	iph->tot_len = htons(skb->len);
	iph->check = ip_plain_csum_unset(iph);
	skb->ip_hdr_summed = 1;
	return ip_local_out_point(sk, skb);
}

// Inline in the datagram send, which every UDP, raw and ping datagram takes. `plain`: as for
// ip_local_out_hook_plain, when not null; otherwise the buffer's network header, of its own
// length.
static __always_inline int ip_local_out_hook(struct sock *sk, struct sk_buff *skb,
					     struct iphdr *plain = nullptr)
{
	if (plain)
		return ip_local_out_hook_plain(sk, skb, plain);

	struct iphdr *iph = ip_hdr(skb);

	iph->tot_len = htons(skb->len);
	__ip_send_check(iph);
	skb->ip_hdr_summed = 1;
	return ip_local_out_point(sk, skb);
}

static __always_inline int ip_local_out_inline(struct sock *sk, struct sk_buff *skb,
					       struct iphdr *plain = nullptr)
{
	int err = ip_local_out_hook(sk, skb, plain);

	if (likely(err == 1))
		err = dst_output_sk(sk, skb);
	return err;
}

// ip_send_skb, in line in UDP's send: a congestion notice is no error, any other refusal is
// a discard. `sk` is the buffer's owner; `plain` as for ip_local_out_hook.
static __always_inline int __ip_send_skb(struct net *net, struct sock *sk, struct sk_buff *skb,
					 struct iphdr *plain = nullptr)
{
	int err = ip_local_out_inline(sk, skb, plain);

	if (err) {
		if (err > 0)
			err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	}
	return err;
}

extern "C" {
int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst);
bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst);
unsigned int ip_skb_dst_mtu(const struct sk_buff *skb);
}
