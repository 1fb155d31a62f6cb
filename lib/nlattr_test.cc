// Netlink attributes: every policy type's length rule at and around its limits, parsing into the
// type table (duplicates, ignored types, flag bits, leftovers), the policy size, the access
// helpers, and the writers into a socket buffer at and around the tail room they need.
#include <norvo/ktest.h>
#include <norvo/nlattr.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/ktest_log.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <norvo/skbuff.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>

// Appends one attribute at off (header, payload, zero padding); returns the next offset.
static int put_attr(u8 *buf, int off, u16 type, const void *data, int len)
{
	struct nlattr hdr = { (u16)(NLA_HDRLEN + len), type };

	memcpy(buf + off, &hdr, sizeof(hdr));
	memcpy(buf + off + NLA_HDRLEN, data, len);
	memset(buf + off + NLA_HDRLEN + len, 0, nla_padlen(len));
	return off + nla_total_size(len);
}

struct rule_case {
	u16 policy_type, policy_len;
	const char *payload;
	int len;
	int err;
};

static void policy_rules(struct ktest *t)
{
	static const char n12[] = "\0\0\0\0\4\0\1\0\0\0\0\0"; // compat: 8-byte struct, empty attr
	static const char n12_long[] = "\0\0\0\0\0\0\0\0\10\0\1\0";
	static const struct rule_case cases[] = {
		{ NLA_U32, 0, "ab", 2, -ERANGE },
		{ NLA_U32, 0, "abcd", 4, 0 },
		{ NLA_U32, 0, "abcdefgh", 8, 0 }, // minimums only
		{ NLA_U32, 6, "abcd", 4, -ERANGE }, // the entry's length replaces the minimum
		{ NLA_U8, 0, "", 0, -ERANGE },
		{ NLA_U8, 0, "a", 1, 0 },
		{ NLA_U16, 0, "a", 1, -ERANGE },
		{ NLA_U64, 0, "abcdefg", 7, -ERANGE },
		{ NLA_MSECS, 0, "abcdefg", 7, -ERANGE },
		{ NLA_MSECS, 0, "abcdefgh", 8, 0 },
		{ NLA_S8, 0, "", 0, -ERANGE },
		{ NLA_S16, 0, "ab", 2, 0 },
		{ NLA_S32, 0, "abc", 3, -ERANGE },
		{ NLA_S64, 0, "abcdefgh", 8, 0 },
		{ NLA_UNSPEC, 0, "", 0, 0 },
		{ NLA_UNSPEC, 3, "ab", 2, -ERANGE },
		{ NLA_FLAG, 0, "", 0, 0 },
		{ NLA_FLAG, 0, "a", 1, -ERANGE },
		{ NLA_NESTED, 0, "", 0, 0 },
		{ NLA_NESTED, 0, "ab", 2, -ERANGE },
		{ NLA_NESTED, 0, "\4\0\1\0", 4, 0 },
		{ NLA_STRING, 4, "abcd", 4, 0 },
		{ NLA_STRING, 4, "abcd", 5, 0 }, // with its NUL
		{ NLA_STRING, 4, "abcde", 5, -ERANGE },
		{ NLA_STRING, 0, "", 0, -ERANGE },
		{ NLA_STRING, 0, "a rather long string", 20, 0 },
		{ NLA_NUL_STRING, 0, "abc", 3, -EINVAL },
		{ NLA_NUL_STRING, 0, "abc", 4, 0 },
		{ NLA_NUL_STRING, 0, "", 0, -EINVAL },
		{ NLA_NUL_STRING, 3, "abc", 4, 0 },
		{ NLA_NUL_STRING, 3, "abcd", 5, -EINVAL }, // NUL beyond the first len + 1 bytes
		{ NLA_NUL_STRING, 4, "ab\0cd", 6, -ERANGE }, // NUL found, then too long
		{ NLA_BINARY, 4, "abcd", 4, 0 },
		{ NLA_BINARY, 4, "abcde", 5, -ERANGE },
		{ NLA_BINARY, 0, "abcdefghijklmnop", 16, 0 },
		{ NLA_NESTED_COMPAT, 6, "abcde", 5, -ERANGE },
		{ NLA_NESTED_COMPAT, 6, "abcdef", 6, 0 },
		{ NLA_NESTED_COMPAT, 6, "abcdefg", 7, 0 },
		{ NLA_NESTED_COMPAT, 6, "abcdefghi", 9, -ERANGE }, // no room for a header
		{ NLA_NESTED_COMPAT, 6, n12, 12, 0 },
		{ NLA_NESTED_COMPAT, 8, n12_long, 12, -ERANGE }, // nested attribute runs past the end
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const struct rule_case &c = cases[i];
		struct nla_policy policy[3] = {};
		u8 buf[64] __aligned(4);
		struct nlattr *tb[3];
		int len;

		policy[2].type = c.policy_type;
		policy[2].len = c.policy_len;
		len = put_attr(buf, 0, 2, c.payload, c.len);
		int v = nla_validate((struct nlattr *)buf, len, 2, policy);
		int p = nla_parse(tb, 2, (struct nlattr *)buf, len, policy);
		if (v != c.err || p != c.err)
			ktest_fail(t, __FILE__, __LINE__, "case %u: validate %d, parse %d, want %d", i, v,
				   p, c.err);
	}
}

