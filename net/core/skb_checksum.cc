// Walks of a socket buffer's byte space (linear part, page fragments, fragment list) that do not
// change its shape: Internet checksums and copy-and-sum, the partial-checksum state, scatterlists
// and the block-by-block sequential read used by text search.
//
// Sums of blocks are joined by byte position (csum_block_add): a block that starts at an odd
// offset of the range had its bytes summed in the other lanes. Fragment pages are mapped with
// atomic mappings, one at a time; a sequential read holds one across calls, so it must end or be
// aborted before the caller sleeps. The caller owns the buffer; nothing here locks.
#define pr_fmt(fmt) "skbuff: " fmt
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/highmem.h>
#include <norvo/scatterlist.h>
#include <norvo/textsearch.h>
#include <norvo/printk.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>
#include <norvo/export.h>
#include "skbuff_internal.h"

// Being constexpr lets the case labels in skb_checksum_setup use it. On a little-endian CPU 0x0800
// becomes 0x0008, which is what a 16-bit load of the wire bytes 08 00 gives.
static constexpr __be16 be16(u16 v) { return __builtin_bswap16(v); }

__wsum csum_partial_ext(const void *buff, int len, __wsum sum)
{
	return csum_partial(buff, len, sum);
}

// Adapts csum_block_add to the combine hook. Only the parity of offset matters for this sum, so
// len goes unused.
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len)
{
	(void)len;
	return csum_block_add(csum, csum2, offset);
}

static constexpr struct skb_checksum_ops default_csum_ops = {
	.update = csum_partial_ext,
	.combine = csum_block_add_ext,
};

// Sums a range with the caller's update and combine hooks. The linear piece can only be the first
// of the range, so it continues csum directly; each later piece is summed on its own and joined by
// its position. For the range 200+2 over a 201-byte head, the head gives the byte at position 0
// and the first fragment the byte at position 1, so the fragment's sum is joined at an odd
// position.
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops)
{
	int left = skb_walk_bytes(
		skb, offset, len, [&](const u8 *p, int n) { csum = ops->update(p, n, csum); },
		[&](const u8 *p, int n, int pos) {
			// The piece starts from 0, not from csum: combine may swap the byte lanes of its
			// second argument, and the bytes summed so far must not be swapped with it.
			csum = ops->combine(csum, ops->update(p, n, 0), pos, n);
		},
		[&](const struct sk_buff *member, int off, int n, int pos) {
			// The recursion sums the member as if it began at position 0; pos then places that
			// whole result in the outer range.
			csum = ops->combine(csum, __skb_checksum(member, off, n, 0, ops), pos, n);
			return true;
		});

	// The range must lie within the buffer; a walk that cannot cover it is a caller's bug.
	BUG_ON(left);
	return csum;
}
EXPORT_SYMBOL(__skb_checksum);

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
	return __skb_checksum(skb, offset, len, csum, &default_csum_ops);
}
EXPORT_SYMBOL(skb_checksum);

// Same joining rules as __skb_checksum, but each piece is copied to the output in the same pass
// that sums it. The output must have room for len bytes.
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum)
{
	int left = skb_walk_bytes(
		skb, offset, len,
		[&](const u8 *p, int n) {
			csum = csum_partial_copy_nocheck(p, to, n, csum);
			to += n;
		},
		[&](const u8 *p, int n, int pos) {
			csum = csum_block_add(csum, csum_partial_copy_nocheck(p, to, n, 0), pos);
			to += n;
		},
		[&](const struct sk_buff *member, int off, int n, int pos) {
			csum = csum_block_add(csum, skb_copy_and_csum_bits(member, off, to, n, 0), pos);
			// The recursive call advanced only its own copy of the pointer, so the outer one must
			// still step over the member's bytes.
			to += n;
			return true;
		});

	BUG_ON(left);
	return csum;
}
EXPORT_SYMBOL(skb_copy_and_csum_bits);

// Produces a flat copy of the packet for a device that cannot finish checksums. Bytes before
// csstart are copied without being summed; the rest is summed while copied, including the seed
// already in the checksum field. Without a partial checksum the split is just the end of the head
// and the sum is dropped.
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
	unsigned int csstart = skb->ip_summed == CHECKSUM_PARTIAL
				       ? (unsigned int)skb_checksum_start_offset(skb)
				       : skb_headlen(skb);
	__wsum csum = 0;

	BUG_ON(csstart > skb_headlen(skb));
	skb_copy_from_linear_data(skb, to, csstart);
	if (csstart != skb->len)
		csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, skb->len - csstart, 0);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		// csum_offset counts from csum_start, not from the packet's start: with start 20 and
		// offset 16 the result lands at byte 36. It is written last, over the seed that the copy
		// brought along.
		unsigned int csstuff = csstart + skb->csum_offset;
		__sum16 folded = csum_fold(csum);

		memcpy(to + csstuff, &folded, sizeof(folded));
	}
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);

