// Block-cipher walks and modes: chunking of split and misaligned scatterlists (through a bare
// transform record, so that block size and alignment are the case's own), key-length checks,
// the single-block cipher's unaligned path, CBC over split lists against the published vectors,
// and the on-demand wrapping of a mode in its default IV generator.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/scatterlist.h>
#include <crypto/skcipher.h>
#include <crypto/aes.h>

// A transform that only the walk looks at: block size, IV size and alignmask.
struct walk_fixture {
	struct crypto_alg alg;
	struct crypto_tfm tfm;
};

static void walk_fixture_init(struct walk_fixture *f, unsigned int bs, unsigned int alignmask)
{
	memset(f, 0, sizeof(*f));
	f->alg.cra_flags = CRYPTO_T_BLKCIPHER;
	f->alg.cra_blocksize = bs;
	f->alg.cra_alignmask = alignmask;
	f->alg.cra_u.blkcipher.ivsize = bs;
	f->tfm.__crt_alg = &f->alg;
}

struct walk_case {
	const char *name;
	unsigned int len[2];	// source entries (0: none)
	unsigned int shift[2];	// byte offset of each entry in its buffer
	unsigned int alignmask;
	int chunks[3];		// expected chunk sizes, negative for slow chunks
};

static const struct walk_case walk_cases[] = {
	{ "split 5+27", { 5, 27 }, { 0, 0 }, 0, { -16, 16 } },
	{ "one entry", { 32, 0 }, { 0, 0 }, 0, { 32 } },
	// Misaligned data goes through the copy page, still in whole chunks.
	{ "misaligned", { 32, 0 }, { 1, 0 }, 3, { 32 } },
	// After the bounced block the second entry's cursor stands 11 bytes in: 1 + 11 is aligned.
	{ "split, then aligned", { 5, 27 }, { 0, 1 }, 3, { -16, 16 } },
};

static void walk_chunks(struct ktest *t)
{
	for (const struct walk_case &c : walk_cases) {
		struct walk_fixture f;
		struct scatterlist sg[2];
		struct blkcipher_walk walk;
		struct blkcipher_desc desc;
		u8 *buf[2];
		u8 iv[16] = {};
		unsigned int total = c.len[0] + c.len[1];
		int n = c.len[1] ? 2 : 1, k = 0, err;

		walk_fixture_init(&f, 16, c.alignmask);
		buf[0] = (u8 *)kmalloc(64, GFP_KERNEL);
		buf[1] = (u8 *)kmalloc(64, GFP_KERNEL);
		KTEST_ASSERT(t, buf[0] && buf[1]);
		sg_init_table(sg, (unsigned int)n);
		for (int i = 0; i < n; i++) {
			for (unsigned int j = 0; j < c.len[i]; j++)
				buf[i][c.shift[i] + j] = (u8)(i * 100 + j);
			sg_set_buf(&sg[i], buf[i] + c.shift[i], c.len[i]);
		}

		desc.tfm = (struct crypto_blkcipher *)&f.tfm;
		desc.info = iv;
		desc.flags = 0;
		blkcipher_walk_init(&walk, sg, sg, total);
		err = blkcipher_walk_virt(&desc, &walk);
		while (walk.nbytes) {
			int got = (walk.flags & BLKCIPHER_WALK_SLOW) ? -(int)walk.nbytes :
								       (int)walk.nbytes;

			KTEST_EXPECT_MSG(t, k < 3 && got == c.chunks[k], "%s: chunk %d is %d", c.name,
					 k, got);
			KTEST_EXPECT_MSG(t, !((unsigned long)walk.src.virt.addr & c.alignmask),
					 "%s: chunk %d misaligned", c.name, k);
			// A stand-in mode: the output is the input inverted, so that the write-back of
			// every path shows.
			for (unsigned int j = 0; j < walk.nbytes; j++)
				walk.dst.virt.addr[j] = walk.src.virt.addr[j] ^ 0xff;
			k++;
			err = blkcipher_walk_done(&desc, &walk, (int)(walk.nbytes % 16));
		}
		KTEST_EXPECT_MSG(t, err == 0, "%s: walk ended with %d", c.name, err);
		KTEST_EXPECT_MSG(t, c.chunks[k] == 0, "%s: only %d chunks", c.name, k);
		for (int i = 0; i < n; i++)
			for (unsigned int j = 0; j < c.len[i]; j++)
				KTEST_EXPECT_MSG(t, buf[i][c.shift[i] + j] == (u8)((i * 100 + j) ^ 0xff),
						 "%s: byte %u of entry %d not written back", c.name,
						 j, i);
		kfree(buf[0]);
		kfree(buf[1]);
	}
}