// Types 0 and above maxtype are not checked: a flag with a payload passes there.
static void unchecked_types(struct ktest *t)
{
	static const struct nla_policy policy[3] = { { NLA_FLAG, 0 }, { NLA_FLAG, 0 }, { NLA_FLAG, 0 } };
	u8 buf[32] __aligned(4);
	int len = put_attr(buf, 0, 0, "xy", 2);

	len = put_attr(buf, len, 3, "xy", 2);
	KTEST_EXPECT_EQ(t, nla_validate((struct nlattr *)buf, len, 2, policy), 0);
	len = put_attr(buf, len, 1, "xy", 2);
	KTEST_EXPECT_EQ(t, nla_validate((struct nlattr *)buf, len, 2, policy), -ERANGE);
}

static void parse_fills_table(struct ktest *t)
{
	static const struct nla_policy policy[4] = {
		[0] = {}, [1] = { NLA_U32, 0 }, [2] = { NLA_NESTED, 0 }, [3] = { NLA_STRING, 8 },
	};
	u8 buf[96] __aligned(4);
	struct nlattr *tb[4];
	u32 a = 1, b = 2;
	int len = 0, first_b;

	len = put_attr(buf, len, 1, &a, 4);
	len = put_attr(buf, len, 0, "zero", 4); // type 0: ignored
	len = put_attr(buf, len, 9, "high", 4); // above maxtype: ignored
	len = put_attr(buf, len, NLA_F_NESTED | 2, "", 0);
	first_b = len;
	len = put_attr(buf, len, 1, &b, 4); // a second type 1 replaces the first
	len = put_attr(buf, len, NLA_F_NET_BYTEORDER | 3, "name", 5);

	memset(tb, 0x5a, sizeof(tb));
	KTEST_ASSERT(t, nla_parse(tb, 3, (struct nlattr *)buf, len, policy) == 0);
	KTEST_EXPECT(t, tb[0] == NULL);
	KTEST_EXPECT_EQ(t, (unsigned long)tb[1], (unsigned long)(buf + first_b));
	KTEST_EXPECT(t, tb[2] != NULL && nla_len(tb[2]) == 0);
	KTEST_EXPECT(t, tb[3] != NULL && nla_strcmp(tb[3], "name") == 0);

	// Without a policy nothing is checked.
	len = put_attr(buf, 0, 1, "x", 1);
	KTEST_EXPECT_EQ(t, nla_parse(tb, 3, (struct nlattr *)buf, len, NULL), 0);
	KTEST_EXPECT_EQ(t, (unsigned long)tb[1], (unsigned long)buf);
	KTEST_EXPECT(t, tb[2] == NULL && tb[3] == NULL);
	KTEST_EXPECT_EQ(t, nla_parse(tb, 3, (struct nlattr *)buf, len, policy), -ERANGE);
}

