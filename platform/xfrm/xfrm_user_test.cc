// The netlink key manager's checks of what user space gives: SA records with their algorithm
// attributes, selectors, policies, templates, SPI requests, walk filters, and which message
// numbers are taken at all. Each table row is one record a user could send.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include "xfrm_user.h"

// Attributes as they arrive: a header followed by a record with room for a key.
struct algo_attr {
	// The header must come directly before the body: nla_data() yields the address just past the
	// header, and the verifier reads the record there.
	struct nlattr nla;
	// The room is for the largest fixed part used here plus 32 key bytes. The longest key in the
	// table is 160 bits, or 20 bytes; a row with a longer key than 32 bytes needs this raised.
	u8 body[sizeof(struct xfrm_algo_auth) + 32] __aligned(4);

	struct xfrm_algo *algo() { return (struct xfrm_algo *)body; }
};

// The key length is given twice on purpose: key_bits is what the record claims, have_bytes is what
// the attribute really carries after its fixed part. Keeping them apart lets a row lie about its
// key. A claim of 160 bits needs (160 + 7) / 8 = 20 bytes, so have_bytes of 19 makes the attribute
// one byte short and the verifier refuses it.
static void algo_attr_init(struct algo_attr *a, int type, const char *name, unsigned int key_bits,
			   unsigned int fixed, unsigned int have_bytes)
{
	memset(a, 0, sizeof(*a));
	a->nla.nla_type = type;
	// The length covers header and record without trailing padding, as netlink counts it;
	// nla_len() takes the header off again before the verifier compares.
	a->nla.nla_len = NLA_HDRLEN + fixed + have_bytes;
	strcpy(a->algo()->alg_name, name);
	a->algo()->alg_key_len = key_bits; // same place in all three records
}

// Bits that combine into one row's attrs. Most of them make an attribute present, but A_SHORTKEY
// and A_NONAME only damage one: the first shortens the auth key, the second spoils the crypt name.
// They show no effect unless A_AUTH or A_CRYPT is set beside them.
enum {
	A_AUTH = 1, A_TRUNC = 2, A_CRYPT = 4, A_COMP = 8, A_AEAD = 16, A_TFC = 32, A_ESN = 64,
	A_ENCAP = 128, A_SHORTKEY = 256, A_NONAME = 512,
};

// One SA request and the exact result expected. The spi is in host order here, and a sel_family of
// 0 stands for a selector that names no family.
struct sa_case {
	const char *name;
	u8 proto;
	u16 family;
	u8 mode;
	u8 flags;
	u16 sel_family;
	u8 sel_plen;
	u32 spi;
	unsigned int attrs;
	u16 encap_type;
	int err;
};

