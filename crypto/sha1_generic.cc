// The generic SHA-1 synchronous hash (FIPS 180) over the library's compression function. Whole
// blocks are hashed straight from the caller's buffer; only a partial block is kept in the
// descriptor. The message schedule may reveal input, so it is cleared after every batch.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/cryptohash.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <crypto/sha.h>
#include "internal.h"

// Implements SHA-1 as callbacks over a descriptor state of five chaining words, a byte count and
// one block buffer. A message runs through init, zero or more updates and then final, and finup
// joins a last update to final. The count modulo the block size gives the number of bytes waiting
// in the buffer, so no fill index is stored. Final wipes the state, so the descriptor needs a new
// init before it hashes again.
static int sha1_base_init(struct shash_desc *desc)
{
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);

	sctx->state[0] = SHA1_H0;
	sctx->state[1] = SHA1_H1;
	sctx->state[2] = SHA1_H2;
	sctx->state[3] = SHA1_H3;
	sctx->state[4] = SHA1_H4;
	sctx->count = 0;
	return 0;
}

static void sha1_blocks(struct sha1_state *sctx, const u8 *src, unsigned int blocks)
{
	u32 temp[SHA_WORKSPACE_WORDS];

	while (blocks--) {
		sha_transform(sctx->state, (const char *)src, temp);
		src += SHA1_BLOCK_SIZE;
	}
	// A plain memset of a buffer that is not read again could be optimized away; the explicit form
	// is not.
	memzero_explicit(temp, sizeof(temp));
}

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	unsigned int partial = (unsigned int)(sctx->count % SHA1_BLOCK_SIZE);

	sctx->count += len;
	// With 60 bytes pending and 200 arriving, 4 complete the buffered block, 192 are hashed as
	// three blocks from data, and 4 are kept.
	if (partial + len >= SHA1_BLOCK_SIZE) {
		if (partial) {
			unsigned int fill = SHA1_BLOCK_SIZE - partial;

			memcpy(sctx->buffer + partial, data, fill);
			data += fill;
			len -= fill;
			sha1_blocks(sctx, sctx->buffer, 1);
			partial = 0;
		}
		if (len >= SHA1_BLOCK_SIZE) {
			sha1_blocks(sctx, data, len / SHA1_BLOCK_SIZE);
			data += len - len % SHA1_BLOCK_SIZE;
			len %= SHA1_BLOCK_SIZE;
		}
	}
	memcpy(sctx->buffer + partial, data, len);
	return 0;
}

static int sha1_final(struct shash_desc *desc, u8 *out)
{
	struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	const unsigned int bit_offset = SHA1_BLOCK_SIZE - sizeof(u64);
	unsigned int partial = (unsigned int)(sctx->count % SHA1_BLOCK_SIZE);
	// The trailer is the length in bits, big-endian, hence the multiplication by 8 and the swap.
	u64 bits = __builtin_bswap64(sctx->count << 3);

	sctx->buffer[partial++] = 0x80;
	// The length needs the last 8 bytes, so bit_offset is 56. With 55 bytes pending, partial is
	// now 56 and one block is enough; with 56 it is 57, so this block is zero-filled and hashed
	// and the length goes into another.
	if (partial > bit_offset) {
		memset(sctx->buffer + partial, 0, SHA1_BLOCK_SIZE - partial);
		partial = 0;
		sha1_blocks(sctx, sctx->buffer, 1);
	}
	memset(sctx->buffer + partial, 0, bit_offset - partial);
	memcpy(sctx->buffer + bit_offset, &bits, sizeof(bits));
	sha1_blocks(sctx, sctx->buffer, 1);

	for (int i = 0; i < SHA1_DIGEST_SIZE / 4; i++) {
		u32 w = __builtin_bswap32(sctx->state[i]);

		memcpy(out + 4 * i, &w, 4);
	}
	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_sha1_update(desc, data, len);
	return sha1_final(desc, out);
}

static struct shash_alg alg = {
	.init = sha1_base_init,
	.update = crypto_sha1_update,
	.final = sha1_final,
	.finup = crypto_sha1_finup,
	.descsize = sizeof(struct sha1_state),
	.digestsize = SHA1_DIGEST_SIZE,
	.base = {
		.cra_flags = CRYPTO_T_SHASH,
		.cra_blocksize = SHA1_BLOCK_SIZE,
		.cra_name = "sha1",
		.cra_driver_name = "sha1-generic",
	},
};

int __init sha1_generic_mod_init(void)
{
	return crypto_register_shash(&alg);
}
