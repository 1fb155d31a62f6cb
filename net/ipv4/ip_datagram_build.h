// The datagram builder's steps that UDP's send takes inline: the TTL, DF and identifier rules, a
// fresh buffer's set-up, the finished datagram's header, and the whole build of a datagram
// that is one linear buffer (private to net/ipv4's output files and UDP's send).
#pragma once
#include <net/ip.h>
#include <net/ip_ident.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/sock.h>
#include <norvo/icmp.h>
#include <norvo/uio.h>
#include <norvo/err.h>
#include "ip_output_internal.h"
#include "route_ident_internal.h"

// A route given no metrics of its own reads the shared defaults, which are all zero: no hop
// limit and no locked MTU. The one-buffer build looks once and reads the MTU, the DF bit and
// the TTL from that look.
static __always_inline bool ip_datagram_default_metrics(const struct dst_entry *dst)
{
	return dst->_metrics == (unsigned long)dst_default_metrics + DST_METRICS_READ_ONLY;
}

// The TTL rule; ip_select_ttl (ip_output.cc) is the same out of line. default_metrics: the
// caller found the route's metrics the defaults.
static __always_inline int __ip_select_ttl(const struct inet_sock *inet,
					   const struct dst_entry *dst, bool default_metrics = false)
{
	if (inet->uc_ttl >= 0)
		return inet->uc_ttl;
	u32 hop = default_metrics ? 0 : dst_metric_raw(dst, RTAX_HOPLIMIT);
	return hop ? (int)hop : READ_ONCE(sysctl_ip_default_ttl);
}

