// The "x509" parser of "asymmetric" keys: a certificate becomes a key named after its subject and
// key identifier, with its public key as payload. A self-signed certificate's signature is checked
// with its own key; failing that check refuses the key. Another certificate is trusted when its
// issuer's key in the system trusted keyring checks its signature, and untrusted otherwise.
//
// ca_keyid and use_builtin_keys are set once while the command line is parsed and read
// without a lock afterwards.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/module.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/hexdump.h>
#include <norvo/key.h>
#include <norvo/key-type.h>
#include <keys/asymmetric-type.h>
#include <keys/asymmetric-subtype.h>
#include <keys/asymmetric-parser.h>
#include <crypto/public_key.h>
#include <keys/system_keyring.h>
#include "x509_parser.h"

static bool use_builtin_keys;
static struct asymmetric_key_id *ca_keyid;

// Room for an identifier of up to 10 bytes.
#define CA_KEYID_MAX 10
static unsigned char cakey[sizeof(struct asymmetric_key_id) + CA_KEYID_MAX] __aligned(4);

static int __init ca_keys_setup(char *str)
{
	if (!str)	// default system keyring
		return 1;

	if (strncmp(str, "id:", 3) == 0) {
		struct asymmetric_key_id *p = (struct asymmetric_key_id *)cakey;
		size_t hexlen = (strlen(str) - 3) / 2;
		int ret;

		if (hexlen == 0 || hexlen > CA_KEYID_MAX) {
			pr_err("X.509: Missing or invalid ca_keys id\n");
			return 1;
		}

		ret = __asymmetric_key_hex_to_key_id(str + 3, p, hexlen);
		if (ret < 0)
			pr_err("X.509: Unparsable ca_keys id hex string\n");
		else
			ca_keyid = p;	// owner key 'id:xxxxxx'
	} else if (strcmp(str, "builtin") == 0) {
		use_builtin_keys = true;
	}

	return 1;
}
__setup("ca_keys=", ca_keys_setup);

// Looks an issuer up in keyring by "id:" (tail) or "ex:" (whole) identifier.
struct key *x509_request_asymmetric_key(struct key *keyring, const struct asymmetric_key_id *kid,
					bool partial)
{
	key_ref_t key;
	char *id, *p;

	// Construct an identifier "id:<keyid>".
	p = id = (char *)kmalloc(2 * kid->len + 3 + 1, GFP_KERNEL);
	if (!id)
		return (struct key *)ERR_PTR(-ENOMEM);

	if (partial) {
		*p++ = 'i';
		*p++ = 'd';
	} else {
		*p++ = 'e';
		*p++ = 'x';
	}
	*p++ = ':';
	p = bin2hex(p, kid->data, kid->len);
	*p = 0;

	pr_debug("X.509: Look up: \"%s\"\n", id);

	key = keyring_search(make_key_ref(keyring, 1), &key_type_asymmetric, id);
	if (IS_ERR(key))
		pr_debug("X.509: Request for key '%s' err %ld\n", id, PTR_ERR(key));
	kfree(id);

	if (IS_ERR(key)) {
		switch (PTR_ERR(key)) {
		// Hide some search errors.
		case -EACCES:
		case -ENOTDIR:
		case -EAGAIN:
			return (struct key *)ERR_PTR(-ENOKEY);
		default:
			return (struct key *)ERR_CAST(key);
		}
	}

	return key_ref_to_ptr(key);
}

// 0 when the certificate's issuer is in the trust ring (and may vouch under ca_keys=) and its key
// checks the certificate's signature; otherwise why not. Not an error for the caller: the key is
// then merely untrusted.
static int x509_validate_trust(struct x509_certificate *cert, struct key *trust_keyring)
{
	struct key *key;
	int ret = 1;

	if (!trust_keyring)
		return -EOPNOTSUPP;
	if (ca_keyid && !asymmetric_key_id_partial(cert->authority, ca_keyid))
		return -EPERM;

	key = x509_request_asymmetric_key(trust_keyring, cert->authority, false);
	if (!IS_ERR(key)) {
		if (!use_builtin_keys || test_bit(KEY_FLAG_BUILTIN, &key->flags))
			ret = x509_check_signature((const struct public_key *)key->payload.data[0],
						   cert);
		key_put(key);
	}
	return ret;
}

