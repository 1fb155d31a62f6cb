// Generic receive offload helpers for the protocols' GRO handlers: where in a buffer the headers
// not yet examined start, and reading them from the first page fragment when they lie there.
#pragma once
#include <norvo/netdevice.h>
#include <norvo/skbuff.h>

// The linear room of napi_get_frags' spare buffer: every header GRO may have to pull.
#define GRO_MAX_HEAD 304

static inline unsigned int skb_gro_offset(const struct sk_buff *skb)
{
	return NAPI_GRO_CB(skb)->data_offset;
}

static inline unsigned int skb_gro_len(const struct sk_buff *skb)
{
	return skb->len - NAPI_GRO_CB(skb)->data_offset;
}

static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len)
{
	NAPI_GRO_CB(skb)->data_offset += len;
}

static inline void *skb_gro_header_fast(struct sk_buff *skb, unsigned int offset)
{
	return (char *)NAPI_GRO_CB(skb)->frag0 + offset;
}

static inline int skb_gro_header_hard(struct sk_buff *skb, unsigned int hlen)
{
	return NAPI_GRO_CB(skb)->frag0_len < hlen;
}

// The headers are not all in the first fragment: pull them into the linear area.
static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen,
					unsigned int offset)
{
	if (!pskb_may_pull(skb, hlen))
		return NULL;
	NAPI_GRO_CB(skb)->frag0 = NULL;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	return skb->data + offset;
}

static inline void *skb_gro_network_header(struct sk_buff *skb)
{
	unsigned char *base = (unsigned char *)NAPI_GRO_CB(skb)->frag0;

	return (base ? base : skb->data) + skb_network_offset(skb);
}

extern "C" {
int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb);
}
