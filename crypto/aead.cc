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

struct workqueue_struct *kcrypto_wq;

static int __init crypto_wq_init(void)
{
	kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	if (unlikely(!kcrypto_wq))
		return -ENOMEM;
	return 0;
}
subsys_initcall(crypto_wq_init);

static int setkey_unaligned(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_alg *aead = &crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead;
	unsigned long alignmask = crypto_aead_alignmask(tfm);
	unsigned long absize = keylen + alignmask;
	u8 *buffer, *alignbuffer;
	int ret;

	buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;

	alignbuffer = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
	memcpy(alignbuffer, key, keylen);
	ret = aead->setkey(tfm, alignbuffer, keylen);
	memzero_explicit(buffer, absize);
	kfree(buffer);
	return ret;
}

// The algorithm checks the key length itself: AEAD keys often bundle several keys.
static int setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct aead_alg *aead = &crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead;
	unsigned long alignmask = crypto_aead_alignmask(tfm);

	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);

	return aead->setkey(tfm, key, keylen);
}

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct aead_tfm *crt = crypto_aead_crt(tfm);
	int err;

	if (authsize > crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead.maxauthsize)
		return -EINVAL;

	if (crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead.setauthsize) {
		err = crypto_aead_tfm(tfm)->__crt_alg->cra_u.aead.setauthsize(crt->base, authsize);
		if (err)
			return err;
	}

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
	if (max(alg->maxauthsize, alg->ivsize) > CRYPTO_MAX_AEAD_SIZE)
		return -EINVAL;

	crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_F_GENIV ? alg->setkey : setkey;
	crt->encrypt = alg->encrypt;
	crt->decrypt = alg->decrypt;
	crt->givencrypt = alg->givencrypt ?: no_givcrypt;
	crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
	crt->base = __crypto_aead_cast(tfm);
	crt->ivsize = alg->ivsize;
	crt->authsize = alg->maxauthsize;
	return 0;
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct aead_alg *aead = &alg->cra_u.aead;

	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : %s\n", aead->geniv ?: "<built-in>");
}

static int aead_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type,
		       const char *geniv)
{
	struct aead_alg *aead = &alg->cra_u.aead;
	struct crypto_report_aead r;

	memset(&r, 0, sizeof(r));
	crypto_report_name(r.type, type);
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
	struct aead_alg *aead = &alg->cra_u.aead;

	seq_printf(m, "type         : nivaead\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_F_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : %s\n", aead->geniv);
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

static int crypto_grab_nivaead(struct crypto_aead_spawn *spawn, const char *name, u32 type,
			       u32 mask)
{
	struct crypto_alg *alg;
	int err;

	type &= ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV);
	type |= CRYPTO_T_AEAD;
	mask |= CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV;

	alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
	crypto_mod_put(alg);
	return err;
}

struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
					 u32 type, u32 mask)
{
	const char *name;
	struct crypto_aead_spawn *spawn;
	struct crypto_attr_type *algt;
	struct crypto_instance *inst;
	struct crypto_alg *alg;
	int err;

	algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (struct crypto_instance *)algt;

	if ((algt->type ^ (CRYPTO_T_AEAD | CRYPTO_F_GENIV)) & algt->mask)
		return (struct crypto_instance *)ERR_PTR(-EINVAL);

	name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return (struct crypto_instance *)ERR_CAST(name);

	inst = (struct crypto_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return (struct crypto_instance *)ERR_PTR(-ENOMEM);

	spawn = (struct crypto_aead_spawn *)crypto_instance_ctx(inst);

	if ((algt->type ^ CRYPTO_F_ASYNC) & algt->mask & CRYPTO_F_ASYNC)
		mask |= CRYPTO_F_ASYNC;

	spawn->base.inst = inst;
	err = crypto_grab_nivaead(spawn, name, type, mask);
	if (err)
		goto err_free_inst;

	alg = spawn->base.alg;

	err = -EINVAL;
	if (!alg->cra_u.aead.ivsize)
		goto err_drop_alg;

	if (algt->mask & CRYPTO_F_GENIV) {
		if (!alg->cra_u.aead.geniv || strcmp(tmpl->name, alg->cra_u.aead.geniv))
			goto err_drop_alg;

		memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
		memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	} else {
		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
		if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_alg;
	}

	inst->alg.cra_flags = CRYPTO_T_AEAD | CRYPTO_F_GENIV;
	inst->alg.cra_flags |= alg->cra_flags & CRYPTO_F_ASYNC;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = &crypto_aead_type;

	inst->alg.cra_u.aead.ivsize = alg->cra_u.aead.ivsize;
	inst->alg.cra_u.aead.maxauthsize = alg->cra_u.aead.maxauthsize;
	inst->alg.cra_u.aead.geniv = alg->cra_u.aead.geniv;

	inst->alg.cra_u.aead.setkey = alg->cra_u.aead.setkey;
	inst->alg.cra_u.aead.setauthsize = alg->cra_u.aead.setauthsize;
	inst->alg.cra_u.aead.encrypt = alg->cra_u.aead.encrypt;
	inst->alg.cra_u.aead.decrypt = alg->cra_u.aead.decrypt;

out:
	return inst;

err_drop_alg:
	crypto_drop_aead(spawn);
err_free_inst:
	kfree(inst);
	inst = (struct crypto_instance *)ERR_PTR(err);
	goto out;
}

void aead_geniv_free(struct crypto_instance *inst)
{
	crypto_drop_aead((struct crypto_aead_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

int aead_geniv_init(struct crypto_tfm *tfm)
{
	struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
	struct crypto_aead *aead;

	aead = crypto_spawn_aead((struct crypto_aead_spawn *)crypto_instance_ctx(inst));
	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);

	tfm->crt_u.aead.base = aead;
	tfm->crt_u.aead.reqsize += crypto_aead_reqsize(aead);
	return 0;
}

void aead_geniv_exit(struct crypto_tfm *tfm)
{
	crypto_free_aead(tfm->crt_u.aead.base);
}

static int crypto_nivaead_default(struct crypto_alg *alg, u32 type, u32 mask)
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
	const char *geniv;
	int err;

	larval = crypto_larval_lookup(alg->cra_driver_name, CRYPTO_T_AEAD | CRYPTO_F_GENIV,
				      CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV);
	err = (int)PTR_ERR(larval);
	if (IS_ERR(larval))
		goto out;

	err = -EAGAIN;
	if (!crypto_is_larval(larval))
		goto drop_larval;

	ptype.attr.rta_len = sizeof(ptype);
	ptype.attr.rta_type = CRYPTOA_TYPE;
	ptype.data.type = type | CRYPTO_F_GENIV;
	ptype.data.mask = mask | CRYPTO_F_GENIV;
	tb[0] = &ptype.attr;

	palg.attr.rta_len = sizeof(palg);
	palg.attr.rta_type = CRYPTOA_ALG;
	memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	tb[1] = &palg.attr;

	tb[2] = NULL;

	geniv = alg->cra_u.aead.geniv;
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

struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;

	alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return alg;

	if (alg->cra_type == &crypto_aead_type)
		return alg;

	if (!alg->cra_u.aead.ivsize)
		return alg;

	crypto_mod_put(alg);
	alg = crypto_alg_mod_lookup(name, type | CRYPTO_F_TESTED, mask & ~CRYPTO_F_TESTED);
	if (IS_ERR(alg))
		return alg;

	if (alg->cra_type == &crypto_aead_type) {
		if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_F_TESTED) {
			crypto_mod_put(alg);
			alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
		}
		return alg;
	}

	return (struct crypto_alg *)ERR_PTR(crypto_nivaead_default(alg, type, mask));
}

int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;
	int err;

	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_AEAD;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_F_TYPE_MASK;

	alg = crypto_lookup_aead(name, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
	crypto_mod_put(alg);
	return err;
}

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	struct crypto_tfm *tfm;
	int err;

	type = (type & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_T_AEAD;
	mask = (mask & ~(CRYPTO_F_TYPE_MASK | CRYPTO_F_GENIV)) | CRYPTO_F_TYPE_MASK;

	for (;;) {
		struct crypto_alg *alg;

		alg = crypto_lookup_aead(alg_name, type, mask);
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
			goto err;
		}

		tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return __crypto_aead_cast(tfm);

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

	return (struct crypto_aead *)ERR_PTR(err);
}