// A last attribute that claims more than remains ends the walk: 0, the attributes before it in the
// table, and one warning naming the leftover bytes.
static void leftover_bytes_warn(struct ktest *t)
{
	u8 buf[64] __aligned(4);
	struct nlattr *tb[3];
	struct ktest_log r;
	char line[160];
	int len = put_attr(buf, 0, 1, "abcd", 4);
	struct nlattr bad = { 40, 2 };
	int level = -1, records = 0;
	bool found = false;

	memcpy(buf + len, &bad, sizeof(bad));
	memset(buf + len + 4, 0, 8);
	len += 12;

	char want[96];
	snprintf(want, sizeof(want),
		 "netlink: 12 bytes leftover after parsing attributes in process `%s'.",
		 current->comm);
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, nla_parse(tb, 2, (struct nlattr *)buf, len, NULL), 0);
	while (ktest_log_next(&r, line, sizeof(line), &level)) {
		records++;
		found = !strcmp(line, want) && level == 4;
	}
	KTEST_EXPECT_EQ(t, records, 1);
	KTEST_EXPECT(t, found);
	KTEST_EXPECT_EQ(t, (unsigned long)tb[1], (unsigned long)buf);
	KTEST_EXPECT(t, tb[2] == NULL);

	// A header shorter than itself is malformed too; fewer than 4 bytes are simply not a header.
	struct nlattr tiny = { 2, 1 };
	memcpy(buf, &tiny, sizeof(tiny));
	KTEST_EXPECT_EQ(t, nla_parse(tb, 2, (struct nlattr *)buf, 8, NULL), 0);
	KTEST_EXPECT(t, tb[1] == NULL);
	ktest_log_start(&r);
	KTEST_EXPECT_EQ(t, nla_parse(tb, 2, (struct nlattr *)buf, 3, NULL), 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&r, "leftover"), 1);
}

static void policy_len(struct ktest *t)
{
	static const struct nla_policy policy[] = {
		{ NLA_UNSPEC, 0 },  // nothing
		{ NLA_U32, 0 },     // 4 + 4
		{ NLA_STRING, 5 },  // 4 + 5, padded to 12
		{ NLA_FLAG, 0 },    // nothing
		{ NLA_U8, 0 },      // 4 + 1, padded to 8
		{ NLA_NESTED, 0 },  // 4 + 4
		{ NLA_BINARY, 16 }, // 4 + 16
	};

	KTEST_EXPECT_EQ(t, nla_policy_len(policy, ARRAY_SIZE(policy)), 56);
	KTEST_EXPECT_EQ(t, nla_policy_len(policy, 2), 8);
	KTEST_EXPECT_EQ(t, nla_policy_len(policy, 0), 0);
}

