// The portable, table-driven AES ("aes-generic"): key expansion for both directions and the block
// functions. The round tables are built at compile time from the S-box, so they cannot drift from
// the rules that define them. A key context is written only by key setting; the block functions
// only read it.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/bitops.h>
#include <norvo/crypto.h>
#include <crypto/algapi.h>
#include <crypto/aes.h>
#include "internal.h"

namespace {

constexpr u8 gf_mul(u8 a, u8 b)
{
	u8 r = 0;
	while (b) {
		if (b & 1)
			r ^= a;
		a = (u8)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
		b >>= 1;
	}
	return r;
}

struct aes_sboxes {
	u8 fwd[256];
	u8 inv[256];
};

// The S-box is the multiplicative inverse in GF(2^8) followed by the affine map; 3 generates the
// multiplicative group, so walking its powers pairs every element with its inverse.
constexpr aes_sboxes aes_make_sboxes()
{
	aes_sboxes s{};
	u8 pow[255] = {};
	u8 x = 1;
	for (int i = 0; i < 255; i++) {
		pow[i] = x;
		x = gf_mul(x, 3);
	}
	for (int i = 0; i < 256; i++) {
		u8 inv = 0;
		if (i) {
			for (int k = 0; k < 255; k++) {
				if (pow[k] == i) {
					inv = pow[(255 - k) % 255];
					break;
				}
			}
		}
		u8 b = inv;
		u8 out = b;
		for (int r = 1; r <= 4; r++)
			out ^= (u8)((b << r) | (b >> (8 - r)));
		out ^= 0x63;
		s.fwd[i] = out;
		s.inv[out] = (u8)i;
	}
	return s;
}

constexpr aes_sboxes aes_sbox = aes_make_sboxes();

constexpr u32 bytes_le(u8 b0, u8 b1, u8 b2, u8 b3)
{
	return (u32)b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24;
}

constexpr u32 rotl(u32 w, int n)
{
	return n ? (w << n) | (w >> (32 - n)) : w;
}

struct aes_table {
	u32 t[4][256];
};

constexpr aes_table make_ft()
{
	aes_table tab{};
	for (int x = 0; x < 256; x++) {
		u8 s = aes_sbox.fwd[x];
		u32 w = bytes_le(gf_mul(s, 2), s, s, gf_mul(s, 3));
		for (int k = 0; k < 4; k++)
			tab.t[k][x] = rotl(w, 8 * k);
	}
	return tab;
}

constexpr aes_table make_it()
{
	aes_table tab{};
	for (int x = 0; x < 256; x++) {
		u8 s = aes_sbox.inv[x];
		u32 w = bytes_le(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11));
		for (int k = 0; k < 4; k++)
			tab.t[k][x] = rotl(w, 8 * k);
	}
	return tab;
}

constexpr aes_table make_last(bool inverse)
{
	aes_table tab{};
	for (int x = 0; x < 256; x++)
		for (int k = 0; k < 4; k++)
			tab.t[k][x] = (u32)(inverse ? aes_sbox.inv[x] : aes_sbox.fwd[x]) << (8 * k);
	return tab;
}

static_assert(aes_sbox.fwd[0] == 0x63 && aes_sbox.fwd[0x53] == 0xed && aes_sbox.inv[0x63] == 0);

} // namespace

// A constexpr builder can only fill a structure, while other AES code expects plain arrays: the
// exported names are aliases of the built structures.
static constinit const aes_table ft asm("aes_generic_ft") = make_ft();
static constinit const aes_table fl asm("aes_generic_fl") = make_last(false);
static constinit const aes_table it asm("aes_generic_it") = make_it();
static constinit const aes_table il asm("aes_generic_il") = make_last(true);

extern "C" {
extern const u32 crypto_ft_tab[4][256] __attribute__((alias("aes_generic_ft")));
extern const u32 crypto_fl_tab[4][256] __attribute__((alias("aes_generic_fl")));
extern const u32 crypto_it_tab[4][256] __attribute__((alias("aes_generic_it")));
extern const u32 crypto_il_tab[4][256] __attribute__((alias("aes_generic_il")));
}

static inline u32 aes_load_le32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

static inline void aes_store_le32(u8 *p, u32 v)
{
	__builtin_memcpy(p, &v, 4);
}

static inline u8 aes_byte(u32 w, int n)
{
	return (u8)(w >> (8 * n));
}

static u32 aes_sub_word(u32 w)
{
	return fl.t[0][aes_byte(w, 0)] | fl.t[1][aes_byte(w, 1)] | fl.t[2][aes_byte(w, 2)] |
	       fl.t[3][aes_byte(w, 3)];
}

// InvMixColumns of one round-key word: the inverse tables already undo the S-box, so feeding
// them S-box outputs leaves the bare column mix.
static u32 aes_inv_mix_col(u32 w)
{
	return it.t[0][aes_sbox.fwd[aes_byte(w, 0)]] ^ it.t[1][aes_sbox.fwd[aes_byte(w, 1)]] ^
	       it.t[2][aes_sbox.fwd[aes_byte(w, 2)]] ^ it.t[3][aes_sbox.fwd[aes_byte(w, 3)]];
}