// Each refused row has a single fault and is otherwise acceptable. Nearly all refusals share
// -EINVAL, so a second fault in a row would hide which check caught it, and the row would still
// pass if the check it is named after were lost.
static const sa_case sa_cases[] = {
	{ "ESP, auth and crypt", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 0x1000, A_AUTH | A_CRYPT, 0, 0 },
	{ "ESP, truncated auth", IPPROTO_ESP, AF_INET6, 1, 0, AF_INET6, 128, 1, A_TRUNC | A_CRYPT, 0, 0 },
	{ "ESP, both auth spellings", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_TRUNC | A_CRYPT, 0, -EINVAL },
	{ "ESP without algorithms", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, 0, 0, -EINVAL },
	{ "ESP with compression", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_CRYPT | A_COMP, 0, -EINVAL },
	{ "ESP, AEAD beside crypt", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AEAD | A_CRYPT, 0, -EINVAL },
	{ "ESP, TFC padding in transport", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_CRYPT | A_AUTH | A_TFC, 0, -EINVAL },
	{ "ESP, TFC padding in tunnel", IPPROTO_ESP, AF_INET, 1, 0, 0, 0, 1, A_CRYPT | A_AUTH | A_TFC, 0, 0 },
	{ "AH with crypt", IPPROTO_AH, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT, 0, -EINVAL },
	{ "AH, auth only", IPPROTO_AH, AF_INET, 0, 0, 0, 0, 1, A_AUTH, 0, 0 },
	{ "IPcomp, CPI of 16 bits", IPPROTO_COMP, AF_INET, 0, 0, 0, 0, 0xffff, A_COMP, 0, 0 },
	{ "IPcomp, CPI above 16 bits", IPPROTO_COMP, AF_INET, 0, 0, 0, 0, 0x10000, A_COMP, 0, -EINVAL },
	{ "unknown protocol", 17, AF_INET, 0, 0, 0, 0, 1, A_AUTH, 0, -EPROTONOSUPPORT },
	{ "unknown family", IPPROTO_ESP, 7, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT, 0, -EINVAL },
	{ "mode 5", IPPROTO_ESP, AF_INET, 5, 0, 0, 0, 1, A_AUTH | A_CRYPT, 0, -EINVAL },
	{ "selector prefix 33 for IPv4", IPPROTO_ESP, AF_INET, 0, 0, AF_INET, 33, 1, A_AUTH | A_CRYPT, 0, -EINVAL },
	{ "selector prefix 128 for IPv6", IPPROTO_ESP, AF_INET, 1, 0, AF_INET6, 128, 1, A_AUTH | A_CRYPT, 0, 0 },
	{ "any-family selector with a prefix", IPPROTO_ESP, AF_INET, 0, 0, 0, 8, 1, A_AUTH | A_CRYPT, 0, -EINVAL },
	{ "selector of unknown family", IPPROTO_ESP, AF_INET, 0, 0, 3, 0, 1, A_AUTH | A_CRYPT, 0, -EINVAL },
	{ "key longer than its attribute", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT | A_SHORTKEY, 0, -EINVAL },
	{ "name without its end", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT | A_NONAME, 0, -EINVAL },
	{ "extended sequence numbers", IPPROTO_ESP, AF_INET, 0, XFRM_STATE_ESN, 0, 0, 1, A_AUTH | A_CRYPT, 0, -EOPNOTSUPP },
	{ "ESN replay record", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT | A_ESN, 0, -EOPNOTSUPP },
	{ "UDP encapsulation type 2", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT | A_ENCAP, 2, 0 },
	{ "UDP encapsulation type 3", IPPROTO_ESP, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_CRYPT | A_ENCAP, 3, -EINVAL },
	{ "UDP encapsulation of AH", IPPROTO_AH, AF_INET, 0, 0, 0, 0, 1, A_AUTH | A_ENCAP, 2, -EINVAL },
};

