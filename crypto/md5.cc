// The generic MD5 synchronous hash (RFC 1321) over the library's compression function. The state
// lives in the caller's descriptor; every block passes through the state's block buffer, which
// the compression function reads as host-order words.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/cryptohash.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <crypto/md5.h>
#include "internal.h"

// The words of this little-endian machine are already in the order the compression function
// wants, so filling the block buffer is a plain copy.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

static int md5_init(struct shash_desc *desc)
{
	struct md5_state *mctx = (struct md5_state *)shash_desc_ctx(desc);

	mctx->hash[0] = 0x67452301;
	mctx->hash[1] = 0xefcdab89;
	mctx->hash[2] = 0x98badcfe;
	mctx->hash[3] = 0x10325476;
	mctx->byte_count = 0;
	return 0;
}

static int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct md5_state *mctx = (struct md5_state *)shash_desc_ctx(desc);
	const unsigned int avail = sizeof(mctx->block) - (unsigned int)(mctx->byte_count & 0x3f);
	u8 *block = (u8 *)mctx->block;

	mctx->byte_count += len;
	if (avail > len) {
		memcpy(block + (sizeof(mctx->block) - avail), data, len);
		return 0;
	}
	memcpy(block + (sizeof(mctx->block) - avail), data, avail);
	md5_transform(mctx->hash, mctx->block);
	data += avail;
	len -= avail;
	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform(mctx->hash, mctx->block);
		data += sizeof(mctx->block);
		len -= sizeof(mctx->block);
	}
	memcpy(mctx->block, data, len);
	return 0;
}

static int md5_final(struct shash_desc *desc, u8 *out)
{
	struct md5_state *mctx = (struct md5_state *)shash_desc_ctx(desc);
	const unsigned int offset = (unsigned int)(mctx->byte_count & 0x3f);
	u8 *p = (u8 *)mctx->block + offset;
	int padding = 56 - (int)(offset + 1);

	*p++ = 0x80;
	if (padding < 0) {
		memset(p, 0, (size_t)(padding + (int)sizeof(u64)));
		md5_transform(mctx->hash, mctx->block);
		p = (u8 *)mctx->block;
		padding = 56;
	}
	memset(p, 0, (size_t)padding);
	mctx->block[14] = (u32)(mctx->byte_count << 3);
	mctx->block[15] = (u32)(mctx->byte_count >> 29);
	md5_transform(mctx->hash, mctx->block);
	memcpy(out, mctx->hash, sizeof(mctx->hash));
	memzero_explicit(mctx, sizeof(*mctx));
	return 0;
}

static int md5_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), sizeof(struct md5_state));
	return 0;
}

static int md5_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, sizeof(struct md5_state));
	return 0;
}

static struct shash_alg alg = {
	.init = md5_init,
	.update = md5_update,
	.final = md5_final,
	.export_ = md5_export,
	.import = md5_import,
	.descsize = sizeof(struct md5_state),
	.digestsize = MD5_DIGEST_SIZE,
	.statesize = sizeof(struct md5_state),
	.base = {
		.cra_flags = CRYPTO_T_SHASH,
		.cra_blocksize = MD5_HMAC_BLOCK_SIZE,
		.cra_name = "md5",
	},
};

int __init md5_mod_init(void)
{
	return crypto_register_shash(&alg);
}
