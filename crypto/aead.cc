// The AEAD type: the two front ends (AEADs with their own IV handling or wrappers, and AEADs
// that expect an IV generator), tag-size setting, the lookup that wraps an AEAD in its IV
// generator on demand, and the constructor of AEAD IV-generator instances. Also the "crypto"
// work queue that asynchronous helpers of the API share.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/seq_file.h>
#include <norvo/module.h>
#include <norvo/workqueue.h>
#include <crypto/aead.h>
#include <crypto/cryptouser.h>
#include "internal.h"
#include "frontend.h"

// Prepares AEAD transforms for use and finds or builds the IV-generator wrapper an AEAD needs.
// Lookup goes through crypto_lookup_geniv with aead_kind, whose callbacks tell wrappers from bare
// AEADs and request a default wrapper. aead_geniv_alloc then builds the instance around an inner
// AEAD, and aead_geniv_init and aead_geniv_exit manage that inner transform for each wrapper
// transform. The tag size is kept in both the outer and the inner transform. The work queue is
// separate and has to exist before its users queue work.
struct workqueue_struct *kcrypto_wq;

static int __init crypto_wq_init(void)
{
	// WQ_MEM_RECLAIM gives the queue a rescuer thread, so work can progress when memory is short;
	// WQ_CPU_INTENSIVE keeps long computations from holding back other work on the same CPU.
	kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	if (unlikely(!kcrypto_wq))
		return -ENOMEM;
	return 0;
}
// Subsystem initcalls run before the device-level ones, so built-in code that starts at that later
// level finds the queue ready.
subsys_initcall(crypto_wq_init);

// The algorithm checks the key length itself: AEAD keys often bundle several keys.
static int setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_alg *aead = &crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead;
	unsigned long alignmask = crypto_aead_alignmask(tfm);

	// With alignmask 7, a key address ending in 0x4 gives 4 and takes the bounced path.
	if ((unsigned long)key & alignmask)
		return crypto_setkey_bounced(tfm, aead->setkey, key, keylen, alignmask);

	return aead->setkey(tfm, key, keylen);
}

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct aead_tfm *crt = crypto_aead_crt(tfm);
	int err;

	// Only the upper bound is general; stricter rules, such as a fixed set of sizes, are left to
	// the algorithm's own hook.
	if (authsize > crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead.maxauthsize)
		return -EINVAL;

	// The hook runs before anything is stored, so a refusal leaves the old tag size in force.
	if (crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead.setauthsize) {
		err = crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead.setauthsize(crt->base, authsize);
		if (err)
			return err;
	}

	// In a wrapper, base is the inner AEAD, and both transforms must agree on the tag size. In a
	// plain AEAD, base is the transform itself and the same field is written twice.
	crypto_aead_crt(crt->base)->authsize = authsize;
	crt->authsize = authsize;
	return 0;
}

static unsigned int crypto_aead_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	(void)type;
	(void)mask;
	return alg->cra_ctxsize;
}

static int no_givcrypt(struct aead_givcrypt_request *req)
{
	(void)req;
	return -ENOSYS;
}

static int crypto_init_aead_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct aead_alg *alg = &tfm->__crt_alg->cra_u.aead;
	struct aead_tfm *crt = &tfm->crt_u.aead;

	(void)type;
	(void)mask;
	// One limit covers both sizes, so the larger of the two decides.
	if (max(alg->maxauthsize, alg->ivsize) > CRYPTO_MAX_AEAD_SIZE)
		return -EINVAL;

	// A wrapper's setkey is the inner algorithm's own and is installed without the alignment step
	// above.
	crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_F_GENIV ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	// An AEAD without its own IV generation still gets callable hooks, which return -ENOSYS.
	crt->givencrypt = alg->givencrypt ?: no_givcrypt;
	crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
	crt->base = __crypto_aead_cast(tfm);
	crt->ivsize = alg->ivsize;
	// Until crypto_aead_setauthsize is called, the tag has its full length.
	crt->authsize = alg->maxauthsize;
	return 0;
}

