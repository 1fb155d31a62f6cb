// The "asymmetric" key type's operations on openssl-made certificates: the x509 parser's
// preparse (description, identifiers, payload), refusals, search criteria and the parser list.
#include <norvo/ktest.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/hexdump.h>
#include <norvo/key.h>
#include <norvo/key-type.h>
#include <keys/asymmetric-type.h>
#include <keys/asymmetric-subtype.h>
#include <keys/asymmetric-parser.h>
#include <crypto/public_key.h>
#include "x509_parser.h"
#include "x509_test_vectors.h"

static int preparse(struct key_preparsed_payload *prep, const void *data, size_t len)
{
	memset(prep, 0, sizeof(*prep));
	prep->data = data;
	prep->datalen = len;
	prep->quotalen = key_type_asymmetric.def_datalen;
	return key_type_asymmetric.preparse(prep);
}

static void x509_preparse(struct ktest *t)
{
	struct x509test_blob b = X509TEST(cert_b);
	struct key_preparsed_payload prep;
	struct x509_certificate *cert = x509_cert_parse(b.data, b.size);
	KTEST_ASSERT(t, !IS_ERR(cert));

	// Not self-signed and no trusted ring holds its issuer: accepted, untrusted.
	KTEST_ASSERT(t, preparse(&prep, b.data, b.size) == 0);
	char expect[80], hex[41];
	// The description leaves out one leading zero byte of the identifier; the build's key is
	// made anew, so its identifier starts with one now and then.
	const u8 *skid = (const u8 *)cert->raw_skid;
	size_t skid_size = cert->raw_skid_size;
	if (skid_size > 1 && !skid[0]) {
		skid++;
		skid_size--;
	}
	*bin2hex(hex, skid, skid_size) = 0;
	snprintf(expect, sizeof(expect), "Example Signing Key: %s", hex);
	KTEST_EXPECT_STREQ(t, prep.description, expect);
	KTEST_EXPECT(t, prep.type_data.p[0] == &public_key_subtype);
	KTEST_EXPECT_EQ(t, prep.quotalen, 100);
	KTEST_EXPECT(t, !prep.trusted);
	const struct asymmetric_key_ids *kids = (const struct asymmetric_key_ids *)prep.type_data.p[1];
	KTEST_ASSERT(t, kids && prep.payload.data[0]);
	KTEST_EXPECT(t, asymmetric_key_id_same(kids->id[0], cert->id));
	KTEST_EXPECT(t, asymmetric_key_id_same(kids->id[1], cert->skid));
	const struct public_key *pk = (const struct public_key *)prep.payload.data[0];
	KTEST_EXPECT(t, pk->algo == &RSA_public_key_algorithm && pk->id_type == PKEY_ID_X509);
	key_type_asymmetric.free_preparse(&prep);
	x509_free_certificate(cert);

	static const u8 junk[] = { 0x30, 0x03, 0x02, 0x01, 0x01 };
	KTEST_EXPECT_EQ(t, preparse(&prep, junk, sizeof(junk)), -EBADMSG);
	KTEST_EXPECT_EQ(t, preparse(&prep, junk, 0), -EINVAL);
}

static void search_criteria(struct ktest *t)
{
	static const struct {
		const char *criterion;
		int ret;
		bool parsed;
	} cases[] = {
		{ "id:0a1b", 0, true },
		{ "ex:0A1B2c", 0, true },
		{ "id:0a1", -EINVAL, false },
		{ "id:", -EINVAL, false },
		{ "ex:zz", -EINVAL, false },
		{ "Example Signing Key", 0, false },
		{ "", -EINVAL, false },
	};
	for (const auto &c : cases) {
		struct key_match_data m = {};
		m.raw_data = c.criterion;
		int ret = key_type_asymmetric.match_preparse(&m);
		KTEST_EXPECT_MSG(t, ret == c.ret && (m.preparsed != NULL) == c.parsed,
				 "\"%s\": %d, parsed %d", c.criterion, ret, m.preparsed != NULL);
		if (m.preparsed)
			key_type_asymmetric.match_free(&m);
	}
}

static int never(struct key_preparsed_payload *)
{
	return -EBADMSG;
}

static void parser_registration(struct ktest *t)
{
	static struct asymmetric_key_parser dup = { {}, NULL, "x509", never };
	static struct asymmetric_key_parser other = { {}, NULL, "ktest-other", never };

	KTEST_EXPECT_EQ(t, register_asymmetric_key_parser(&dup), -EEXIST);
	KTEST_EXPECT_EQ(t, register_asymmetric_key_parser(&other), 0);
	// Parsers are tried in registration order: x509, first, still takes certificates.
	struct key_preparsed_payload prep;
	struct x509test_blob a = X509TEST(cert_b);
	KTEST_EXPECT_EQ(t, preparse(&prep, a.data, a.size), 0);
	key_type_asymmetric.free_preparse(&prep);
	unregister_asymmetric_key_parser(&other);
}

KTEST_SUITE(asymmetric_keys, KTEST_CASE(x509_preparse), KTEST_CASE(search_criteria),
	    KTEST_CASE(parser_registration));