// Builds all the attributes for every row, then lets the row's bits decide which of them the
// verifier gets to see.
static void newsa_table(struct ktest *t)
{
	for (const sa_case &c : sa_cases) {
		struct xfrm_usersa_info p;
		// Indexed by attribute number, with null meaning absent. It is made afresh for each row so
		// that no attribute carries over from the row before.
		struct nlattr *attrs[XFRMA_MAX + 1] = {};
		struct algo_attr auth, trunc, crypt, comp, aead;
		// Only the addresses of this header and of esn are used, since the verifier asks merely
		// whether those attributes are present. A check that reads their values would need them
		// filled in here.
		struct nlattr tfc;
		struct {
			struct nlattr nla;
			struct xfrm_encap_tmpl e;
		} encap;
		struct nlattr esn;

		memset(&p, 0, sizeof(p));
		p.id.proto = c.proto;
		// The verifier applies ntohl() before comparing the IPcomp index with 0xffff, so the value
		// has to be in network order for 0xffff to pass and 0x10000 to fail.
		p.id.spi = htonl(c.spi);
		p.family = c.family;
		p.mode = c.mode;
		p.flags = c.flags;
		p.sel.family = c.sel_family;
		p.sel.prefixlen_d = p.sel.prefixlen_s = c.sel_plen;
		algo_attr_init(&auth, XFRMA_ALG_AUTH, "hmac(sha1)", 160, sizeof(struct xfrm_algo),
			       c.attrs & A_SHORTKEY ? 19 : 20);
		algo_attr_init(&trunc, XFRMA_ALG_AUTH_TRUNC, "hmac(sha1)", 160,
			       sizeof(struct xfrm_algo_auth), 20);
		algo_attr_init(&crypt, XFRMA_ALG_CRYPT, "cbc(aes)", 128, sizeof(struct xfrm_algo), 16);
		algo_attr_init(&comp, XFRMA_ALG_COMP, "deflate", 0, sizeof(struct xfrm_algo), 0);
		algo_attr_init(&aead, XFRMA_ALG_AEAD, "rfc4106(gcm(aes))", 160,
			       sizeof(struct xfrm_algo_aead), 20);
		// Filling the whole name leaves no terminating zero for memchr() to find. This has to
		// follow algo_attr_init(), which writes a proper name, and it leaves the key length alone
		// so that the length check still passes and the name check is the one that refuses.
		if (c.attrs & A_NONAME)
			memset(crypt.algo()->alg_name, 'a', sizeof(crypt.algo()->alg_name));
		memset(&encap, 0, sizeof(encap));
		encap.e.encap_type = c.encap_type;
		attrs[XFRMA_ALG_AUTH] = c.attrs & A_AUTH ? &auth.nla : nullptr;
		attrs[XFRMA_ALG_AUTH_TRUNC] = c.attrs & A_TRUNC ? &trunc.nla : nullptr;
		attrs[XFRMA_ALG_CRYPT] = c.attrs & A_CRYPT ? &crypt.nla : nullptr;
		attrs[XFRMA_ALG_COMP] = c.attrs & A_COMP ? &comp.nla : nullptr;
		attrs[XFRMA_ALG_AEAD] = c.attrs & A_AEAD ? &aead.nla : nullptr;
		attrs[XFRMA_TFCPAD] = c.attrs & A_TFC ? &tfc : nullptr;
		attrs[XFRMA_REPLAY_ESN_VAL] = c.attrs & A_ESN ? &esn : nullptr;
		attrs[XFRMA_ENCAP] = c.attrs & A_ENCAP ? &encap.nla : nullptr;

		int err = xfrm_user_verify_newsa(&p, attrs);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, expected %d", c.name, err, c.err);
	}
}

// One policy and its expected result; an index of 0 means that user space named none, which skips
// the comparison with dir.
struct policy_case {
	const char *name;
	u16 family;
	u8 plen_d, plen_s;
	u8 dir, action, share;
	u32 index;
	int err;
};

// The index rows turn on the direction held in the low bits: 8 + 2 gives direction 2 and agrees
// with dir 2, while 8 + 1 gives direction 1 and is refused. The row without a family fails because
// a policy's selector, unlike an SA's, must name one.
static const policy_case policy_cases[] = {
	{ "IPv4 out", AF_INET, 32, 32, 1, 0, 0, 0, 0 },
	{ "IPv6 in, block", AF_INET6, 128, 64, 0, 1, 0, 0, 0 },
	{ "forward with its index", AF_INET, 24, 0, 2, 0, 0, 8 + 2, 0 },
	{ "index of another direction", AF_INET, 24, 0, 2, 0, 0, 8 + 1, -EINVAL },
	{ "direction 3", AF_INET, 0, 0, 3, 0, 0, 0, -EINVAL },
	{ "action 2", AF_INET, 0, 0, 0, 2, 0, 0, -EINVAL },
	{ "share 4", AF_INET, 0, 0, 0, 0, 4, 0, -EINVAL },
	{ "no family", 0, 0, 0, 0, 0, 0, 0, -EINVAL },
	{ "IPv4 prefix 33", AF_INET, 33, 0, 0, 0, 0, 0, -EINVAL },
	{ "IPv6 source prefix 129", AF_INET6, 0, 129, 0, 0, 0, 0, -EINVAL },
};

