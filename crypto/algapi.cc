// The registry's changing side: registration behind a test larval, test results, removal,
// templates with the instances they build, spawns and the teardown of dependants, template
// attributes, and the small helpers of implementers (request queue, XOR, counter increment).
//
// Every list change and larval answer happens under crypto_alg_sem held for writing. Test
// waits, template callbacks (alloc, create, free) and cra_destroy run with it released.
// Objects collected for release under the lock are dropped after it (crypto_remove_final),
// since their destructors may sleep.
#include <norvo/kernel.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/bug.h>
#include <norvo/fips.h>
#include "internal.h"

LIST_HEAD(crypto_template_list);

// Built-in code has no owning module and was verified with the kernel image itself; only a
// module that failed signature verification is refused.
static void crypto_check_module_sig(struct module *mod)
{
	if (fips_enabled && mod && !mod->sig_ok)
		panic("Module %s signature verification failed in FIPS mode\n", mod->name);
}

static int crypto_check_alg(struct crypto_alg *alg)
{
	crypto_check_module_sig(alg->cra_module);

	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_blocksize > 512)
		return -EINVAL;
	if (alg->cra_priority < 0)
		return -EINVAL;

	atomic_set(&alg->cra_refcnt, 1);

	if (!alg->cra_driver_name[0]) {
		size_t len = strnlen(alg->cra_name, CRYPTO_MAX_ALG_NAME);

		if (len + sizeof("-generic") > CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		memcpy(alg->cra_driver_name, alg->cra_name, len);
		memcpy(alg->cra_driver_name + len, "-generic", sizeof("-generic"));
	}
	return 0;
}

static void crypto_free_instance(struct crypto_instance *inst)
{
	inst->tmpl->free(inst);
}

static void crypto_destroy_instance(struct crypto_alg *alg)
{
	struct crypto_instance *inst = container_of(alg, struct crypto_instance, alg);
	struct crypto_template *tmpl = inst->tmpl;

	crypto_free_instance(inst);
	module_put(tmpl->module);
}

// Marks the instance dead and, when it still belongs to a template, moves it onto list for
// release once the lock is dropped.
static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	struct crypto_template *tmpl = inst->tmpl;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.cra_flags |= CRYPTO_F_DEAD;

	if (hlist_unhashed(&inst->list))
		return;
	if (!tmpl || !try_module_get(tmpl->module))
		return;

	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.cra_list, list);
	hlist_del(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;

	BUG_ON(!list_empty(&inst->alg.cra_users));
}

// One step back up the depth-first walk of crypto_remove_spawns: retire the spawn on top of the
// stack to the done list and say where the walk continues. A spawn that kept its algorithm
// makes the spawn under it on the stack (its parent in the walk) keep its own too, so that the
// chain of instances that leads to the superseding algorithm survives.
static struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack,
					    struct list_head *top, struct list_head *done)
{
	struct crypto_spawn *spawn, *n;

	if (list_empty(stack))
		return NULL;

	spawn = list_first_entry(stack, struct crypto_spawn, list);
	n = list_entry(spawn->list.next, struct crypto_spawn, list);

	if (spawn->alg && &n->list != stack && !n->alg)
		n->alg = (n->list.next == stack) ?
				 alg :
				 &list_entry(n->list.next, struct crypto_spawn, list)->inst->alg;

	list_move(&spawn->list, done);
	return &n->list == stack ? top : &n->inst->alg.cra_users;
}

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list,
			  struct crypto_alg *nalg)
{
	u32 new_type = (nalg ? nalg : alg)->cra_flags;
	struct crypto_spawn *spawn, *n;
	struct list_head *spawns;
	LIST_HEAD(done);
	LIST_HEAD(stack);
	LIST_HEAD(top);

	// Only instances that the replacement satisfies are rebuilt; the others keep alg.
	list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	spawns = &top;
	do {
		while (!list_empty(spawns)) {
			struct crypto_instance *inst;

			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			inst = spawn->inst;

			// The graph has no cycles: no instance depends on itself.
			BUG_ON(&inst->alg == alg);

			list_move(&spawn->list, &stack);
			if (&inst->alg == nalg)
				break;

			spawn->alg = NULL;
			spawns = &inst->alg.cra_users;
		}
	} while ((spawns = crypto_more_spawns(alg, &stack, &top, &done)));

	list_for_each_entry_safe(spawn, n, &done, list) {
		if (spawn->alg)
			list_move(&spawn->list, &spawn->alg->cra_users);
		else
			crypto_remove_instance(spawn->inst, list);
	}
}

void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;

	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_alg_put(alg);
	}
}

