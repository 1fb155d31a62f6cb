// The ASN.1 interpreter on small hand-assembled grammars: good, truncated and malformed data, the
// stack limits and CHOICE alternatives; and the OID registry both ways.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/asn1_decoder.h>
#include <norvo/asn1_ber_bytecode.h>
#include <norvo/oid_registry.h>

// Records what the actions saw. The index is the action's position in test_actions; calls counts
// up, while the other arrays keep the latest call alone, so a repeated action overwrites its
// earlier values. A zeroed struct is the expected starting state.
struct seen {
	int calls[3];
	unsigned char tag[3];
	size_t hdrlen[3];
	size_t vlen[3];
	unsigned char first[3];
};

// Shared body of the three actions. It stores the arguments before looking at the value, so a call
// that ends in an error is still counted.
static int note(int n, void *context, size_t hdrlen, unsigned char tag, const void *value,
		size_t vlen)
{
	struct seen *s = (struct seen *)context;

	s->calls[n]++;
	s->tag[n] = tag;
	s->hdrlen[n] = hdrlen;
	s->vlen[n] = vlen;
	// With no content there is no byte to read, so 0 stands in and value is not dereferenced.
	s->first[n] = vlen ? *(const unsigned char *)value : 0;
	// Lets a case see an action's error end the decoding.
	if (vlen && *(const unsigned char *)value == 0xee)
		return -EINTR;
	return 0;
}

// The action signature carries no action number, so these wrappers supply the index that note()
// files the call under.
static int act0(void *c, size_t h, unsigned char t, const void *v, size_t l) { return note(0, c, h, t, v, l); }
static int act1(void *c, size_t h, unsigned char t, const void *v, size_t l) { return note(1, c, h, t, v, l); }
static int act2(void *c, size_t h, unsigned char t, const void *v, size_t l) { return note(2, c, h, t, v, l); }
// The action operands in the machines below index this table, so its order must match the numbers
// act0 to act2 pass to note().
static const asn1_action_t test_actions[] = { act0, act1, act2 };

// SEQUENCE (act2 at its end) { INTEGER (act0), OCTET STRING OPTIONAL (act1) }
static const unsigned char seq_machine[] = {
	ASN1_OP_MATCH, 0x30,
	ASN1_OP_MATCH_ACT, ASN1_INT, 0,
	ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_OTS, 1,
	ASN1_OP_END_SEQ_ACT, 2,
	ASN1_OP_COMPLETE,
};
static const struct asn1_decoder seq_decoder = { seq_machine, sizeof(seq_machine), test_actions };

// SEQUENCE { CHOICE { INTEGER (act0), OCTET STRING (act1) } }
static const unsigned char choice_machine[] = {
	ASN1_OP_MATCH, 0x30,
	ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_INT, 0,
	ASN1_OP_COND_MATCH_ACT_OR_SKIP, ASN1_OTS, 1,
	ASN1_OP_COND_FAIL,
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
};
// If the INTEGER op matches, the conditional OCTET STRING op is passed over; if neither matched,
// ASN1_OP_COND_FAIL turns that into -EBADMSG.
static const struct asn1_decoder choice_decoder = { choice_machine, sizeof(choice_machine),
						    test_actions };

// SEQUENCE OF SEQUENCE { INTEGER (act0) }, the inner SEQUENCE parsed by a subroutine.
static const unsigned char seqof_machine[] = {
	/* 0 */ ASN1_OP_MATCH, 0x30,
	/* 2 */ ASN1_OP_MATCH_JUMP, 0x30, 8,
	/* 5 */ ASN1_OP_END_SEQ_OF, 2,
	/* 7 */ ASN1_OP_COMPLETE,
	/* 8 */ ASN1_OP_MATCH_ACT, ASN1_INT, 0,
	/* 11 */ ASN1_OP_END_SEQ,
	/* 12 */ ASN1_OP_RETURN,
};
// Jump operands are byte offsets into the machine: 8 is the first op of the inner SEQUENCE and 2
// is the op to repeat for the next element. Inserting an op before either target means changing
// the operand too.
static const struct asn1_decoder seqof_decoder = { seqof_machine, sizeof(seqof_machine),
						   test_actions };