// Inline where every datagram asks; ip_dont_fragment and ip_select_ident_segs (ip_output.cc)
// are the out-of-line forms for the other callers.
static __always_inline bool __ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	u8 mode = inet_sk(sk)->pmtudisc;

	return mode == IP_PMTUDISC_DO ||
	       (mode == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

// With memo_hit_inline (the datagram builders, whose datagrams take a stream identifier), the
// stream this CPU sent last, as it nearly always is, takes its identifiers here; any other is
// __ip_select_ident's. The segment senders (TCP's), whose packets mostly carry DF, keep the
// plain call.
// df_kept: the header carries DF and the packet may not be fragmented anyway.
template <bool memo_hit_inline>
static __always_inline void __ip_select_ident_df(struct net *net, struct iphdr *iph,
						 struct sock *sk, int segs, bool df_kept)
{
	if (df_kept) {
		// A DF packet is never reassembled, so its identifier only has to differ between
		// packets in flight on one connection: the socket's own counter does.
		if (sk && inet_sk(sk)->inet_daddr) {
			struct inet_sock *inet = inet_sk(sk);

			iph->id = htons(inet->inet_id);
			inet->inet_id = (u16)(inet->inet_id + segs);
		} else {
			iph->id = 0;
		}
	} else {
		u32 hash;

		if (memo_hit_inline &&
		    likely(ip_ident_memo_hit(iph->daddr, iph->saddr, ip_ident_key(net, iph), &hash)))
			iph->id = htons((u16)__ip_idents_reserve(hash, segs));
		else
			__ip_select_ident(net, iph, segs);
	}
}

template <bool memo_hit_inline = false>
static __always_inline void __ip_select_ident_segs(struct net *net, struct sk_buff *skb,
						   struct sock *sk, int segs)
{
	struct iphdr *iph = ip_hdr(skb);

	__ip_select_ident_df<memo_hit_inline>(net, iph, sk, segs,
					      (iph->frag_off & htons(IP_DF)) && !skb->ignore_df);
}

// A datagram's fresh buffer: its checksum mode, the cork's timestamp request (which only the
// first buffer carries), and room for the link-layer header, the network headers and the
// fraglen bytes of this buffer. Returns where the network headers end. Both builders pass a
// buffer just allocated, whose set-up left it unsummed (CHECKSUM_NONE, a zero sum) with no
// transmit flags and no time stamp key: only what differs from that is stored.
static inline char *ip_datagram_buffer_start(struct sk_buff *skb, struct inet_cork *cork, int csummode,
				      int hh_len, u32 tskey, int fraglen, int exthdrlen,
				      int fragheaderlen)
{
	static_assert(CHECKSUM_NONE == 0);
	if (csummode != CHECKSUM_NONE)
		skb->ip_summed = (u8)csummode;
	if (cork->tx_flags) {
		skb_shinfo(skb)->tx_flags = cork->tx_flags;
		cork->tx_flags = 0;
	}
	if (tskey)
		skb_shinfo(skb)->tskey = tskey;

	// Both builders allocate the link-layer room and at least this much beyond it: no check.
	// The buffer is empty and linear, its tail at its data: the room is reserved and the bytes
	// put in one step, as skb_reserve and __skb_put would move them, without reading back the
	// length and tail the allocation left or testing again that nothing is paged.
	unsigned char *start = skb->data + hh_len;
	skb->data = start;
	skb->tail = start + fraglen + exthdrlen;
	skb->len = (unsigned int)(fraglen + exthdrlen);
	char *data = (char *)start;
	skb_set_network_header(skb, exthdrlen);
	skb->transport_header = (u16)(skb->network_header + fragheaderlen);
	return data + fragheaderlen + exthdrlen;
}

static inline u32 ip_datagram_tskey(struct sock *sk, const struct inet_cork *cork)
{
	if ((cork->tx_flags & SKBTX_ANY_SW_TSTAMP) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
		return sk->sk_tskey++;
	return 0;
}

// The DF bit of a datagram of `len` bytes; `route_mtu` is the route's MTU when the caller has
// it already, else 0.
static inline __be16 ip_datagram_df(const struct sock *sk, unsigned int len,
				    const struct rtable *rt, unsigned int route_mtu)
{
	u8 mode = inet_sk(sk)->pmtudisc;

	if (mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE ||
	    (len <= (route_mtu ? route_mtu : dst_mtu(&rt->dst)) && __ip_dont_fragment(sk, &rt->dst)))
		return htons(IP_DF);
	return 0;
}

// The option-less header at iph of a finished datagram; `ttl` 0 and `tos` -1 mean the socket's.
// The identifier rule is given the DF bit and the socket's fragmentation mode as worked out
// here, not read back from the header and the buffer just written.
// fresh: the buffer is the one just built, whose ignore_df its set-up left clear.
template <bool fresh = false>
static __always_inline void __ip_datagram_header(struct sock *sk, const struct flowi4 *fl4,
						 struct sk_buff *skb, struct iphdr *iph,
						 const struct rtable *rt, __be16 df, u8 ttl,
						 s16 tos, bool default_metrics)
{
	struct inet_sock *inet = inet_sk(sk);
	bool ignore_df = ip_sk_ignore_df(sk);

	if (!fresh)
		skb->ignore_df = ignore_df;
	else if (ignore_df)
		skb->ignore_df = 1;
	if (!ttl)
		ttl = (u8)(rt->rt_type == RTN_MULTICAST
				   ? inet->mc_ttl
				   : __ip_select_ttl(inet, &rt->dst, default_metrics));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = (u8)((tos != -1) ? tos : inet->tos);
	iph->frag_off = df;
	iph->ttl = ttl;
	iph->protocol = sk->sk_protocol;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	__ip_select_ident_df<true>(sock_net(sk), iph, sk, 1, df && !ignore_df);
}

static inline void ip_datagram_header(struct sock *sk, const struct flowi4 *fl4,
				      struct sk_buff *skb, const struct rtable *rt, __be16 df,
				      u8 ttl, s16 tos)
{
	__ip_datagram_header(sk, fl4, skb, ip_hdr(skb), rt, df, ttl, tos, false);
}

// The packet's own fields once its header is written; the caller's route reference becomes
// the packet's. may_be_icmp: the socket may be a ping socket, whose messages are counted here
// (UDP's send knows its socket is not).
template <bool may_be_icmp = true>
static inline void ip_datagram_hand_over(struct sock *sk, struct sk_buff *skb, struct rtable *rt,
					 s16 tos, char priority)
{
	skb->priority = (tos != -1) ? (u32)priority : sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb_dst_set(skb, &rt->dst);
	if (may_be_icmp && sk->sk_protocol == IPPROTO_ICMP)
		icmp_out_count(sock_net(sk), ((struct icmphdr *)skb_transport_header(skb))->type);
}

// The blocking allocator's way, out of line (ip_output.cc) with its error slot.
extern "C" struct sk_buff *ip_datagram_alloc_wait(struct sock *sk, unsigned int size,
						  unsigned int flags);

// The buffer of a one-buffer datagram in *skbp, or an error. With send space left, no error
// pending and the sending side open, the blocking allocator would take a linear buffer at once;
// that is done here directly. Anything else (waiting, errors) is the blocking allocator's.
static __always_inline int ip_datagram_alloc(struct sock *sk, unsigned int size, unsigned int flags,
					     struct sk_buff **skbp)
{
	struct sk_buff *skb;

	if (likely(!READ_ONCE(sk->sk_err) && !(sk->sk_shutdown & SEND_SHUTDOWN) &&
		   sk_wmem_alloc_get(sk) < sk->sk_sndbuf)) {
		gfp_t gfp = sk->sk_allocation;

		// alloc_skb_spare_first's two steps, the retry flag of a blocking allocation added
		// for the allocator's alone: the spare's take looks at the zone and zeroing flags only.
		skb = skb_spare_take<false, true>(SKB_DATA_ALIGN(size) +
						    SKB_DATA_ALIGN(sizeof(struct skb_shared_info)),
					    gfp);
		if (unlikely(!skb)) {
			skb = __alloc_skb(size, (gfp & __GFP_WAIT) ? gfp | __GFP_REPEAT : gfp, 0);
			if (unlikely(!skb))
				return -ENOBUFS;
		}
		// skb_set_owner_w's steps, without its orphaning: a fresh buffer has no owner.
		skb->sk = sk;
		skb->destructor = sock_wfree;
		if (sk->sk_txhash) {
			skb->hash = sk->sk_txhash;
			skb->l4_hash = 1;
		}
		atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
	} else {
		skb = ip_datagram_alloc_wait(sk, size, flags);
		if (IS_ERR(skb))
			return (int)PTR_ERR(skb);
	}
	*skbp = skb;
	return 0;
}

// In line in the one-buffer datagram build, which every plain UDP send takes and which knows
// whether the device sums the buffer (device_sums: its checksum mode is CHECKSUM_PARTIAL).
static __always_inline int __ip_generic_getfrag_summed(void *from, char *to, int len, int odd,
						       struct sk_buff *skb, bool device_sums)
{
	struct msghdr *msg = (struct msghdr *)from;

	if (copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len)
		return -EFAULT;
	// The checksum of user data is folded in while it is hot, unless the device sums it.
	if (!device_sums)
		skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
	return 0;
}

static __always_inline int __ip_generic_getfrag(void *from, char *to, int len, int odd,
						struct sk_buff *skb)
{
	return __ip_generic_getfrag_summed(from, to, len, odd, skb,
					   skb->ip_summed == CHECKSUM_PARTIAL);
}

// The common uncorked send: a datagram without IP options or extension headers that fits the
// MTU is one linear buffer, the one the general builder would cut and join, built and finished
// here without a cork or a queue. 0 with the datagram in *skbp, where its transport header
// goes in *transport and its checksum mode in *summed; 1 when the datagram needs the general
// builder (nothing is done then); an error, the route given up. Inline in ip_make_skb and in UDP's send, which builds every
// uncorked datagram this way. may_be_icmp as for ip_datagram_hand_over.
template <bool may_be_icmp = true>
static __always_inline int __ip_make_skb_one(struct sock *sk, struct flowi4 *fl4,
					     int getfrag(void *from, char *to, int offset, int len,
							 int odd, struct sk_buff *skb),
					     void *from, int length, int transhdrlen,
					     struct ipcm_cookie *ipc, struct rtable **rtp,
					     unsigned int flags, struct sk_buff **skbp,
					     char **transport, u8 *summed)
{
	struct rtable *rt = *rtp;
	struct net_device *dev = rt->dst.dev;
	const int fragheaderlen = sizeof(struct iphdr);
	int fraglen = length + fragheaderlen;
	bool default_metrics = ip_datagram_default_metrics(&rt->dst);
	unsigned int route_mtu = ipv4_dst_mtu(&rt->dst);
	unsigned int mtu = ip_sk_use_pmtu(sk) ? route_mtu : dev->mtu;
	struct sk_buff *skb;
	char *data;
	int err;

	if (!transhdrlen || ipc->opt || (flags & MSG_MORE) || rt->dst.header_len ||
	    fraglen > (int)mtu || fraglen > (int)IP_MAX_MTU)
		return 1;

	// Only the fields the buffer set-up reads: the time stamp request and its key, which is
	// taken before the allocation as the general builder takes it.
	struct inet_cork cork;
	cork.tx_flags = ipc->tx_flags;
	u32 tskey = ip_datagram_tskey(sk, &cork);
	int hh_len = (int)ll_reserved_space(dev);
	err = ip_datagram_alloc(sk, (unsigned int)(fraglen + rt->dst.trailer_len + hh_len + 15),
				flags, &skb);
	if (unlikely(err))
		goto error;
	{
		// Both bits lie in the low word of the features: only that word is tested.
		static_assert((NETIF_F_IP_CSUM | NETIF_F_HW_CSUM) <= 0xffffffffULL);
		int csummode = ((u32)dev->features & (u32)(NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))
				       ? CHECKSUM_PARTIAL
				       : CHECKSUM_NONE;
		int copy = length - transhdrlen;

		data = ip_datagram_buffer_start(skb, &cork, csummode, hh_len, tskey, fraglen, 0,
						fragheaderlen);
		if (copy > 0 && (likely(getfrag == ip_generic_getfrag)
					 ? __ip_generic_getfrag_summed(from, data + transhdrlen, copy,
								       0, skb,
								       csummode == CHECKSUM_PARTIAL)
					 : getfrag(from, data + transhdrlen, 0, copy, 0, skb)) < 0) {
			kfree_skb(skb);
			err = -EFAULT;
			goto error;
		}
		*summed = (u8)csummode;
	}
	*rtp = NULL;
	{
		// The datagram fits the MTU its mode follows: the route's under don't, want and do;
		// the device's under probe, interface and omit, whose DF bit the size does not
		// decide. So the bit is the mode's, and under want the route's MTU lock.
		u8 mode = inet_sk(sk)->pmtudisc;
		__be16 df = (mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE ||
			     (mode == IP_PMTUDISC_WANT &&
			      (default_metrics || !dst_metric_locked(&rt->dst, RTAX_MTU))))
				    ? htons(IP_DF)
				    : 0;

		__ip_datagram_header<true>(sk, fl4, skb, (struct iphdr *)(data - fragheaderlen), rt,
					   df, ipc->ttl, ipc->tos, default_metrics);
	}
	ip_datagram_hand_over<may_be_icmp>(sk, skb, rt, ipc->tos, ipc->priority);
	*skbp = skb;
	*transport = data;
	return 0;

error:
	// As the general builder's failure: the route is given up with the datagram.
	*rtp = NULL;
	ip_rt_put(rt);
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}

// The same for ip_make_skb: the datagram, NULL for the general builder, or an error pointer.
static __always_inline struct sk_buff *ip_make_skb_one(struct sock *sk, struct flowi4 *fl4,
				       int getfrag(void *from, char *to, int offset, int len,
						   int odd, struct sk_buff *skb),
				       void *from, int length, int transhdrlen,
				       struct ipcm_cookie *ipc, struct rtable **rtp,
				       unsigned int flags)
{
	struct sk_buff *skb;
	char *transport;
	u8 summed;
	int err = __ip_make_skb_one(sk, fl4, getfrag, from, length, transhdrlen, ipc, rtp, flags,
				    &skb, &transport, &summed);

	if (likely(!err))
		return skb;
	return err > 0 ? NULL : (struct sk_buff *)ERR_PTR(err);
}
