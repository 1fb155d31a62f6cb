// Read-only walkers over a packet's IPv6 extension-header chain, for any code that needs the
// upper-layer header or one particular header: ipv6_skip_exthdr, ipv6_find_hdr, ipv6_find_tlv.
//
// The chain is outside input: every header is read through skb_header_pointer (copying the few
// bytes it needs from a non-linear packet) and a header that cannot be read ends the walk with
// an error, never with a read past the data.
#include <net/ipv6.h>
#include <norvo/skbuff.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>

bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}
EXPORT_SYMBOL(ipv6_ext_hdr);

// Length of the extension header hp of type nexthdr (not a fragment header).
static int ipv6_exthdr_len(u8 nexthdr, const struct ipv6_opt_hdr *hp)
{
	return nexthdr == NEXTHDR_AUTH ? ipv6_authlen(hp) : ipv6_optlen(hp);
}

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;

	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		struct ipv6_opt_hdr _hdr;
		const struct ipv6_opt_hdr *hp;
		int hdrlen;

		if (nexthdr == NEXTHDR_NONE)
			return -1;
		hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, start, sizeof(_hdr), &_hdr);
		if (!hp)
			return -1;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 _frag_off;
			const __be16 *fp;

			fp = (const __be16 *)skb_header_pointer(
				skb, start + (int)offsetof(struct frag_hdr, frag_off), sizeof(_frag_off),
				&_frag_off);
			if (!fp)
				return -1;
			*frag_offp = *fp;
			// A non-first fragment carries no further headers to walk.
			if (ntohs(*frag_offp) & ~0x7)
				break;
			hdrlen = 8;
		} else {
			hdrlen = ipv6_exthdr_len(nexthdr, hp);
		}
		nexthdr = hp->nexthdr;
		start += hdrlen;
	}
	*nexthdrp = nexthdr;
	return start;
}
EXPORT_SYMBOL(ipv6_skip_exthdr);

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
	const unsigned char *nh = skb_network_header(skb);
	int packet_len = (int)(skb_tail_pointer(skb) - skb_network_header(skb));
	const struct ipv6_opt_hdr *hdr;
	int len;

	if (offset + 2 > packet_len)
		goto bad;
	hdr = (const struct ipv6_opt_hdr *)(nh + offset);
	len = ipv6_optlen(hdr);
	if (offset + len > packet_len)
		goto bad;

	offset += 2;
	len -= 2;
	while (len > 0) {
		int opttype = nh[offset];
		int optlen;

		if (opttype == type)
			return offset;
		if (opttype == IPV6_TLV_PAD1) {
			optlen = 1;
		} else {
			if (len < 2)
				goto bad;
			optlen = nh[offset + 1] + 2;
			if (optlen > len)
				goto bad;
		}
		offset += optlen;
		len -= optlen;
	}
bad:
	return -1;
}
EXPORT_SYMBOL_GPL(ipv6_find_tlv);

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target,
		  unsigned short *fragoff, int *flags)
{
	unsigned int start = (unsigned int)skb_network_offset(skb) + sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	bool found;

	if (fragoff)
		*fragoff = 0;

	if (*offset) {
		struct ipv6hdr _ip6;
		const struct ipv6hdr *ip6;

		ip6 = (const struct ipv6hdr *)skb_header_pointer(skb, (int)*offset, sizeof(_ip6), &_ip6);
		if (!ip6 || ip6->version != 6) {
			pr_err("IPv6 header not found\n");
			return -EBADMSG;
		}
		start = *offset + sizeof(struct ipv6hdr);
		nexthdr = ip6->nexthdr;
	}

	do {
		struct ipv6_opt_hdr _hdr;
		const struct ipv6_opt_hdr *hp;
		unsigned int hdrlen;

		found = (nexthdr == target);

		if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}

		hp = (const struct ipv6_opt_hdr *)skb_header_pointer(skb, (int)start, sizeof(_hdr), &_hdr);
		if (!hp)
			return -EBADMSG;

		if (nexthdr == NEXTHDR_ROUTING) {
			struct ipv6_rt_hdr _rh;
			const struct ipv6_rt_hdr *rh;

			rh = (const struct ipv6_rt_hdr *)skb_header_pointer(skb, (int)start, sizeof(_rh),
									    &_rh);
			if (!rh)
				return -EBADMSG;
			if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
				found = false;
		}

		if (nexthdr == NEXTHDR_FRAGMENT) {
			unsigned short _frag_off;
			const __be16 *fp;

			if (flags) // a fragment header was crossed
				*flags |= IP6_FH_F_FRAG;
			fp = (const __be16 *)skb_header_pointer(
				skb, (int)(start + offsetof(struct frag_hdr, frag_off)), sizeof(_frag_off),
				&_frag_off);
			if (!fp)
				return -EBADMSG;

			_frag_off = ntohs(*fp) & ~0x7;
			if (_frag_off) {
				if (target < 0 && ((!ipv6_ext_hdr(hp->nexthdr)) || hp->nexthdr == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = _frag_off;
					return hp->nexthdr;
				}
				return -ENOENT;
			}
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			if (flags && (*flags & IP6_FH_F_AUTH) && (target < 0))
				break;
			hdrlen = (unsigned int)ipv6_authlen(hp);
		} else {
			hdrlen = (unsigned int)ipv6_optlen(hp);
		}

		if (!found) {
			nexthdr = hp->nexthdr;
			start += hdrlen;
		}
	} while (!found);

	*offset = start;
	return nexthdr;
}
EXPORT_SYMBOL(ipv6_find_hdr);