static void walk_edges(struct ktest *t)
{
	struct walk_fixture f;
	struct scatterlist src, dst;
	struct blkcipher_walk walk;
	struct blkcipher_desc desc;
	u8 data[48] __attribute__((aligned(16)));
	u8 out[48] __attribute__((aligned(16)));
	u8 ivbuf[20] __attribute__((aligned(16)));
	u8 *iv = ivbuf + 1; // odd address

	walk_fixture_init(&f, 16, 3);
	desc.tfm = (struct crypto_blkcipher *)&f.tfm;
	desc.flags = 0;
	memset(data, 0, sizeof(data));
	memset(ivbuf, 0x11, sizeof(ivbuf));
	desc.info = iv;

	// Nothing to do: no chunk, no allocation.
	sg_init_one(&src, data, 16);
	blkcipher_walk_init(&walk, &src, &src, 0);
	KTEST_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), 0);
	KTEST_EXPECT_EQ(t, walk.nbytes, 0U);

	// Less than a block.
	blkcipher_walk_init(&walk, &src, &src, 10);
	KTEST_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), -EINVAL);
	KTEST_EXPECT(t, desc.flags & CRYPTO_TFM_BAD_BLOCK_LEN);
	desc.flags = 0;

	// A misaligned IV is used from an aligned copy and written back when the walk ends; the
	// same list on both sides needs one mapping, different lists two.
	sg_init_one(&src, data, 32);
	sg_init_one(&dst, out, 32);
	blkcipher_walk_init(&walk, &dst, &src, 32);
	KTEST_ASSERT(t, blkcipher_walk_virt(&desc, &walk) == 0);
	KTEST_EXPECT(t, walk.iv != iv && !((unsigned long)walk.iv & 3));
	KTEST_EXPECT(t, walk.flags & BLKCIPHER_WALK_DIFF);
	memset(walk.iv, 0x5a, 16);
	KTEST_EXPECT_EQ(t, blkcipher_walk_done(&desc, &walk, 0), 0);
	KTEST_EXPECT_EQ(t, iv[0], 0x5a);
	KTEST_EXPECT_EQ(t, iv[15], 0x5a);
	KTEST_EXPECT_EQ(t, iv[16], 0x11);

	blkcipher_walk_init(&walk, &src, &src, 32);
	KTEST_ASSERT(t, blkcipher_walk_virt(&desc, &walk) == 0);
	KTEST_EXPECT(t, !(walk.flags & BLKCIPHER_WALK_DIFF));
	KTEST_EXPECT(t, walk.src.virt.addr == walk.dst.virt.addr);
	KTEST_EXPECT_EQ(t, blkcipher_walk_done(&desc, &walk, 0), 0);
}

static const u8 k128[16] = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
			     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c };
