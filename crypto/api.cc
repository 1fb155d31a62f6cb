// The registry's lookup side and transforms: finding the best algorithm for a name, larvals that
// make concurrent lookups share one outcome, references, and allocation and teardown of
// transforms in both styles.
//
// crypto_alg_list and crypto_template_list are guarded by crypto_alg_sem (readers: lookups and
// the /proc listing; writers: every change to the lists, larval answers and spawn lists).
// Lookups sleep (module requests, larval waits) and so never hold the semaphore while doing so.
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include "internal.h"

// A lookup by name searches the registered list, then asks for modules, and finally lists a larval
// as a placeholder and sends a build request down crypto_chain. Callers that meet a larval wait on
// its completion and take their own reference to the adult it names. The allocators turn the
// algorithm found into a transform and retry for as long as the result is -EAGAIN. A successful
// transform keeps the lookup's algorithm and module references until crypto_destroy_tfm drops
// them.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	// The module is pinned before the algorithm's count is raised. A NULL return means the module
	// is going away and no reference was taken.
	return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : NULL;
}

void crypto_mod_put(struct crypto_alg *alg)
{
	// The algorithm may be freed by the put; its module must outlive that call.
	struct module *module = alg->cra_module;

	crypto_alg_put(alg);
	module_put(module);
}

void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);

	BUG_ON(!crypto_is_larval(alg));
	// The larval owns a reference to its adult, separate from those its waiters take, and gives it
	// back here.
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

// The reference count is left at zero, so the caller must set it before the larval is published.
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = (struct crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);

	if (!larval)
		return (struct crypto_larval *)ERR_PTR(-ENOMEM);
	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_F_LARVAL | type;
	// Lookup starts from a best of -2, so a larval at -1 can still match by name, yet any
	// registered algorithm of priority 0 or more beats it.
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.cra_users);
	strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	return larval;
}

// Drops the list's reference. Unlinking comes first so that no new lookup finds the larval;
// completing it then releases waiters, who get -ENOENT if no adult was set.
void crypto_larval_kill(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);

	down_write(&crypto_alg_sem);
	list_del(&alg->cra_list);
	up_write(&crypto_alg_sem);
	complete_all(&larval->completion);
	crypto_alg_put(alg);
}

// Consumes the caller's reference to the larval on every path, errors included. A result that
// isn't an error carries a new reference to the adult. -EAGAIN tells the allocation loops to look
// up again.
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);
	long timeout;

	timeout = wait_for_completion_interruptible_timeout(&larval->completion,
							    CRYPTO_LARVAL_WAIT_TICKS);
	// The answer is written before the completion is signalled and never changes afterwards.
	alg = larval->adult;
	if (timeout < 0)
		alg = (struct crypto_alg *)ERR_PTR(-EINTR);
	else if (!timeout)
		alg = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
	else if (!alg)
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_F_TESTED))
		alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	else if (!crypto_mod_get(alg))
		alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	// This must follow crypto_mod_get above: the put may free the larval, which drops the larval's
	// own reference to the adult.
	crypto_mod_put(&larval->alg);
	return alg;
}

// The caller must hold crypto_alg_sem. Returns a referenced algorithm or larval, or NULL when
// nothing matches.
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = NULL;
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		int exact, fuzzy;

		if (crypto_is_moribund(q))
			continue;
		// Only bits set in mask are compared. With CRYPTO_F_INTERNAL in mask but not in type, an
		// internal algorithm differs in that bit and is skipped; without it in mask, the bit is
		// ignored.
		if ((q->cra_flags ^ type) & mask)
			continue;
		// A lookup larval answers only lookups that ask exactly what it was made for.
		if (crypto_is_larval(q) && !crypto_is_test_larval((struct crypto_larval *)q) &&
		    ((struct crypto_larval *)q)->mask != mask)
			continue;

		exact = !strcmp(q->cra_driver_name, name);
		fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		// The new candidate is pinned before the previous one is released, so if its module is
		// unloading the earlier match still stands.
		if (unlikely(!crypto_mod_get(q)))
			continue;

		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		// A driver name match ends the search whatever its priority, while a match on cra_name
		// goes on looking for a higher one.
		if (exact)
			break;
	}
	return alg;
}

struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;

	down_read(&crypto_alg_sem);
	alg = __crypto_alg_lookup(name, type, mask);
	up_read(&crypto_alg_sem);
	return alg;
}

// Returning the larval made here tells the caller that it must start the build; if another entry
// got in first, the result is that entry or the outcome of waiting on it.
static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);

	if (IS_ERR(larval))
		return (struct crypto_alg *)larval;
	// One reference for the list, one for the caller.
	atomic_set(&larval->alg.cra_refcnt, 2);

	down_write(&crypto_alg_sem);
	// The list was unlocked since the caller's last search, so the search is repeated under the
	// write lock; otherwise two callers could each add a larval for one request.
	alg = __crypto_alg_lookup(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->cra_list, &crypto_alg_list);
	}
	up_write(&crypto_alg_sem);

	if (alg != &larval->alg) {
		// This larval was never listed, so nobody else can hold it and it is freed directly
		// despite its count of 2.
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
	}
	return alg;
}

struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;

	if (!name)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);

	// Larvals must be able to match, so their flag can't take part in the comparison. Clearing
	// type bits outside mask leaves the larval's flags with only what was asked for.
	mask &= ~(CRYPTO_F_LARVAL | CRYPTO_F_DEAD);
	type &= mask;

	alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		request_module("crypto-%s", name);
		// The second request is skipped when the caller rules out algorithms that need a fallback,
		// that is, when mask has CRYPTO_F_NEED_FALLBACK and type does not.
		if (!((type ^ CRYPTO_F_NEED_FALLBACK) & mask & CRYPTO_F_NEED_FALLBACK))
			request_module("crypto-%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
	return crypto_larval_add(name, type, mask);
}

int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);

	// NOTIFY_DONE means no listener took the message, so the manager is requested and the chain
	// called once more. A manager that fails to start its thread returns NOTIFY_OK, which isn't
	// retried.
	if (ok == NOTIFY_DONE) {
		request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg, *larval;
	int ok;

	// Callers that don't mention CRYPTO_F_TESTED get tested algorithms only; setting it in mask
	// but not in type selects untested ones.
	if (!((type | mask) & CRYPTO_F_TESTED)) {
		type |= CRYPTO_F_TESTED;
		mask |= CRYPTO_F_TESTED;
	}
	// Internal algorithms exist to be wrapped; only a lookup that names the bit may see them.
	if (!((type | mask) & CRYPTO_F_INTERNAL))
		mask |= CRYPTO_F_INTERNAL;

	larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	if (ok == NOTIFY_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	// The wait or the put above used up the caller's reference; this removes the one held by the
	// list.
	crypto_larval_kill(larval);
	return alg;
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);

	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
				   u32 type, u32 mask)
{
	struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask) = crypto_alg_mod_lookup;

	if (frontend) {
		// Despite its name, maskclear holds the bits that survive. The front end's own type and
		// mask bits are added afterwards, so the caller can't override them.
		type &= frontend->maskclear;
		mask &= frontend->maskclear;
		type |= frontend->type;
		mask |= frontend->maskset;
		if (frontend->lookup)
			lookup = frontend->lookup;
	}
	return lookup(alg_name, type, mask);
}

void crypto_shoot_alg(struct crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->cra_flags |= CRYPTO_F_DYING;
	up_write(&crypto_alg_sem);
}

// ---- Transforms ----

unsigned int crypto_alg_extsize(struct crypto_alg *alg)
{
	// Example: with a context alignment of 8, a cra_alignmask of 63 adds 63 & ~7 = 56 bytes, and
	// one of 7 adds none.
	return alg->cra_ctxsize + (alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1));
}

static unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = alg->cra_type;
	// Room to align the context beyond the transform's own alignment.
	unsigned int len = alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1);

	if (type_obj)
		return len + type_obj->ctxsize(alg, type, mask);

	switch (alg->cra_flags & CRYPTO_F_TYPE_MASK) {
	case CRYPTO_T_CIPHER:
	case CRYPTO_T_COMPRESS:
		return len + alg->cra_ctxsize;
	default:
		BUG();
	}
}

static int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;

	if (type_obj)
		return type_obj->init(tfm, type, mask);

	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_T_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_T_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		BUG();
	}
}

// The single-block cipher and compression types have nothing to undo.
static void crypto_exit_ops(struct crypto_tfm *tfm)
{
	if (tfm->__crt_alg->cra_type && tfm->exit)
		tfm->exit(tfm);
}

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	struct crypto_tfm *tfm;
	unsigned int tfm_size;
	int err;

	tfm_size = sizeof(*tfm) + crypto_ctxsize(alg, type, mask);
	tfm = (struct crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->__crt_alg = alg;

	err = crypto_init_ops(tfm, type, mask);
	if (err)
		goto out_free_tfm;
	// A front end that sets tfm->exit takes over setup, so cra_init is skipped. If cra_init sets
	// exit itself, teardown calls that instead of cra_exit.
	if (!tfm->exit && alg->cra_init) {
		err = alg->cra_init(tfm);
		if (err)
			goto cra_init_failed;
	}
	return tfm;

cra_init_failed:
	crypto_exit_ops(tfm);
out_free_tfm:
	// The implementation could not pin what it needs: let the next lookup pick another.
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(tfm);
	return (struct crypto_tfm *)ERR_PTR(err);
}

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	struct crypto_tfm *tfm;
	int err;

	for (;;) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);

		if (IS_ERR(alg)) {
			err = PTR_ERR(alg);
			goto err;
		}
		tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return tfm;
		// A failed allocation doesn't consume the lookup's reference, so it is dropped before each
		// retry.
		crypto_mod_put(alg);
		err = PTR_ERR(tfm);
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

// One block holds the front end's object of tfmsize bytes, then the crypto_tfm, then the context.
// The start of the block is returned, which is why crypto_destroy_tfm takes both pointers.
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
	struct crypto_tfm *tfm;
	unsigned int tfmsize = frontend->tfmsize;
	unsigned int total = tfmsize + sizeof(*tfm) + frontend->extsize(alg);
	char *mem;
	int err;

	mem = (char *)kzalloc(total, GFP_KERNEL);
	if (!mem)
		return ERR_PTR(-ENOMEM);

	tfm = (struct crypto_tfm *)(mem + tfmsize);
	tfm->__crt_alg = alg;

	err = frontend->init_tfm(tfm);
	if (err)
		goto out_free_tfm;
	if (!tfm->exit && alg->cra_init) {
		err = alg->cra_init(tfm);
		if (err)
			goto cra_init_failed;
	}
	return mem;

cra_init_failed:
	crypto_exit_ops(tfm);
out_free_tfm:
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}

void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
		       u32 mask)
{
	void *tfm;
	int err;

	for (;;) {
		struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);

		if (IS_ERR(alg)) {
			err = PTR_ERR(alg);
			goto err;
		}
		tfm = crypto_create_tfm(alg, frontend);
		if (!IS_ERR(tfm))
			return tfm;
		crypto_mod_put(alg);
		err = PTR_ERR(tfm);
err:
		if (err != -EAGAIN)
			break;
		if (signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
	return ERR_PTR(err);
}

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	struct crypto_alg *alg;

	if (unlikely(!mem))
		return;

	alg = tfm->__crt_alg;
	// Mirrors the test made before cra_init, so that either cra_exit or tfm->exit runs, not both.
	// The algorithm is put only afterwards, since both calls may run its module's code.
	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	// Keys and hash state must not survive in freed memory.
	kzfree(mem);
}
