// CRC-32 (reflected and normal) and CRC-32C, slice-by-8, plus the zero-byte shift that combines
// CRCs of separate pieces.
//
// The tables are computed by the compiler from the polynomials (constinit), so no table text is
// kept in the source and nothing runs at start-up. Row k of a table is row 0 advanced over k
// further zero bytes; the 8-byte loop combines one lookup in each row.
#include <norvo/crc32.h>
#include <norvo/kernel.h>

namespace {

// Row 0 entry: the CRC register after shifting byte i through it (reflected: low bit first).
constexpr u32 crc_le_byte(u32 poly, u32 i)
{
	u32 crc = i;
	for (int bit = 0; bit < 8; bit++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	return crc;
}

constexpr u32 crc_be_byte(u32 poly, u32 i)
{
	u32 crc = i << 24;
	for (int bit = 0; bit < 8; bit++)
		crc = (crc << 1) ^ ((crc & 0x80000000U) ? poly : 0);
	return crc;
}

// Entry index n of the flattened 8 × 256 table: row n / 256, byte n % 256.
constexpr u32 crc_le_entry(u32 poly, u32 n)
{
	u32 v = crc_le_byte(poly, n % 256);
	for (u32 k = 0; k < n / 256; k++)
		v = (v >> 8) ^ crc_le_byte(poly, v & 0xff);
	return v;
}

constexpr u32 crc_be_entry(u32 poly, u32 n)
{
	u32 v = crc_be_byte(poly, n % 256);
	for (u32 k = 0; k < n / 256; k++)
		v = (v << 8) ^ crc_be_byte(poly, v >> 24);
	return v;
}

} // namespace

// 2048 initialisers by doubling: E(n) for n = base, base + 1, ... in order.
#define CRC_E1(E, n) E(n)
#define CRC_E2(E, n) CRC_E1(E, n), CRC_E1(E, (n) + 1)
#define CRC_E4(E, n) CRC_E2(E, n), CRC_E2(E, (n) + 2)
#define CRC_E8(E, n) CRC_E4(E, n), CRC_E4(E, (n) + 4)
#define CRC_E16(E, n) CRC_E8(E, n), CRC_E8(E, (n) + 8)
#define CRC_E32(E, n) CRC_E16(E, n), CRC_E16(E, (n) + 16)
#define CRC_E64(E, n) CRC_E32(E, n), CRC_E32(E, (n) + 32)
#define CRC_E128(E, n) CRC_E64(E, n), CRC_E64(E, (n) + 64)
#define CRC_E256(E, n) CRC_E128(E, n), CRC_E128(E, (n) + 128)
#define CRC_E512(E, n) CRC_E256(E, n), CRC_E256(E, (n) + 256)
#define CRC_E1024(E, n) CRC_E512(E, n), CRC_E512(E, (n) + 512)
#define CRC_E2048(E, n) CRC_E1024(E, n), CRC_E1024(E, (n) + 1024)

#define CRC32_LE_E(n) crc_le_entry(CRC32_POLY_LE, n)
#define CRC32_BE_E(n) crc_be_entry(CRC32_POLY_BE, n)
#define CRC32C_LE_E(n) crc_le_entry(CRC32C_POLY_LE, n)

constinit const u32 crc32table_le[8][256] = { CRC_E2048(CRC32_LE_E, 0U) };
constinit const u32 crc32table_be[8][256] = { CRC_E2048(CRC32_BE_E, 0U) };
constinit const u32 crc32ctable_le[8][256] = { CRC_E2048(CRC32C_LE_E, 0U) };

static_assert(crc_le_entry(CRC32_POLY_LE, 1) == 0x77073096);
static_assert(crc_be_entry(CRC32_POLY_BE, 1) == CRC32_POLY_BE);

static __always_inline u32 load_le32(const unsigned char *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

static __always_inline u32 crc32_le_generic(u32 crc, const unsigned char *p, size_t len,
					    const u32 (*t)[256])
{
	while (len && ((unsigned long)p & 3)) {
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ load_le32(p);
		u32 r = load_le32(p + 4);

		crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
		      t[3][r & 0xff] ^ t[2][(r >> 8) & 0xff] ^ t[1][(r >> 16) & 0xff] ^ t[0][r >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	return crc;
}

u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_le_generic(crc, p, len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_le_generic(crc, p, len, crc32ctable_le);
}

// The normal form on the normal table: the register's top byte meets the next data byte.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	const u32(*t)[256] = crc32table_be;

	while (len && ((unsigned long)p & 3)) {
		crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ __builtin_bswap32(load_le32(p));
		u32 r = __builtin_bswap32(load_le32(p + 4));

		crc = t[7][q >> 24] ^ t[6][(q >> 16) & 0xff] ^ t[5][(q >> 8) & 0xff] ^ t[4][q & 0xff] ^
		      t[3][r >> 24] ^ t[2][(r >> 16) & 0xff] ^ t[1][(r >> 8) & 0xff] ^ t[0][r & 0xff];
	}
	while (len--)
		crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
	return crc;
}

// a ⊗ b modulo the polynomial, both in the reflected representation.
static u32 gf2_multiply(u32 a, u32 b, u32 poly)
{
	u32 product = (a & 1) ? b : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		a >>= 1;
		product ^= (a & 1) ? b : 0;
	}
	return product;
}

// Multiplies crc by x^(8·len) modulo the polynomial: the odd bytes bit by bit, then the whole
// 32-bit words by square-and-multiply, starting from poly, which is x^32 mod P reflected.
static u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
	u32 power = poly;

	for (unsigned int i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	for (len >>= 2; len; len >>= 1) {
		if (len & 1)
			crc = gf2_multiply(crc, power, poly);
		power = gf2_multiply(power, power, poly);
	}
	return crc;
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}
