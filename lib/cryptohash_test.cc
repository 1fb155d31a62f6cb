// The MD5, SHA-1 and half-MD4 compression functions on padded single blocks: the published
// digests of "" and "abc" (RFC 1321, FIPS 180 appendix), and half-MD4 against an independent
// model's values.
#include <norvo/ktest.h>
#include <norvo/bitops.h>
#include <norvo/cryptohash.h>
#include <norvo/string.h>

// One padded block for a message shorter than 56 bytes: the bytes, 0x80, zeros, then the bit
// length in the last 8 bytes (little-endian for MD5, big-endian for SHA-1).
static void pad_block(unsigned char block[64], const char *msg, bool big_endian)
{
	size_t len = strlen(msg);
	u64 bits = (u64)len * 8;

	memset(block, 0, 64);
	memcpy(block, msg, len);
	block[len] = 0x80;
	for (int i = 0; i < 8; i++)
		block[big_endian ? 63 - i : 56 + i] = (unsigned char)(bits >> (8 * i));
}

struct digest_case {
	const char *msg;
	u32 words[5];
};

static void md5_of_short_messages(struct ktest *t)
{
	// The digests d41d8cd98f00b204e9800998ecf8427e and 900150983cd24fb0d6963f7d28e17f72 as the
	// four state words (the digest bytes are their little-endian bytes).
	static const struct digest_case cases[] = {
		{ "", { 0xd98c1dd4, 0x04b2008f, 0x980980e9, 0x7e42f8ec } },
		{ "abc", { 0x98500190, 0xb04fd23c, 0x7d3f96d6, 0x727fe128 } },
	};

	for (const struct digest_case &c : cases) {
		unsigned char block[64];
		u32 in[16];
		u32 hash[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };

		pad_block(block, c.msg, false);
		memcpy(in, block, sizeof(in));
		md5_transform(hash, in);
		KTEST_EXPECT_MEMEQ(t, hash, c.words, sizeof(hash));
	}
}

static void sha1_of_short_messages(struct ktest *t)
{
	static const struct digest_case cases[] = {
		{ "", { 0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709 } },
		{ "abc", { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d } },
	};

	for (const struct digest_case &c : cases) {
		unsigned char block[64];
		u32 digest[5], work[16];

		pad_block(block, c.msg, true);
		sha_init(digest);
		sha_transform(digest, (const char *)block, work);
		KTEST_EXPECT_MEMEQ(t, digest, c.words, sizeof(digest));
	}
}

// Two blocks chained: the 56-byte message of FIPS 180's second example needs a second block.
// Without a workspace, and with both blocks in one call (the entropy pools' way), the digest is
// the same; a call for no blocks leaves the digest alone.
static void sha1_two_blocks(struct ktest *t)
{
	static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	static const u32 want[5] = { 0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1 };
	unsigned char block[2][64] = {};
	u32 work[16];
	u32 *const workspaces[] = { work, NULL };

	memcpy(block[0], msg, 56);
	block[0][56] = 0x80;
	block[1][62] = 0x01; // 448 bits
	block[1][63] = 0xc0;
	for (u32 *w : workspaces) {
		u32 digest[5];

		sha_init(digest);
		sha_transform(digest, (const char *)block[0], w);
		sha_transform(digest, (const char *)block[1], w);
		KTEST_EXPECT_MEMEQ(t, digest, want, sizeof(want));
	}

	u32 digest[5];

	sha_init(digest);
	sha_transform_blocks(digest, (const char *)block, 2);
	KTEST_EXPECT_MEMEQ(t, digest, want, sizeof(want));
	sha_transform_blocks(digest, (const char *)block, 0);
	KTEST_EXPECT_MEMEQ(t, digest, want, sizeof(want));
}

// The workspace ends as an in-place rolling schedule leaves it: W[t] for t = 64..79 at index
// t mod 16. The block is read from an odd address, as callers may hand one.
static void sha1_workspace_holds_last_schedule_words(struct ktest *t)
{
	unsigned char buf[65];
	u32 sched[80], digest[5], work[16];

	for (int i = 0; i < 65; i++)
		buf[i] = (unsigned char)(i * 37 + 11);
	for (int i = 0; i < 16; i++)
		sched[i] = (u32)buf[1 + 4 * i] << 24 | (u32)buf[2 + 4 * i] << 16 |
			   (u32)buf[3 + 4 * i] << 8 | buf[4 + 4 * i];
	for (int i = 16; i < 80; i++)
		sched[i] = rol32(sched[i - 3] ^ sched[i - 8] ^ sched[i - 14] ^ sched[i - 16], 1);
	sha_init(digest);
	sha_transform(digest, (const char *)buf + 1, work);
	for (int i = 64; i < 80; i++)
		KTEST_EXPECT_EQ(t, work[i & 15], sched[i]);
}

static void half_md4_values(struct ktest *t)
{
	u32 in[8];
	u32 buf[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
	static const u32 want[4] = { 0x87bfefb0, 0x8ead9692, 0x97f88537, 0xe01134f0 };
	u32 zero_buf[4] = {};
	static const u32 zero_in[8] = {};
	static const u32 want_zero[4] = { 0x910d1f0b, 0xc544d760, 0xafb1bb7a, 0x37c10ba4 };

	for (u32 i = 0; i < 8; i++)
		in[i] = 0x03020100 + 0x04040404 * i;
	KTEST_EXPECT_EQ(t, half_md4_transform(buf, in), want[1]);
	KTEST_EXPECT_MEMEQ(t, buf, want, sizeof(want));
	KTEST_EXPECT_EQ(t, half_md4_transform(zero_buf, zero_in), want_zero[1]);
	KTEST_EXPECT_MEMEQ(t, zero_buf, want_zero, sizeof(want_zero));
}

KTEST_SUITE(cryptohash, KTEST_CASE(md5_of_short_messages), KTEST_CASE(sha1_of_short_messages),
	    KTEST_CASE(sha1_two_blocks),
	    KTEST_CASE(sha1_workspace_holds_last_schedule_words), KTEST_CASE(half_md4_values));