static void access_helpers(struct ktest *t)
{
	u8 buf[64] __aligned(4);
	u8 out[8];
	char s[4];
	int len = 0;

	len = put_attr(buf, len, 1, "abc", 3);
	len = put_attr(buf, len, 2, "abcde", 6);
	len = put_attr(buf, len, 2, "second", 6);
	struct nlattr *a = (struct nlattr *)buf;
	struct nlattr *b = nla_find(a, len, 2);

	KTEST_ASSERT(t, b == (struct nlattr *)(buf + 8));
	KTEST_EXPECT(t, nla_find(a, len, 3) == NULL);
	KTEST_EXPECT(t, nla_find(a, 4, 1) == NULL); // the attribute does not fit in 4 bytes

	// nla_memcpy: min(count, payload) copied, the rest of count zeroed.
	memset(out, 0xee, sizeof(out));
	KTEST_EXPECT_EQ(t, nla_memcpy(out, a, 6), 3);
	KTEST_EXPECT_MEMEQ(t, out, "abc\0\0\0\xee\xee", 8);
	memset(out, 0xee, sizeof(out));
	KTEST_EXPECT_EQ(t, nla_memcpy(out, b, 2), 2);
	KTEST_EXPECT_MEMEQ(t, out, "ab\xee", 3);
	KTEST_EXPECT_EQ(t, nla_memcpy(out, b, -1), 0);
	KTEST_EXPECT_EQ(t, out[0], 'a');

	// nla_strlcpy: five letters and a NUL into 4 bytes keep three letters; the result is 5.
	memset(s, 0xee, sizeof(s));
	KTEST_EXPECT_EQ(t, nla_strlcpy(s, b, sizeof(s)), 5U);
	KTEST_EXPECT_MEMEQ(t, s, "abc", 4);
	KTEST_EXPECT_EQ(t, nla_strlcpy(s, a, 0), 3U);
	KTEST_EXPECT_MEMEQ(t, s, "abc", 4);

	KTEST_EXPECT_EQ(t, nla_memcmp(a, "abc", 3), 0);
	KTEST_EXPECT_EQ(t, nla_memcmp(a, "ab", 2), 1);
	KTEST_EXPECT_LT(t, nla_memcmp(a, "abd", 3), 0);
	KTEST_EXPECT_EQ(t, nla_strcmp(b, "abcde"), 0);
	KTEST_EXPECT_EQ(t, nla_strcmp(b, "abcdef"), -1);
	KTEST_EXPECT_GT(t, nla_strcmp(b, "abcdd"), 0);
	KTEST_EXPECT_EQ(t, nla_strcmp(a, "abc"), 0); // no trailing NUL
}

// ---- writers ----

enum nla_writer { W_PUT, W_RESERVE, W_PUT_NOHDR, W_RESERVE_NOHDR, W_APPEND };

// A buffer with exactly room bytes of tail room after 8 bytes of data, every byte of its head
// 0xAA so that padding left unwritten shows.
static struct sk_buff *writer_skb(int room)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	memset(skb->head, 0xAA, skb_end_pointer(skb) - skb->head);
	skb_reserve(skb, skb_tailroom(skb) - 8 - room);
	skb_put(skb, 8);
	return skb;
}

