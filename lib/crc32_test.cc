// CRC-32 (both forms), CRC-32C and the T10 CRC-16 against the catalogue check values, against a
// bit-at-a-time model at every alignment and length, and the shift that combines CRCs of pieces.
#include <norvo/ktest.h>
#include <norvo/crc32.h>
#include <norvo/crc-t10dif.h>
#include <norvo/string.h>

static const unsigned char check_text[] = "123456789";

// The bit-at-a-time definitions the tables must agree with.
static u32 model_le(u32 crc, const unsigned char *p, size_t len, u32 poly)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

static u32 model_be(u32 crc, const unsigned char *p, size_t len)
{
	while (len--) {
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ ((crc & 0x80000000U) ? CRC32_POLY_BE : 0);
	}
	return crc;
}

static void fill_pattern(unsigned char *buf, size_t len, u32 seed)
{
	for (size_t i = 0; i < len; i++) {
		seed = seed * 1103515245 + 12345;
		buf[i] = (unsigned char)(seed >> 16);
	}
}

// The catalogue's check values for "123456789": CRC-32, CRC-32C, CRC-32/BZIP2 (the normal form
// with inversion), CRC-32/MPEG-2 (normal, no inversion), CRC-16/T10-DIF.
static void check_values(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ~crc32_le(~0U, check_text, 9), 0xcbf43926U);
	KTEST_EXPECT_EQ(t, ~__crc32c_le(~0U, check_text, 9), 0xe3069283U);
	KTEST_EXPECT_EQ(t, ~crc32_be(~0U, check_text, 9), 0xfc891918U);
	KTEST_EXPECT_EQ(t, crc32_be(~0U, check_text, 9), 0x0376e6e7U);
	KTEST_EXPECT_EQ(t, crc_t10dif(check_text, 9), 0xd0db);
}

static void table_corners(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, crc32table_le[0][1], 0x77073096U);
	KTEST_EXPECT_EQ(t, crc32table_le[0][128], CRC32_POLY_LE);
	KTEST_EXPECT_EQ(t, crc32table_be[0][1], CRC32_POLY_BE);
	KTEST_EXPECT_EQ(t, crc32ctable_le[0][128], CRC32C_POLY_LE);
	// Row k is row 0 advanced over k zero bytes.
	for (int k = 1; k < 8; k++) {
		u32 v = crc32table_le[0][0x5a];
		for (int j = 0; j < k; j++)
			v = (v >> 8) ^ crc32table_le[0][v & 0xff];
		KTEST_EXPECT_EQ(t, crc32table_le[k][0x5a], v);
	}
}

// Every start alignment and every length up to 40 (so the byte head, the 8-byte body and the
// byte tail all take part), against the model.
static void every_alignment_matches_model(struct ktest *t)
{
	static unsigned char buf[64];
	int bad_le = 0, bad_c = 0, bad_be = 0;

	fill_pattern(buf, sizeof(buf), 7);
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 40; len++) {
			const unsigned char *p = buf + off;
			bad_le += crc32_le(0x12345678, p, len) != model_le(0x12345678, p, len, CRC32_POLY_LE);
			bad_c += __crc32c_le(~0U, p, len) != model_le(~0U, p, len, CRC32C_POLY_LE);
			bad_be += crc32_be(0x9abcdef0, p, len) != model_be(0x9abcdef0, p, len);
		}
	}
	KTEST_EXPECT_EQ(t, bad_le, 0);
	KTEST_EXPECT_EQ(t, bad_c, 0);
	KTEST_EXPECT_EQ(t, bad_be, 0);
}

static void unaligned_check_value(struct ktest *t)
{
	static unsigned char buf[16];

	for (int off = 1; off < 4; off++) {
		memcpy(buf + off, check_text, 9);
		KTEST_EXPECT_EQ(t, ~crc32_le(~0U, buf + off, 9), 0xcbf43926U);
		KTEST_EXPECT_EQ(t, ~__crc32c_le(~0U, buf + off, 9), 0xe3069283U);
		KTEST_EXPECT_EQ(t, ~crc32_be(~0U, buf + off, 9), 0xfc891918U);
	}
}

static void zero_length_keeps_crc(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, crc32_le(0xdeadbeef, check_text, 0), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, __crc32c_le(0xdeadbeef, check_text, 0), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, crc32_be(0xdeadbeef, check_text, 0), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, crc32_le_shift(0xdeadbeef, 0), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, __crc32c_le_shift(0xdeadbeef, 0), 0xdeadbeefU);
	KTEST_EXPECT_EQ(t, crc_t10dif(check_text, 0), 0);
}

// CRC(A‖B) = shift(CRC(A), |B|) ^ CRC(B) for split points that give every residue of |B| mod 4
// and word counts with several bits set.
static void shift_combines_pieces(struct ktest *t)
{
	static unsigned char buf[300];
	static const size_t splits[] = { 0, 1, 2, 3, 5, 100, 131, 250, 297, 299, 300 };

	fill_pattern(buf, sizeof(buf), 99);
	for (size_t a : splits) {
		size_t b = sizeof(buf) - a;
		u32 crc_a = crc32_le(~0U, buf, a);
		u32 whole = crc32_le(crc_a, buf + a, b);
		KTEST_EXPECT_EQ(t, crc32_le_shift(crc_a, b) ^ crc32_le(0, buf + a, b), whole);

		u32 c_a = __crc32c_le(~0U, buf, a);
		u32 c_whole = __crc32c_le(c_a, buf + a, b);
		KTEST_EXPECT_EQ(t, __crc32c_le_shift(c_a, b) ^ __crc32c_le(0, buf + a, b), c_whole);
	}
	// Shifting over zero bytes is the CRC of zero bytes with that start.
	static const unsigned char zeros[37] = {};
	KTEST_EXPECT_EQ(t, crc32_le_shift(0x31415926, sizeof(zeros)),
			crc32_le(0x31415926, zeros, sizeof(zeros)));
}

KTEST_SUITE(crc32, KTEST_CASE(check_values), KTEST_CASE(table_corners),
	    KTEST_CASE(every_alignment_matches_model), KTEST_CASE(unaligned_check_value),
	    KTEST_CASE(zero_length_keeps_crc), KTEST_CASE(shift_combines_pieces));
