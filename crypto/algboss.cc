// The algorithm manager: the one listener on crypto_chain. A lookup that found nothing is
// answered by building the name template(arguments) in a "cryptomgr_probe" thread; a new
// registration is answered by a self-test in a "cryptomgr_test" thread. Threads keep the
// caller's locks and context out of template code and tests.
//
// The manager keeps no state between requests: each request is owned by its thread, which
// frees it. It is built into the kernel, so there is no module of its own to pin.
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/ctype.h>
#include <norvo/kthread.h>
#include <norvo/module.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include "internal.h"

// Argument records a build request can carry; a request with more fails.
#define CRYPTO_MAX_ATTRS 32

struct cryptomgr_param {
	struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];

	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;

	union {
		struct rtattr attr;
		struct {
			struct rtattr attr;
			struct crypto_attr_alg data;
		} alg;
		struct {
			struct rtattr attr;
			struct crypto_attr_u32 data;
		} nu32;
	} attrs[CRYPTO_MAX_ATTRS];

	// "template" is a C++ keyword.
	char template_[CRYPTO_MAX_ALG_NAME];

	struct crypto_larval *larval;

	u32 otype;
	u32 omask;
};
static_assert(sizeof(((struct cryptomgr_param *)0)->type) == 12);
static_assert(sizeof(((struct cryptomgr_param *)0)->attrs[0].alg) == 68);
static_assert(sizeof(((struct cryptomgr_param *)0)->attrs[0].nu32) == 8);

struct crypto_test_param {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

// The front end of AEADs without an IV generator; absent from a kernel without the AEAD type.
extern "C" const struct crypto_type crypto_nivaead_type __weak;

static int cryptomgr_probe(void *data)
{
	struct cryptomgr_param *param = (struct cryptomgr_param *)data;
	struct crypto_template *tmpl;
	struct crypto_instance *inst;
	int err;

	tmpl = crypto_lookup_template(param->template_);
	if (!tmpl)
		goto out;

	do {
		if (tmpl->create) {
			err = tmpl->create(tmpl, param->tb);
			continue;
		}
		inst = tmpl->alloc(param->tb);
		if (IS_ERR(inst)) {
			err = PTR_ERR(inst);
		} else {
			err = crypto_register_instance(tmpl, inst);
			if (err)
				tmpl->free(inst);
		}
	} while (err == -EAGAIN && !signal_pending(current));

	module_put(tmpl->module);

out:
	// The registry has answered the larval when the instance passed its test; otherwise its
	// waiters find no adult and give up.
	complete_all(&param->larval->completion);
	crypto_alg_put(&param->larval->alg);
	kfree(param);
	return 0;
}

static bool cryptomgr_name_char(char c)
{
	return isalnum((unsigned char)c) || c == '-' || c == '_';
}

// Parses "template(arg, ...)" into param; false when the name is not of that form.
static bool cryptomgr_parse(struct cryptomgr_param *param, const char *name)
{
	const char *p;
	unsigned int len;
	int i;

	for (p = name; cryptomgr_name_char(*p); p++)
		;
	len = p - name;
	if (!len || *p != '(')
		return false;
	memcpy(param->template_, name, len);

	for (i = 0;;) {
		bool notnum = false;

		name = ++p;
		for (; cryptomgr_name_char(*p); p++)
			notnum |= !isdigit((unsigned char)*p);

		if (*p == '(') {
			int depth = 0;

			for (;;) {
				if (!*++p)
					return false;
				if (*p == '(')
					depth++;
				else if (*p == ')' && !depth--)
					break;
			}
			notnum = true;
			p++;
		}

		len = p - name;
		if (!len)
			return false;

		// The whole name is shorter than a record's field, so any argument fits.
		if (notnum) {
			param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
			param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
			memcpy(param->attrs[i].alg.data.name, name, len);
		} else {
			param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
			param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
			param->attrs[i].nu32.data.num = (u32)simple_strtol(name, NULL, 0);
		}

		param->tb[i + 1] = &param->attrs[i].attr;
		i++;
		if (i >= CRYPTO_MAX_ATTRS)
			return false;

		if (*p == ')')
			break;
		if (*p != ',')
			return false;
	}
	param->tb[i + 1] = NULL;
	return true;
}

static int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	struct task_struct *thread;
	struct cryptomgr_param *param;

	param = (struct cryptomgr_param *)kzalloc(sizeof(*param), GFP_KERNEL);
	if (!param)
		return NOTIFY_OK;

	if (!cryptomgr_parse(param, larval->alg.cra_name))
		goto err_free_param;

	param->type.attr.rta_len = sizeof(param->type);
	param->type.attr.rta_type = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.cra_flags & ~CRYPTO_F_TESTED;
	param->type.data.mask = larval->mask & ~CRYPTO_F_TESTED;
	param->tb[0] = &param->type.attr;

	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;

	crypto_alg_get(&larval->alg);
	param->larval = larval;

	thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
	if (IS_ERR(thread))
		goto err_put_larval;

	// The lookup is synchronous for its caller: it waits on the same larval after this.
	wait_for_completion_interruptible(&larval->completion);
	return NOTIFY_STOP;

err_put_larval:
	crypto_alg_put(&larval->alg);
err_free_param:
	kfree(param);
	return NOTIFY_OK;
}

static int cryptomgr_test(void *data)
{
	struct crypto_test_param *param = (struct crypto_test_param *)data;
	u32 type = param->type;
	int err = 0;

	if (!(type & CRYPTO_F_TESTED))
		err = alg_test(param->driver, param->alg, type, CRYPTO_F_TESTED);

	crypto_alg_tested(param->driver, err);
	kfree(param);
	return 0;
}

// Block-cipher modes with an IV, and AEADs that want an IV generator, are only ever used
// through a generator wrapper; the wrapper is what gets tested.
static bool cryptomgr_used_only_wrapped(struct crypto_alg *alg)
{
	u32 type = alg->cra_flags & CRYPTO_F_TYPE_MASK;

	if (type >= CRYPTO_T_BLKCIPHER && type <= CRYPTO_T_BLKCIPHER + 3) {
		unsigned int ivsize = type == CRYPTO_T_BLKCIPHER ? alg->cra_u.blkcipher.ivsize :
								   alg->cra_u.ablkcipher.ivsize;

		return !(alg->cra_flags & CRYPTO_F_GENIV) && ivsize;
	}
	if (type == CRYPTO_T_AEAD)
		return alg->cra_type && alg->cra_type == &crypto_nivaead_type &&
		       alg->cra_u.aead.ivsize;
	return false;
}

static int cryptomgr_schedule_test(struct crypto_alg *alg)
{
	struct task_struct *thread;
	struct crypto_test_param *param;

	param = (struct crypto_test_param *)kzalloc(sizeof(*param), GFP_KERNEL);
	if (!param)
		return NOTIFY_OK;

	memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->cra_name, sizeof(param->alg));
	param->type = alg->cra_flags;
	if (cryptomgr_used_only_wrapped(alg))
		param->type |= CRYPTO_F_TESTED;

	thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
	if (IS_ERR(thread)) {
		kfree(param);
		return NOTIFY_OK;
	}
	return NOTIFY_STOP;
}

static int cryptomgr_notify(struct notifier_block *nb, unsigned long msg, void *data)
{
	(void)nb;
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe((struct crypto_larval *)data);
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test((struct crypto_alg *)data);
	}
	return NOTIFY_DONE;
}

static struct notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
	.priority = 0,
};

static int __init cryptomgr_init(void)
{
	return crypto_register_notifier(&cryptomgr_notifier);
}
subsys_initcall(cryptomgr_init);