// The list step of registration, write lock held: returns the test larval that now stands in
// front of alg.
static struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
	struct crypto_alg *q;
	struct crypto_larval *larval;
	int ret = -EAGAIN;

	if (crypto_is_dead(alg))
		goto err;

	// The walk comes before cra_users is emptied: the same object twice must be refused
	// without cutting the spawns of its live registration.
	ret = -EEXIST;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			goto err;
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				goto err;
			continue;
		}
		if (!strcmp(q->cra_driver_name, alg->cra_name) ||
		    !strcmp(q->cra_name, alg->cra_driver_name))
			goto err;
	}

	INIT_LIST_HEAD(&alg->cra_users);
	alg->cra_flags &= ~CRYPTO_F_TESTED;

	larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_F_TESTED, 0);
	if (IS_ERR(larval))
		return larval;

	ret = -ENOENT;
	larval->adult = crypto_mod_get(alg);
	if (!larval->adult)
		goto free_larval;

	atomic_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.cra_priority = alg->cra_priority;

	// The larval goes in front, so that lookups by either name meet it first.
	list_add(&alg->cra_list, &crypto_alg_list);
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;

free_larval:
	kfree(larval);
err:
	return (struct crypto_larval *)ERR_PTR(ret);
}

void crypto_alg_tested(const char *name, int err)
{
	struct crypto_larval *test;
	struct crypto_alg *alg, *q;
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		test = (struct crypto_larval *)q;
		if (!strcmp(q->cra_driver_name, name))
			goto found;
	}
	pr_err("alg: Unexpected test result for %s: %d\n", name, err);
	goto unlock;

found:
	// A second result for the same driver name must find no larval.
	q->cra_flags |= CRYPTO_F_DEAD;
	alg = test->adult;
	if (err || list_empty(&alg->cra_list))
		goto complete;

	alg->cra_flags |= CRYPTO_F_TESTED;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			continue;
		if (crypto_is_moribund(q))
			continue;

		if (crypto_is_larval(q)) {
			struct crypto_larval *larval = (struct crypto_larval *)q;

			// Lookups already waiting for this name get the new algorithm.
			if (strcmp(alg->cra_name, q->cra_name) &&
			    strcmp(alg->cra_driver_name, q->cra_name))
				continue;
			if (larval->adult)
				continue;
			if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
				continue;
			if (!crypto_mod_get(alg))
				continue;
			larval->adult = alg;
			continue;
		}

		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) &&
		    q->cra_priority > alg->cra_priority)
			continue;
		crypto_remove_spawns(q, &list, alg);
	}

complete:
	complete_all(&test->completion);
unlock:
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
}

static void crypto_wait_for_test(struct crypto_larval *larval)
{
	int err;

	err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
	if (err != NOTIFY_STOP) {
		if (WARN_ON(err != NOTIFY_DONE))
			goto out;
		// Nobody tests: the algorithm counts as tested.
		crypto_alg_tested(larval->alg.cra_driver_name, 0);
	}

	err = wait_for_completion_interruptible(&larval->completion);
	WARN_ON(err);
out:
	crypto_larval_kill(&larval->alg);
}

int crypto_register_alg(struct crypto_alg *alg)
{
	struct crypto_larval *larval;
	int err;

	err = crypto_check_alg(alg);
	if (err)
		return err;

	down_write(&crypto_alg_sem);
	larval = __crypto_register_alg(alg);
	up_write(&crypto_alg_sem);
	if (IS_ERR(larval))
		return PTR_ERR(larval);

	// A failed test leaves the algorithm listed but never tested: not an error here.
	crypto_wait_for_test(larval);
	return 0;
}

static bool crypto_alg_listed(struct crypto_alg *alg)
{
	struct crypto_alg *q;

	list_for_each_entry(q, &crypto_alg_list, cra_list)
		if (q == alg)
			return true;
	return false;
}

// Write lock held.
static int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	// Searched rather than trusted: an algorithm never registered has no valid links.
	if (unlikely(!crypto_alg_listed(alg)))
		return -ENOENT;

	alg->cra_flags |= CRYPTO_F_DEAD;
	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(alg, list, NULL);
	return 0;
}

int crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);
	int ret;

	down_write(&crypto_alg_sem);
	ret = crypto_remove_alg(alg, &list);
	up_write(&crypto_alg_sem);
	if (ret)
		return ret;

	// Transforms may still hold the algorithm (a built-in user pins no module): they keep it
	// usable, and the last of them calls cra_destroy instead of this drop.
	crypto_alg_put(alg);
	crypto_remove_final(&list);
	return 0;
}

