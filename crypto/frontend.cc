// The lookup that wraps an algorithm in its default IV generator on demand, the allocation loop
// around it, and the shared steps of IV-generator instances: one scheme for block-cipher modes
// (ablkcipher.cc, blkcipher.cc) and AEADs (aead.cc), which differ only in what counts as a
// wrapper, where the IV size is and which template is the default.
//
// A default wrapper is built under a larval for the algorithm's driver name, so concurrent
// lookups wait for the one build rather than racing to register twins.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/module.h>
#include <norvo/seq_file.h>
#include <crypto/algapi.h>
#include "internal.h"
#include "frontend.h"

void crypto_show_async_head(struct seq_file *m, const struct crypto_alg *alg, const char *type)
{
	seq_printf(m, "type         : %s\n", type);
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
}

struct crypto_alg *crypto_lookup_geniv(const char *name, u32 type, u32 mask,
				       const struct crypto_geniv_kind *kind)
{
	struct crypto_alg *alg;

	alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return alg;

	if (kind->is_wrapper(alg))
		return alg;

	if (!kind->ivsize(alg))
		return alg;

	crypto_mod_put(alg);
	// Untested entries count too: a wrapper still under test is about to become the answer.
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_F_TESTED, mask & ~CRYPTO_F_TESTED);
	if (IS_ERR(alg))
		return alg;

	if (kind->is_wrapper(alg)) {
		if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_F_TESTED) {
			crypto_mod_put(alg);
			alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
		}
		return alg;
	}

	return (struct crypto_alg *)ERR_PTR(kind->make_default(alg, type, mask));
}

int crypto_geniv_default(struct crypto_alg *alg, const char *geniv, u32 larval_type,
			 u32 larval_mask, u32 type, u32 mask)
{
	struct rtattr *tb[3];
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} ptype;
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} palg;
	struct crypto_template *tmpl;
	struct crypto_instance *inst;
	struct crypto_alg *larval;
	int err;

	larval = crypto_larval_lookup(alg->cra_driver_name, larval_type, larval_mask);
	err = (int)PTR_ERR(larval);
	if (IS_ERR(larval))
		goto out;

	err = -EAGAIN;
	if (!crypto_is_larval(larval))
		goto drop_larval;

	ptype.attr.rta_len = sizeof(ptype);
	ptype.attr.rta_type = CRYPTOA_TYPE;
	ptype.data.type = type | CRYPTO_F_GENIV;
	// The request is for the default wrapper: both its type and mask say so.
	ptype.data.mask = mask | CRYPTO_F_GENIV;
	tb[0] = &ptype.attr;

	palg.attr.rta_len = sizeof(palg);
	palg.attr.rta_type = CRYPTOA_ALG;
	// The exact implementation, so that the wrapper is built on it and no other.
	memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	tb[1] = &palg.attr;

	tb[2] = NULL;

	err = -ENOENT;
	tmpl = geniv ? crypto_lookup_template(geniv) : NULL;
	if (!tmpl)
		goto kill_larval;

	inst = tmpl->alloc(tb);
	err = (int)PTR_ERR(inst);
	if (IS_ERR(inst))
		goto put_tmpl;

	err = crypto_register_instance(tmpl, inst);
	if (err) {
		tmpl->free(inst);
		goto put_tmpl;
	}

	// The new wrapper is found by the caller's next lookup.
	err = -EAGAIN;

put_tmpl:
	module_put(tmpl->module);
kill_larval:
	crypto_larval_kill(larval);
drop_larval:
	crypto_mod_put(larval);
out:
	crypto_mod_put(alg);
	return err;
}

struct crypto_tfm *crypto_alloc_geniv_tfm(const char *alg_name, u32 type, u32 mask,
					  struct crypto_alg *(*lookup)(const char *, u32, u32))
{
	struct crypto_tfm *tfm;
	int err;

	for (;;) {
		struct crypto_alg *alg;

		alg = lookup(alg_name, type, mask);
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
			goto err;
		}

		tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return tfm;

		crypto_mod_put(alg);
		err = (int)PTR_ERR(tfm);

err:
		if (err != -EAGAIN)
			break;
		if (signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}

	return (struct crypto_tfm *)ERR_PTR(err);
}

int crypto_grab_looked_up(struct crypto_spawn *spawn, struct crypto_alg *alg, u32 mask)
{
	int err;

	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
	crypto_mod_put(alg);
	return err;
}

struct crypto_instance *crypto_geniv_instance_alloc(
	struct rtattr **tb, u32 want, unsigned int spawn_size, u32 type, u32 mask,
	int (*grab)(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask),
	struct crypto_attr_type **algt)
{
	struct crypto_instance *inst;
	struct crypto_spawn *spawn;
	const char *name;
	int err;

	*algt = crypto_get_attr_type(tb);
	if (IS_ERR(*algt))
		return (struct crypto_instance *)*algt;

	if (((*algt)->type ^ want) & (*algt)->mask)
		return (struct crypto_instance *)ERR_PTR(-EINVAL);

	name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (struct crypto_instance *)ERR_CAST(name);

	inst = (struct crypto_instance *)kzalloc(sizeof(*inst) + spawn_size, GFP_KERNEL);
	if (!inst)
		return (struct crypto_instance *)ERR_PTR(-ENOMEM);

	spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);

	// The user requires a synchronous algorithm.
	if (((*algt)->type ^ CRYPTO_F_ASYNC) & (*algt)->mask & CRYPTO_F_ASYNC)
		mask |= CRYPTO_F_ASYNC;

	spawn->inst = inst;
	err = grab(spawn, name, type, mask);
	if (err) {
		kfree(inst);
		return (struct crypto_instance *)ERR_PTR(err);
	}
	return inst;
}

void crypto_geniv_instance_free(struct crypto_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

int crypto_geniv_instance_init(struct crypto_instance *inst, const struct crypto_template *tmpl,
			       const struct crypto_alg *alg, bool is_default, u32 type,
			       const struct crypto_type *frontend)
{
	if (is_default) {
		memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
		memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	} else {
		if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
	}

	inst->alg.cra_flags = type | CRYPTO_F_GENIV;
	inst->alg.cra_flags |= alg->cra_flags & CRYPTO_F_ASYNC;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = frontend;
	return 0;
}