static const u8 sp_iv[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
static const u8 sp_pt[64] = {
	0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
	0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51,
	0x30, 0xc8, 0x1c, 0x46, 0xa3, 0x5c, 0xe4, 0x11, 0xe5, 0xfb, 0xc1, 0x19, 0x1a, 0x0a, 0x52, 0xef,
	0xf6, 0x9f, 0x24, 0x45, 0xdf, 0x4f, 0x9b, 0x17, 0xad, 0x2b, 0x41, 0x7b, 0xe6, 0x6c, 0x37, 0x10,
};
static const u8 sp_cbc[64] = {
	0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d,
	0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72, 0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2,
	0x73, 0xbe, 0xd6, 0xb8, 0xe3, 0xc1, 0x74, 0x3b, 0x71, 0x16, 0xe6, 0x9e, 0x22, 0x22, 0x95, 0x16,
	0x3f, 0xf1, 0xca, 0xa1, 0x68, 0x1f, 0xac, 0x09, 0x12, 0x0e, 0xca, 0x30, 0x75, 0x86, 0xe1, 0xa7,
};

// CBC through the synchronous interface over three entries that end inside blocks, in two
// calls: the second is chained from the IV the first left behind.
static void cbc_split_and_chained(struct ktest *t)
{
	struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("cbc(aes)", 0, 0);
	struct blkcipher_desc desc;
	struct scatterlist sg[3];
	u8 *buf;
	u8 iv[16];

	KTEST_ASSERT(t, !IS_ERR(tfm));
	buf = (u8 *)kmalloc(128, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, crypto_blkcipher_setkey(tfm, k128, 16) == 0);
	desc.tfm = tfm;
	desc.flags = 0;
	desc.info = iv;
	memcpy(iv, sp_iv, 16);

	memcpy(buf + 1, sp_pt, 64); // misaligned for the cipher's alignmask 3
	sg_init_table(sg, 3);
	sg_set_buf(&sg[0], buf + 1, 7);
	sg_set_buf(&sg[1], buf + 8, 20);
	sg_set_buf(&sg[2], buf + 28, 5);
	KTEST_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&desc, sg, sg, 32), 0);
	KTEST_EXPECT(t, memcmp(iv, sp_cbc + 16, 16) == 0);

	sg_init_one(&sg[0], buf + 33, 32);
	KTEST_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&desc, sg, sg, 32), 0);
	KTEST_EXPECT(t, memcmp(buf + 1, sp_cbc, 64) == 0);

	memcpy(iv, sp_iv, 16);
	sg_init_one(&sg[0], buf + 1, 64);
	KTEST_EXPECT_EQ(t, crypto_blkcipher_decrypt_iv(&desc, sg, sg, 64), 0);
	KTEST_EXPECT(t, memcmp(buf + 1, sp_pt, 64) == 0);

	// Not a whole number of blocks.
	KTEST_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&desc, sg, sg, 40), -EINVAL);
	KTEST_EXPECT(t, desc.flags & CRYPTO_TFM_BAD_BLOCK_LEN);

	kfree(buf);
	crypto_free_blkcipher(tfm);
}

struct keylen_case {
	const char *name;
	unsigned int keylen;
	int err;
};

static const struct keylen_case keylen_cases[] = {
	{ "aes", 15, -EINVAL }, // below the type's minimum
	{ "aes", 20, -EINVAL }, // within the type's range, but no AES key length
	{ "aes", 33, -EINVAL },
	{ "aes", 24, 0 },
	{ "cbc(aes)", 15, -EINVAL },
	{ "cbc(aes)", 32, 0 },
};

