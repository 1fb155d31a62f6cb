// Checksums over a buffer's byte space against sums computed here byte by byte, the
// partial-checksum state, checksum set-up from packet headers, scatterlists and sequential reads.
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/scatterlist.h>
#include <norvo/textsearch.h>
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/uio.h>
#include <norvo/socket.h>
#include "skb_fixture.h"

static struct ktest_mem before;

// Odd sizes everywhere, so that blocks start at odd positions of the range.
static const struct skb_fx_shape odd = {
	.headroom = 32, .headlen = 201, .nfrags = 2, .frag = { 999, 301 },
	.nlist = 2, .list = { 501, 77 },
};

// The Internet checksum of pattern bytes [from, from + len), as this machine keeps it: 16-bit
// words in memory order (first byte low), summed with end-around carry, folded, complemented.
static __sum16 ref_csum(unsigned int from, unsigned int len)
{
	u32 sum = 0;

	for (unsigned int i = 0; i < len; i++) {
		u32 b = skb_fx_byte(from + i);
		sum += (i & 1) ? b << 8 : b;
	}
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (__sum16)~sum;
}

static const struct {
	int offset;
	int len;
} ranges[] = {
	{ 0, 2079 },   // everything
	{ 3, 1500 },   // odd start in the head, on through both fragments
	{ 200, 2 },    // the head's last byte and the first fragment's first
	{ 1199, 600 }, // the second fragment into the list
	{ 1501, 578 }, // the list alone, to its end
	{ 2078, 1 },
};

static void checksum_matches_flat_sum(struct ktest *t)
{
	static u8 flat[2100];

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(odd);
	KTEST_ASSERT(t, skb);
	KTEST_ASSERT(t, skb->len == 2079);
	for (const auto &r : ranges) {
		__sum16 want = ref_csum(r.offset, r.len);

		KTEST_EXPECT_MSG(t, csum_fold(skb_checksum(skb, r.offset, r.len, 0)) == want,
				 "checksum %d+%d", r.offset, r.len);
		memset(flat, 0, sizeof(flat));
		__wsum s = skb_copy_and_csum_bits(skb, r.offset, flat, r.len, 0);
		KTEST_EXPECT_MSG(t, csum_fold(s) == want, "copy-and-sum %d+%d", r.offset, r.len);
		bool same = true;
		for (int i = 0; i < r.len; i++)
			same &= flat[i] == skb_fx_byte(r.offset + i);
		KTEST_EXPECT_MSG(t, same, "copy-and-sum %d+%d: bytes", r.offset, r.len);
	}
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

static void partial_checksum_state(struct ktest *t)
{
	static u8 flat[2100];
	struct ktest_log log;

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(odd);
	KTEST_ASSERT(t, skb);

	// No room for the 2-byte field at the head's last byte.
	ktest_log_start(&log);
	KTEST_EXPECT(t, !skb_partial_csum_set(skb, odd.headlen - 1, 0));
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "skbuff: bad partial csum: csum=200/0 len=201"), 1);

	// A device without checksum offload: the copy carries the finished checksum.
	KTEST_ASSERT(t, skb_partial_csum_set(skb, 20, 16));
	KTEST_EXPECT_EQ(t, skb->csum_start, odd.headroom + 20);
	KTEST_EXPECT(t, skb_transport_header(skb) == skb->data + 20);
	skb_copy_and_csum_dev(skb, flat);
	__sum16 field;
	memcpy(&field, flat + 36, 2);
	KTEST_EXPECT_EQ(t, field, ref_csum(20, skb->len - 20));
	bool same = true;
	for (unsigned int i = 0; i < skb->len; i++)
		if (i != 36 && i != 37)
			same &= flat[i] == skb_fx_byte(i);
	KTEST_EXPECT(t, same);
	kfree_skb(skb);

	// Pulling keeps a complete sum right; a partial start pulled away drops to none.
	skb = skb_fx_linear(0, 300, 0);
	KTEST_ASSERT(t, skb);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, skb->len, 0);
	skb_pull_rcsum(skb, 14);
	KTEST_EXPECT_EQ(t, csum_fold(skb->csum), ref_csum(14, 286));
	KTEST_ASSERT(t, skb_partial_csum_set(skb, 4, 6));
	skb_pull_rcsum(skb, 10);
	KTEST_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- Checksum set-up ----

