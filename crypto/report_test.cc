// Algorithm reports: each front end's report is one attribute of its record type with the
// record's exact bytes (NUL-padded names, the IV-generator names that stand in for a missing
// one), -EMSGSIZE when the packet has no room; and the order in which the built-in algorithms
// registered, as /proc/crypto (newest first) shows it.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/crypto.h>
#include <norvo/skbuff.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <crypto/algapi.h>
#include <crypto/hash.h>
#include <crypto/aead.h>
#include <crypto/skcipher.h>
#include <crypto/compress.h>
#include <crypto/rng.h>
#include <crypto/cryptouser.h>
#include "../fs/proc/proc_fixture.h"

// The report case works on dummy algorithms that are never registered: fixtures() fills them in,
// and each type's report hook is called on them directly with a fresh packet. The resulting
// attribute is compared with a record built by hand. The order case instead reads the live
// /proc/crypto text through a mounted proc fixture and checks the relative positions of the driver
// lines.
static struct crypto_alg blk = { .cra_blocksize = 16 };
static struct crypto_alg ablk = { .cra_blocksize = 16 };
static struct crypto_alg blk_geniv = { .cra_blocksize = 8 };
static struct crypto_alg aead_plain = { .cra_blocksize = 1 };
static struct crypto_alg aead_geniv = { .cra_blocksize = 4 };
static struct shash_alg sh = { .digestsize = 20 };
static struct ahash_alg ah;
// Stays all zero, since the pcomp report carries nothing but the type name.
static struct pcomp_alg pc;
static struct crypto_alg rng = {};

// Must run before any report call. It only assigns constants, so running it again changes nothing.
static void fixtures(void)
{
	blk.cra_u.blkcipher.min_keysize = 16;
	blk.cra_u.blkcipher.max_keysize = 32;
	blk.cra_u.blkcipher.ivsize = 16;
	ablk.cra_u.ablkcipher.min_keysize = 16;
	ablk.cra_u.ablkcipher.max_keysize = 32;
	ablk.cra_u.ablkcipher.ivsize = 16;
	blk_geniv.cra_u.ablkcipher.min_keysize = 8;
	blk_geniv.cra_u.ablkcipher.max_keysize = 24;
	blk_geniv.cra_u.ablkcipher.ivsize = 8;
	blk_geniv.cra_u.ablkcipher.geniv = "eseqiv";
	aead_plain.cra_u.aead.maxauthsize = 16;
	aead_plain.cra_u.aead.ivsize = 12;
	aead_geniv.cra_u.aead.maxauthsize = 8;
	aead_geniv.cra_u.aead.ivsize = 8;
	aead_geniv.cra_u.aead.geniv = "seqiv";
	sh.base.cra_blocksize = 64;
	ah.halg.digestsize = 32;
	ah.halg.base.cra_blocksize = 128;
	rng.cra_u.rng.seedsize = 48;
}

// The record a report should produce, built field by field.
union want_record {
	struct crypto_report_blkcipher blk;
	struct crypto_report_aead aead;
	struct crypto_report_hash hash;
	struct crypto_report_comp comp;
	struct crypto_report_rng rng;
};

// strcpy writes just the name and its NUL, so the caller must pass a zeroed record for the rest of
// each name field to match the expected padding.
static void blk_want(union want_record *w, const char *type, const char *geniv, unsigned int bs,
		     unsigned int min, unsigned int max, unsigned int iv)
{
	strcpy(w->blk.type, type);
	strcpy(w->blk.geniv, geniv);
	w->blk.blocksize = bs;
	w->blk.min_keysize = min;
	w->blk.max_keysize = max;
	w->blk.ivsize = iv;
}

static void aead_want(union want_record *w, const char *type, const char *geniv, unsigned int bs,
		      unsigned int auth, unsigned int iv)
{
	strcpy(w->aead.type, type);
	// With a null geniv the field keeps the zeros it had from the caller.
	if (geniv)
		strcpy(w->aead.geniv, geniv);
	w->aead.blocksize = bs;
	w->aead.maxauthsize = auth;
	w->aead.ivsize = iv;
}

