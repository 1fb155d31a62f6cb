// The T10 data-integrity CRC-16, normally computed by the crypto transform "crct10dif" (which may
// be an accelerated one), with the plain table routine as the fallback when no transform can be
// had.
//
// crct10dif_tfm is written once at start-up, before any caller; crct10dif_fallback is switched on
// at the same time when the lookup failed.
#include <norvo/crc-t10dif.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/jump_label.h>

struct crypto_shash;

static struct crypto_shash *crct10dif_tfm;
static struct static_key crct10dif_fallback = STATIC_KEY_INIT_FALSE;

namespace {

constexpr u16 t10dif_byte(u32 i)
{
	u16 crc = (u16)(i << 8);
	for (int bit = 0; bit < 8; bit++)
		crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x8bb7 : 0));
	return crc;
}

struct t10dif_table {
	u16 v[256];
};

constexpr t10dif_table t10dif_make_table()
{
	t10dif_table t{};
	for (u32 i = 0; i < 256; i++)
		t.v[i] = t10dif_byte(i);
	return t;
}

constinit const t10dif_table t10dif = t10dif_make_table();

} // namespace

// STAND-IN: the crypto subsystem's generic "crct10dif" table routine; that subsystem will provide
// it and this copy goes away.
static u16 crc_t10dif_table_update(u16 crc, const unsigned char *buffer, size_t len)
{
	for (size_t i = 0; i < len; i++)
		crc = (u16)((crc << 8) ^ t10dif.v[((crc >> 8) ^ buffer[i]) & 0xff]);
	return crc;
}

// STAND-IN: the crypto subsystem will look up the "crct10dif" transform here
// (crypto_alloc_shash) and crc_t10dif will run its digest over a 16-bit state starting at 0. There
// is no crypto subsystem yet: report that no transform exists, which selects the fallback.
static struct crypto_shash *crct10dif_lookup_transform(void)
{
	return (struct crypto_shash *)ERR_PTR(-ENOENT);
}

// With a transform, the digest runs through it over a 16-bit state starting at 0; the stand-in
// lookup never yields one, and before the start-up lookup there is none either, so every call
// takes the table routine for now.
u16 crc_t10dif(const unsigned char *buffer, size_t len)
{
	(void)crct10dif_tfm;
	return crc_t10dif_table_update(0, buffer, len);
}

static int __init crc_t10dif_mod_init(void)
{
	struct crypto_shash *tfm = crct10dif_lookup_transform();

	if (IS_ERR(tfm)) {
		static_key_slow_inc(&crct10dif_fallback);
		tfm = NULL;
	}
	crct10dif_tfm = tfm;
	return 0;
}
module_init(crc_t10dif_mod_init);