static void put_be16(u8 *p, u16 v)
{
	p[0] = v >> 8;
	p[1] = (u8)v;
}

// IPv4 header (20 bytes) with protocol and fragment field.
static unsigned int build_ipv4(u8 *p, u8 proto, u16 frag, unsigned int payload)
{
	memset(p, 0, 20);
	p[0] = 0x45;
	put_be16(p + 2, 20 + payload);
	put_be16(p + 6, frag);
	p[8] = 64;
	p[9] = proto;
	const u8 addrs[8] = { 10, 0, 2, 15, 192, 0, 2, 1 };
	memcpy(p + 12, addrs, 8);
	return 20;
}

// IPv6 header (40 bytes), optionally followed by an 8-byte hop-by-hop header.
static unsigned int build_ipv6(u8 *p, u8 proto, bool hop, unsigned int payload)
{
	memset(p, 0, hop ? 48 : 40);
	p[0] = 0x60;
	put_be16(p + 4, payload + (hop ? 8 : 0));
	p[6] = hop ? 0 : proto;
	p[7] = 64;
	for (int i = 0; i < 32; i++)
		p[8 + i] = (u8)(0x20 + i);
	if (!hop)
		return 40;
	p[40] = proto;
	return 48;
}

// The pseudo-header sum the set-up stores as seed, in network order: addresses as 16-bit
// big-endian words, the protocol and the upper-layer length, folded, not complemented.
static u16 ref_seed(const u8 *addrs, unsigned int addr_len, u8 proto, unsigned int len)
{
	u32 sum = proto + len;

	for (unsigned int i = 0; i < addr_len; i += 2)
		sum += addrs[i] << 8 | addrs[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

static void checksum_setup(struct ktest *t)
{
	static const struct {
		const char *what;
		bool v6, hop;
		u8 proto;
		u16 frag;
		int ret;
		unsigned int start, offset; // from data
	} cases[] = {
		{ "IPv4 TCP", false, false, 6, 0, 0, 20, 16 },
		{ "IPv4 UDP", false, false, 17, 0, 0, 20, 6 },
		{ "IPv4 more fragments", false, false, 6, 0x2000, -EPROTO, 0, 0 },
		{ "IPv4 later fragment", false, false, 6, 0x0010, -EPROTO, 0, 0 },
		{ "IPv4 ICMP", false, false, 1, 0, -EPROTO, 0, 0 },
		{ "IPv6 TCP", true, false, 6, 0, 0, 40, 16 },
		{ "IPv6 hop-by-hop TCP", true, true, 6, 0, 0, 48, 16 },
		{ "IPv6 hop-by-hop UDP", true, true, 17, 0, 0, 48, 6 },
	};
	static u8 pkt[200];
	const unsigned int payload = 40;

	ktest_mem_take(&before);
	for (const auto &c : cases) {
		unsigned int hlen = c.v6 ? build_ipv6(pkt, c.proto, c.hop, payload)
				       : build_ipv4(pkt, c.proto, c.frag, payload);
		for (unsigned int i = 0; i < payload; i++)
			pkt[hlen + i] = (u8)i;

		// 12 bytes in the head, the rest in a fragment: every header must be pulled.
		struct sk_buff *skb = alloc_skb(64 + 12, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_reserve(skb, 64);
		memcpy(skb_put(skb, 12), pkt, 12);
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		memcpy(page_address(page), pkt + 12, hlen + payload - 12);
		skb_add_rx_frag(skb, 0, page, 0, hlen + payload - 12, PAGE_SIZE);
		skb->protocol = __builtin_bswap16(c.v6 ? 0x86dd : 0x0800);

		int ret = skb_checksum_setup(skb, true);
		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: %d", c.what, ret);
		if (c.ret) {
			KTEST_EXPECT_MSG(t, skb->ip_summed == CHECKSUM_NONE, "%s: state changed", c.what);
		} else {
			KTEST_EXPECT_MSG(t, skb->ip_summed == CHECKSUM_PARTIAL, "%s: not partial", c.what);
			KTEST_EXPECT_MSG(t, skb_checksum_start_offset(skb) == (int)c.start,
					 "%s: start %d", c.what, skb_checksum_start_offset(skb));
			KTEST_EXPECT_MSG(t, skb->csum_offset == c.offset, "%s: offset %u", c.what,
					 skb->csum_offset);
			const u8 *field = skb->data + c.start + c.offset;
			u16 seed = field[0] << 8 | field[1];
			u16 want = c.v6 ? ref_seed(pkt + 8, 32, c.proto, payload)
					: ref_seed(pkt + 12, 8, c.proto, payload);
			KTEST_EXPECT_MSG(t, seed == want, "%s: seed %#x, want %#x", c.what, seed, want);
		}
		kfree_skb(skb);
	}

	struct sk_buff *skb = skb_fx_linear(0, 64, 0);
	KTEST_ASSERT(t, skb);
	skb->protocol = __builtin_bswap16(0x0806);
	KTEST_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// The checked copy of a datagram's payload over the odd shape (fragments and a list): a valid
// sum copies the payload, or what fits; a bad one copies nothing and is -EINVAL; a short
// buffer's check keeps the computed sum in the buffer.
static void copy_and_csum_datagram(struct ktest *t)
{
	static u8 out[2200];
	static const struct {
		const char *what;
		size_t room;
		bool valid;
		int want;
		size_t copied;
	} cases[] = {
		{ "room for all", sizeof(out), true, 0, 0 /* the whole payload */ },
		{ "bad sum", sizeof(out), false, -EINVAL, 0 },
		{ "short buffer", 100, true, 0, 100 },
		{ "short buffer, bad sum", 100, false, -EINVAL, 0 },
	};
	const int hlen = 8;

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(odd);
	KTEST_ASSERT(t, skb);
	const unsigned int total = skb->len;
	KTEST_ASSERT(t, total - hlen <= sizeof(out));
	const u32 sum = (__force u32)skb_checksum(skb, 0, (int)total, 0);

	for (const auto &c : cases) {
		const size_t copied = c.copied ? c.copied : total - hlen;
		struct kvec kv = { .iov_base = out, .iov_len = c.room };
		struct msghdr msg = {};

		iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &kv, 1, c.room);
		memset(out, 0, sizeof(out));
		skb->ip_summed = CHECKSUM_NONE;
		skb->csum_complete_sw = 0;
		skb->csum_valid = 0;
		// The complement of the data's sum makes the whole fold to zero; one more does not.
		skb->csum = (__force __wsum)(c.valid ? ~sum : ~sum + 1);

		KTEST_EXPECT_EQ(t, skb_copy_and_csum_datagram_msg(skb, hlen, &msg), c.want);
		KTEST_EXPECT_EQ(t, c.room - iov_iter_count(&msg.msg_iter), c.want ? 0 : copied);
		bool same = true;
		for (size_t i = 0; i < (c.want ? 0 : copied); i++)
			same &= out[i] == skb_fx_byte(hlen + (unsigned int)i);
		KTEST_EXPECT(t, same);
		KTEST_EXPECT_EQ(t, out[c.want ? 0 : copied], 0);
		if (c.room < total - hlen)
			KTEST_EXPECT(t, skb->ip_summed == CHECKSUM_COMPLETE && skb->csum_complete_sw &&
						skb->csum_valid == c.valid);
	}
	// Nothing after the header: nothing to check or copy.
	{
		struct kvec kv = { .iov_base = out, .iov_len = 16 };
		struct msghdr msg = {};

		iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &kv, 1, 16);
		KTEST_EXPECT_EQ(t, skb_copy_and_csum_datagram_msg(skb, (int)total, &msg), 0);
		KTEST_EXPECT_EQ(t, iov_iter_count(&msg.msg_iter), 16u);
	}
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Copying a range out while summing it: the bytes arrive in order and the sum, started from a
// value of the caller's, is the range's own wherever its pieces start (odd positions swap the
// bytes of a piece's sum). A reader whose buffer is too small gets a fault.
static void copy_with_checksum(struct ktest *t)
{
	static u8 out[2200];

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(odd);
	KTEST_ASSERT(t, skb);
	for (const auto &r : ranges) {
		struct kvec kv = { .iov_base = out, .iov_len = sizeof(out) };
		struct iov_iter to;
		__wsum csum = 0;

		iov_iter_kvec(&to, READ | ITER_KVEC, &kv, 1, sizeof(out));
		memset(out, 0, sizeof(out));
		KTEST_EXPECT_EQ(t, skb_copy_and_csum_datagram(skb, r.offset, &to, r.len, &csum), 0);
		KTEST_EXPECT_EQ(t, sizeof(out) - iov_iter_count(&to), (size_t)r.len);
		KTEST_EXPECT_MSG(t, csum_fold(csum) == ref_csum((unsigned int)r.offset,
								(unsigned int)r.len),
				 "range %d+%d: sum %#x, want %#x", r.offset, r.len, csum_fold(csum),
				 ref_csum((unsigned int)r.offset, (unsigned int)r.len));
		bool same = true;
		for (int i = 0; i < r.len; i++)
			same &= out[i] == skb_fx_byte((unsigned int)(r.offset + i));
		KTEST_EXPECT_MSG(t, same, "range %d+%d: bytes", r.offset, r.len);
		KTEST_EXPECT_EQ(t, out[r.len], 0);
	}
	// The sum goes on from the caller's value: a header summed first, the rest here.
	{
		struct kvec kv = { .iov_base = out, .iov_len = sizeof(out) };
		struct iov_iter to;
		__wsum csum = csum_partial(skb->data, 8, 0);

		iov_iter_kvec(&to, READ | ITER_KVEC, &kv, 1, sizeof(out));
		KTEST_EXPECT_EQ(t, skb_copy_and_csum_datagram(skb, 8, &to, (int)skb->len - 8, &csum),
				0);
		KTEST_EXPECT_EQ(t, csum_fold(csum), ref_csum(0, skb->len));
	}
	{
		struct kvec kv = { .iov_base = out, .iov_len = 100 };
		struct iov_iter to;
		__wsum csum = 0;

		iov_iter_kvec(&to, READ | ITER_KVEC, &kv, 1, 100);
		KTEST_EXPECT_EQ(t, skb_copy_and_csum_datagram(skb, 0, &to, 300, &csum), -EFAULT);
	}
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// IPv4 header checksums against values worked out by hand, among them headers whose words
// carry out of 16 and 32 bits; a header with its checksum in place sums to 0.
static void header_checksums(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 hdr[24];
		unsigned int ihl;
		u16 want; // the field's value, as the bytes read big-endian
	} cases[] = {
		{ "plain", { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0, 0,
			     0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7 }, 5, 0xb861 },
		{ "all ones", { 0x4f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0,
				0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, 5, 0xb000 },
		{ "carries, with an option word", { 0x46, 0x00, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff,
						    0x01, 0x11, 0, 0, 0xff, 0xff, 0xff, 0xff,
						    0x80, 0x00, 0x80, 0x00, 0xff, 0xff, 0x00, 0x01 }, 6,
		  0xb8ed },
	};

	for (const auto &c : cases) {
		u8 h[24];

		memcpy(h, c.hdr, sizeof(h));
		__sum16 sum = ip_fast_csum(h, c.ihl);
		const u8 *b = (const u8 *)&sum;
		u16 got = (u16)(b[0] << 8 | b[1]);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %#06x, want %#06x", c.what, got, c.want);
		h[10] = (u8)(got >> 8);
		h[11] = (u8)got;
		KTEST_EXPECT_MSG(t, ip_fast_csum(h, c.ihl) == 0, "%s: not 0 with the sum in place",
				 c.what);
	}
}

// The TCP/UDP pseudo-header sum, against the same sums taken in 64 bits and folded by hand.
static void pseudo_header_sums(struct ktest *t)
{
	static const struct {
		const char *what;
		u8 saddr[4], daddr[4];
		u32 len;
		u8 proto;
		u32 sum;
		u16 want; // the folded, complemented result as this machine holds it
	} cases[] = {
		{ "loopback", { 127, 0, 0, 1 }, { 127, 0, 0, 1 }, 72, 17, 0, 0xa401 },
		{ "carries", { 255, 255, 255, 254 }, { 255, 255, 255, 255 }, 65535, 6, 0xfffffffe,
		  0xfb00 },
		{ "length above 24 bits", { 10, 0, 0, 1 }, { 192, 168, 1, 2 }, 0x01234567, 17,
		  0x12345678, 0x5041 },
		// A sum of nothing stays zero, never the all-ones form of it, and folds to 0xffff.
		{ "all zero", { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, 0, 0, 0, 0xffff },
		{ "all-ones total", { 255, 255, 255, 255 }, { 0, 0, 0, 0 }, 0, 0, 0, 0x0000 },
		// Every add carries, the last one's carry included.
		{ "every word all ones", { 255, 255, 255, 255 }, { 255, 255, 255, 255 }, 0xfffffff9, 6,
		  0xffffffff, 0x0000 },
	};

	for (const auto &c : cases) {
		__be32 sa, da;
		// Read back at run time, so that no case is worked out by the compiler.
		volatile u32 sum = c.sum;

		memcpy(&sa, c.saddr, 4);
		memcpy(&da, c.daddr, 4);
		u16 got = (u16)csum_tcpudp_magic(sa, da, c.len, c.proto, (__wsum)sum);
		KTEST_EXPECT_MSG(t, got == c.want, "%s: %#06x, want %#06x", c.what, got, c.want);
		// A constant zero seed takes its own, shorter form.
		if (!c.sum) {
			got = (u16)csum_tcpudp_magic(sa, da, c.len, c.proto, 0);
			KTEST_EXPECT_MSG(t, got == c.want, "%s, zero seed: %#06x, want %#06x", c.what,
					 got, c.want);
		}
	}
}

// The fold: halves added with end-around carry, then complemented.
static void checksum_folds(struct ktest *t)
{
	static const struct {
		u32 sum;
		u16 want;
	} cases[] = {
		{ 0x00000000, 0xffff },
		{ 0xffffffff, 0x0000 },
		{ 0x0001ffff, 0xfffe }, // the halves' add carries
		{ 0x80008000, 0xfffe },
		{ 0xffff0000, 0x0000 },
		{ 0x1234abcd, 0x41fe },
	};

	for (const auto &c : cases) {
		volatile u32 sum = c.sum;
		u16 got = (u16)csum_fold((__wsum)sum);

		KTEST_EXPECT_MSG(t, got == c.want, "fold %#010x: %#06x, want %#06x", c.sum, got,
				 c.want);
	}
}

KTEST_SUITE(skb_csum,
	KTEST_CASE(header_checksums),
	KTEST_CASE(pseudo_header_sums),
	KTEST_CASE(checksum_folds),
	KTEST_CASE(checksum_matches_flat_sum),
	KTEST_CASE(partial_checksum_state),
	KTEST_CASE(checksum_setup),
	KTEST_CASE(copy_and_csum_datagram),
	KTEST_CASE(copy_with_checksum));

// ---- Scatterlists and sequential reads ----

static void scatterlist(struct ktest *t)
{
	static const struct skb_fx_shape two_frags = {
		.headroom = 0, .headlen = 100, .nfrags = 2, .frag = { 200, 300 },
	};
	struct scatterlist sg[8];

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(two_frags);
	KTEST_ASSERT(t, skb);
	sg_init_table(sg, 8);
	KTEST_EXPECT_EQ(t, skb_to_sgvec(skb, sg, 0, skb->len), 3);
	KTEST_EXPECT(t, sg_is_last(&sg[2]) && !sg_is_last(&sg[1]));
	KTEST_EXPECT_EQ(t, sg[0].length, 100u);
	KTEST_EXPECT(t, sg_virt(&sg[0]) == skb->data);
	KTEST_EXPECT(t, sg_page(&sg[1]) == skb_frag_page(&skb_shinfo(skb)->frags[0]));
	KTEST_EXPECT_EQ(t, sg[2].length, 300u);

	// A range inside the second fragment: one entry at the right place.
	sg_init_table(sg, 8);
	KTEST_EXPECT_EQ(t, skb_to_sgvec_nomark(skb, sg, 350, 20), 1);
	KTEST_EXPECT_EQ(t, sg[0].offset, SKB_FX_FRAG_OFF + 50);
	KTEST_EXPECT_EQ(t, sg[0].length, 20u);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// Reads [from, to) block by block and checks each block against the pattern.
static bool read_range(struct sk_buff *skb, unsigned int from, unsigned int to, int *blocks)
{
	struct skb_seq_state st;
	unsigned int consumed = 0, len;
	const u8 *data;

	*blocks = 0;
	skb_prepare_seq_read(skb, from, to, &st);
	while ((len = skb_seq_read(consumed, &data, &st)) != 0) {
		for (unsigned int i = 0; i < len && from + consumed + i < skb->len; i++)
			if (data[i] != skb_fx_byte(from + consumed + i))
				return false;
		consumed += len;
		(*blocks)++;
	}
	return st.frag_data == NULL && from + consumed >= to;
}

static void sequential_read(struct ktest *t)
{
	static const struct {
		unsigned int from, to;
		int blocks;
	} cases[] = {
		{ 0, 2079, 5 },	     // head, two fragments, two members
		{ 150, 1300, 3 },    // the blocks are not cut at the end
		{ 1250, 2000, 2 },   // from the second fragment into the list
		{ 1600, 1700, 1 },   // inside one member
		{ 700, 700, 0 },     // empty
	};

	ktest_mem_take(&before);
	struct sk_buff *skb = skb_fx_make(odd);
	KTEST_ASSERT(t, skb);
	for (const auto &c : cases) {
		int blocks;

		KTEST_EXPECT_MSG(t, read_range(skb, c.from, c.to, &blocks), "read %u..%u", c.from,
				 c.to);
		KTEST_EXPECT_MSG(t, blocks == c.blocks, "read %u..%u: %d blocks", c.from, c.to, blocks);
	}

	// Stopping inside a fragment: abort drops the mapping.
	struct skb_seq_state st;
	const u8 *data;
	skb_prepare_seq_read(skb, 300, 2079, &st);
	KTEST_EXPECT_EQ(t, skb_seq_read(0, &data, &st), 900u);
	KTEST_EXPECT(t, st.frag_data != NULL);
	skb_abort_seq_read(&st);
	KTEST_EXPECT(t, st.frag_data == NULL);
	kfree_skb(skb);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A one-byte search over the blocks the buffer hands out.
static u8 needle;

static unsigned int byte_find(struct ts_config *conf, struct ts_state *state)
{
	unsigned int consumed = state->offset, len;
	const u8 *text;

	while ((len = conf->get_next_block(consumed, &text, conf, state)) != 0) {
		for (unsigned int i = 0; i < len; i++)
			if (text[i] == needle) {
				state->offset = consumed + i + 1;
				return consumed + i;
			}
		consumed += len;
	}
	return UINT_MAX;
}

static void find_text(struct ktest *t)
{
	static struct ts_ops byte_ops = { .name = "skb-test-byte", .find = byte_find };
	static struct ts_config conf = { .ops = &byte_ops };

	struct sk_buff *skb = skb_fx_make(odd);
	KTEST_ASSERT(t, skb);
	// Pattern byte 1600 sits in the first list member; its first occurrence from 1300 on is
	// where the search must stop.
	needle = skb_fx_byte(1600);
	unsigned int first = 1300;
	while (skb_fx_byte(first) != needle)
		first++;
	KTEST_EXPECT_EQ(t, skb_find_text(skb, 1300, 2079, &conf), first - 1300);
	// A match past `to` does not count, though the last block handed out reaches it.
	KTEST_EXPECT_EQ(t, skb_find_text(skb, 1300, first - 1, &conf), UINT_MAX);
	kfree_skb(skb);
}

KTEST_SUITE(skb_walk,
	KTEST_CASE(scatterlist),
	KTEST_CASE(sequential_read),
	KTEST_CASE(find_text));