int crypto_register_algs(struct crypto_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_alg(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;

err:
	for (--i; i >= 0; --i)
		crypto_unregister_alg(&algs[i]);
	return ret;
}

int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_unregister_alg(&algs[i]);

		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name,
			       algs[i].cra_name, ret);
	}
	return 0;
}

// ---- Templates ----

int crypto_register_template(struct crypto_template *tmpl)
{
	struct crypto_template *q;
	int err = -EEXIST;

	down_write(&crypto_alg_sem);
	crypto_check_module_sig(tmpl->module);

	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			goto out;
	}
	list_add(&tmpl->list, &crypto_template_list);
	crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
	err = 0;
out:
	up_write(&crypto_alg_sem);
	return err;
}

void crypto_unregister_template(struct crypto_template *tmpl)
{
	struct crypto_instance *inst;
	struct hlist_node *n;
	struct hlist_head *list;
	LIST_HEAD(users);

	down_write(&crypto_alg_sem);
	BUG_ON(list_empty(&tmpl->list));
	list_del_init(&tmpl->list);

	list = &tmpl->instances;
	hlist_for_each_entry(inst, list, list) {
		int err = crypto_remove_alg(&inst->alg, &users);

		BUG_ON(err);
	}
	crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	up_write(&crypto_alg_sem);

	hlist_for_each_entry_safe(inst, n, list, list) {
		BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
		crypto_free_instance(inst);
	}
	// The instances are gone; a later registration of the same template starts empty.
	INIT_HLIST_HEAD(list);
	crypto_remove_final(&users);
}

static struct crypto_template *__crypto_lookup_template(const char *name)
{
	struct crypto_template *q, *tmpl = NULL;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!try_module_get(q->module)))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);

	if (tmpl)
		return tmpl;
	request_module("crypto-%s", name);
	return __crypto_lookup_template(name);
}

// ---- Instances ----

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	struct crypto_larval *larval;
	int err;

	err = crypto_check_alg(&inst->alg);
	if (err)
		return err;

	inst->alg.cra_module = tmpl->module;
	inst->alg.cra_flags |= CRYPTO_F_INSTANCE;

	if (unlikely(!crypto_mod_get(&inst->alg)))
		return -EAGAIN;

	down_write(&crypto_alg_sem);
	larval = __crypto_register_alg(&inst->alg);
	if (!IS_ERR(larval)) {
		hlist_add_head(&inst->list, &tmpl->instances);
		inst->tmpl = tmpl;
	}
	up_write(&crypto_alg_sem);

	err = PTR_ERR(larval);
	if (IS_ERR(larval))
		goto err;

	crypto_wait_for_test(larval);
	// An instance that failed its test is of no use to anybody: remove it at once.
	if (!(inst->alg.cra_flags & CRYPTO_F_TESTED))
		crypto_unregister_instance(inst);
	err = 0;

err:
	crypto_mod_put(&inst->alg);
	return err;
}

int crypto_unregister_instance(struct crypto_instance *inst)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	crypto_remove_spawns(&inst->alg, &list, NULL);
	crypto_remove_instance(inst, &list);
	up_write(&crypto_alg_sem);

	crypto_remove_final(&list);
	return 0;
}

void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head)
{
	struct crypto_instance *inst;
	char *p;
	int err;

	p = (char *)kzalloc(head + sizeof(*inst) + sizeof(struct crypto_spawn), GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);

	inst = (struct crypto_instance *)(p + head);

	err = -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
	    CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
		     alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	return p;

err_free_inst:
	kfree(p);
	return ERR_PTR(err);
}

struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
	struct crypto_instance *inst;
	struct crypto_spawn *spawn;
	int err;

	inst = (struct crypto_instance *)crypto_alloc_instance2(name, alg, 0);
	if (IS_ERR(inst))
		return inst;

	spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
	err = crypto_init_spawn(spawn, alg, inst, CRYPTO_F_TYPE_MASK | CRYPTO_F_ASYNC);
	if (err) {
		kfree(inst);
		return (struct crypto_instance *)ERR_PTR(err);
	}
	return inst;
}

// ---- Spawns ----

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
		      struct crypto_instance *inst, u32 mask)
{
	int err = -EAGAIN;

	spawn->inst = inst;
	spawn->mask = mask;

	down_write(&crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->cra_users);
		spawn->alg = alg;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	return err;
}

int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
		       struct crypto_instance *inst, const struct crypto_type *frontend)
{
	if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
		return -EINVAL;
	spawn->frontend = frontend;
	return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	down_write(&crypto_alg_sem);
	// A spawn cut by the teardown cascade is on nobody's list any more.
	if (spawn->alg)
		list_del(&spawn->list);
	up_write(&crypto_alg_sem);
}

