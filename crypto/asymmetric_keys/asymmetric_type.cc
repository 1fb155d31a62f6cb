// Identifiers of "asymmetric" keys: byte strings made from a certificate's names and key
// identifiers, compared whole or by tail and parsed from the hex of search criteria. Immutable
// once made; no locks.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/hexdump.h>
#include <norvo/key.h>
#include <keys/asymmetric-type.h>
#include <keys/asymmetric-subtype.h>

struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1,
						     const void *val_2, size_t len_2)
{
	struct asymmetric_key_id *kid;

	// The length is a u16; a certificate is at most 64 KiB, but nothing here may wrap.
	if (len_1 > 0xffff || len_2 > 0xffff - len_1)
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	kid = (struct asymmetric_key_id *)kmalloc(sizeof(*kid) + len_1 + len_2, GFP_KERNEL);
	if (!kid)
		return (struct asymmetric_key_id *)ERR_PTR(-ENOMEM);
	kid->len = len_1 + len_2;
	memcpy(kid->data, val_1, len_1);
	memcpy(kid->data + len_1, val_2, len_2);
	return kid;
}

bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1,
			    const struct asymmetric_key_id *kid2)
{
	if (!kid1 || !kid2)
		return false;
	if (kid1->len != kid2->len)
		return false;
	return memcmp(kid1->data, kid2->data, kid1->len) == 0;
}

bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1,
			       const struct asymmetric_key_id *kid2)
{
	if (!kid1 || !kid2)
		return false;
	if (kid1->len < kid2->len)
		return false;
	return memcmp(kid1->data + (kid1->len - kid2->len), kid2->data, kid2->len) == 0;
}

int __asymmetric_key_hex_to_key_id(const char *id, struct asymmetric_key_id *match_id,
				   size_t hexlen)
{
	match_id->len = hexlen;
	return hex2bin(match_id->data, id, hexlen);
}

struct asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id)
{
	struct asymmetric_key_id *match_id;
	size_t asciihexlen;
	int ret;

	if (!*id)
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	asciihexlen = strlen(id);
	if (asciihexlen & 1 || asciihexlen / 2 > 0xffff)
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);

	match_id = (struct asymmetric_key_id *)kmalloc(sizeof(struct asymmetric_key_id) +
						       asciihexlen / 2, GFP_KERNEL);
	if (!match_id)
		return (struct asymmetric_key_id *)ERR_PTR(-ENOMEM);
	ret = __asymmetric_key_hex_to_key_id(id, match_id, asciihexlen / 2);
	if (ret < 0) {
		kfree(match_id);
		return (struct asymmetric_key_id *)ERR_PTR(-EINVAL);
	}
	return match_id;
}

const struct asymmetric_key_ids *asymmetric_key_ids_of(const struct key *key)
{
	return (const struct asymmetric_key_ids *)key->type_data.p[1];
}

struct asymmetric_key_subtype *asymmetric_key_subtype_of(const struct key *key)
{
	return (struct asymmetric_key_subtype *)key->type_data.p[0];
}
