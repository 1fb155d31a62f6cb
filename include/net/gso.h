// What the protocol layers of segmentation and receive-coalescing offload share with the device
// layer's generic segmenter: the control block of a buffer being segmented, the offsets of the
// headers inside an encapsulation, and the checksum arithmetic both directions need.
//
// Header offsets count from head, as the outer ones do. A segment summed in software carries in
// csum the sum of its bytes from SKB_GSO_CB()->csum_start on; each layer that finishes a checksum
// over its own header moves csum_start back to that header, so the layer outside it can extend
// the same sum instead of summing the payload again.
#pragma once
#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/checksum.h>
#include <net/gro.h>

// The control block of a buffer being segmented, behind the 32 bytes the IP layers use.
struct skb_gso_cb {
	int mac_offset; // head room when segmentation began: where the outermost header starts
	int encap_level; // header bytes of the IP layers passed so far: above 0 inside an outer one
	u16 csum_start; // from head: where the sum in csum of a software-summed segment begins
};
#define SKB_SGO_CB_OFFSET 32
#define SKB_GSO_CB(skb) ((struct skb_gso_cb *)((skb)->cb + SKB_SGO_CB_OFFSET))

// ---- Inner headers of an encapsulated buffer ----

static inline unsigned char *skb_inner_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_mac_header;
}
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_network_header;
}
static inline unsigned char *skb_inner_transport_header(const struct sk_buff *skb)
{
	return skb->head + skb->inner_transport_header;
}
static inline void skb_set_inner_mac_header(struct sk_buff *skb, const int offset)
{
	skb->inner_mac_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_set_inner_network_header(struct sk_buff *skb, const int offset)
{
	skb->inner_network_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_set_inner_transport_header(struct sk_buff *skb, const int offset)
{
	skb->inner_transport_header = (u16)(skb->data - skb->head + offset);
}
static inline int skb_inner_network_offset(const struct sk_buff *skb)
{
	return skb_inner_network_header(skb) - skb->data;
}
static inline int skb_inner_mac_offset(const struct sk_buff *skb)
{
	return skb_inner_mac_header(skb) - skb->data;
}
// Bytes of outer headers in front of the link-layer header being segmented: a tunnel layer has
// moved the link header inward (and cleared the encapsulation mark) before the inner packet is
// cut, and the generic segmenter copies these outer bytes onto every segment too.
// Only a buffer that entered through the device layer's segmentation (a protocol layer passed,
// the control block set up) can have moved its link header.
static inline int skb_tnl_header_len(const struct sk_buff *skb)
{
	if (!SKB_GSO_CB(skb)->encap_level)
		return 0;
	return skb->mac_header - SKB_GSO_CB(skb)->mac_offset;
}
// The current headers become the inner ones: a tunnel is about to put its own in front.
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
	skb->inner_mac_header = skb->mac_header;
	skb->inner_network_header = skb->network_header;
	skb->inner_transport_header = skb->transport_header;
}

// ---- Checksum arithmetic ----

// Replaces a 16-bit word covered by a folded checksum without summing the rest again.
static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to)
{
	__wsum s = csum_sub(~(__wsum)(u16)*sum, (__wsum)(u16)from);

	*sum = csum_fold(csum_add(s, (__wsum)(u16)to));
}

// The checksum of a software-summed segment from its transport header on, the header as it is
// now (its checksum field holding whatever seed the protocol wants summed). The header becomes
// part of the running sum, which the returned value does not yet cover: the caller stores the
// value with gso_store_checksum.
static inline __sum16 gso_make_checksum(struct sk_buff *skb)
{
	int plen = SKB_GSO_CB(skb)->csum_start - skb_headroom(skb) - skb_transport_offset(skb);

	return csum_fold(csum_partial(skb_transport_header(skb), plen, skb->csum));
}

