// The generic CRC-T10DIF synchronous hash: the 16-bit data-integrity CRC (polynomial 0x8bb7, not
// reflected, no final XOR), computed byte by byte from a table of single-byte CRCs. The running
// CRC lives in the caller's descriptor.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/crc-t10dif.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include "internal.h"

// Computes a 16-bit CRC through a 256-entry table that is built at compile time. The hash
// callbacks keep the running value in the descriptor between init, update and final, while finup
// and digest work on a local copy and write the result directly. All of them go through
// crc_t10dif_generic.
#define CRCT10DIF_POLY 0x8bb7

struct chksum_desc_ctx {
	u16 crc;
};

namespace {

struct t10dif_table {
	u16 v[256];
};

// Each entry is the CRC of one byte, shifted out from the top bit. For x = 1 the value 0x0100
// reaches 0x8000 after seven shifts, and the eighth drops the top bit and leaves 0x8bb7; x = 2
// gives 0x9cd9.
constexpr t10dif_table t10dif_make_table()
{
	t10dif_table t{};
	for (u32 x = 0; x < 256; x++) {
		u16 crc = (u16)(x << 8);
		for (int bit = 0; bit < 8; bit++)
			crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? CRCT10DIF_POLY : 0));
		t.v[x] = crc;
	}
	return t;
}

} // namespace

// Exported as a plain array under its own name; the builder fills a structure.
static constinit const t10dif_table t10dif asm("crct10dif_generic_table") = t10dif_make_table();
extern "C" {
extern const u16 t10_dif_crc_table[256] __attribute__((alias("crct10dif_generic_table")));
}

// The top CRC byte XOR the data byte selects the entry. Passing the result back in as crc
// continues the sum, so data may be split anywhere; a zero length returns crc unchanged.
u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len)
{
	for (size_t i = 0; i < len; i++)
		crc = (u16)((crc << 8) ^ t10dif.v[((crc >> 8) ^ buffer[i]) & 0xff]);
	return crc;
}

static int chksum_init(struct shash_desc *desc)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	ctx->crc = 0;
	return 0;
}

static int chksum_update(struct shash_desc *desc, const u8 *data, unsigned int length)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	ctx->crc = crc_t10dif_generic(ctx->crc, data, length);
	return 0;
}

static int chksum_final(struct shash_desc *desc, u8 *out)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	// The digest is the u16 in host byte order: 0x8bb7 is stored as b7 8b on a little-endian
	// machine.
	memcpy(out, &ctx->crc, sizeof(ctx->crc));
	return 0;
}

static int __chksum_finup(u16 crc, const u8 *data, unsigned int len, u8 *out)
{
	u16 v = crc_t10dif_generic(crc, data, len);

	memcpy(out, &v, sizeof(v));
	return 0;
}

static int chksum_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct chksum_desc_ctx *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);

	return __chksum_finup(ctx->crc, data, len, out);
}

static int chksum_digest(struct shash_desc *desc, const u8 *data, unsigned int length, u8 *out)
{
	(void)desc;
	// Starts from 0 as chksum_init does, so the descriptor needs no prior init.
	return __chksum_finup(0, data, length, out);
}

static struct shash_alg alg = {
	.init = chksum_init,
	.update = chksum_update,
	.final = chksum_final,
	.finup = chksum_finup,
	.digest = chksum_digest,
	.descsize = sizeof(struct chksum_desc_ctx),
	.digestsize = CRC_T10DIF_DIGEST_SIZE,
	.base = {
		.cra_flags = CRYPTO_T_SHASH,
		.cra_blocksize = 1,
		.cra_priority = 100,
		.cra_name = "crct10dif",
		.cra_driver_name = "crct10dif-generic",
	},
};

int __init crct10dif_mod_init(void)
{
	return crypto_register_shash(&alg);
}