// Expands to two initialisers, the byte array and its size, filling data and len together so that
// a length cannot disagree with its bytes.
#define D(...) (const unsigned char[]){ __VA_ARGS__ }, sizeof((const unsigned char[]){ __VA_ARGS__ })

static void decoder_table(struct ktest *t)
{
	static const struct {
		const char *what;
		const struct asn1_decoder *dec;
		const unsigned char *data;
		size_t len;
		int ret;
		// Expected calls per action, checked for failing cases too: actions that ran before the
		// error stay counted. Data that breaks off after a complete INTEGER therefore expects
		// calls0 of 1 and calls2 of 0.
		int calls0, calls1, calls2;
		// Content length of the last INTEGER reported. For the sequence of three, the outer length
		// 0x0f covers three five-byte elements, act0 runs three times, and the 1 here describes
		// the third.
		size_t vlen0;
	} cases[] = {
		{ "integer only", &seq_decoder, D(0x30, 0x03, 0x02, 0x01, 0x05), 0, 1, 0, 1, 1 },
		{ "both members", &seq_decoder, D(0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0xaa),
		  0, 1, 1, 1, 1 },
		{ "two-byte integer, long-form length", &seq_decoder,
		  D(0x30, 0x81, 0x04, 0x02, 0x02, 0x01, 0x00), 0, 1, 0, 1, 2 },
		{ "empty sequence: mandatory match at the end passes", &seq_decoder, D(0x30, 0x00),
		  0, 0, 0, 1, 0 },
		{ "indefinite-length sequence", &seq_decoder,
		  D(0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00), 0, 1, 0, 1, 1 },
		{ "indefinite length without its end-of-contents", &seq_decoder,
		  D(0x30, 0x80, 0x02, 0x01, 0x05), -EBADMSG, 1, 0, 0, 1 },
		{ "end-of-contents with a non-zero length", &seq_decoder,
		  D(0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x01), -EBADMSG, 1, 0, 0, 1 },
		{ "indefinite length on a primitive", &seq_decoder,
		  D(0x30, 0x04, 0x02, 0x80, 0x00, 0x00), -EBADMSG, 0, 0, 0, 0 },
		{ "member runs past its sequence", &seq_decoder, D(0x30, 0x03, 0x02, 0x02, 0x05, 0x06),
		  -EBADMSG, 0, 0, 0, 0 },
		{ "sequence runs past the data", &seq_decoder, D(0x30, 0x05, 0x02, 0x01, 0x05),
		  -EBADMSG, 0, 0, 0, 0 },
		{ "truncated after the tag", &seq_decoder, D(0x30), -EBADMSG, 0, 0, 0, 0 },
		{ "truncated long-form length", &seq_decoder, D(0x30, 0x82, 0x00), -EBADMSG, 0, 0, 0, 0 },
		{ "three length bytes", &seq_decoder, D(0x30, 0x83, 0x00, 0x00, 0x03, 0x02, 0x01, 0x05),
		  -EBADMSG, 0, 0, 0, 0 },
		{ "wrong member tag", &seq_decoder, D(0x30, 0x03, 0x04, 0x01, 0x05), -EBADMSG, 0, 0, 0, 0 },
		{ "wrong outer tag", &seq_decoder, D(0x31, 0x03, 0x02, 0x01, 0x05), -EBADMSG, 0, 0, 0, 0 },
		{ "long tag", &seq_decoder, D(0x30, 0x03, 0x1f, 0x01, 0x05), -EBADMSG, 0, 0, 0, 0 },
		{ "trailing member the grammar lacks", &seq_decoder,
		  D(0x30, 0x06, 0x02, 0x01, 0x05, 0x05, 0x01, 0x00), -EBADMSG, 1, 0, 0, 1 },
		{ "action error ends decoding", &seq_decoder, D(0x30, 0x03, 0x02, 0x01, 0xee), -EINTR,
		  1, 0, 0, 1 },
		{ "choice: first alternative", &choice_decoder, D(0x30, 0x03, 0x02, 0x01, 0x07), 0,
		  1, 0, 0, 1 },
		{ "choice: second alternative", &choice_decoder, D(0x30, 0x03, 0x04, 0x01, 0x07), 0,
		  0, 1, 0, 0 },
		{ "choice: neither alternative", &choice_decoder, D(0x30, 0x02, 0x05, 0x00), -EBADMSG,
		  0, 0, 0, 0 },
		{ "sequence of three", &seqof_decoder,
		  D(0x30, 0x0f, 0x30, 0x03, 0x02, 0x01, 0x01, 0x30, 0x03, 0x02, 0x01, 0x02, 0x30, 0x03,
		    0x02, 0x01, 0x03), 0, 3, 0, 0, 1 },
		{ "sequence of, bad repetition", &seqof_decoder,
		  D(0x30, 0x08, 0x30, 0x03, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02), -EBADMSG, 1, 0, 0, 1 },
	};

	for (const auto &c : cases) {
		// A fresh record for each case, so that counts do not carry over.
		struct seen s = {};
		int ret = asn1_ber_decoder(c.dec, &s, c.data, c.len);

		KTEST_EXPECT_MSG(t, ret == c.ret, "%s: returned %d, expected %d", c.what, ret, c.ret);
		KTEST_EXPECT_MSG(t, s.calls[0] == c.calls0 && s.calls[1] == c.calls1 &&
				 s.calls[2] == c.calls2, "%s: actions called %d/%d/%d, expected %d/%d/%d",
				 c.what, s.calls[0], s.calls[1], s.calls[2], c.calls0, c.calls1,
				 c.calls2);
		// Without an INTEGER call the recorded tag is still 0 and could not equal ASN1_INT.
		if (c.calls0)
			KTEST_EXPECT_MSG(t, s.vlen[0] == c.vlen0 && s.tag[0] == ASN1_INT,
					 "%s: action 0 saw %zu bytes, tag %02x", c.what, s.vlen[0],
					 s.tag[0]);
	}
}

