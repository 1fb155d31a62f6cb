// The hash types through their interfaces: published SHA-1 answers through the synchronous,
// asynchronous and legacy handles; bouncing of misaligned data, digests and keys; registration
// limits and the default export; the scatterlist walk's pieces; and which operations the
// asynchronous adapters run.
#include <norvo/ktest.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/scatterlist.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <crypto/internal/hash.h>
#include "ktest_hash.h"

static int ktest_sha1_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	ktest_trace.digests++;
	return ktest_sha1_init(desc) ?: ktest_sha1_update(desc, data, len) ?:
					 ktest_sha1_final(desc, out);
}

static struct shash_alg ktest_sha1 = KTEST_SHA1_ALG("ktest-sha1", "", 0, 0);
static struct shash_alg ktest_sha1_a3 = KTEST_SHA1_ALG("ktest-sha1-a3", "", 0, 3);

// Registered by each case that needs them and removed again at its end.
static bool ktest_hashes_up(struct ktest *t)
{
	// Each registration starts from a fresh record: removal leaves the old one marked dead.
	ktest_sha1 = (struct shash_alg)KTEST_SHA1_ALG("ktest-sha1", "", 0, 0);
	ktest_sha1_a3 = (struct shash_alg)KTEST_SHA1_ALG("ktest-sha1-a3", "", 0, 3);
	ktest_sha1.digest = ktest_sha1_digest;
	ktest_sha1_a3.setkey = ktest_sha1_setkey;
	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_sha1), 0);
	KTEST_EXPECT_EQ(t, crypto_register_shash(&ktest_sha1_a3), 0);
	return !t->failed;
}

static void ktest_hashes_down(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_sha1_a3), 0);
	KTEST_EXPECT_EQ(t, crypto_unregister_shash(&ktest_sha1), 0);
}

// Two contiguous pages for scatterlists that cross a page boundary.
static u8 *ktest_two_pages(void)
{
	return (u8 *)__get_free_pages(GFP_KERNEL, 1);
}

static void known_answers_through_every_interface(struct ktest *t)
{
	struct crypto_shash *shash = NULL;
	struct crypto_ahash *ahash = NULL;
	struct crypto_hash *hash = NULL;
	struct ahash_request *req = NULL;
	u8 *pages = ktest_two_pages(), out[20];

	KTEST_ASSERT(t, pages);
	if (!ktest_hashes_up(t))
		goto out;

	shash = crypto_alloc_shash("ktest-sha1", 0, 0);
	ahash = crypto_alloc_ahash("ktest-sha1", 0, 0);
	hash = crypto_alloc_hash("ktest-sha1", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(shash) && !IS_ERR(ahash) && !IS_ERR(hash));
	if (IS_ERR(shash) || IS_ERR(ahash) || IS_ERR(hash))
		goto out_free;
	KTEST_EXPECT_EQ(t, crypto_ahash_digestsize(ahash), 20);
	KTEST_EXPECT_EQ(t, crypto_hash_digestsize(hash), 20);
	req = ahash_request_alloc(ahash, GFP_KERNEL);
	KTEST_ASSERT(t, req);

	for (const auto &v : ktest_sha1_vectors) {
		unsigned int len = strlen(v.msg), half = len / 2;
		struct ktest_sha1_desc d;
		struct shash_desc *desc = ktest_desc(&d, shash);
		struct scatterlist sg[2];
		struct hash_desc hd = { hash, 0 };

		KTEST_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)v.msg, len, out), 0);
		KTEST_EXPECT_MEMEQ(t, out, v.digest, 20);

		KTEST_EXPECT_EQ(t, crypto_shash_init(desc), 0);
		KTEST_EXPECT_EQ(t, crypto_shash_update(desc, (const u8 *)v.msg, half), 0);
		KTEST_EXPECT_EQ(t, crypto_shash_finup(desc, (const u8 *)v.msg + half, len - half, out),
				0);
		KTEST_EXPECT_MEMEQ(t, out, v.digest, 20);

		// The message split over two entries, the second one crossing a page boundary.
		memcpy(pages + 100, v.msg, half);
		memcpy(pages + 4096 - 3, v.msg + half, len - half);
		sg_init_table(sg, 2);
		sg_set_buf(&sg[0], pages + 100, half);
		sg_set_buf(&sg[1], pages + 4096 - 3, len - half);

		memset(out, 0, sizeof(out));
		ahash_request_set_callback(req, 0, NULL, NULL);
		ahash_request_set_crypt(req, sg, out, len);
		KTEST_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
		KTEST_EXPECT_MEMEQ(t, out, v.digest, 20);

		memset(out, 0, sizeof(out));
		KTEST_EXPECT_EQ(t, crypto_hash_digest(&hd, sg, len, out), 0);
		KTEST_EXPECT_MEMEQ(t, out, v.digest, 20);
	}