static void reports(struct ktest *t)
{
	struct case_ {
		const struct crypto_type *type;
		struct crypto_alg *alg;
		int attr;
		// Payload bytes without the attribute header. A cipher record is two 64-byte names and
		// four 32-bit numbers, 64 + 64 + 16 = 144; AEAD has three numbers (140), a hash one name
		// and two numbers (72), compression the name alone (64).
		int len;
		union want_record want;
	} cases[9];
	int n = 0;

	fixtures();
	memset(cases, 0, sizeof(cases));
	// The closing {} leaves want zeroed, as the helpers require. The index moves on in the last
	// statement that fills an entry, so the lines before it still address the same one.
	cases[n] = { &crypto_blkcipher_type, &blk, CRYPTOCFGA_REPORT_BLKCIPHER, 144, {} };
	blk_want(&cases[n++].want, "blkcipher", "<default>", 16, 16, 32, 16);
	cases[n] = { &crypto_ablkcipher_type, &ablk, CRYPTOCFGA_REPORT_BLKCIPHER, 144, {} };
	blk_want(&cases[n++].want, "ablkcipher", "<default>", 16, 16, 32, 16);
	// The same ablk is reported under two types on purpose: with no geniv set, ablkcipher answers
	// "<default>" and givcipher "<built-in>". The next entry has a geniv, which must come through
	// unchanged.
	cases[n] = { &crypto_givcipher_type, &ablk, CRYPTOCFGA_REPORT_BLKCIPHER, 144, {} };
	blk_want(&cases[n++].want, "givcipher", "<built-in>", 16, 16, 32, 16);
	cases[n] = { &crypto_givcipher_type, &blk_geniv, CRYPTOCFGA_REPORT_BLKCIPHER, 144, {} };
	blk_want(&cases[n++].want, "givcipher", "eseqiv", 8, 8, 24, 8);
	cases[n] = { &crypto_aead_type, &aead_plain, CRYPTOCFGA_REPORT_AEAD, 140, {} };
	aead_want(&cases[n++].want, "aead", "<built-in>", 1, 16, 12);
	cases[n] = { &crypto_nivaead_type, &aead_geniv, CRYPTOCFGA_REPORT_AEAD, 140, {} };
	aead_want(&cases[n++].want, "nivaead", "seqiv", 4, 8, 8);
	// The hook receives only the embedded base, while digestsize lies outside it, so this also
	// checks the step back to the enclosing shash_alg.
	cases[n] = { &crypto_shash_type, &sh.base, CRYPTOCFGA_REPORT_HASH, 72, {} };
	strcpy(cases[n].want.hash.type, "shash");
	cases[n].want.hash.blocksize = 64;
	cases[n++].want.hash.digestsize = 20;
	cases[n] = { &crypto_ahash_type, &ah.halg.base, CRYPTOCFGA_REPORT_HASH, 72, {} };
	strcpy(cases[n].want.hash.type, "ahash");
	cases[n].want.hash.blocksize = 128;
	cases[n++].want.hash.digestsize = 32;
	cases[n] = { &crypto_pcomp_type, &pc.base, CRYPTOCFGA_REPORT_COMPRESS, 64, {} };
	strcpy(cases[n++].want.comp.type, "pcomp");
	// All slots must be filled, because the loop below visits the whole array and would meet a
	// null type in an unused one.
	KTEST_ASSERT(t, n == 9);

	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);

		KTEST_ASSERT(t, skb != NULL);
		// Stale bytes in the packet must not show through the padding.
		memset(skb->data, 0xa5, 512);
		KTEST_ASSERT(t, c.type->report != NULL);
		KTEST_EXPECT_EQ(t, c.type->report(skb, c.alg), 0);
		struct nlattr *nla = (struct nlattr *)skb->data;
		// The total covers the 4-byte header and padding to a multiple of 4, whereas nla_len
		// leaves padding out. The lengths here are already multiples of 4, so both come to 148 for
		// a 144-byte record.
		KTEST_EXPECT_EQ(t, (int)skb->len, nla_total_size(c.len));
		KTEST_EXPECT_EQ(t, nla->nla_type, c.attr);
		KTEST_EXPECT_EQ(t, nla->nla_len, NLA_HDRLEN + c.len);
		// Union members all start at offset 0, so comparing the first len bytes checks the right
		// record whichever member was filled.
		KTEST_EXPECT_MEMEQ(t, nla_data(nla), &c.want, (size_t)c.len);
		kfree_skb(skb);
	}

	// The random-number generator's record.
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb != NULL);
	KTEST_EXPECT_EQ(t, crypto_rng_type.report(skb, &rng), 0);
	struct crypto_report_rng *rr = (struct crypto_report_rng *)nla_data((struct nlattr *)skb->data);
	KTEST_EXPECT_EQ(t, ((struct nlattr *)skb->data)->nla_type, CRYPTOCFGA_REPORT_RNG);
	KTEST_EXPECT_STREQ(t, rr->type, "rng");
	KTEST_EXPECT_EQ(t, rr->seedsize, 48u);
	kfree_skb(skb);

	// No room: nothing is added.
	skb = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, skb != NULL);
	// alloc_skb may round the buffer up, so the surplus is used up first to leave exactly 100
	// bytes.
	skb_put(skb, skb_tailroom(skb) - 100);
	// The cipher record needs 4 + 144 = 148 bytes and is refused. The hash record then takes 4 +
	// 72 = 76, leaving 24, too few for the generator's 4 + 68 = 72.
	KTEST_EXPECT_EQ(t, crypto_blkcipher_type.report(skb, &blk), -EMSGSIZE);
	KTEST_EXPECT_EQ(t, crypto_shash_type.report(skb, &sh.base), 0); // 76 bytes still fit
	KTEST_EXPECT_EQ(t, crypto_rng_type.report(skb, &rng), -EMSGSIZE);
	kfree_skb(skb);
}