static void newpolicy_table(struct ktest *t)
{
	for (const policy_case &c : policy_cases) {
		struct xfrm_userpolicy_info p;

		memset(&p, 0, sizeof(p));
		p.sel.family = c.family;
		p.sel.prefixlen_d = c.plen_d;
		p.sel.prefixlen_s = c.plen_s;
		p.dir = c.dir;
		p.action = c.action;
		p.share = c.share;
		p.index = c.index;
		int err = xfrm_user_verify_newpolicy(&p);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, expected %d", c.name, err, c.err);
	}
}

// The count n is kept apart from the array so that a row can claim more templates than it holds.
struct tmpl_case {
	const char *name;
	int n;
	struct {
		u16 family;
		u8 mode, proto;
	} tmpl[2];
	int err;
};

// A template of family 0 takes the family of the one before it, starting from the policy's
// AF_INET. In the two-template row the IPv6 tunnel may change the family, which then becomes IPv6;
// the transport template inherits IPv6, matches and passes. A lone IPv6 transport template differs
// from AF_INET and is refused.
static const tmpl_case tmpl_cases[] = {
	{ "ESP transport, family from the policy", 1, { { 0, 0, IPPROTO_ESP } }, 0 },
	{ "IPv6 tunnel carrying IPv4", 1, { { AF_INET6, 1, IPPROTO_ESP } }, 0 },
	{ "transport switching family", 1, { { AF_INET6, 0, IPPROTO_ESP } }, -EINVAL },
	{ "tunnel then transport of its family", 2,
	  { { AF_INET6, 1, IPPROTO_ESP }, { 0, 0, IPPROTO_AH } }, 0 },
	{ "mode 5", 1, { { AF_INET, 5, IPPROTO_ESP } }, -EINVAL },
	{ "UDP as a transform", 1, { { AF_INET, 0, 17 } }, -EINVAL },
	{ "unknown family", 1, { { 9, 1, IPPROTO_ESP } }, -EINVAL },
	{ "seven templates", 7, {}, -EINVAL },
	{ "none", 0, {}, 0 },
};

static void tmpl_table(struct ktest *t)
{
	for (const tmpl_case &c : tmpl_cases) {
		// Room for two, so n in a row must be at most 2 or else above XFRM_MAX_DEPTH, where the
		// verifier returns before its loop. A count between those would make it read past this
		// array.
		struct xfrm_user_tmpl ut[2];

		memset(ut, 0, sizeof(ut));
		for (int i = 0; i < 2; i++) {
			ut[i].family = c.tmpl[i].family;
			ut[i].mode = c.tmpl[i].mode;
			ut[i].id.proto = c.tmpl[i].proto;
		}
		// Only the count is looked at beyond the depth limit.
		int err = xfrm_user_verify_tmpls(ut, c.n, AF_INET);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, expected %d", c.name, err, c.err);
	}
}

// One SPI allocation request; min and max are host-order numbers and are handed over unconverted.
struct spi_case {
	const char *name;
	u8 proto;
	u16 family;
	u32 min, max;
	int err;
};

static const spi_case spi_cases[] = {
	{ "ESP, full range", IPPROTO_ESP, AF_INET, 0x100, 0xffffffff, 0 },
	{ "AH, one value", IPPROTO_AH, AF_INET6, 0x200, 0x200, 0 },
	{ "IPcomp within 16 bits", IPPROTO_COMP, AF_INET, 0x100, 0xffff, 0 },
	{ "IPcomp above 16 bits", IPPROTO_COMP, AF_INET, 0x100, 0x10000, -EINVAL },
	{ "min above max", IPPROTO_ESP, AF_INET, 0x300, 0x200, -EINVAL },
	{ "UDP", 17, AF_INET, 1, 2, -EINVAL },
	{ "unknown family", IPPROTO_ESP, 0, 1, 2, -EINVAL },
};

static void spi_table(struct ktest *t)
{
	for (const spi_case &c : spi_cases) {
		struct xfrm_userspi_info p;

		// The zeroed record has mode 0 and a selector without family or prefixes, which pass the
		// earlier checks, so for a known family the verdict comes from verify_spi_info().
		memset(&p, 0, sizeof(p));
		p.info.id.proto = c.proto;
		p.info.family = c.family;
		p.min = c.min;
		p.max = c.max;
		int err = xfrm_user_verify_spi_request(&p);
		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, expected %d", c.name, err, c.err);
	}
}

