// Module signatures: mod_verify_sig on the build's signed test module and on trailers made here
// around it (lengths, algorithms, the key description, the length handed back), and the system
// trusted keyring with the build's certificate.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bitops.h>
#include <norvo/hexdump.h>
#include <norvo/key.h>
#include <norvo/key-type.h>
#include <keys/asymmetric-type.h>
#include <keys/system_keyring.h>
#include "module_internal.h"

// The build's files (kernel/modules.cmake): the module "hello" unsigned, signed with the build's
// key (SHA-512 and SHA-1), signed with a key the kernel does not trust, and a certificate the
// build's key issued.
#define MODSIG_BLOB(name) extern "C" const u8 modsig_##name[], modsig_##name##_end[];
MODSIG_BLOB(unsigned)
MODSIG_BLOB(signed)
MODSIG_BLOB(sha1)
MODSIG_BLOB(otherkey)
MODSIG_BLOB(vouched)
#undef MODSIG_BLOB
#define MODSIG(name) modsig_##name, (size_t)(modsig_##name##_end - modsig_##name)

static const size_t marker_len = 28;
static const size_t trailer_len = 12;

// A signed file cut into its parts, as the build's tool wrote it.
struct signed_parts {
	const u8 *signer, *key_id, *sig;
	size_t signer_len, key_id_len, sig_len;
};

static bool split_signed(const u8 *data, size_t size, struct signed_parts *p)
{
	if (size < marker_len + trailer_len)
		return false;
	const u8 *t = data + size - marker_len - trailer_len;
	p->signer_len = t[3];
	p->key_id_len = t[4];
	p->sig_len = (size_t)t[8] << 24 | (size_t)t[9] << 16 | (size_t)t[10] << 8 | t[11];
	p->sig = t - p->sig_len;
	p->key_id = p->sig - p->key_id_len;
	p->signer = p->key_id - p->signer_len;
	return true;
}

// A file without the marker, as the loader hands it on: the payload, signer, key identifier and
// signature part given, then a trailer with the fields given (sig_len < 0: the real length).
struct forged {
	u8 algo, hash, id_type;
	s64 sig_len;
};

static u8 *forge(const u8 *payload, size_t n, const void *signer, size_t signer_len,
		 const void *key_id, size_t key_id_len, const u8 *sig, size_t sig_len,
		 struct forged f, unsigned long *len)
{
	*len = n + signer_len + key_id_len + sig_len + trailer_len;
	u8 *buf = (u8 *)kmalloc(*len, GFP_KERNEL);
	if (!buf)
		return NULL;
	u8 *p = buf;
	memcpy(p, payload, n);
	p += n;
	memcpy(p, signer, signer_len);
	p += signer_len;
	memcpy(p, key_id, key_id_len);
	p += key_id_len;
	memcpy(p, sig, sig_len);
	p += sig_len;
	u32 sl = f.sig_len < 0 ? sig_len : (u32)f.sig_len;
	const u8 trailer[12] = { f.algo, f.hash, f.id_type, (u8)signer_len, (u8)key_id_len, 0, 0, 0,
				 (u8)(sl >> 24), (u8)(sl >> 16), (u8)(sl >> 8), (u8)sl };
	memcpy(p, trailer, sizeof(trailer));
	return buf;
}

static u8 *dup(const u8 *data, size_t len, gfp_t gfp)
{
	u8 *copy = (u8 *)kmalloc(len, gfp);
	if (copy)
		memcpy(copy, data, len);
	return copy;
}

// The build's signatures verify, and the length handed back is the module's own.
static void good_signatures(struct ktest *t)
{
	static const struct {
		const char *name;
		const u8 *data;
		size_t size;
	} cases[] = {
		{ "sha512", MODSIG(signed) },
		{ "sha1", MODSIG(sha1) },
	};
	for (const auto &c : cases) {
		unsigned long len = c.size - marker_len;
		u8 *copy = dup(c.data, len, GFP_KERNEL);
		KTEST_ASSERT(t, copy);
		KTEST_EXPECT_MSG(t, mod_verify_sig(copy, &len) == 0, "%s", c.name);
		KTEST_EXPECT_EQ(t, len, (unsigned long)(modsig_unsigned_end - modsig_unsigned));
		kfree(copy);
	}
}