static void aead_show(struct seq_file *m, struct crypto_alg *alg, const char *type,
		      const char *geniv)
{
	struct aead_alg *aead = &alg->cra_u.aead;

	crypto_show_async_head(m, alg, type);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : %s\n", geniv);
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	aead_show(m, alg, "aead", alg->cra_u.aead.geniv ?: "<built-in>");
}

static int aead_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type,
		       const char *geniv)
{
	struct aead_alg *aead = &alg->cra_u.aead;
	struct crypto_report_aead r;

	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, type);
	// An AEAD may name no generator; the field then stays zeroed from the memset.
	if (geniv)
		crypto_report_name(r.geniv, geniv);
	r.blocksize = alg->cra_blocksize;
	r.maxauthsize = aead->maxauthsize;
	r.ivsize = aead->ivsize;
	return crypto_report_put(skb, CRYPTOCFGA_REPORT_AEAD, &r, sizeof(r));
}

static int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return aead_report(skb, alg, "aead", alg->cra_u.aead.geniv ?: "<built-in>");
}

const struct crypto_type crypto_aead_type = {
	.ctxsize = crypto_aead_ctxsize,
	.init = crypto_init_aead_ops,
	.show = crypto_aead_show,
	.report = crypto_aead_report,
};

static int aead_null_givencrypt(struct aead_givcrypt_request *req)
{
	return crypto_aead_encrypt(&req->areq);
}

static int aead_null_givdecrypt(struct aead_givcrypt_request *req)
{
	// Shorter than its tag, the ciphertext cannot even hold the tag.
	if (req->areq.cryptlen < crypto_aead_authsize(aead_givcrypt_reqtfm(req)))
		return -EINVAL;
	return crypto_aead_decrypt(&req->areq);
}

static int crypto_init_nivaead_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	struct aead_alg *alg = &tfm->__crt_alg->cra_u.aead;
	struct aead_tfm *crt = &tfm->crt_u.aead;

	(void)type;
	(void)mask;
	if (max(alg->maxauthsize, alg->ivsize) > CRYPTO_MAX_AEAD_SIZE)
		return -EINVAL;

	crt->setkey = setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	// With no IV to generate, the giv calls reduce to the plain operations. With one, the hooks
	// are left alone here, because such an AEAD is meant to be used through a wrapper.
	if (!alg->ivsize) {
		crt->givencrypt = aead_null_givencrypt;
		crt->givdecrypt = aead_null_givdecrypt;
	}
	crt->base = __crypto_aead_cast(tfm);
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

static void crypto_nivaead_show(struct seq_file *m, struct crypto_alg *alg)
{
	aead_show(m, alg, "nivaead", alg->cra_u.aead.geniv);
}

// The generator a mode without IV names is reported as it was set.
static int crypto_nivaead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return aead_report(skb, alg, "nivaead", alg->cra_u.aead.geniv);
}

const struct crypto_type crypto_nivaead_type = {
	.ctxsize = crypto_aead_ctxsize,
	.init = crypto_init_nivaead_ops,
	.show = crypto_nivaead_show,
	.report = crypto_nivaead_report,
};

static int crypto_grab_nivaead(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask)
{
	type &= ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV);
	type |= CRYPTO_T_AEAD;
	// GENIV is cleared in the type but set in the mask, so only algorithms without that flag match
	// and a generator never wraps another wrapper.
	mask |= CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV;

	return crypto_grab_looked_up(spawn, crypto_alg_mod_lookup(name, type, mask), mask);
}

struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
					 u32 type, u32 mask)
{
	struct crypto_attr_type *algt;
	struct crypto_instance *inst;
	struct crypto_alg *alg;
	int err;

	// crypto_grab_nivaead is the callback that finds the inner AEAD; the spawn at the start of the
	// instance context then holds it.
	inst = crypto_geniv_instance_alloc(tb, CRYPTO_T_AEAD | CRYPTO_F_GENIV,
					   sizeof(struct crypto_aead_spawn), type, mask,
					   crypto_grab_nivaead, &algt);
	if (IS_ERR(inst))
		return inst;

	alg = ((struct crypto_aead_spawn *)crypto_instance_ctx(inst))->base.alg;

	err = -EINVAL;
	// An IV generator has no purpose around an AEAD that takes no IV.
	if (!alg->cra_u.aead.ivsize)
		goto err_drop_alg;

	// GENIV in the requested mask means a default wrapper is being built, so the template must be
	// the very one the AEAD names. An AEAD that names none is refused as well.
	if ((algt->mask & CRYPTO_F_GENIV) &&
	    (!alg->cra_u.aead.geniv || strcmp(tmpl->name, alg->cra_u.aead.geniv)))
		goto err_drop_alg;

	err = crypto_geniv_instance_init(inst, tmpl, alg, algt->mask & CRYPTO_F_GENIV, CRYPTO_T_AEAD,
					 &crypto_aead_type);
	if (err)
		goto err_drop_alg;

	inst->alg.cra_u.aead.ivsize = alg->cra_u.aead.ivsize;
	inst->alg.cra_u.aead.maxauthsize = alg->cra_u.aead.maxauthsize;
	inst->alg.cra_u.aead.geniv = alg->cra_u.aead.geniv;

	// Keys, tag sizes and plain requests use the inner AEAD's functions unchanged. givencrypt and
	// givdecrypt are not set here: the template has to fill them in, or crypto_init_aead_ops
	// installs the -ENOSYS stub.
	inst->alg.cra_u.aead.setkey = alg->cra_u.aead.setkey;
	inst->alg.cra_u.aead.setauthsize = alg->cra_u.aead.setauthsize;
	inst->alg.cra_u.aead.encrypt = alg->cra_u.aead.encrypt;
	inst->alg.cra_u.aead.decrypt = alg->cra_u.aead.decrypt;
	return inst;

err_drop_alg:
	// From here on the instance exists and must be released on failure; the earlier return had
	// only an error pointer.
	aead_geniv_free(inst);
	return (struct crypto_instance *)ERR_PTR(err);
}

void aead_geniv_free(struct crypto_instance *inst)
{
	crypto_geniv_instance_free(inst);
}

int aead_geniv_init(struct crypto_tfm *tfm)
{
	return crypto_geniv_init_tfm(tfm, &tfm->crt_u.aead, crypto_spawn_aead, crypto_aead_reqsize);
}

void aead_geniv_exit(struct crypto_tfm *tfm)
{
	// Frees the inner transform that aead_geniv_init placed in base, so the two must be used as a
	// pair.
	crypto_free_aead(tfm->crt_u.aead.base);
}

// The larval is the default wrapper's whatever the caller asked, and the template is the AEAD's
// own: there is no fallback name.
static int crypto_nivaead_default(struct crypto_alg *alg, u32 type, u32 mask)
{
	return crypto_geniv_default(alg, alg->cra_u.aead.geniv, CRYPTO_T_AEAD | CRYPTO_F_GENIV,
				    CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV, type, mask);
}

static bool aead_is_wrapper(const struct crypto_alg *alg)
{
	// The type pointer is compared because both kinds of AEAD carry the same CRYPTO_T_AEAD type
	// value.
	return alg->cra_type == &crypto_aead_type;
}

static unsigned int aead_ivsize(const struct crypto_alg *alg)
{
	return alg->cra_u.aead.ivsize;
}

// The wrappers are the AEADs of crypto_aead_type; another AEAD with an IV needs one.
static const struct crypto_geniv_kind aead_kind = { aead_is_wrapper, aead_ivsize,
						    crypto_nivaead_default };

struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
	return crypto_lookup_geniv(name, type, mask, &aead_kind);
}

int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_AEAD;
	// The type field must match in full, but GENIV is left out of the mask, so wrapped and bare
	// AEADs are both acceptable and crypto_lookup_aead decides whether to wrap.
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_F_TYPE_MASK;

	return crypto_grab_looked_up(&spawn->base, crypto_lookup_aead(name, type, mask), mask);
}

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_AEAD;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_F_TYPE_MASK;

	// The lookup is passed as a function, so allocation by the name of a bare AEAD also goes
	// through the wrapping step.
	return __crypto_aead_cast(crypto_alloc_geniv_tfm(alg_name, type, mask, crypto_lookup_aead));
}