// Lower-case hex of an identifier, without a leading zero byte when there is more than one.
static char *x509_describe_tail(char *p, const unsigned char *q, size_t srlen)
{
	if (srlen > 1 && *q == 0) {
		srlen--;
		q++;
	}
	return bin2hex(p, q, srlen);
}

static int x509_key_preparse(struct key_preparsed_payload *prep)
{
	struct asymmetric_key_ids *kids;
	struct x509_certificate *cert;
	const unsigned char *q;
	size_t srlen, sulen;
	char *desc = NULL, *p;
	int ret;

	cert = x509_cert_parse(prep->data, prep->datalen);
	if (IS_ERR(cert))
		return PTR_ERR(cert);

	pr_devel("Cert Issuer: %s\n", cert->issuer);
	pr_devel("Cert Subject: %s\n", cert->subject);

	if (cert->pub->pkey_algo >= PKEY_ALGO__LAST || cert->sig.pkey_algo >= PKEY_ALGO__LAST ||
	    cert->sig.pkey_hash_algo > HASH_ALGO_SHA224 || !pkey_algo[cert->pub->pkey_algo] ||
	    !pkey_algo[cert->sig.pkey_algo] || !hash_algo_name[cert->sig.pkey_hash_algo]) {
		ret = -ENOPKG;
		goto error_free_cert;
	}

	cert->pub->algo = pkey_algo[cert->pub->pkey_algo];
	cert->pub->id_type = PKEY_ID_X509;

	// Check the signature on the key if it appears to be self-signed; otherwise it is trusted
	// only when a key of the system ring vouches for it.
	if (!cert->authority || asymmetric_key_id_same(cert->skid, cert->authority)) {
		ret = x509_check_signature(cert->pub, cert); // self-signed
		if (ret < 0)
			goto error_free_cert;
	} else if (!prep->trusted) {
		if (x509_validate_trust(cert, system_trusted_keyring) == 0)
			prep->trusted = 1;
	}

	// Propose a description.
	sulen = strlen(cert->subject);
	if (cert->raw_skid) {
		srlen = cert->raw_skid_size;
		q = (const unsigned char *)cert->raw_skid;
	} else {
		srlen = cert->raw_serial_size;
		q = (const unsigned char *)cert->raw_serial;
	}

	ret = -ENOMEM;
	desc = (char *)kmalloc(sulen + 2 + srlen * 2 + 1, GFP_KERNEL);
	if (!desc)
		goto error_free_cert;
	p = (char *)memcpy(desc, cert->subject, sulen);
	p += sulen;
	*p++ = ':';
	*p++ = ' ';
	p = x509_describe_tail(p, q, srlen);
	*p = 0;

	kids = (struct asymmetric_key_ids *)kmalloc(sizeof(struct asymmetric_key_ids), GFP_KERNEL);
	if (!kids)
		goto error_free_desc;
	kids->id[0] = cert->id;
	kids->id[1] = cert->skid;

	// We're pinning the module by being linked against it.
	if (public_key_subtype.owner)
		__module_get(public_key_subtype.owner);
	prep->type_data.p[0] = &public_key_subtype;
	prep->type_data.p[1] = kids;
	prep->payload.data[0] = cert->pub;
	prep->description = desc;
	prep->quotalen = 100;

	// We've finished with the certificate.
	cert->pub = NULL;
	cert->id = NULL;
	cert->skid = NULL;
	desc = NULL;
	ret = 0;

error_free_desc:
	kfree(desc);
error_free_cert:
	x509_free_certificate(cert);
	return ret;
}

static struct asymmetric_key_parser x509_key_parser = {
	.owner = NULL,
	.name = "x509",
	.parse = x509_key_preparse,
};

static int __init x509_key_init(void)
{
	return register_asymmetric_key_parser(&x509_key_parser);
}
device_initcall(x509_key_init);
