// A cut-down MD4 compression over 8 input words: three rounds of eight steps, used where a fast
// keyed mix is wanted rather than a cryptographic digest.
#include <norvo/cryptohash.h>
#include <norvo/bitops.h>

// Mixes eight input words into the four-word state in buf, in place, and returns the second word
// of the new state. The steps work on copies of the state, each group of eight with its own mixing
// function, constant and input order, and the copies are added back at the end.
#define HF(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The bitwise majority of x, y and z. The two terms never share a set bit, so the addition cannot
// carry and equals an OR.
#define HG(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define HH(x, y, z) ((x) ^ (y) ^ (z))

// Changes only a; callers rotate the four names so that the next step uses the result.
#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))
#define K1 0
#define K2 0x5a827999U
#define K3 0x6ed9eba1U

u32 half_md4_transform(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	ROUND(HF, a, b, c, d, in[0] + K1, 3);
	ROUND(HF, d, a, b, c, in[1] + K1, 7);
	ROUND(HF, c, d, a, b, in[2] + K1, 11);
	ROUND(HF, b, c, d, a, in[3] + K1, 19);
	ROUND(HF, a, b, c, d, in[4] + K1, 3);
	ROUND(HF, d, a, b, c, in[5] + K1, 7);
	ROUND(HF, c, d, a, b, in[6] + K1, 11);
	ROUND(HF, b, c, d, a, in[7] + K1, 19);

	ROUND(HG, a, b, c, d, in[1] + K2, 3);
	ROUND(HG, d, a, b, c, in[3] + K2, 5);
	ROUND(HG, c, d, a, b, in[5] + K2, 9);
	ROUND(HG, b, c, d, a, in[7] + K2, 13);
	ROUND(HG, a, b, c, d, in[0] + K2, 3);
	ROUND(HG, d, a, b, c, in[2] + K2, 5);
	ROUND(HG, c, d, a, b, in[4] + K2, 9);
	ROUND(HG, b, c, d, a, in[6] + K2, 13);

	ROUND(HH, a, b, c, d, in[3] + K3, 3);
	ROUND(HH, d, a, b, c, in[7] + K3, 9);
	ROUND(HH, c, d, a, b, in[2] + K3, 11);
	ROUND(HH, b, c, d, a, in[6] + K3, 15);
	ROUND(HH, a, b, c, d, in[1] + K3, 3);
	ROUND(HH, d, a, b, c, in[5] + K3, 9);
	ROUND(HH, c, d, a, b, in[0] + K3, 11);
	ROUND(HH, b, c, d, a, in[4] + K3, 15);

	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
	return buf[1];
}