// What each writer appends (header, payload, padding) and where it refuses: the checked forms
// need the padded size of tail room, nla_append too although it adds no padding.
static void writers_append_and_refuse(struct ktest *t)
{
	static const struct {
		const char *what;
		enum nla_writer w;
		int len, room;
		bool ok;
		int grows; // bytes the buffer grows by
	} cases[] = {
		{ "put 5 bytes", W_PUT, 5, 12, true, 12 },
		{ "put 5 bytes, 11 bytes of room", W_PUT, 5, 11, false, 0 },
		{ "put 4 bytes", W_PUT, 4, 8, true, 8 },
		{ "put no payload", W_PUT, 0, 4, true, 4 },
		{ "put no payload, 3 bytes of room", W_PUT, 0, 3, false, 0 },
		{ "reserve 6 bytes", W_RESERVE, 6, 12, true, 12 },
		{ "reserve 6 bytes, 11 bytes of room", W_RESERVE, 6, 11, false, 0 },
		{ "put 5 bytes without header", W_PUT_NOHDR, 5, 8, true, 8 },
		{ "put 5 bytes without header, 7 bytes of room", W_PUT_NOHDR, 5, 7, false, 0 },
		{ "reserve 8 bytes without header", W_RESERVE_NOHDR, 8, 8, true, 8 },
		{ "reserve 7 bytes without header, 7 bytes of room", W_RESERVE_NOHDR, 7, 7, false, 0 },
		{ "append 5 bytes", W_APPEND, 5, 8, true, 5 },
		{ "append 5 bytes, 7 bytes of room", W_APPEND, 5, 7, false, 0 },
	};
	static const u8 payload[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };

	for (const auto &c : cases) {
		struct sk_buff *skb = writer_skb(c.room);

		KTEST_ASSERT(t, skb);
		KTEST_ASSERT(t, skb_tailroom(skb) == c.room && skb->len == 8);
		u8 *start = skb_tail_pointer(skb);
		void *got = nullptr;
		int ret = 0;

		switch (c.w) {
		case W_PUT:
			ret = nla_put(skb, 7, c.len, payload);
			break;
		case W_RESERVE:
			got = nla_reserve(skb, 7, c.len);
			ret = got ? 0 : -EMSGSIZE;
			break;
		case W_PUT_NOHDR:
			ret = nla_put_nohdr(skb, c.len, payload);
			break;
		case W_RESERVE_NOHDR:
			got = nla_reserve_nohdr(skb, c.len);
			ret = got ? 0 : -EMSGSIZE;
			break;
		case W_APPEND:
			ret = nla_append(skb, c.len, payload);
			break;
		}
		KTEST_EXPECT_MSG(t, ret == (c.ok ? 0 : -EMSGSIZE), "%s: %d", c.what, ret);
		KTEST_EXPECT_MSG(t, skb->len == 8u + c.grows, "%s: length %u", c.what, skb->len);
		if (c.ok && (c.w == W_PUT || c.w == W_RESERVE)) {
			const struct nlattr *nla = (const struct nlattr *)start;

			KTEST_EXPECT_MSG(t, nla->nla_len == NLA_HDRLEN + c.len && nla->nla_type == 7,
					 "%s: header %u/%u", c.what, nla->nla_len, nla->nla_type);
			KTEST_EXPECT_MSG(t, got == nullptr || got == start, "%s: reserved at %p",
					 c.what, got);
		}
		if (c.ok && (c.w == W_RESERVE_NOHDR))
			KTEST_EXPECT_MSG(t, got == start, "%s: reserved at %p", c.what, got);
		// The payload as given, then zeroed padding up to the end of what was appended.
		int off = c.w == W_PUT || c.w == W_RESERVE ? NLA_HDRLEN : 0;
		bool copied = c.w == W_PUT || c.w == W_PUT_NOHDR || c.w == W_APPEND;

		if (c.ok && copied)
			KTEST_EXPECT_MSG(t, !memcmp(start + off, payload, c.len), "%s: payload", c.what);
		for (int i = off + c.len; c.ok && i < c.grows; i++)
			KTEST_EXPECT_MSG(t, start[i] == 0, "%s: padding byte %d is %#x", c.what, i,
					 start[i]);
		// A refusal leaves everything behind the data as it was.
		for (int i = 0; !c.ok && i < c.room; i++)
			KTEST_EXPECT_MSG(t, start[i] == 0xAA, "%s: byte %d written", c.what, i);
		kfree_skb(skb);
	}
}

// A buffer with paged data has no tail room: bytes put at its tail would land before the pages.
static void writers_refuse_paged_buffers(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	static const u8 payload[4] = { 1, 2, 3, 4 };

	KTEST_ASSERT(t, skb && page);
	skb_put(skb, 8);
	skb_add_rx_frag(skb, 0, page, 0, 100, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, nla_put(skb, 1, 4, payload), -EMSGSIZE);
	KTEST_EXPECT(t, nla_reserve(skb, 1, 4) == nullptr);
	KTEST_EXPECT_EQ(t, nla_put_nohdr(skb, 4, payload), -EMSGSIZE);
	KTEST_EXPECT(t, nla_reserve_nohdr(skb, 4) == nullptr);
	KTEST_EXPECT_EQ(t, nla_append(skb, 4, payload), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, skb->len, 108u);
	kfree_skb(skb);
}

KTEST_SUITE(nlattr, KTEST_CASE(policy_rules), KTEST_CASE(unchecked_types),
	    KTEST_CASE(parse_fills_table), KTEST_CASE(leftover_bytes_warn), KTEST_CASE(policy_len),
	    KTEST_CASE(access_helpers), KTEST_CASE(writers_append_and_refuse),
	    KTEST_CASE(writers_refuse_paged_buffers));