// The end action sees the whole element: header length, tag 0 and the content length.
static void end_action_arguments(struct ktest *t)
{
	// The outer length uses the long form: 0x81 announces one length byte, 0x06. That makes the
	// header three bytes, unlike the two-byte headers of the members.
	static const unsigned char data[] = { 0x30, 0x81, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0xaa };
	struct seen s = {};

	KTEST_ASSERT(t, asn1_ber_decoder(&seq_decoder, &s, data, sizeof(data)) == 0);
	KTEST_EXPECT_EQ(t, s.hdrlen[2], 3);
	KTEST_EXPECT_EQ(t, s.tag[2], 0);
	KTEST_EXPECT_EQ(t, s.vlen[2], 6);
	// The value starts at the content, so its first byte is the INTEGER's own tag.
	KTEST_EXPECT_EQ(t, s.first[2], 0x02);
	KTEST_EXPECT_EQ(t, s.first[1], 0xaa);
	KTEST_EXPECT_EQ(t, s.hdrlen[1], 2);
}

// levels nested SEQUENCEs, expected by the grammar and present in the data.
static size_t make_nested(int levels, unsigned char *machine, unsigned char *data)
{
	// Counts the machine bytes written: two per opening match, one per end op and one to complete,
	// so 3 * levels + 1. The caller provides that much room, and 2 * levels bytes for data.
	size_t m = 0;

	for (int i = 0; i < levels; i++) {
		machine[m++] = ASN1_OP_MATCH;
		machine[m++] = 0x30;
		data[2 * i] = 0x30;
		// The content is the pairs still to come: with 11 levels the outermost length is 20 and
		// the innermost 0. A single length byte holds this only while it stays below 0x80.
		data[2 * i + 1] = 2 * (levels - 1 - i);
	}
	for (int i = 0; i < levels; i++)
		machine[m++] = ASN1_OP_END_SEQ;
	machine[m++] = ASN1_OP_COMPLETE;
	return m;
}