static void key_lengths(struct ktest *t)
{
	static const u8 key[40] = {};

	for (const struct keylen_case &c : keylen_cases) {
		struct crypto_tfm *tfm;
		int err;

		if (!strcmp(c.name, "aes")) {
			tfm = crypto_alloc_base(c.name, CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);
			KTEST_ASSERT(t, !IS_ERR(tfm));
			err = tfm->crt_u.cipher.cit_setkey(tfm, key, c.keylen);
		} else {
			struct crypto_ablkcipher *a = crypto_alloc_ablkcipher(c.name, 0, 0);

			KTEST_ASSERT(t, !IS_ERR(a));
			err = crypto_ablkcipher_setkey(a, key, c.keylen);
			// The wrapper hands keys to its mode, which records the result.
			tfm = crypto_ablkcipher_tfm(skcipher_geniv_cipher(a));
			if (err != c.err || !!(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_BAD_KEY_LEN) != !!c.err)
				KTEST_EXPECT_MSG(t, false, "%s with %u bytes: %d, flags %x", c.name,
						 c.keylen, err, crypto_tfm_get_flags(tfm));
			crypto_free_ablkcipher(a);
			continue;
		}
		KTEST_EXPECT_MSG(t, err == c.err, "%s with %u bytes: %d", c.name, c.keylen, err);
		KTEST_EXPECT_MSG(t, !!(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_BAD_KEY_LEN) == !!c.err,
				 "%s with %u bytes: flags %x", c.name, c.keylen,
				 crypto_tfm_get_flags(tfm));
		crypto_free_tfm(tfm);
	}
}

// The cipher's alignmask is 3: an odd destination goes through the bounce block and must give
// the same bytes.
static void cipher_unaligned(struct ktest *t)
{
	struct crypto_tfm *tfm = crypto_alloc_base("aes", CRYPTO_T_CIPHER, CRYPTO_F_TYPE_MASK);
	u8 aligned[16] __attribute__((aligned(4)));
	u8 odd[20] __attribute__((aligned(4)));

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_ASSERT(t, tfm->crt_u.cipher.cit_setkey(tfm, k128 , 16) == 0);
	tfm->crt_u.cipher.cit_encrypt_one(tfm, aligned, sp_pt);
	tfm->crt_u.cipher.cit_encrypt_one(tfm, odd + 1, sp_pt);
	KTEST_EXPECT(t, memcmp(aligned, odd + 1, 16) == 0);
	tfm->crt_u.cipher.cit_decrypt_one(tfm, odd + 3, odd + 1);
	KTEST_EXPECT(t, memcmp(odd + 3, sp_pt, 16) == 0);
	crypto_free_tfm(tfm);
}

// A mode with an IV is handed out wrapped in its default IV generator (eseqiv when the IV is
// one block); a mode without one comes unwrapped.
static void default_wrapping(struct ktest *t)
{
	struct crypto_ablkcipher *a = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	struct crypto_ablkcipher *b = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	struct crypto_ablkcipher *e = crypto_alloc_ablkcipher("ecb(aes)", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(e));
	KTEST_EXPECT_EQ(t, crypto_tfm_alg_type(crypto_ablkcipher_tfm(a)), CRYPTO_T_GIVCIPHER);
	KTEST_EXPECT(t, crypto_ablkcipher_tfm(a)->__crt_alg == crypto_ablkcipher_tfm(b)->__crt_alg);
	KTEST_EXPECT(t, crypto_ablkcipher_tfm(a)->__crt_alg->cra_flags & CRYPTO_F_GENIV);
	KTEST_EXPECT(t, !strcmp(crypto_tfm_alg_name(crypto_ablkcipher_tfm(a)), "cbc(aes)"));
	KTEST_EXPECT(t, skcipher_geniv_cipher(a) != a);
	KTEST_EXPECT_EQ(t, crypto_tfm_alg_type(crypto_ablkcipher_tfm(e)), CRYPTO_T_BLKCIPHER);
	KTEST_EXPECT_EQ(t, crypto_ablkcipher_ivsize(e), 0U);
	crypto_free_ablkcipher(a);
	crypto_free_ablkcipher(b);
	crypto_free_ablkcipher(e);
}

KTEST_SUITE(crypto_blkcipher, KTEST_CASE(walk_chunks), KTEST_CASE(walk_edges),
	    KTEST_CASE(cbc_split_and_chained), KTEST_CASE(key_lengths), KTEST_CASE(cipher_unaligned),
	    KTEST_CASE(default_wrapping));