// A valid signature by a key outside the system ring: no key, after the warning that names the
// description searched for.
static void untrusted_key(struct ktest *t)
{
	struct ktest_log log;
	unsigned long len = (modsig_otherkey_end - modsig_otherkey) - marker_len;
	u8 *copy = dup(modsig_otherkey, len, GFP_KERNEL);
	KTEST_ASSERT(t, copy);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, mod_verify_sig(copy, &len), -ENOKEY);
	KTEST_EXPECT_EQ(t, len, (unsigned long)(modsig_unsigned_end - modsig_unsigned));
	KTEST_EXPECT_EQ(t, ktest_log_count(&log,
					   "Request for unknown module key 'Norvo untrusted test key: "),
			1);
	kfree(copy);
}

// Trailers that lie about their lengths or name algorithms the kernel lacks.
static void malformed_trailers(struct ktest *t)
{
	static const u8 sig[] = { 0, 2, 0x12, 0x34 };
	const u8 *payload = modsig_unsigned;
	const size_t n = 64;
	static const struct {
		const char *name;
		size_t signer_len, key_id_len; // taken from "Example" and { 0x0a, 0xf0 }
		struct forged f;
		int err;
		bool len_cut; // whether the length was reduced to the payload
	} cases[] = {
		{ "sig_len is all that is left", 7, 2, { 1, 6, 1, 64 + 7 + 2 + 4 }, -EBADMSG, false },
		{ "sig_len beyond the file", 7, 2, { 1, 6, 1, 0x7fffffff }, -EBADMSG, false },
		{ "sig_len wraps", 7, 2, { 1, 6, 1, 0xffffffffLL }, -EBADMSG, false },
		{ "names fill the rest", 7, 2, { 1, 6, 1, 64 + 4 }, -EBADMSG, false },
		{ "algorithm 0", 7, 2, { 0, 6, 1, -1 }, -ENOPKG, true },
		{ "algorithm 2", 7, 2, { 2, 6, 1, -1 }, -ENOPKG, true },
		{ "id type 0", 7, 2, { 1, 6, 0, -1 }, -ENOPKG, true },
		{ "hash 8", 7, 2, { 1, 8, 1, -1 }, -ENOPKG, true },
		{ "hash 255", 7, 2, { 1, 255, 1, -1 }, -ENOPKG, true },
		{ "unknown key", 7, 2, { 1, 6, 1, -1 }, -ENOKEY, true },
		{ "empty signer and id", 0, 0, { 1, 6, 1, -1 }, -ENOKEY, true },
	};
	for (const auto &c : cases) {
		unsigned long len;
		u8 *buf = forge(payload, n, "Example", c.signer_len, "\x0a\xf0", c.key_id_len, sig,
				sizeof(sig), c.f, &len);
		KTEST_ASSERT(t, buf);
		unsigned long before = len;
		KTEST_EXPECT_MSG(t, mod_verify_sig(buf, &len) == c.err, "%s", c.name);
		KTEST_EXPECT_MSG(t, len == (c.len_cut ? n : before), "%s: len %lu", c.name, len);
		kfree(buf);
	}

	// Too short for a trailer at all.
	static const unsigned long short_sizes[] = { 0, 1, 12 };
	for (unsigned long size : short_sizes) {
		unsigned long len = size;
		KTEST_EXPECT_EQ(t, mod_verify_sig(payload, &len), -EBADMSG);
		KTEST_EXPECT_EQ(t, len, size);
	}
}

// The description searched for: the signer, ": ", and the identifier in lower-case hex.
static void key_description(struct ktest *t)
{
	static const u8 sig[] = { 0, 1, 0x01 };
	static const struct {
		const char *signer;
		const char *key_id;
		size_t key_id_len;
		const char *want;
	} cases[] = {
		{ "Example", "\x00\x0a\xff\x5c", 4, "'Example: 000aff5c' err" },
		{ "Acme Corp: Build key", "\xde\xad", 2, "'Acme Corp: Build key: dead' err" },
		{ "Nobody", "", 0, "'Nobody: ' err" },
	};
	for (const auto &c : cases) {
		struct ktest_log log;
		unsigned long len;
		u8 *buf = forge(modsig_unsigned, 32, c.signer, strlen(c.signer), c.key_id, c.key_id_len,
				sig, sizeof(sig), { 1, 2, 1, -1 }, &len);
		KTEST_ASSERT(t, buf);
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, mod_verify_sig(buf, &len), -ENOKEY);
		KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.want) == 1, "%s", c.want);
		kfree(buf);
	}
}

