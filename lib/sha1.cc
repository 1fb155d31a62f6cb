// The SHA-1 compression function (FIPS 180): one 64-byte block read big-endian, added into the
// running digest. The message schedule lives in the caller's 16-word workspace as a rolling
// window (W[t] at index t mod 16); clearing it afterwards is the caller's job.
#include <norvo/cryptohash.h>
#include <norvo/bitops.h>

static __always_inline u32 sha_load_be32(const char *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return __builtin_bswap32(v);
}

void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}

// One round: the round function's value f and constant k, the schedule word w.
static __always_inline void sha_round(u32 &a, u32 &b, u32 &c, u32 &d, u32 &e, u32 f, u32 k,
				      u32 w)
{
	u32 temp = rol32(a, 5) + f + e + k + w;

	e = d;
	d = c;
	c = rol32(b, 30);
	b = a;
	a = temp;
}

static __always_inline u32 sha_schedule(u32 *array, int t)
{
	u32 w = rol32(array[(t + 13) & 15] ^ array[(t + 8) & 15] ^ array[(t + 2) & 15] ^
			      array[t & 15],
		      1);

	array[t & 15] = w;
	return w;
}

// The rounds run as one loop per round function, each unrolled in full: no round tests which
// function it uses, the schedule indices are constants, and the five-way rotation of the
// working variables is a renaming rather than moves.
void sha_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	int t;

#pragma GCC unroll 20
	for (t = 0; t < 16; t++) {
		u32 w = sha_load_be32(data + 4 * t);

		array[t] = w;
		sha_round(a, b, c, d, e, d ^ (b & (c ^ d)), 0x5a827999, w);
	}
#pragma GCC unroll 20
	for (; t < 20; t++)
		sha_round(a, b, c, d, e, d ^ (b & (c ^ d)), 0x5a827999, sha_schedule(array, t));
#pragma GCC unroll 20
	for (; t < 40; t++)
		sha_round(a, b, c, d, e, b ^ c ^ d, 0x6ed9eba1, sha_schedule(array, t));
#pragma GCC unroll 20
	for (; t < 60; t++)
		sha_round(a, b, c, d, e, (b & c) + (d & (b ^ c)), 0x8f1bbcdc, sha_schedule(array, t));
#pragma GCC unroll 20
	for (; t < 80; t++)
		sha_round(a, b, c, d, e, b ^ c ^ d, 0xca62c1d6, sha_schedule(array, t));

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