static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg, *alg2;

	down_read(&crypto_alg_sem);
	alg = spawn->alg;
	alg2 = alg;
	if (alg2)
		alg2 = crypto_mod_get(alg2);
	up_read(&crypto_alg_sem);

	if (!alg2) {
		if (alg)
			crypto_shoot_alg(alg);
		return (struct crypto_alg *)ERR_PTR(-EAGAIN);
	}
	return alg;
}

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg;
	struct crypto_tfm *tfm;

	alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return (struct crypto_tfm *)alg;

	tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (unlikely((alg->cra_flags ^ type) & mask))
		goto out_put_alg;

	tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		goto out_put_alg;
	return tfm;

out_put_alg:
	crypto_mod_put(alg);
	return tfm;
}

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg;
	void *tfm;

	alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return alg;

	tfm = crypto_create_tfm(alg, spawn->frontend);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

// ---- Attributes ----
// The attribute vector comes from the algorithm manager, which built it from a lookup name;
// the payload lengths are checked all the same, since templates may be handed any vector.

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];

	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return (struct crypto_attr_type *)RTA_DATA(rta);
}

int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);

	if (IS_ERR(algt))
		return PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}

const char *crypto_attr_alg_name(struct rtattr *rta)
{
	struct crypto_attr_alg *alga;

	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(*alga))
		return (const char *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_ALG)
		return (const char *)ERR_PTR(-EINVAL);

	alga = (struct crypto_attr_alg *)RTA_DATA(rta);
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}

struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
				    u32 type, u32 mask)
{
	const char *name = crypto_attr_alg_name(rta);

	if (IS_ERR(name))
		return (struct crypto_alg *)name;
	return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
	struct crypto_attr_u32 *nu32;

	if (!rta)
		return -ENOENT;
	if (RTA_PAYLOAD(rta) < (int)sizeof(*nu32))
		return -EINVAL;
	if (rta->rta_type != CRYPTOA_U32)
		return -EINVAL;

	nu32 = (struct crypto_attr_u32 *)RTA_DATA(rta);
	*num = nu32->num;
	return 0;
}

// ---- Request queue ----

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;

	if (unlikely(queue->qlen >= queue->max_qlen)) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_MAY_BACKLOG))
			goto out;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}

	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
out:
	return err;
}

void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset)
{
	struct list_head *request;

	if (unlikely(!queue->qlen))
		return NULL;

	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;

	request = queue->list.next;
	list_del(request);
	return (char *)list_entry(request, struct crypto_async_request, list) - offset;
}

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	return (struct crypto_async_request *)__crypto_dequeue_request(queue, 0);
}

int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
	struct crypto_async_request *req;

	list_for_each_entry(req, &queue->list, list) {
		if (req->tfm == tfm)
			return 1;
	}
	return 0;
}

// ---- Block helpers ----

void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	// Word at a time, through memcpy so that unaligned buffers are fine.
	for (; size >= 4; size -= 4, dst += 4, src += 4) {
		u32 a, b;

		memcpy(&a, dst, 4);
		memcpy(&b, src, 4);
		a ^= b;
		memcpy(dst, &a, 4);
	}
	while (size--)
		*dst++ ^= *src++;
}

void crypto_inc(u8 *a, unsigned int size)
{
	u8 *p = a + size;

	for (; size >= 4; size -= 4) {
		u32 c;

		p -= 4;
		c = ((u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]) + 1;
		p[0] = (u8)(c >> 24);
		p[1] = (u8)(c >> 16);
		p[2] = (u8)(c >> 8);
		p[3] = (u8)c;
		if (c)
			return;
	}
	while (size--) {
		if (++*--p)
			return;
	}
}

// ---- Notifier ----

int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

static int __init crypto_algapi_init(void)
{
	crypto_init_proc();
	return 0;
}
device_initcall(crypto_algapi_init);

// The built-in templates and algorithms, in a fixed order rather than the link order of their
// files: /proc/crypto lists the newest first, and what it shows (and which of two algorithms of a
// name is the newer) follows this order. The IV-generator templates come first, then the hashes
// and AES, then compression and the random-number generator. A failure is the registration's
// own: the others still register.
static int __init crypto_builtin_init(void)
{
	chainiv_module_init();
	eseqiv_module_init();
	md5_mod_init();
	sha1_generic_mod_init();
	sha512_generic_mod_init();
	aes_init();
	crct10dif_mod_init();
	lzo_mod_init();
	krng_mod_init();
	return 0;
}
device_initcall(crypto_builtin_init);
