// The crypto core's test fixture: a small SHA-1 synchronous hash over the library's compression
// function, which records what the core hands it (lengths, alignment, which operations ran),
// and the published SHA-1 answers it must give through every interface.
#pragma once
#include <norvo/ktest.h>
#include <norvo/cryptohash.h>
#include <norvo/string.h>
#include <crypto/internal/hash.h>

struct ktest_sha1_state {
	u32 h[5];
	u64 count;
	u8 buf[64];
};

// What the algorithm saw since the last reset; one case at a time uses it.
struct ktest_hash_trace {
	unsigned int inits, updates, finals, finups, digests, setkeys;
	unsigned int misaligned;     // calls whose data, key or output broke the alignmask
	unsigned int update_len[4];  // lengths of the first updates
};

static struct ktest_hash_trace ktest_trace;

static inline void ktest_trace_reset(void)
{
	memset(&ktest_trace, 0, sizeof(ktest_trace));
}

static inline void ktest_trace_align(struct shash_desc *desc, const void *p)
{
	if ((unsigned long)p & crypto_shash_alignmask(desc->tfm))
		ktest_trace.misaligned++;
}

static inline int ktest_sha1_init(struct shash_desc *desc)
{
	struct ktest_sha1_state *st = (struct ktest_sha1_state *)shash_desc_ctx(desc);

	ktest_trace.inits++;
	sha_init(st->h);
	st->count = 0;
	return 0;
}

static inline void ktest_sha1_block(struct ktest_sha1_state *st, const u8 *p)
{
	u32 w[SHA_WORKSPACE_WORDS];

	sha_transform(st->h, (const char *)p, w);
	memset(w, 0, sizeof(w));
}

static inline int ktest_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct ktest_sha1_state *st = (struct ktest_sha1_state *)shash_desc_ctx(desc);

	ktest_trace_align(desc, data);
	if (ktest_trace.updates < ARRAY_SIZE(ktest_trace.update_len))
		ktest_trace.update_len[ktest_trace.updates] = len;
	ktest_trace.updates++;

	while (len) {
		unsigned int fill = st->count % 64, n = min(len, 64 - fill);

		memcpy(st->buf + fill, data, n);
		st->count += n;
		data += n;
		len -= n;
		if (fill + n == 64)
			ktest_sha1_block(st, st->buf);
	}
	return 0;
}

static inline int ktest_sha1_final(struct shash_desc *desc, u8 *out)
{
	struct ktest_sha1_state *st = (struct ktest_sha1_state *)shash_desc_ctx(desc);
	u64 bits = st->count * 8;
	unsigned int fill = st->count % 64;

	ktest_trace_align(desc, out);
	ktest_trace.finals++;

	st->buf[fill++] = 0x80;
	if (fill > 56) {
		memset(st->buf + fill, 0, 64 - fill);
		ktest_sha1_block(st, st->buf);
		fill = 0;
	}
	memset(st->buf + fill, 0, 56 - fill);
	for (int i = 0; i < 8; i++)
		st->buf[63 - i] = (u8)(bits >> (8 * i));
	ktest_sha1_block(st, st->buf);

	for (int i = 0; i < 5; i++) {
		out[4 * i] = (u8)(st->h[i] >> 24);
		out[4 * i + 1] = (u8)(st->h[i] >> 16);
		out[4 * i + 2] = (u8)(st->h[i] >> 8);
		out[4 * i + 3] = (u8)st->h[i];
	}
	return 0;
}

// Only counted: the core's own default (update, then final) does the work.
static inline int ktest_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len,
				   u8 *out)
{
	ktest_trace.finups++;
	ktest_trace_align(desc, data);
	ktest_trace_align(desc, out);
	return ktest_sha1_update(desc, data, len) ?: ktest_sha1_final(desc, out);
}

static inline int ktest_sha1_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int len)
{
	(void)len;
	ktest_trace.setkeys++;
	if ((unsigned long)key & crypto_shash_alignmask(tfm))
		ktest_trace.misaligned++;
	return 0;
}

// A SHA-1 shash named name (driver name filled in by registration unless given).
#define KTEST_SHA1_ALG(name_, driver_, prio_, alignmask_)                                    \
	{                                                                                   \
		.init = ktest_sha1_init, .update = ktest_sha1_update,                        \
		.final = ktest_sha1_final, .descsize = sizeof(struct ktest_sha1_state),      \
		.digestsize = 20,                                                            \
		.base = {                                                                    \
			.cra_blocksize = 64,                                                 \
			.cra_alignmask = alignmask_,                                         \
			.cra_priority = prio_,                                               \
			.cra_name = name_,                                                   \
			.cra_driver_name = driver_,                                          \
		},                                                                           \
	}

// A hash that answers the right length with the wrong bytes (0x42 throughout): what the
// self-tests must catch. Its state is 4 bytes, cleared by init.
static inline int ktest_broken_init(struct shash_desc *desc)
{
	memset(shash_desc_ctx(desc), 0, 4);
	return 0;
}

static inline int ktest_broken_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	(void)desc;
	(void)data;
	(void)len;
	return 0;
}

static inline int ktest_broken_final(struct shash_desc *desc, u8 *out)
{
	memset(out, 0x42, crypto_shash_digestsize(desc->tfm));
	return 0;
}

#define KTEST_BROKEN_ALG(name_, driver_, prio_, digestsize_)                                 \
	{                                                                                   \
		.init = ktest_broken_init, .update = ktest_broken_update,                    \
		.final = ktest_broken_final, .descsize = 4, .digestsize = digestsize_,       \
		.base = {                                                                    \
			.cra_flags = CRYPTO_T_SHASH,                                         \
			.cra_blocksize = 64,                                                 \
			.cra_priority = prio_,                                               \
			.cra_name = name_,                                                   \
			.cra_driver_name = driver_,                                          \
		},                                                                           \
	}

// Published SHA-1 answers (FIPS 180 examples).
struct ktest_sha1_vector {
	const char *msg;
	u8 digest[20];
};

static const struct ktest_sha1_vector ktest_sha1_vectors[] = {
	{ "abc",
	  { 0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
	    0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d } },
	{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	  { 0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
	    0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1 } },
	{ "",
	  { 0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
	    0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09 } },
};

// Room for a descriptor with the fixture's state, on the caller's stack.
struct ktest_sha1_desc {
	u8 mem[sizeof(struct shash_desc) + sizeof(struct ktest_sha1_state)] __aligned(8);
};

static inline struct shash_desc *ktest_desc(struct ktest_sha1_desc *d, struct crypto_shash *tfm)
{
	struct shash_desc *desc = (struct shash_desc *)d->mem;

	desc->tfm = tfm;
	desc->flags = 0;
	return desc;
}