// Stores a checksum gso_make_checksum returned and moves the running sum back to the transport
// header, covering the header as it now is, for a layer outside this one.
static inline void gso_store_checksum(struct sk_buff *skb, __sum16 *field, __sum16 check)
{
	int plen = SKB_GSO_CB(skb)->csum_start - skb_headroom(skb) - skb_transport_offset(skb);

	*field = check;
	skb->csum = csum_partial(skb_transport_header(skb), plen, skb->csum);
	SKB_GSO_CB(skb)->csum_start = (u16)(skb_transport_header(skb) - skb->head);
}

// ---- Receive coalescing: checksums met on the way in ----

// Keeps a coalescing sum covering only what lies behind the headers already looked at.
static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start,
					  unsigned int len)
{
	if (NAPI_GRO_CB(skb)->csum_valid)
		NAPI_GRO_CB(skb)->csum =
			csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, len, 0));
}

// One more checksum of the packet is known good; the normal path then skips it.
static inline void skb_gro_incr_csum_unnecessary(struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->csum_cnt > 0) {
		// The device vouched for this one.
		NAPI_GRO_CB(skb)->csum_cnt--;
		return;
	}
	if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		if (skb->csum_level < SKB_MAX_CSUM_LEVEL)
			skb->csum_level++;
	} else if (skb->ip_summed == CHECKSUM_NONE) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		skb->csum_level = 0;
	}
}

// Validates the checksum of the layer at the coalescing offset (pseudo-header sum psum; a zero
// check field means "no checksum" when zero_okay): 0 when right or not to be checked. A wrong one
// marks the packet so that the normal path does not trust it either.
static inline __sum16 skb_gro_checksum_validate(struct sk_buff *skb, bool zero_okay,
						__sum16 check, __wsum psum)
{
	__sum16 ret = 0;

	if ((skb->ip_summed != CHECKSUM_PARTIAL ||
	     skb_checksum_start_offset(skb) < (int)skb_gro_offset(skb)) &&
	    NAPI_GRO_CB(skb)->csum_cnt == 0 && (!zero_okay || check)) {
		if (!(NAPI_GRO_CB(skb)->csum_valid &&
		      !csum_fold(csum_add(psum, NAPI_GRO_CB(skb)->csum)))) {
			NAPI_GRO_CB(skb)->csum = psum;
			ret = __skb_gro_checksum_complete(skb);
		}
	}
	if (ret) {
		if (skb->ip_summed == CHECKSUM_NONE || skb->ip_summed == CHECKSUM_UNNECESSARY)
			skb->csum_bad = 1;
	} else {
		skb_gro_incr_csum_unnecessary(skb);
	}
	return ret;
}

// A checksum the device counted as good says the sum of this layer is the complement of its
// pseudo-header sum: keep that as the coalescing sum so that inner layers can use it.
static inline void skb_gro_checksum_try_convert(struct sk_buff *skb, __sum16 check, __wsum psum)
{
	if (NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid && check) {
		NAPI_GRO_CB(skb)->csum = ~psum;
		NAPI_GRO_CB(skb)->csum_valid = 1;
	}
}

// What inner_protocol of an encapsulated buffer holds.
#define ENCAP_TYPE_ETHER 0 // inner_protocol: the Ethernet type of an inner frame
#define ENCAP_TYPE_IPPROTO 1 // inner_ipproto: the IP protocol number of an inner packet

// A computed UDP checksum of zero goes on the wire as all ones: zero means "none".
#define CSUM_MANGLED_0 ((__sum16)0xffff)

// Puts an encapsulated buffer back as it was before its outer headers were pulled for
// segmentation that then failed.
static inline void skb_gso_error_unwind(struct sk_buff *skb, __be16 protocol, int pulled_hlen,
					u16 mac_offset, int mac_len)
{
	skb->protocol = protocol;
	skb->encapsulation = 1;
	__skb_push(skb, pulled_hlen);
	skb_reset_transport_header(skb);
	skb->mac_header = mac_offset;
	skb->network_header = (u16)(skb->mac_header + mac_len);
	skb->mac_len = (u16)mac_len;
}