#define PROC_MNT "/proc-crypto-order"

// Newest first: the random-number generator and compression, then AES and the CRC, then the
// hashes in reverse order of registration (sha384 registers right after sha512).
static void builtin_registration_order(struct ktest *t)
{
	// The "-generic" names are supplied at registration where an algorithm gives only cra_name, as
	// "lzo" and "md5" do; "krng" sets its own driver name.
	static const char *const newest_first[] = {
		"krng", "lzo-generic", "crct10dif-generic", "aes-generic",
		"sha384-generic", "sha512-generic", "sha1-generic", "md5-generic",
	};
	const size_t size = 65536;
	char *text = (char *)kmalloc(size, GFP_KERNEL);
	const char *last = NULL;

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, proc_fixture_mount(PROC_MNT) == 0);
	KTEST_EXPECT_GT(t, ktest_read_file(PROC_MNT "/crypto", text, size), 0);
	for (const char *driver : newest_first) {
		char line[64];

		// This must match the driver line of c_show to the space. The newlines at both ends force
		// a whole-line match, and the leading one is there because a name line comes before each
		// driver line.
		snprintf(line, sizeof(line), "\ndriver       : %s\n", driver);
		const char *at = strstr(text, line);
		KTEST_EXPECT_MSG(t, at && (!last || at > last), "%s listed %s", driver,
				 at ? "before the one it should follow" : "nowhere");
		// A missing driver leaves last alone, so it costs one failure and the following names are
		// still checked against the last one found. Other algorithms listed in between do not
		// matter.
		if (at)
			last = at;
	}
	kfree(text);
}

KTEST_SUITE(crypto_report, KTEST_CASE(reports), KTEST_CASE(builtin_registration_order));
