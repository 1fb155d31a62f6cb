// The generic SHA-512 and SHA-384 synchronous hashes (FIPS 180): one 80-round compression
// function, two sets of initial values. Whole blocks are hashed straight from the caller's
// buffer; the 128-bit byte count carries from its low word into its high one.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <crypto/sha.h>
#include "internal.h"

// Turns a message into a SHA-512 or SHA-384 digest; both algorithms share the update, finup, final
// and compression code and differ in their initial values and digest size. The descriptor state
// holds eight chaining words, a two-word byte count and one block of pending bytes, whose fill
// level is the low count word modulo the block size. Calls run init, then updates, then final or
// finup. Final wipes the state, so a further message needs a new init. The table here supplies one
// constant to each of the 80 rounds.
static const u64 sha512_K[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
	0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
	0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
	0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
	0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
	0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
	0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
	0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
	0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
	0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
	0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
	0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
	0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
	0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// s must lie between 1 and 63, because a shift of a 64-bit value by 64 is undefined; the calls
// below pass constants from 1 to 61.
static inline u64 ror64(u64 w, unsigned int s)
{
	return (w >> s) | (w << (64 - s));
}

// Copying the bytes avoids a misaligned 64-bit load, since input may point anywhere in the
// caller's buffer. The swap turns big-endian message words into host order.
static inline u64 sha512_load_be64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return __builtin_bswap64(v);
}

// The schedule is a rolling window of 16 words; it holds message-derived values and is cleared
// by the caller once a batch of blocks is done.
static void sha512_transform(u64 *state, const u8 *input, u64 *W)
{
	u64 a = state[0], b = state[1], c = state[2], d = state[3];
	u64 e = state[4], f = state[5], g = state[6], h = state[7];

	for (int t = 0; t < 80; t++) {
		u64 w;

		if (t < 16) {
			w = sha512_load_be64(input + 8 * t);
		} else {
			// Slot t & 15 holds word t-16 until the store below replaces it with word t. At t = 16
			// the sum therefore reads slots 0, 1, 9 and 14, which are words t-16, t-15, t-7 and
			// t-2.
			u64 w15 = W[(t - 15) & 15], w2 = W[(t - 2) & 15];
			u64 s0 = ror64(w15, 1) ^ ror64(w15, 8) ^ (w15 >> 7);
			u64 s1 = ror64(w2, 19) ^ ror64(w2, 61) ^ (w2 >> 6);

			w = W[t & 15] + s0 + W[(t - 7) & 15] + s1;
		}
		W[t & 15] = w;

		u64 t1 = h + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) +
			 sha512_K[t] + w;
		u64 t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));

		// The variables move down one place, starting from h so that each is read before it is
		// overwritten. t1 and t2 must already be computed, as they use the old values.
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	// Adding to the incoming state, rather than replacing it, chains this block to those before
	// it.
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;
}

static void sha512_blocks(struct sha512_state *sctx, const u8 *src, unsigned int blocks)
{
	u64 W[16];

	while (blocks--) {
		sha512_transform(sctx->state, src, W);
		src += SHA512_BLOCK_SIZE;
	}
	// One window serves the whole batch, as each block refills it in its first 16 rounds, so a
	// single wipe after the last block is enough.
	memzero_explicit(W, sizeof(W));
}

static int sha512_base_init(struct shash_desc *desc)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	static const u64 iv[8] = { SHA512_H0, SHA512_H1, SHA512_H2, SHA512_H3,
				   SHA512_H4, SHA512_H5, SHA512_H6, SHA512_H7 };

	memcpy(sctx->state, iv, sizeof(iv));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

// All eight words are set because the compression uses them all, though only six reach the shorter
// digest.
static int sha384_base_init(struct shash_desc *desc)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	static const u64 iv[8] = { SHA384_H0, SHA384_H1, SHA384_H2, SHA384_H3,
				   SHA384_H4, SHA384_H5, SHA384_H6, SHA384_H7 };

	memcpy(sctx->state, iv, sizeof(iv));
	sctx->count[0] = sctx->count[1] = 0;
	return 0;
}