// Start counts from skb->data, while the stored csum_start counts from the buffer's head, hence
// the added headroom. With a 201-byte head, start 200 and offset 0 are refused, as 200 > 199. The
// signed comparison keeps a head shorter than 2 bytes from wrapping to a huge limit. On refusal
// the buffer is left unchanged.
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	// The 2-byte field must lie in the head, where the device or the stack will fill it in.
	if (unlikely(start > skb_headlen(skb)) ||
	    unlikely((int)start + off > (int)skb_headlen(skb) - 2)) {
		pr_warn_ratelimited("bad partial csum: csum=%u/%u len=%u\n", start, off,
				    skb_headlen(skb));
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = skb_headroom(skb) + start;
	skb->csum_offset = off;
	skb_set_transport_header(skb, start);
	return true;
}
EXPORT_SYMBOL(skb_partial_csum_set);

unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	// The old start is kept because the checksum update after the pull needs to find the bytes
	// that were just removed.
	unsigned char *data = skb->data;

	BUG_ON(len > skb->len);
	__skb_pull(skb, len);
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}
EXPORT_SYMBOL(skb_pull_rcsum);

// ---- Partial-checksum set-up from the packet's own headers ----
//
// The packet starts at data with its network header. Its contents come from outside (a guest's
// driver): every header is made linear, and so bounds-checked, before it is read.

static constexpr unsigned int MAX_IP_HDR_LEN = 128;
static constexpr unsigned int MAX_IPV6_HDR_LEN = 256;
// The TCP data offset is 4 bits of 4-byte words, so at most 15 * 4 = 60 bytes.
static constexpr unsigned int MAX_TCP_HDR_LEN = 60;
static constexpr unsigned int IPV4_HDR_LEN = 20, IPV6_HDR_LEN = 40;
static constexpr unsigned int TCP_HDR_LEN = 20, UDP_HDR_LEN = 8;
static constexpr unsigned int TCP_CHECK_OFF = 16, UDP_CHECK_OFF = 6;
static constexpr u8 PROTO_HOPOPTS = 0, PROTO_TCP = 6, PROTO_UDP = 17, PROTO_ROUTING = 43,
		    PROTO_FRAGMENT = 44, PROTO_AH = 51, PROTO_DSTOPTS = 60;
static constexpr u16 IP_MF_OFFSET = 0x3fff; // more-fragments bit and fragment offset
// Fragment offset in the top 13 bits and the more-fragments bit at the bottom; the two reserved
// bits between them are left out.
static constexpr u16 IP6_MF_OFFSET = 0xfff9;

// Reading byte by byte works at any alignment and on either byte order.
static u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// Off is where the transport header starts, counted from skb->data. Returns the address of the
// checksum field, or an ERR_PTR: -EPROTO for a protocol other than TCP and UDP. The address points
// into the head, so it is good only until something moves the head again.
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off)
{
	int err = -EPROTO;

	switch (proto) {
	case PROTO_TCP:
		err = skb_maybe_pull_tail(skb, off + TCP_HDR_LEN, off + MAX_TCP_HDR_LEN);
		if (err < 0)
			break;
		if (!skb_partial_csum_set(skb, off, TCP_CHECK_OFF)) {
			err = -EPROTO;
			break;
		}
		return (__sum16 *)(skb->data + off + TCP_CHECK_OFF);
	case PROTO_UDP:
		// A UDP header has a fixed size, so the least and the most to pull are the same.
		err = skb_maybe_pull_tail(skb, off + UDP_HDR_LEN, off + UDP_HDR_LEN);
		if (err < 0)
			break;
		if (!skb_partial_csum_set(skb, off, UDP_CHECK_OFF)) {
			err = -EPROTO;
			break;
		}
		return (__sum16 *)(skb->data + off + UDP_CHECK_OFF);
	}
	return (__sum16 *)ERR_PTR(err);
}

// The seed a device completing the partial checksum expects: the pseudo-header sum, folded and
// not complemented.
static void store_seed(__sum16 *field, __sum16 folded)
{
	// The csum_*_magic helpers return the complemented sum; complementing again undoes that.
	__sum16 seed = (__sum16)~folded;

	memcpy(field, &seed, sizeof(seed));
}