static void machine_limits(struct ktest *t)
{
	// Sized for the deeper run of 11 levels: 34 machine bytes here and 22 data bytes below.
	unsigned char machine[11 * 3 + 1];
	unsigned char data[22];
	struct seen s = {};
	struct asn1_decoder deep = { machine, 0, test_actions };

	// Eleven open sequences must be refused and ten accepted, which pins the limit from both
	// sides. The second run reuses the buffers; passing the shorter lengths keeps the first run's
	// tail out of view.
	deep.machlen = make_nested(11, machine, data);
	KTEST_EXPECT_EQ(t, asn1_ber_decoder(&deep, &s, data, 22), -EBADMSG);
	deep.machlen = make_nested(10, machine, data);
	KTEST_EXPECT_EQ(t, asn1_ber_decoder(&deep, &s, data, 20), 0);

	static const unsigned char reserved[] = { 0x06 };
	// The action number that ASN1_OP_MATCH_ACT needs lies beyond the end of the machine.
	static const unsigned char cut[] = { ASN1_OP_MATCH_ACT, ASN1_INT };
	// The machine runs out after a successful match without reaching ASN1_OP_COMPLETE.
	static const unsigned char no_end[] = { ASN1_OP_MATCH, 0x30 };
	// Completes while the SEQUENCE is still open.
	static const unsigned char unbalanced[] = { ASN1_OP_MATCH, 0x30, ASN1_OP_COMPLETE };
	// Data that seq_decoder accepts, so the errors below come from the machines and not from the
	// input.
	static const unsigned char any[] = { 0x30, 0x03, 0x02, 0x01, 0x05 };
	static const struct {
		const unsigned char *machine;
		size_t len;
	} bad[] = {
		{ reserved, sizeof(reserved) },
		{ cut, sizeof(cut) },
		{ no_end, sizeof(no_end) },
		{ unbalanced, sizeof(unbalanced) },
	};
	for (const auto &b : bad) {
		struct asn1_decoder d = { b.machine, b.len, test_actions };
		KTEST_EXPECT_EQ(t, asn1_ber_decoder(&d, &s, any, sizeof(any)), -EBADMSG);
	}

	// The size limit is checked before anything is read.
	unsigned char *big = (unsigned char *)kzalloc(65536, GFP_KERNEL);
	KTEST_ASSERT(t, big);
	// The buffer is zeroed, so its first byte is not the 0x30 the grammar wants. Reading it first
	// would give -EBADMSG instead.
	KTEST_EXPECT_EQ(t, asn1_ber_decoder(&seq_decoder, &s, big, 65536), -EMSGSIZE);
	kfree(big);
}

// Indexed by enum OID value, so the order must follow the enum. A new id needs its string at the
// same position; a list that is too short still compiles and leaves null pointers at the end.
static const char *const registered[OID__NR] = {
	"1.2.840.10040.4.3", "1.2.840.10040.4.1", "1.2.840.10045.4.1", "1.2.840.10045.2.1",
	"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3",
	"1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
	"1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.14",
	"1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.9.1",
	"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5",
	"1.2.840.113549.1.9.15", "1.2.840.113549.1.9.16.2.11", "1.2.840.113549.2.2",
	"1.2.840.113549.2.4", "1.2.840.113549.2.5", "1.3.6.1.4.1.311.2.1.4",
	"1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4",
	"1.3.6.1.5.5.7.1.1", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.5.4.3", "2.5.4.4",
	"2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13",
	"2.5.4.41", "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17",
	"2.5.29.18", "2.5.29.19", "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37",
};

// DER content bytes of a dotted OID, encoded independently of the registry's tables.
static size_t encode_oid(const char *dotted, unsigned char *out)
{
	// Room for 16 arcs; the longest string in the table has ten.
	unsigned long arcs[16];
	size_t n = 0, len = 0;

	arcs[0] = 0;
	for (const char *p = dotted; ; p++) {
		if (*p == '.' || !*p) {
			// The terminator ends an arc just as a dot does, so n also counts the last one.
			n++;
			if (!*p)
				break;
			arcs[n] = 0;
		} else {
			arcs[n] = arcs[n] * 10 + (*p - '0');
		}
	}
	// The first two arcs share one byte: 1.2 gives 42 (0x2a) and 2.5 gives 85 (0x55).
	out[len++] = arcs[0] * 40 + arcs[1];
	for (size_t i = 2; i < n; i++) {
		int shift = 28;
		// Skips leading zero groups, as DER wants the shortest form. For 113549 the shift stops at
		// 14, giving 0x86, 0xf7 and then 0x0d.
		while (shift > 0 && !(arcs[i] >> shift))
			shift -= 7;
		for (; shift > 0; shift -= 7)
			out[len++] = 0x80 | ((arcs[i] >> shift) & 0x7f);
		// The last group has its top bit clear to end the arc; an arc of 0 is this single zero
		// byte.
		out[len++] = arcs[i] & 0x7f;
	}
	return len;
}

