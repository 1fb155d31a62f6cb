// The stand-in ESP transform's sealing and opening: the keyed digest against published HMAC
// answers, round trips over lengths around the block size, and that every altered byte of a
// sealed payload is refused before anything is decrypted.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "esp.h"

static const u8 k_aes[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
static const u8 k_sha1[20] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 };

struct hmac_case {
	const char *name;
	u8 key_byte;
	unsigned int key_len;
	const char *msg;
	u8 digest[20];
};

// Published HMAC-SHA1 answers: a short key, and a key longer than the digest's block.
static const hmac_case hmac_cases[] = {
	{ "short key", 0x0b, 20, "Hi There",
	  { 0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
	    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00 } },
	{ "key longer than a block", 0xaa, 80,
	  "Test Using Larger Than Block-Size Key - Hash Key First",
	  { 0xaa, 0x4a, 0xe5, 0xe1, 0x52, 0x72, 0xd0, 0x0e, 0x95, 0x70,
	    0x56, 0x37, 0xce, 0x8a, 0x3b, 0x55, 0xed, 0x40, 0x21, 0x12 } },
};

static void hmac_sha1_vectors(struct ktest *t)
{
	for (const hmac_case &c : hmac_cases) {
		struct esp_data e;
		u8 key[80], out[ESP_MAX_DIGEST];

		memset(key, c.key_byte, c.key_len);
		KTEST_ASSERT(t, esp_data_init(&e, "cbc(aes)", k_aes, 128, "hmac(sha1)", key,
					      c.key_len * 8, 0) == 0);
		KTEST_EXPECT_EQ(t, esp_hmac(&e, (const u8 *)c.msg, strlen(c.msg), out), 0);
		KTEST_EXPECT_MSG(t, !memcmp(out, c.digest, 20), "%s: digest differs", c.name);
		KTEST_EXPECT_EQ(t, e.icv_len, 12u);
		esp_data_free(&e);
	}
}

struct init_case {
	const char *name;
	const char *cipher;
	unsigned int cbits;
	const char *auth;
	unsigned int trunc;
	int err;
};

static const init_case init_cases[] = {
	{ "unknown cipher", "cbc(des)", 128, "hmac(sha1)", 0, -ENOSYS },
	{ "unknown digest", "cbc(aes)", 128, "hmac(sha3)", 0, -ENOSYS },
	{ "AES key of 15 bytes", "cbc(aes)", 120, "hmac(sha1)", 0, -EINVAL },
	{ "key of odd bits", "cbc(aes)", 129, "hmac(sha1)", 0, -EINVAL },
	{ "ICV below 96 bits", "cbc(aes)", 128, "hmac(sha1)", 64, -EINVAL },
	{ "ICV above the digest", "cbc(aes)", 128, "hmac(sha1)", 168, -EINVAL },
	{ "full SHA-1 ICV", "cbc(aes)", 128, "hmac(sha1)", 160, 0 },
	{ "AES-256 and SHA-512", "cbc(aes)", 256, "hmac(sha512)", 0, 0 },
};

static void init_refusals(struct ktest *t)
{
	static const u8 key[32] = {};

	for (const init_case &c : init_cases) {
		struct esp_data e;
		int err = esp_data_init(&e, c.cipher, key, c.cbits, c.auth, key, 160, c.trunc);

		KTEST_EXPECT_MSG(t, err == c.err, "%s: %d, expected %d", c.name, err, c.err);
		if (!err)
			esp_data_free(&e);
	}
}

// A sealed buffer with its data: SPI 0x1000, sequence 7.
static int seal_fixture(const struct esp_data *e, u8 *buf, unsigned int dlen)
{
	static const u8 hdr[8] = { 0, 0, 0x10, 0, 0, 0, 0, 7 };

	memcpy(buf, hdr, 8);
	for (unsigned int i = 0; i < dlen; i++)
		buf[8 + e->ivlen + i] = (u8)(i * 7 + 3);
	return esp_seal(e, buf, dlen, 6 /* TCP */);
}

