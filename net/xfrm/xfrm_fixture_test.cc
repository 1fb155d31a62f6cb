// The shared pieces of the IPsec suites' fixture (see xfrm_fixture.h).
#include "xfrm_fixture.h"
#include <net/ip.h>
#include <norvo/skbuff.h>

// Supplies a transform for protocol 51 that stamps and verifies a check value without encrypting,
// and registers it with transport and tunnel modes for IPv4. Output and input share one header
// layout and one checksum, so a packet built by either xfx_ah_header or the output path passes
// input unchanged. The global control block counts calls and can park one packet per direction
// until a case resumes it.
struct xfx_km xfx_km_current;

static int xfx_type_init(struct xfrm_state *x)
{
	x->props.header_len = XFX_AH_HLEN;
	return 0;
}

struct xfx_ah_ctl xfx_ah;

// Order-sensitive rolling sum, wrapping modulo 2^32; an empty payload yields the seed, and a
// single byte 1 yields 23130 * 31 + 1 = 717031.
static u32 xfx_ah_icv(const u8 *p, unsigned int len)
{
	u32 sum = 0x5a5a;

	while (len--)
		sum = sum * 31 + *p++;
	return sum;
}

void xfx_ah_header(u8 *hdr, u8 nexthdr, __be32 spi, u32 seq, const u8 *payload, unsigned int len)
{
	memset(hdr, 0, XFX_AH_HLEN);
	hdr[0] = nexthdr;
	// AH counts its length in 32-bit words minus two: 24 / 4 - 2 = 4.
	hdr[1] = XFX_AH_HLEN / 4 - 2;
	*(__be32 *)(hdr + 4) = spi;
	*(__be32 *)(hdr + 8) = htonl(seq);
	*(__be32 *)(hdr + XFX_AH_ICV_OFF) = htonl(xfx_ah_icv(payload, len));
}

static int xfx_ah_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct iphdr *iph;
	u8 *hdr, *proto;

	if (skb_linearize(skb))
		return -ENOMEM;
	hdr = skb_transport_header(skb);
	proto = skb_mac_header(skb);
	if (hdr + XFX_AH_HLEN > skb_tail_pointer(skb))
		return -EINVAL;
	xfx_ah_header(hdr, *proto, x->id.spi, XFRM_SKB_CB(skb)->seq.output.low, hdr + XFX_AH_HLEN,
		      skb_tail_pointer(skb) - (hdr + XFX_AH_HLEN));
	*proto = IPPROTO_AH;
	iph = ip_hdr(skb);
	// The length must be final before ip_send_check, which sums over it.
	iph->tot_len = htons(skb_tail_pointer(skb) - skb_network_header(skb));
	ip_send_check(iph);
	xfx_ah.outputs++;
	if (xfx_ah.output_async) {
		// One-shot: later packets complete synchronously again.
		xfx_ah.output_async = false;
		xfx_ah.held_out = skb;
		return -EINPROGRESS;
	}
	return 0;
}

static int xfx_ah_input(struct xfrm_state *, struct sk_buff *skb)
{
	unsigned int before;
	u8 *hdr;
	u8 nexthdr;

	if (skb_linearize(skb) || skb->len < XFX_AH_HLEN)
		return -EINVAL;
	hdr = skb->data;
	xfx_ah.inputs++;
	// xfrm_input counts -EBADMSG, unlike other errors, in the SA's integrity_failed.
	if (ntohl(*(__be32 *)(hdr + XFX_AH_ICV_OFF)) !=
	    xfx_ah_icv(hdr + XFX_AH_HLEN, skb->len - XFX_AH_HLEN))
		return -EBADMSG;
	nexthdr = hdr[0];
	before = skb->data - skb_network_header(skb);
	__skb_pull(skb, XFX_AH_HLEN);
	// With a 20-byte IP header, data moves from offset 20 to 44 and the transport header lands at
	// 24, so the moved IP header ends exactly at the payload.
	skb_set_transport_header(skb, -(int)before);
	if (xfx_ah.input_async) {
		xfx_ah.input_async = false;
		xfx_ah.held = skb;
		xfx_ah.held_nexthdr = nexthdr;
		return -EINPROGRESS;
	}
	return nexthdr;
}

static const struct xfrm_type xfx_type_ah = {
	.description = "ktest-AH",
	.proto = IPPROTO_AH,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = xfx_type_init,
	.input = xfx_ah_input,
	.output = xfx_ah_output,
};

static struct xfrm_mode xfx_mode_transport = { .encap = XFRM_MODE_TRANSPORT };
static struct xfrm_mode xfx_mode_tunnel = { .encap = XFRM_MODE_TUNNEL,
					    .flags = XFRM_MODE_FLAG_TUNNEL };

// The IPv4 state family is the system's own, registered with the routes at boot: states get
// their selectors and templates from it as everywhere else.
void xfx_engine_ready(void)
{
	// Slots the system already filled keep their owners: -EEXIST is fine here.
	xfrm_register_type(&xfx_type_ah, AF_INET);
	xfrm_register_mode(&xfx_mode_transport, AF_INET);
	xfrm_register_mode(&xfx_mode_tunnel, AF_INET);
}
