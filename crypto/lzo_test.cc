// "lzo" through the compression interface: round trips of compressible and incompressible data,
// and refusal of truncated input and of output room below the compressor's worst case.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/random.h>
#include <crypto/compress.h>

#define LZO_TEST_LEN 1000
#define LZO_WORST(n) ((n) + (n) / 16 + 64 + 3)

static void round_trips(struct ktest *t)
{
	struct crypto_comp *tfm = crypto_alloc_comp("lzo", 0, 0);
	u8 *in = (u8 *)kmalloc(LZO_TEST_LEN, GFP_KERNEL);
	u8 *out = (u8 *)kmalloc(LZO_WORST(LZO_TEST_LEN), GFP_KERNEL);
	u8 *back = (u8 *)kmalloc(LZO_TEST_LEN, GFP_KERNEL);

	KTEST_ASSERT(t, !IS_ERR(tfm) && in && out && back);
	for (int pass = 0; pass < 2; pass++) {
		unsigned int clen = LZO_WORST(LZO_TEST_LEN), dlen = LZO_TEST_LEN;

		if (pass == 0)
			for (int i = 0; i < LZO_TEST_LEN; i++)
				in[i] = (u8)"abcabd"[i % 6];
		else
			get_random_bytes(in, LZO_TEST_LEN);

		KTEST_ASSERT(t, crypto_comp_compress(tfm, in, LZO_TEST_LEN, out, &clen) == 0);
		// Random bytes do not compress: the output grows, within the worst case.
		if (pass == 0)
			KTEST_EXPECT_MSG(t, clen < LZO_TEST_LEN / 4, "compressible: %u", clen);
		else
			KTEST_EXPECT_MSG(t, clen > LZO_TEST_LEN, "incompressible: %u", clen);

		memset(back, 0, LZO_TEST_LEN);
		KTEST_EXPECT_EQ(t, crypto_comp_decompress(tfm, out, clen, back, &dlen), 0);
		KTEST_EXPECT_EQ(t, dlen, (unsigned int)LZO_TEST_LEN);
		KTEST_EXPECT(t, memcmp(in, back, LZO_TEST_LEN) == 0);

		// Truncated input, and output room one byte short.
		dlen = LZO_TEST_LEN;
		KTEST_EXPECT_EQ(t, crypto_comp_decompress(tfm, out, clen - 3, back, &dlen), -EINVAL);
		dlen = LZO_TEST_LEN - 1;
		KTEST_EXPECT_EQ(t, crypto_comp_decompress(tfm, out, clen, back, &dlen), -EINVAL);
	}

	// The compressor cannot bound its output: room below its worst case is refused up front.
	unsigned int small = LZO_WORST(LZO_TEST_LEN) - 1;
	KTEST_EXPECT_EQ(t, crypto_comp_compress(tfm, in, LZO_TEST_LEN, out, &small), -EINVAL);

	kfree(back);
	kfree(out);
	kfree(in);
	crypto_free_comp(tfm);
}

KTEST_SUITE(crypto_lzo, KTEST_CASE(round_trips));
