// The public-key subtype of "asymmetric" keys: its payload is a struct public_key, and it checks
// signatures through the algorithm table (RSA only). Keys are immutable once made; no locks.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/seq_file.h>
#include <norvo/key.h>
#include <keys/asymmetric-subtype.h>
#include <crypto/public_key.h>

const char *const pkey_algo_name[PKEY_ALGO__LAST] = {
	/* PKEY_ALGO_DSA */ "DSA",
	/* PKEY_ALGO_RSA */ "RSA",
};

const struct public_key_algorithm *const pkey_algo[PKEY_ALGO__LAST] = {
	/* PKEY_ALGO_DSA */ NULL,
	/* PKEY_ALGO_RSA */ &RSA_public_key_algorithm,
};

const char *const pkey_id_type_name[PKEY_ID_TYPE__LAST] = {
	/* PKEY_ID_PGP */ "PGP",
	/* PKEY_ID_X509 */ "X509",
};

// Appends "X509.RSA" (the kind of identifier and the algorithm) to a key's description.
static void public_key_describe(const struct key *asymmetric_key, struct seq_file *m)
{
	const struct public_key *key = (const struct public_key *)asymmetric_key->payload.data[0];

	if (key && key->algo && key->id_type < PKEY_ID_TYPE__LAST)
		seq_printf(m, "%s.%s", pkey_id_type_name[key->id_type], key->algo->name);
}

void public_key_destroy(void *payload)
{
	struct public_key *key = (struct public_key *)payload;

	if (!key)
		return;
	for (int i = 0; i < (int)ARRAY_SIZE(key->mpi); i++)
		mpi_free(key->mpi[i]);
	kfree(key);
}

int public_key_verify_signature(const struct public_key *pk, const struct public_key_signature *sig)
{
	const struct public_key_algorithm *algo;

	// A key or signature without its numbers cannot be checked; the parser refuses such keys,
	// but nothing here may depend on every caller having done so.
	if (!pk || !sig || !pk->mpi[0] || !pk->mpi[1] || !sig->digest || !sig->mpi[0])
		return -EINVAL;

	algo = pk->algo;
	if (!algo) {
		if (pk->pkey_algo >= PKEY_ALGO__LAST)
			return -ENOPKG;
		algo = pkey_algo[pk->pkey_algo];
		if (!algo)
			return -ENOPKG;
	}

	if (!algo->verify_signature)
		return -ENOTSUPP;

	if (sig->nr_mpi != algo->n_sig_mpi) {
		pr_debug("PKEY: Signature has %u MPI not %u\n", sig->nr_mpi, algo->n_sig_mpi);
		return -EINVAL;
	}

	return algo->verify_signature(pk, sig);
}

static int public_key_verify_signature_2(const struct key *key, const struct public_key_signature *sig)
{
	return public_key_verify_signature((const struct public_key *)key->payload.data[0], sig);
}

struct asymmetric_key_subtype public_key_subtype = {
	.owner = NULL,
	.name = "public_key",
	.name_len = sizeof("public_key") - 1,
	.describe = public_key_describe,
	.destroy = public_key_destroy,
	.verify_signature = public_key_verify_signature_2,
};