static void oid_registry_both_ways(struct ktest *t)
{
	for (int i = 0; i < OID__NR; i++) {
		unsigned char enc[24];
		char text[40];
		size_t len = encode_oid(registered[i], enc);

		KTEST_EXPECT_MSG(t, look_up_OID(enc, len) == i, "look_up_OID(%s) = %d, expected %d",
				 registered[i], look_up_OID(enc, len), i);
		// The returned length excludes the terminator, hence the comparison with strlen().
		int n = sprint_OID((enum OID)i, text, sizeof(text));
		KTEST_EXPECT_MSG(t, n == (int)strlen(registered[i]) && !strcmp(text, registered[i]),
				 "sprint_OID(%d) = %d \"%s\", expected \"%s\"", i, n, text,
				 registered[i]);
		// One byte off at the end is another OID, not this one.
		enc[len - 1] ^= 0x40;
		KTEST_EXPECT_MSG(t, look_up_OID(enc, len) != i, "%s with its last byte changed",
				 registered[i]);
	}
	static const unsigned char unknown[] = { 0x55, 0x04, 0x05 };	// 2.5.4.5
	// OID__NR is the answer for an OID that is not registered.
	KTEST_EXPECT_EQ(t, look_up_OID(unknown, sizeof(unknown)), OID__NR);
	static const unsigned char cn_and_more[] = { 0x55, 0x04, 0x03, 0x01 };
	// A registered OID followed by another byte must not match on its prefix; the same array cut
	// to three bytes does match.
	KTEST_EXPECT_EQ(t, look_up_OID(cn_and_more, sizeof(cn_and_more)), OID__NR);
	KTEST_EXPECT_EQ(t, look_up_OID(cn_and_more, 3), OID_commonName);
}

static void sprint_oid_limits(struct ktest *t)
{
	static const unsigned char cn[] = { 0x55, 0x04, 0x03 };
	// The last byte has its continuation bit set, so the arc it begins is unfinished.
	static const unsigned char truncated[] = { 0x2a, 0x86, 0x48, 0x86 };
	char buf[16];

	// Filling the buffer first means the string comparison passes only if the terminator was
	// really written.
	memset(buf, 'x', sizeof(buf));
	// Seven characters and the terminator fit exactly in 8 bytes; with 7 there is no room for the
	// terminator.
	KTEST_EXPECT_EQ(t, sprint_oid(cn, sizeof(cn), buf, 8), 7);
	KTEST_EXPECT_STREQ(t, buf, "2.5.4.3");
	KTEST_EXPECT_EQ(t, sprint_oid(cn, sizeof(cn), buf, 7), -ENOBUFS);
	KTEST_EXPECT_EQ(t, sprint_oid(cn, sizeof(cn), buf, 3), -ENOBUFS);
	KTEST_EXPECT_EQ(t, sprint_oid(cn, 0, buf, sizeof(buf)), -EBADMSG);
	KTEST_EXPECT_EQ(t, sprint_oid(truncated, sizeof(truncated), buf, sizeof(buf)), -EBADMSG);
	// The first three bytes end on a finished arc, so the same array is valid when cut there.
	KTEST_EXPECT_EQ(t, sprint_oid(truncated, 3, buf, sizeof(buf)), 7);
	KTEST_EXPECT_STREQ(t, buf, "1.2.840");
}

// A new test function has to be listed here to belong to the suite.
KTEST_SUITE(asn1_decoder, KTEST_CASE(decoder_table), KTEST_CASE(end_action_arguments),
	    KTEST_CASE(machine_limits), KTEST_CASE(oid_registry_both_ways),
	    KTEST_CASE(sprint_oid_limits));
