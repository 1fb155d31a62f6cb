// The key type "asymmetric": keys made by a registered parser from data such as an X.509
// certificate, found by description or by identifier ("id:" hex by tail, "ex:" hex whole) and
// checked through their subtype.
//
// The parser list is guarded by asymmetric_key_parsers_sem (read while data are offered to the
// parsers, written while one is added or removed). The keys themselves are the key service's.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/list.h>
#include <norvo/module.h>
#include <norvo/printk.h>
#include <norvo/rwsem.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/key.h>
#include <norvo/key-type.h>
#include <keys/asymmetric-type.h>
#include <keys/asymmetric-subtype.h>
#include <keys/asymmetric-parser.h>
#include <crypto/public_key.h>

static LIST_HEAD(asymmetric_key_parsers);
static DECLARE_RWSEM(asymmetric_key_parsers_sem);

// A criterion's identifier against either of the key's two.
static bool asymmetric_key_cmp(const struct key *key, const struct key_match_data *match_data,
			       bool partial)
{
	const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);
	const struct asymmetric_key_id *match_id =
		(const struct asymmetric_key_id *)match_data->preparsed;

	if (!kids || !match_id)
		return false;
	for (int i = 0; i < 2; i++) {
		if (partial ? asymmetric_key_id_partial(kids->id[i], match_id)
			    : asymmetric_key_id_same(kids->id[i], match_id))
			return true;
	}
	return false;
}

static bool asymmetric_key_cmp_partial(const struct key *key,
				       const struct key_match_data *match_data)
{
	return asymmetric_key_cmp(key, match_data, true);
}

static bool asymmetric_key_cmp_exact(const struct key *key, const struct key_match_data *match_data)
{
	return asymmetric_key_cmp(key, match_data, false);
}

// "id:" and "ex:" criteria name identifiers; anything else is the default description match.
static int asymmetric_key_match_preparse(struct key_match_data *match_data)
{
	const char *criterion = (const char *)match_data->raw_data;
	struct asymmetric_key_id *match_id;
	bool (*cmp)(const struct key *, const struct key_match_data *);

	if (!criterion || !*criterion)
		return -EINVAL;
	if (!strncmp(criterion, "id:", 3)) {
		cmp = asymmetric_key_cmp_partial;
	} else if (!strncmp(criterion, "ex:", 3)) {
		cmp = asymmetric_key_cmp_exact;
	} else {
		return 0;
	}

	match_id = asymmetric_key_hex_to_key_id(criterion + 3);
	if (IS_ERR(match_id))
		return PTR_ERR(match_id);

	match_data->preparsed = match_id;
	match_data->cmp = cmp;
	match_data->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
	return 0;
}

static void asymmetric_key_match_free(struct key_match_data *match_data)
{
	kfree(match_data->preparsed);
}

// "description: X509.RSA 1a2b3c4d []": the subtype's part and the tail of the key identifier.
static void asymmetric_key_describe(const struct key *key, struct seq_file *m)
{
	const struct asymmetric_key_subtype *subtype = asymmetric_key_subtype_of(key);
	const struct asymmetric_key_ids *kids = asymmetric_key_ids_of(key);
	const struct asymmetric_key_id *kid;
	int n;

	seq_puts(m, key->description);

	if (subtype) {
		seq_puts(m, ": ");
		subtype->describe(key, m);

		if (kids && kids->id[1]) {
			kid = kids->id[1];
			seq_putc(m, ' ');
			n = kid->len;
			const unsigned char *p = kid->data;
			if (n > 4) {
				p += n - 4;
				n = 4;
			}
			for (int i = 0; i < n; i++)
				seq_printf(m, "%02x", p[i]);
		}

		seq_puts(m, " [");
		// Future flags go here.
		seq_putc(m, ']');
	}
}