static int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
	int err = skb_maybe_pull_tail(skb, IPV4_HDR_LEN, MAX_IP_HDR_LEN);

	if (err < 0)
		return err;
	const u8 *iph = skb->data;
	if (get_be16(iph + 6) & IP_MF_OFFSET)
		return -EPROTO;
	// The header length field counts 4-byte words: 0x45 gives 5 * 4 = 20, and 0x46, with one
	// option word, gives 24.
	unsigned int off = (iph[0] & 0x0f) * 4;
	u8 proto = iph[9];

	__sum16 *csum = skb_checksum_setup_ip(skb, proto, off);
	if (IS_ERR(csum))
		return PTR_ERR(csum);
	if (recalculate) {
		// The pulls may have moved the head.
		iph = skb->data;
		__be32 saddr, daddr;

		memcpy(&saddr, iph + 12, 4);
		memcpy(&daddr, iph + 16, 4);
		store_seed(csum, csum_tcpudp_magic(saddr, daddr, skb->len - off, proto, 0));
	}
	return 0;
}

// Follows the extension header chain to the transport header, keeping off at the header that
// nexthdr names. Each step pulls the bytes it is about to read and takes skb->data afresh, since a
// pull may move the head.
static int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
	unsigned int off = IPV6_HDR_LEN;
	bool fragment = false, done = false;
	int err = skb_maybe_pull_tail(skb, off, MAX_IPV6_HDR_LEN);

	if (err < 0)
		return err;
	u8 nexthdr = skb->data[6];
	unsigned int len = IPV6_HDR_LEN + get_be16(skb->data + 4);

	// Every extension header moves off forward by at least 8 bytes, so the walk ends at an
	// unlisted header type or once off passes the length the packet claims.
	while (off <= len && !done) {
		const u8 *hp;

		switch (nexthdr) {
		case PROTO_DSTOPTS:
		case PROTO_HOPOPTS:
		case PROTO_ROUTING:
			err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			hp = skb->data + off;
			nexthdr = hp[0];
			// The length byte counts 8-byte units beyond the first: 0 means 8 bytes, taking off
			// from 40 to 48.
			off += (hp[1] + 1) * 8;
			break;
		case PROTO_AH:
			err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			hp = skb->data + off;
			nexthdr = hp[0];
			// AH counts differently, in 4-byte words less two: a length byte of 4 means (4 + 2) *
			// 4 = 24 bytes.
			off += (hp[1] + 2) * 4;
			break;
		case PROTO_FRAGMENT:
			err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
			if (err < 0)
				return err;
			hp = skb->data + off;
			// A fragment header with offset 0 and no more fragments still holds a whole packet, so
			// only a real fragment is marked for refusal.
			if (get_be16(hp + 2) & IP6_MF_OFFSET)
				fragment = true;
			nexthdr = hp[0];
			off += 8;
			break;
		default:
			done = true;
			break;
		}
	}
	// Not done means the chain ran past the claimed length without reaching a transport header.
	if (!done || fragment)
		return -EPROTO;

	__sum16 *csum = skb_checksum_setup_ip(skb, nexthdr, off);
	if (IS_ERR(csum))
		return PTR_ERR(csum);
	if (recalculate) {
		// Taken only after skb_checksum_setup_ip, whose pull may have moved the head.
		const struct in6_addr *saddr = (const struct in6_addr *)(skb->data + 8);
		const struct in6_addr *daddr = (const struct in6_addr *)(skb->data + 24);

		store_seed(csum, csum_ipv6_magic(saddr, daddr, skb->len - off, nexthdr, 0));
	}
	return 0;
}

// With recalculate the pseudo-header seed is written into the checksum field; without it the field
// keeps what the packet carried. A failure may leave more of the packet linear, but the checksum
// state is untouched, because skb_partial_csum_set writes it only after the last check that can
// fail.
int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
	switch (skb->protocol) {
	case be16(0x0800):
		return skb_checksum_setup_ipv4(skb, recalculate);
	case be16(0x86dd):
		return skb_checksum_setup_ipv6(skb, recalculate);
	default:
		return -EPROTO;
	}
}
EXPORT_SYMBOL(skb_checksum_setup);

// ---- Scatterlists ----

static int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int elt = 0;
	int left = skb_walk_pieces(
		skb, offset, len,
		[&](u8 *p, int n) {
			sg_set_buf(&sg[elt], p, n);
			elt++;
		},
		[&](const skb_frag_t *f, int off, int n, int) {
			sg_set_page(&sg[elt], skb_frag_page(f), n, off);
			elt++;
		},
		[&](struct sk_buff *member, int off, int n, int) {
			// The member's entries go straight after those written so far, and its count moves elt
			// past them.
			elt += __skb_to_sgvec(member, sg + elt, off, n);
			return true;
		});

	BUG_ON(left);
	return elt;
}