static void round_trip(struct ktest *t)
{
	static const unsigned int lens[] = { 0, 1, 13, 14, 15, 16, 30, 100, 1400 };
	struct esp_data e;
	u8 *buf = (u8 *)kmalloc(1600, GFP_KERNEL);

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, esp_data_init(&e, "cbc(aes)", k_aes, 128, "hmac(sha1)", k_sha1, 160, 0) == 0);
	for (unsigned int dlen : lens) {
		unsigned int out = 0;
		u8 nh = 0;
		int len = seal_fixture(&e, buf, dlen);

		// Data plus the two trailer bytes, padded to the block, with header, IV and ICV.
		KTEST_EXPECT_MSG(t, len == (int)(8 + 16 + ALIGN(dlen + 2, 16u) + 12),
				 "%u bytes sealed to %d", dlen, len);
		KTEST_EXPECT_MSG(t, len - 8 - 16 - 12 - (int)dlen - 2 < 16, "%u: padding too long", dlen);
		KTEST_EXPECT(t, len - (int)dlen <= (int)(8 + 16 + esp_trailer_room(&e)));
		KTEST_EXPECT_EQ(t, esp_open(&e, buf, len, &out, &nh), 0);
		KTEST_EXPECT_EQ(t, out, dlen);
		KTEST_EXPECT_EQ(t, nh, 6);
		bool same = true;
		for (unsigned int i = 0; i < dlen; i++)
			same &= buf[24 + i] == (u8)(i * 7 + 3);
		KTEST_EXPECT_MSG(t, same, "%u bytes came back altered", dlen);
	}
	esp_data_free(&e);
	kfree(buf);
}

// One flipped bit anywhere that the ICV covers, or in the ICV itself, is an integrity failure,
// and the data stays encrypted; a length that no sender of this SA makes is malformed.
static void tampering(struct ktest *t)
{
	struct esp_data e;
	u8 buf[128], copy[128];
	unsigned int out;
	u8 nh;

	KTEST_ASSERT(t, esp_data_init(&e, "cbc(aes)", k_aes, 128, "hmac(sha1)", k_sha1, 160, 0) == 0);
	int len = seal_fixture(&e, buf, 40);
	KTEST_ASSERT(t, len == 8 + 16 + 48 + 12);
	static const int spots[] = { 0, 5, 8, 23, 24, 50, 71, 72, 83 };
	for (int at : spots) {
		u8 flipped[128];

		memcpy(copy, buf, len);
		copy[at] ^= 0x10;
		memcpy(flipped, copy, len);
		KTEST_EXPECT_MSG(t, esp_open(&e, copy, len, &out, &nh) == -EBADMSG,
				 "flip at %d accepted", at);
		KTEST_EXPECT_MSG(t, !memcmp(copy, flipped, len), "flip at %d: decrypted", at);
	}
	static const int bad_lens[] = { 0, 8 + 16 + 12, 8 + 16 + 16 + 12 - 1, 8 + 16 + 20 + 12 };
	for (int l : bad_lens)
		KTEST_EXPECT_MSG(t, esp_open(&e, buf, l, &out, &nh) == -EINVAL, "length %d", l);
	// A different key of the same size is just as much an integrity failure.
	struct esp_data other;
	u8 k2[20];
	memcpy(k2, k_sha1, 20);
	k2[19] ^= 1;
	KTEST_ASSERT(t, esp_data_init(&other, "cbc(aes)", k_aes, 128, "hmac(sha1)", k2, 160, 0) == 0);
	KTEST_EXPECT_EQ(t, esp_open(&other, buf, len, &out, &nh), -EBADMSG);
	esp_data_free(&other);
	esp_data_free(&e);
}

KTEST_SUITE(xfrm_esp_crypto, KTEST_CASE(hmac_sha1_vectors), KTEST_CASE(init_refusals),
	    KTEST_CASE(round_trip), KTEST_CASE(tampering));