int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	unsigned int partial = (unsigned int)(sctx->count[0] % SHA512_BLOCK_SIZE);

	sctx->count[0] += len;
	// Unsigned addition wraps, so a sum smaller than the length just added means a carry out of
	// the low word.
	if (sctx->count[0] < len)
		sctx->count[1]++;

	// With 100 bytes pending and 300 arriving, 28 fill the buffer, 256 are hashed as two blocks
	// from data, and 16 are kept.
	if (partial + len >= SHA512_BLOCK_SIZE) {
		if (partial) {
			unsigned int fill = SHA512_BLOCK_SIZE - partial;

			memcpy(sctx->buf + partial, data, fill);
			data += fill;
			len -= fill;
			sha512_blocks(sctx, sctx->buf, 1);
			partial = 0;
		}
		if (len >= SHA512_BLOCK_SIZE) {
			sha512_blocks(sctx, data, len / SHA512_BLOCK_SIZE);
			data += len - len % SHA512_BLOCK_SIZE;
			len %= SHA512_BLOCK_SIZE;
		}
	}
	memcpy(sctx->buf + partial, data, len);
	return 0;
}

static int sha512_final(struct shash_desc *desc, u8 *out)
{
	struct sha512_state *sctx = (struct sha512_state *)shash_desc_ctx(desc);
	const unsigned int bit_offset = SHA512_BLOCK_SIZE - 2 * sizeof(u64);
	// The handle's digest size lets one final serve both algorithms: 64 bytes yield eight output
	// words, 48 yield six.
	unsigned int digestsize = crypto_shash_digestsize(desc->tfm);
	unsigned int partial = (unsigned int)(sctx->count[0] % SHA512_BLOCK_SIZE);
	u64 bits[2];

	// Multiplying the 128-bit byte count by 8 gives bits; the top three bits of the low word cross
	// into the high word, hence the shift by 61.
	bits[0] = __builtin_bswap64(sctx->count[1] << 3 | sctx->count[0] >> 61);
	bits[1] = __builtin_bswap64(sctx->count[0] << 3);

	sctx->buf[partial++] = 0x80;
	// bit_offset is 112, leaving 16 bytes for the length. With 111 bytes pending, partial is now
	// 112 and the length fits; with 112 it is 113, so the length needs an extra block.
	if (partial > bit_offset) {
		memset(sctx->buf + partial, 0, SHA512_BLOCK_SIZE - partial);
		partial = 0;
		sha512_blocks(sctx, sctx->buf, 1);
	}
	memset(sctx->buf + partial, 0, bit_offset - partial);
	memcpy(sctx->buf + bit_offset, bits, sizeof(bits));
	sha512_blocks(sctx, sctx->buf, 1);

	for (unsigned int i = 0; i < digestsize / 8; i++) {
		u64 w = __builtin_bswap64(sctx->state[i]);

		memcpy(out + 8 * i, &w, 8);
	}
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

// The update's result is not checked because that function has no failing path.
int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_sha512_update(desc, data, len);
	return sha512_final(desc, out);
}

static struct shash_alg sha512_algs[2] = {
	{
		.init = sha512_base_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.finup = crypto_sha512_finup,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA512_DIGEST_SIZE,
		.base = {
			.cra_flags = CRYPTO_T_SHASH,
			.cra_blocksize = SHA512_BLOCK_SIZE,
			.cra_name = "sha512",
			.cra_driver_name = "sha512-generic",
		},
	},
	{
		.init = sha384_base_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.finup = crypto_sha512_finup,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA384_DIGEST_SIZE,
		.base = {
			.cra_flags = CRYPTO_T_SHASH,
			.cra_blocksize = SHA384_BLOCK_SIZE,
			.cra_name = "sha384",
			.cra_driver_name = "sha384-generic",
		},
	},
};

int __init sha512_generic_mod_init(void)
{
	return crypto_register_shashes(sha512_algs, ARRAY_SIZE(sha512_algs));
}