// Offers the data to each parser in turn; -EBADMSG means "not mine".
static int asymmetric_key_preparse(struct key_preparsed_payload *prep)
{
	struct asymmetric_key_parser *parser;
	int ret;

	pr_devel("==>%s()\n", __func__);

	if (prep->datalen == 0)
		return -EINVAL;

	down_read(&asymmetric_key_parsers_sem);

	ret = -EBADMSG;
	list_for_each_entry(parser, &asymmetric_key_parsers, link) {
		pr_debug("Trying parser '%s'\n", parser->name);

		ret = parser->parse(prep);
		if (ret != -EBADMSG) {
			pr_debug("Parser recognised the format (ret %d)\n", ret);
			break;
		}
	}

	up_read(&asymmetric_key_parsers_sem);
	pr_devel("<==%s() = %d\n", __func__, ret);
	return ret;
}

// Frees the subtype's payload and releases its module, then the identifiers.
static void asymmetric_key_free_parts(struct asymmetric_key_subtype *subtype, void *payload,
				      struct asymmetric_key_ids *kids)
{
	if (subtype) {
		subtype->destroy(payload);
		if (subtype->owner)
			module_put(subtype->owner);
	}
	if (kids) {
		kfree(kids->id[0]);
		kfree(kids->id[1]);
		kfree(kids);
	}
}

static void asymmetric_key_free_preparse(struct key_preparsed_payload *prep)
{
	asymmetric_key_free_parts((struct asymmetric_key_subtype *)prep->type_data.p[0],
				  prep->payload.data[0],
				  (struct asymmetric_key_ids *)prep->type_data.p[1]);
	kfree(prep->description);
}

static void asymmetric_key_destroy(struct key *key)
{
	asymmetric_key_free_parts((struct asymmetric_key_subtype *)key->type_data.p[0],
				  key->payload.data[0],
				  (struct asymmetric_key_ids *)key->type_data.p[1]);
	key->type_data.p[0] = NULL;
	key->type_data.p[1] = NULL;
	key->payload.data[0] = NULL;
}

struct key_type key_type_asymmetric = {
	.name = "asymmetric",
	.preparse = asymmetric_key_preparse,
	.free_preparse = asymmetric_key_free_preparse,
	.instantiate = generic_key_instantiate,
	.match_preparse = asymmetric_key_match_preparse,
	.match_free = asymmetric_key_match_free,
	.destroy = asymmetric_key_destroy,
	.describe = asymmetric_key_describe,
};

int verify_signature(const struct key *key, const struct public_key_signature *sig)
{
	const struct asymmetric_key_subtype *subtype;

	pr_devel("==>%s()\n", __func__);

	if (key->type != &key_type_asymmetric)
		return -EINVAL;
	subtype = asymmetric_key_subtype_of(key);
	if (!subtype || !key->payload.data[0])
		return -EINVAL;
	if (!subtype->verify_signature)
		return -ENOTSUPP;

	return subtype->verify_signature(key, sig);
}

int register_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	struct asymmetric_key_parser *cursor;
	int ret;

	down_write(&asymmetric_key_parsers_sem);

	list_for_each_entry(cursor, &asymmetric_key_parsers, link) {
		if (strcmp(cursor->name, parser->name) == 0) {
			pr_err("Asymmetric key parser '%s' already registered\n", parser->name);
			ret = -EEXIST;
			goto out;
		}
	}

	list_add_tail(&parser->link, &asymmetric_key_parsers);

	pr_notice("Asymmetric key parser '%s' registered\n", parser->name);
	ret = 0;

out:
	up_write(&asymmetric_key_parsers_sem);
	return ret;
}

void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser)
{
	down_write(&asymmetric_key_parsers_sem);
	list_del(&parser->link);
	up_write(&asymmetric_key_parsers_sem);

	pr_notice("Asymmetric key parser '%s' unregistered\n", parser->name);
}

static int __init asymmetric_key_init(void)
{
	return register_key_type(&key_type_asymmetric);
}
device_initcall(asymmetric_key_init);