// Sets no end mark, so the caller can add further entries behind these.
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	return __skb_to_sgvec(skb, sg, offset, len);
}
EXPORT_SYMBOL(skb_to_sgvec_nomark);

// The range must yield at least one entry, since the mark goes on the last one written.
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
	int nsg = __skb_to_sgvec(skb, sg, offset, len);

	sg_mark_end(&sg[nsg - 1]);
	return nsg;
}
EXPORT_SYMBOL(skb_to_sgvec);

// ---- Sequential reads ----

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to,
			  struct skb_seq_state *st)
{
	st->lower_offset = from;
	st->upper_offset = to;
	st->root_skb = st->cur_skb = skb;
	// stepped_offset is the number of bytes in the pieces already left behind, so a position less
	// stepped_offset is the place within the current piece.
	st->frag_idx = st->stepped_offset = 0;
	st->frag_data = NULL;
}
EXPORT_SYMBOL(skb_prepare_seq_read);

static void skb_seq_unmap(struct skb_seq_state *st)
{
	if (st->frag_data) {
		kunmap_atomic(st->frag_data);
		st->frag_data = NULL;
	}
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
	unsigned int abs_offset = consumed + st->lower_offset;

	// Reaching the end drops the mapping here, so a read carried through to 0 needs no abort.
	if (unlikely(abs_offset >= st->upper_offset)) {
		skb_seq_unmap(st);
		return 0;
	}
	for (;;) {
		struct sk_buff *cur = st->cur_skb;
		unsigned int block_limit = skb_headlen(cur) + st->stepped_offset;

		if (abs_offset < block_limit && !st->frag_data) {
			*data = cur->data + (abs_offset - st->stepped_offset);
			return block_limit - abs_offset;
		}
		// Past the linear part: it counts once, when the walk first leaves it.
		if (st->frag_idx == 0 && !st->frag_data)
			st->stepped_offset += skb_headlen(cur);

		while (st->frag_idx < skb_shinfo(cur)->nr_frags) {
			const skb_frag_t *frag = &skb_shinfo(cur)->frags[st->frag_idx];

			block_limit = skb_frag_size(frag) + st->stepped_offset;
			if (abs_offset < block_limit) {
				// A caller that consumed only part of the block comes back to the same fragment,
				// whose mapping is still held and is used again.
				if (!st->frag_data)
					st->frag_data = (u8 *)kmap_atomic(skb_frag_page(frag));
				*data = st->frag_data + frag->page_offset +
					(abs_offset - st->stepped_offset);
				return block_limit - abs_offset;
			}
			skb_seq_unmap(st);
			st->frag_idx++;
			st->stepped_offset += skb_frag_size(frag);
		}
		skb_seq_unmap(st);

		// The root leads to its fragment list and a member to its next sibling. The root's own
		// next pointer is not followed, as it is no part of this buffer's bytes.
		if (st->root_skb == cur && skb_has_frag_list(st->root_skb))
			st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
		else if (cur != st->root_skb && cur->next)
			st->cur_skb = cur->next;
		else
			return 0;
		// Index 0 with nothing mapped marks a buffer whose linear part has not been counted yet.
		st->frag_idx = 0;
	}
}
EXPORT_SYMBOL(skb_seq_read);

void skb_abort_seq_read(struct skb_seq_state *st)
{
	skb_seq_unmap(st);
}
EXPORT_SYMBOL(skb_abort_seq_read);

// The read state lives inside the search state's own scratch area, so the hooks need no
// allocation; the assertion stops the build if it no longer fits.
static struct skb_seq_state *ts_skb_cb(struct ts_state *state)
{
	static_assert(sizeof(struct skb_seq_state) <= sizeof(state->cb));
	return (struct skb_seq_state *)state->cb;
}

static unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text,
					  struct ts_config *conf, struct ts_state *state)
{
	(void)conf;
	return skb_seq_read(offset, text, ts_skb_cb(state));
}

// A search that stops at a match can leave a fragment mapped; this releases it.
static void skb_ts_finish(struct ts_config *conf, struct ts_state *state)
{
	(void)conf;
	skb_abort_seq_read(ts_skb_cb(state));
}

// The result counts from the lower offset, not from the packet's start; UINT_MAX means no match.
// The hooks in the caller's config are overwritten on each call, while the position of the read
// stays in the local state.
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to,
			   struct ts_config *config)
{
	struct ts_state state;

	config->get_next_block = skb_ts_get_next_block;
	config->finish = skb_ts_finish;
	skb_prepare_seq_read(skb, from, to, ts_skb_cb(&state));
	unsigned int ret = textsearch_find(config, &state);
	return ret <= to - from ? ret : UINT_MAX;
}
EXPORT_SYMBOL(skb_find_text);
