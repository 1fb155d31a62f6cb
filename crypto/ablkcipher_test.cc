// The asynchronous walk: chunks in physical form, and bounced blocks whose output reaches the
// destination only when the request completes.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/highmem.h>
#include <norvo/scatterlist.h>
#include <crypto/skcipher.h>

// Walks 32 bytes split 5 + 27 over two scatterlist entries, using a stand-alone algorithm and
// transform that are never registered. The loop plays the cipher by inverting each chunk, then the
// checks look at the output before and after ablkcipher_walk_complete. A second walk covers a
// request that is too short.
struct awalk_fixture {
	struct crypto_alg alg;
	struct crypto_tfm tfm;
};

static void deferred_write_back(struct ktest *t)
{
	struct awalk_fixture f;
	struct ablkcipher_request req;
	struct ablkcipher_walk walk;
	struct scatterlist src[2], dst[2];
	u8 *in = (u8 *)kmalloc(64, GFP_KERNEL);
	u8 *out = (u8 *)kzalloc(64, GFP_KERNEL);
	u8 iv[16] = {};
	int chunks[4], n = 0, err;

	KTEST_ASSERT(t, in && out);
	memset(&f, 0, sizeof(f));
	// The alignment mask stays 0 from the memset, so only the split can force a bounce.
	f.alg.cra_blocksize = 16;
	f.tfm.__crt_alg = &f.alg;
	f.tfm.crt_u.ablkcipher.ivsize = 16;
	memset(&req, 0, sizeof(req));
	req.base.tfm = &f.tfm;
	req.info = iv;

	for (int i = 0; i < 32; i++)
		in[i] = (u8)i;
	sg_init_table(src, 2);
	// The first block takes 5 bytes here and 11 from the second entry, which leaves exactly 16
	// contiguous bytes for a fast chunk.
	sg_set_buf(&src[0], in, 5);
	sg_set_buf(&src[1], in + 5, 27);
	sg_init_table(dst, 2);
	sg_set_buf(&dst[0], out, 5);
	sg_set_buf(&dst[1], out + 5, 27);

	ablkcipher_walk_init(&walk, dst, src, 32);
	err = ablkcipher_walk_phys(&req, &walk);
	while (walk.nbytes && n < 4) {
		u8 *s = (u8 *)kmap_atomic(walk.src.page) + walk.src.offset;
		u8 *d = (u8 *)kmap_atomic(walk.dst.page) + walk.dst.offset;

		// A negative length records a bounced chunk.
		chunks[n++] = (walk.flags & ABLKCIPHER_WALK_SLOW) ? -(int)walk.nbytes :
								   (int)walk.nbytes;
		for (unsigned int i = 0; i < walk.nbytes; i++)
			d[i] = s[i] ^ 0xff;
		kunmap_atomic(d);
		kunmap_atomic(s);
		err = ablkcipher_walk_done(&req, &walk, 0);
	}
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_ASSERT(t, n == 2);
	KTEST_EXPECT_EQ(t, chunks[0], -16);
	KTEST_EXPECT_EQ(t, chunks[1], 16);

	// The bounced first block is still pending; the fast second one is in place.
	KTEST_EXPECT_EQ(t, out[0], 0);
	// Byte 16 opens the fast chunk, which was written straight to its page.
	KTEST_EXPECT_EQ(t, out[16], (u8)(16 ^ 0xff));
	ablkcipher_walk_complete(&walk);
	KTEST_EXPECT(t, list_empty(&walk.buffers));
	for (int i = 0; i < 32; i++)
		KTEST_EXPECT_MSG(t, out[i] == (u8)(i ^ 0xff), "byte %d: %02x", i, out[i]);

	// Less than a block.
	ablkcipher_walk_init(&walk, dst, src, 10);
	// 10 bytes are less than the 16-byte block.
	KTEST_EXPECT_EQ(t, ablkcipher_walk_phys(&req, &walk), -EINVAL);
	KTEST_EXPECT(t, req.base.flags & CRYPTO_TFM_BAD_BLOCK_LEN);

	kfree(out);
	kfree(in);
}

KTEST_SUITE(crypto_ablkcipher, KTEST_CASE(deferred_write_back));