out_free:
	ahash_request_free(req);
	if (!IS_ERR_OR_NULL(hash))
		crypto_free_hash(hash);
	if (!IS_ERR_OR_NULL(ahash))
		crypto_free_ahash(ahash);
	if (!IS_ERR_OR_NULL(shash))
		crypto_free_shash(shash);
	ktest_hashes_down(t);
out:
	free_pages((unsigned long)pages, 1);
}

// With alignmask 3 the algorithm never sees a misaligned pointer: the core bounces.
static void misaligned_buffers_are_bounced(struct ktest *t)
{
	static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	u8 buf[80] __aligned(4), key[9] __aligned(4), out[24] __aligned(4);
	struct crypto_shash *tfm;
	struct ktest_sha1_desc d;
	struct shash_desc *desc;

	if (!ktest_hashes_up(t))
		return;
	tfm = crypto_alloc_shash("ktest-sha1-a3", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	desc = ktest_desc(&d, tfm);

	// Data at an address whose low bits are 01: 3 bytes through the bounce buffer, then the
	// rest in place.
	memcpy(buf + 1, msg, sizeof(msg) - 1);
	ktest_trace_reset();
	KTEST_EXPECT_EQ(t, crypto_shash_init(desc), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_update(desc, buf + 1, sizeof(msg) - 1), 0);
	KTEST_EXPECT_EQ(t, ktest_trace.update_len[0], 3);
	KTEST_EXPECT_EQ(t, ktest_trace.update_len[1], sizeof(msg) - 1 - 3);
	// A misaligned output: the digest goes through an aligned buffer.
	KTEST_EXPECT_EQ(t, crypto_shash_final(desc, out + 2), 0);
	KTEST_EXPECT_MEMEQ(t, out + 2, ktest_sha1_vectors[1].digest, 20);

	memset(out, 0, sizeof(out));
	KTEST_EXPECT_EQ(t, crypto_shash_digest(desc, buf + 1, sizeof(msg) - 1, out + 1), 0);
	KTEST_EXPECT_MEMEQ(t, out + 1, ktest_sha1_vectors[1].digest, 20);

	memset(key, 0x5a, sizeof(key));
	KTEST_EXPECT_EQ(t, crypto_shash_setkey(tfm, key + 1, 8), 0);
	KTEST_EXPECT_EQ(t, ktest_trace.setkeys, 1);
	KTEST_EXPECT_EQ(t, ktest_trace.misaligned, 0);

	// An algorithm without setkey refuses keys.
	{
		struct crypto_shash *plain = crypto_alloc_shash("ktest-sha1", 0, 0);

		KTEST_EXPECT(t, !IS_ERR(plain));
		if (!IS_ERR(plain)) {
			KTEST_EXPECT_EQ(t, crypto_shash_setkey(plain, key, 8), -ENOSYS);
			crypto_free_shash(plain);
		}
	}

	crypto_free_shash(tfm);
	ktest_hashes_down(t);
}

static void registration_limits_and_default_export(struct ktest *t)
{
	struct shash_alg big = KTEST_SHA1_ALG("ktest-big", "", 0, 0);
	struct ahash_alg stateless = {};
	static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	struct ktest_sha1_desc d1, d2;
	struct crypto_shash *tfm;
	u8 state[sizeof(struct ktest_sha1_state)], out[20];

	big.digestsize = 513;
	KTEST_EXPECT_EQ(t, crypto_register_shash(&big), -EINVAL);
	big.digestsize = 20;
	big.descsize = 513;
	KTEST_EXPECT_EQ(t, crypto_register_shash(&big), -EINVAL);

	stateless.halg.digestsize = 20;
	strlcpy(stateless.halg.base.cra_name, "ktest-stateless", CRYPTO_MAX_ALG_NAME);
	KTEST_EXPECT_EQ(t, crypto_register_ahash(&stateless), -EINVAL);

	if (!ktest_hashes_up(t))
		return;
	// Without export of its own, the state is the descriptor.
	KTEST_EXPECT_EQ(t, ktest_sha1.statesize, sizeof(struct ktest_sha1_state));
	tfm = crypto_alloc_shash("ktest-sha1", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_EQ(t, crypto_shash_statesize(tfm), sizeof(state));

	KTEST_EXPECT_EQ(t, crypto_shash_init(ktest_desc(&d1, tfm)), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_update((struct shash_desc *)d1.mem, (const u8 *)msg, 10), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_export((struct shash_desc *)d1.mem, state), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_import(ktest_desc(&d2, tfm), state), 0);
	KTEST_EXPECT_EQ(t, crypto_shash_finup((struct shash_desc *)d2.mem, (const u8 *)msg + 10,
					      sizeof(msg) - 11, out), 0);
	KTEST_EXPECT_MEMEQ(t, out, ktest_sha1_vectors[1].digest, 20);

	crypto_free_shash(tfm);
	ktest_hashes_down(t);
}

// The pieces the walk hands out, for one request over a two-page buffer.
static void walk_pieces(struct ktest *t)
{
	static const struct {
		unsigned int offset, len;
		unsigned int pieces[4];
	} cases[] = {
		{ 4096 - 12, 30, { 12, 18 } },  // crosses the page boundary
		{ 2, 30, { 2, 28 } },           // misaligned start: short first piece
		{ 4096 - 5, 20, { 1, 4, 15 } }, // both
		{ 8, 16, { 16 } },
	};
	struct crypto_ahash *tfm;
	struct ahash_request *req;
	u8 *pages = ktest_two_pages();

	KTEST_ASSERT(t, pages);
	if (!ktest_hashes_up(t))
		goto out;
	tfm = crypto_alloc_ahash("ktest-sha1-a3", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(tfm));
	if (IS_ERR(tfm))
		goto out_down;
	req = ahash_request_alloc(tfm, GFP_KERNEL);
	KTEST_EXPECT(t, req);

	for (const auto &c : cases) {
		struct crypto_hash_walk walk;
		struct scatterlist sg;
		unsigned int got[5] = {}, n = 0, total = 0;
		int nbytes;

		if (!req)
			break;
		for (unsigned int i = 0; i < c.len; i++)
			pages[c.offset + i] = (u8)i;
		sg_init_one(&sg, pages + c.offset, c.len);
		ahash_request_set_crypt(req, &sg, NULL, c.len);
		for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
		     nbytes = crypto_hash_walk_done(&walk, 0)) {
			// Each piece is the right part of the data.
			KTEST_EXPECT_EQ(t, (u8)walk.data[0], (u8)total);
			total += nbytes;
			if (n < ARRAY_SIZE(got))
				got[n++] = nbytes;
		}
		KTEST_EXPECT_EQ(t, nbytes, 0);
		KTEST_EXPECT_EQ(t, total, c.len);
		KTEST_EXPECT_MSG(t, !memcmp(got, c.pieces, sizeof(c.pieces)),
				 "offset %u: pieces %u %u %u %u", c.offset, got[0], got[1], got[2],
				 got[3]);
	}
	ahash_request_free(req);
	crypto_free_ahash(tfm);
out_down:
	ktest_hashes_down(t);
out:
	free_pages((unsigned long)pages, 1);
}

// Which synchronous operations an asynchronous digest runs.
static void ahash_adapter_operations(struct ktest *t)
{
	static const struct {
		unsigned int entry, nbytes;
		unsigned int inits, updates, finals, digests;
	} cases[] = {
		{ 16, 0, 1, 0, 1, 0 },  // nothing to hash: init and final only
		{ 16, 3, 1, 1, 1, 1 },  // inside one page and entry: one digest call
		{ 3, 3, 1, 1, 1, 0 },   // the whole entry: init and finup through the walk
	};
	// Scatterlists reach memory through its pages: static data is in the direct mapping.
	static u8 buf[16] __aligned(16) = "abc";
	struct crypto_ahash *tfm;
	struct ahash_request *req;
	u8 out[20];

	if (!ktest_hashes_up(t))
		return;
	tfm = crypto_alloc_ahash("ktest-sha1", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	req = ahash_request_alloc(tfm, GFP_KERNEL);
	KTEST_ASSERT(t, req);

	for (const auto &c : cases) {
		struct scatterlist sg;

		sg_init_one(&sg, buf, c.entry);
		ahash_request_set_crypt(req, &sg, out, c.nbytes);
		ktest_trace_reset();
		KTEST_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
		KTEST_EXPECT_MSG(t, ktest_trace.inits == c.inits && ktest_trace.updates == c.updates &&
					    ktest_trace.finals == c.finals &&
					    ktest_trace.digests == c.digests,
				 "%u of %u: init %u update %u final %u digest %u", c.nbytes, c.entry,
				 ktest_trace.inits, ktest_trace.updates, ktest_trace.finals,
				 ktest_trace.digests);
		KTEST_EXPECT_MEMEQ(t, out, ktest_sha1_vectors[c.nbytes ? 0 : 2].digest, 20);
	}

	// A misaligned result is bounced and copied back.
	{
		struct crypto_ahash *a3 = crypto_alloc_ahash("ktest-sha1-a3", 0, 0);
		struct ahash_request *r3 = IS_ERR(a3) ? NULL : ahash_request_alloc(a3, GFP_KERNEL);
		struct scatterlist sg;
		u8 res[24] __aligned(4);

		KTEST_EXPECT(t, r3);
		if (r3) {
			sg_init_one(&sg, buf, 3);
			ahash_request_set_crypt(r3, &sg, res + 1, 3);
			KTEST_EXPECT_EQ(t, crypto_ahash_digest(r3), 0);
			KTEST_EXPECT_MEMEQ(t, res + 1, ktest_sha1_vectors[0].digest, 20);
			KTEST_EXPECT(t, r3->result == res + 1 && !r3->priv);
			ahash_request_free(r3);
		}
		if (!IS_ERR(a3))
			crypto_free_ahash(a3);
	}

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	ktest_hashes_down(t);
}

// The generic algorithms built into the kernel answer through the same interfaces.
static void generic_algorithms_through_the_api(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int size;
		u8 digest[20];
	} cases[] = {
		{ "sha1", 20, { 0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
				0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d } },
		{ "md5", 16, { 0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
			       0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72 } },
	};

	for (const auto &c : cases) {
		struct crypto_shash *tfm = crypto_alloc_shash(c.name, 0, 0);
		struct shash_desc *desc;
		u8 out[64];

		KTEST_EXPECT_MSG(t, !IS_ERR(tfm), "%s: %ld", c.name, PTR_ERR(tfm));
		if (IS_ERR(tfm))
			continue;
		KTEST_EXPECT_EQ(t, crypto_shash_digestsize(tfm), c.size);
		desc = (struct shash_desc *)kzalloc(sizeof(*desc) + crypto_shash_descsize(tfm),
						    GFP_KERNEL);
		KTEST_EXPECT(t, desc);
		if (desc) {
			desc->tfm = tfm;
			KTEST_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)"abc", 3, out), 0);
			KTEST_EXPECT_MEMEQ(t, out, c.digest, c.size);
			kzfree(desc);
		}
		crypto_free_shash(tfm);
	}
}

KTEST_SUITE(crypto_hash, KTEST_CASE(known_answers_through_every_interface),
	    KTEST_CASE(misaligned_buffers_are_bounced),
	    KTEST_CASE(registration_limits_and_default_export), KTEST_CASE(walk_pieces),
	    KTEST_CASE(ahash_adapter_operations), KTEST_CASE(generic_algorithms_through_the_api));