static unsigned int aes_rounds(u32 key_length)
{
	if (key_length > 24)
		return 14;
	return key_length <= 16 ? 10 : 12;
}

int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	unsigned int nk = key_len / 4;
	unsigned int nr = aes_rounds(key_len);
	unsigned int words = 4 * (nr + 1);
	u32 rc = 1;

	ctx->key_length = key_len;
	for (unsigned int i = 0; i < nk; i++)
		ctx->key_enc[i] = aes_load_le32(in_key + 4 * i);
	for (unsigned int i = nk; i < words; i++) {
		u32 t = ctx->key_enc[i - 1];

		if (i % nk == 0) {
			t = aes_sub_word(ror32(t, 8)) ^ rc;
			rc = gf_mul((u8)rc, 2);
		} else if (nk > 6 && i % nk == 4) {
			t = aes_sub_word(t);
		}
		ctx->key_enc[i] = ctx->key_enc[i - nk] ^ t;
	}

	// The equivalent inverse cipher walks the rounds backwards with InvMixColumns folded into
	// every round key except the outer two.
	for (unsigned int j = 0; j < 4; j++) {
		ctx->key_dec[j] = ctx->key_enc[4 * nr + j];
		ctx->key_dec[4 * nr + j] = ctx->key_enc[j];
	}
	for (unsigned int r = 1; r < nr; r++)
		for (unsigned int j = 0; j < 4; j++)
			ctx->key_dec[4 * r + j] = aes_inv_mix_col(ctx->key_enc[4 * (nr - r) + j]);
	return 0;
}

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	struct crypto_aes_ctx *ctx = (struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	int ret = crypto_aes_expand_key(ctx, in_key, key_len);

	if (!ret)
		return 0;
	crypto_tfm_set_flags(tfm, CRYPTO_TFM_BAD_KEY_LEN);
	return -EINVAL;
}

static void aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	const u32 *k = ctx->key_enc;
	unsigned int nr = aes_rounds(ctx->key_length);
	u32 s[4], t[4];

	for (int n = 0; n < 4; n++)
		s[n] = aes_load_le32(in + 4 * n) ^ k[n];
	for (unsigned int r = 1; r < nr; r++) {
		k += 4;
		for (int n = 0; n < 4; n++)
			t[n] = ft.t[0][aes_byte(s[n], 0)] ^ ft.t[1][aes_byte(s[(n + 1) & 3], 1)] ^
			       ft.t[2][aes_byte(s[(n + 2) & 3], 2)] ^
			       ft.t[3][aes_byte(s[(n + 3) & 3], 3)] ^ k[n];
		for (int n = 0; n < 4; n++)
			s[n] = t[n];
	}
	k += 4;
	for (int n = 0; n < 4; n++)
		t[n] = fl.t[0][aes_byte(s[n], 0)] ^ fl.t[1][aes_byte(s[(n + 1) & 3], 1)] ^
		       fl.t[2][aes_byte(s[(n + 2) & 3], 2)] ^ fl.t[3][aes_byte(s[(n + 3) & 3], 3)] ^
		       k[n];
	for (int n = 0; n < 4; n++)
		aes_store_le32(out + 4 * n, t[n]);
}

static void aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	const u32 *k = ctx->key_dec;
	unsigned int nr = aes_rounds(ctx->key_length);
	u32 s[4], t[4];

	for (int n = 0; n < 4; n++)
		s[n] = aes_load_le32(in + 4 * n) ^ k[n];
	for (unsigned int r = 1; r < nr; r++) {
		k += 4;
		for (int n = 0; n < 4; n++)
			t[n] = it.t[0][aes_byte(s[n], 0)] ^ it.t[1][aes_byte(s[(n + 3) & 3], 1)] ^
			       it.t[2][aes_byte(s[(n + 2) & 3], 2)] ^
			       it.t[3][aes_byte(s[(n + 1) & 3], 3)] ^ k[n];
		for (int n = 0; n < 4; n++)
			s[n] = t[n];
	}
	k += 4;
	for (int n = 0; n < 4; n++)
		t[n] = il.t[0][aes_byte(s[n], 0)] ^ il.t[1][aes_byte(s[(n + 3) & 3], 1)] ^
		       il.t[2][aes_byte(s[(n + 2) & 3], 2)] ^ il.t[3][aes_byte(s[(n + 1) & 3], 3)] ^
		       k[n];
	for (int n = 0; n < 4; n++)
		aes_store_le32(out + 4 * n, t[n]);
}

static struct crypto_alg aes_alg = {
	.cra_flags = CRYPTO_T_CIPHER,
	.cra_blocksize = AES_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct crypto_aes_ctx),
	.cra_alignmask = 3,
	.cra_priority = 100,
	.cra_name = "aes",
	.cra_driver_name = "aes-generic",
	.cra_u = { .cipher = {
		.cia_min_keysize = AES_MIN_KEY_SIZE,
		.cia_max_keysize = AES_MAX_KEY_SIZE,
		.cia_setkey = crypto_aes_set_key,
		.cia_encrypt = aes_encrypt,
		.cia_decrypt = aes_decrypt,
	} },
};

int __init aes_init(void)
{
	return crypto_register_alg(&aes_alg);
}