// Walk filters, policy types and message numbers: the small checks at the edges.
static void filters_types_and_numbers(struct ktest *t)
{
	// Family 0 matches any address and so allows only zero prefix lengths; otherwise each length
	// may reach the family's address width, 32 or 128, but not exceed it.
	static const struct {
		u16 family;
		u8 splen, dplen;
		int err;
	} filters[] = {
		{ 0, 0, 0, 0 }, { 0, 8, 0, -EINVAL }, { AF_INET, 32, 24, 0 },
		{ AF_INET, 33, 0, -EINVAL }, { AF_INET6, 0, 128, 0 }, { 4, 0, 0, -EINVAL },
	};
	for (const auto &f : filters) {
		struct xfrm_address_filter x;

		memset(&x, 0, sizeof(x));
		x.family = f.family;
		x.splen = f.splen;
		x.dplen = f.dplen;
		KTEST_EXPECT_MSG(t, xfrm_user_verify_filter(&x) == f.err, "filter %u/%u/%u", f.family,
				 f.splen, f.dplen);
	}

	struct {
		struct nlattr nla;
		struct xfrm_userpolicy_type upt;
	} pt;
	struct nlattr *attrs[XFRMA_MAX + 1] = {};
	// Starts at a value that is not the main type, so the next two checks show that the default is
	// really written when the attribute is absent.
	u8 type = 9;
	KTEST_EXPECT_EQ(t, xfrm_user_verify_policy_type(attrs, &type), 0);
	KTEST_EXPECT_EQ(t, type, XFRM_POLICY_TYPE_MAIN);
	memset(&pt, 0, sizeof(pt));
	attrs[XFRMA_POLICY_TYPE] = &pt.nla;
	pt.upt.type = XFRM_POLICY_TYPE_SUB;
	KTEST_EXPECT_EQ(t, xfrm_user_verify_policy_type(attrs, &type), 0);
	KTEST_EXPECT_EQ(t, type, XFRM_POLICY_TYPE_SUB);
	// The first value outside the valid range, which pins the bound as exclusive.
	pt.upt.type = XFRM_POLICY_TYPE_MAX;
	KTEST_EXPECT_EQ(t, xfrm_user_verify_policy_type(attrs, &type), -EINVAL);

	// Two refusals are told apart: numbers just outside the family's range give -EINVAL, while
	// numbers inside it that are not requests give -EOPNOTSUPP.
	static const struct {
		u16 type;
		int err;
	} numbers[] = {
		{ XFRM_MSG_NEWSA, 0 }, { XFRM_MSG_FLUSHPOLICY, 0 }, { XFRM_MSG_GETAE, 0 },
		{ XFRM_MSG_BASE - 1, -EINVAL }, { XFRM_MSG_MAX + 1, -EINVAL },
		// Events the kernel sends; a user sending them gets a refusal, not a crash.
		{ XFRM_MSG_ACQUIRE, -EOPNOTSUPP }, { XFRM_MSG_EXPIRE, -EOPNOTSUPP },
		{ XFRM_MSG_MAPPING, -EOPNOTSUPP },
	};
	for (const auto &n : numbers) {
		struct nlmsghdr nlh = {};
		const struct xfrm_user_link *link;

		nlh.nlmsg_type = n.type;
		KTEST_EXPECT_MSG(t, xfrm_user_check_request(&nlh, &link) == n.err, "message %#x",
				 n.type);
	}
}

// The table functions are static and used nowhere else, so a new one runs only once it is listed
// here.
KTEST_SUITE(xfrm_user_verify, KTEST_CASE(newsa_table), KTEST_CASE(newpolicy_table),
	    KTEST_CASE(tmpl_table), KTEST_CASE(spi_table), KTEST_CASE(filters_types_and_numbers));
