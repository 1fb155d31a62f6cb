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

void sha_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	for (int t = 0; t < 80; t++) {
		u32 w, f, k;

		if (t < 16) {
			w = sha_load_be32(data + 4 * t);
		} else {
			w = rol32(array[(t + 13) & 15] ^ array[(t + 8) & 15] ^ array[(t + 2) & 15] ^
					  array[t & 15],
				  1);
		}
		array[t & 15] = w;

		if (t < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (t < 60) {
			f = (b & c) + (d & (b ^ c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		u32 temp = rol32(a, 5) + f + e + k + w;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = temp;
	}

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