// With the build's key found: the signature part's own checks, the digest, the named hash.
static void checks_with_the_key(struct ktest *t)
{
	struct signed_parts sp;
	KTEST_ASSERT(t, split_signed(MODSIG(signed), &sp));
	const u8 *payload = modsig_unsigned;
	const size_t n = modsig_unsigned_end - modsig_unsigned;
	KTEST_ASSERT(t, sp.sig_len > 3 && sp.sig_len < 1024);

	u8 bad_count[1024];
	memcpy(bad_count, sp.sig, sp.sig_len);
	bad_count[1] ^= 1;
	u8 short_part[2] = { 0, 0 };

	static const struct {
		const char *name;
		int which; // 0: the real part, 1: count off by one, 2: two bytes only
		u8 hash;
		bool flip_payload;
		int err;
	} cases[] = {
		{ "as signed", 0, 6, false, 0 },
		{ "count disagrees", 1, 6, false, -EBADMSG },
		{ "part too short", 2, 6, false, -EBADMSG },
		{ "payload changed", 0, 6, true, -EKEYREJECTED },
		{ "other hash named", 0, 2, false, -EBADMSG },
		{ "hash missing", 0, 0, false, -ENOPKG },
	};
	for (const auto &c : cases) {
		const u8 *sig = c.which == 0 ? sp.sig : c.which == 1 ? bad_count : short_part;
		size_t sig_len = c.which == 2 ? sizeof(short_part) : sp.sig_len;
		unsigned long len;
		u8 *buf = forge(payload, n, sp.signer, sp.signer_len, sp.key_id, sp.key_id_len, sig,
				sig_len, { 1, c.hash, 1, -1 }, &len);
		KTEST_ASSERT(t, buf);
		if (c.flip_payload)
			buf[n / 2] ^= 0x80;
		KTEST_EXPECT_MSG(t, mod_verify_sig(buf, &len) == c.err, "%s", c.name);
		KTEST_EXPECT_EQ(t, len, (unsigned long)n);
		kfree(buf);
	}
}

// The ring is there, holds the build's key flagged built-in, and vouches for what that key
// issued; a certificate from an issuer it does not hold stays untrusted.
static void system_keyring(struct ktest *t)
{
	KTEST_ASSERT(t, system_trusted_keyring);
	KTEST_EXPECT_STREQ(t, system_trusted_keyring->description, ".system_keyring");
	KTEST_EXPECT(t, test_bit(KEY_FLAG_TRUSTED_ONLY, &system_trusted_keyring->flags));

	struct signed_parts sp;
	KTEST_ASSERT(t, split_signed(MODSIG(signed), &sp));
	char desc[160], *p = desc;
	KTEST_ASSERT(t, sp.signer_len + 2 + 2 * sp.key_id_len < sizeof(desc));
	memcpy(p, sp.signer, sp.signer_len);
	p += sp.signer_len;
	*p++ = ':';
	*p++ = ' ';
	*bin2hex(p, sp.key_id, sp.key_id_len) = 0;
	KTEST_EXPECT(t, !strncmp(desc, "Norvo build signing key: ", 25));
	key_ref_t ref = keyring_search(make_key_ref(system_trusted_keyring, 1), &key_type_asymmetric,
				       desc);
	KTEST_ASSERT(t, !IS_ERR(ref));
	struct key *key = key_ref_to_ptr(ref);
	KTEST_EXPECT(t, test_bit(KEY_FLAG_BUILTIN, &key->flags));
	KTEST_EXPECT(t, test_bit(KEY_FLAG_TRUSTED, &key->flags));
	key_put(key);

	struct key_preparsed_payload prep;
	memset(&prep, 0, sizeof(prep));
	prep.data = modsig_vouched;
	prep.datalen = modsig_vouched_end - modsig_vouched;
	KTEST_ASSERT(t, key_type_asymmetric.preparse(&prep) == 0);
	KTEST_EXPECT(t, prep.trusted);
	KTEST_EXPECT(t, !strncmp(prep.description, "Norvo vouched key: ", 19));
	key_type_asymmetric.free_preparse(&prep);
}

KTEST_SUITE(module_signing, KTEST_CASE(good_signatures), KTEST_CASE(untrusted_key),
	    KTEST_CASE(malformed_trailers), KTEST_CASE(key_description),
	    KTEST_CASE(checks_with_the_key), KTEST_CASE(system_keyring));
