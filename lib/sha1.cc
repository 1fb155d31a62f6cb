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

// The working variables are never moved: each round adds into the one that plays e and rotates
// the one that plays b, and the next round names them one place further round. The sum is taken
// in this order so that the compiler needs one scratch register beside the five variables; on
// this processor, with the frame pointer taken, that is all it has.
#define SHA_W(t) array[(t) & 15]
#define SHA_SRC(t) (SHA_W(t) = sha_load_be32(data + 4 * (t)))
#define SHA_MIX(t) (SHA_W(t) = rol32(SHA_W((t) + 13) ^ SHA_W((t) + 8) ^ SHA_W((t) + 2) ^ SHA_W(t), 1))
#define SHA_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

#define SHA_ROUND(a, b, c, d, e, f, k, w) \
	do {                              \
		e += (w);                 \
		e += (k);                 \
		e += f(b, c, d);          \
		e += rol32(a, 5);         \
		b = ror32(b, 2);          \
	} while (0)

// Five rounds bring the names back to where they started.
#define SHA_ROUNDS5(t, f, k, w)                               \
	do {                                                  \
		SHA_ROUND(a, b, c, d, e, f, k, w(t));         \
		SHA_ROUND(e, a, b, c, d, f, k, w((t) + 1));   \
		SHA_ROUND(d, e, a, b, c, f, k, w((t) + 2));   \
		SHA_ROUND(c, d, e, a, b, f, k, w((t) + 3));   \
		SHA_ROUND(b, c, d, e, a, f, k, w((t) + 4));   \
	} while (0)

// Fully unrolled: no round tests which function it uses and every schedule index is a constant.
void sha_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	SHA_ROUNDS5(0, SHA_CH, 0x5a827999, SHA_SRC);
	SHA_ROUNDS5(5, SHA_CH, 0x5a827999, SHA_SRC);
	SHA_ROUNDS5(10, SHA_CH, 0x5a827999, SHA_SRC);
	// Round 15 is the last to read the block, round 16 the first to extend the schedule.
	SHA_ROUND(a, b, c, d, e, SHA_CH, 0x5a827999, SHA_SRC(15));
	SHA_ROUND(e, a, b, c, d, SHA_CH, 0x5a827999, SHA_MIX(16));
	SHA_ROUND(d, e, a, b, c, SHA_CH, 0x5a827999, SHA_MIX(17));
	SHA_ROUND(c, d, e, a, b, SHA_CH, 0x5a827999, SHA_MIX(18));
	SHA_ROUND(b, c, d, e, a, SHA_CH, 0x5a827999, SHA_MIX(19));
#pragma GCC unroll 4
	for (int t = 20; t < 40; t += 5)
		SHA_ROUNDS5(t, SHA_PARITY, 0x6ed9eba1, SHA_MIX);
#pragma GCC unroll 4
	for (int t = 40; t < 60; t += 5)
		SHA_ROUNDS5(t, SHA_MAJ, 0x8f1bbcdc, SHA_MIX);
#pragma GCC unroll 4
	for (int t = 60; t < 80; t += 5)
		SHA_ROUNDS5(t, SHA_PARITY, 0xca62c1d6, SHA_MIX);

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
