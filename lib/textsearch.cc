// The registry of text-search algorithms and the contiguous-text block supplier.
//
// ts_ops entries are appended to ts_ops_list and found by name. The list is changed and searched
// under ts_mod_lock (a lookup is short and rare: at search preparation). The algorithms
// themselves come from modules named "ts_<name>"; a prepared configuration belongs to its user,
// who gives it back with textsearch_destroy.
#include <norvo/module.h>
#include <norvo/textsearch.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <asm/processor.h>

static LIST_HEAD(ts_ops_list);
static int ts_mod_lock;

static void ts_lock(void)
{
	while (__atomic_test_and_set(&ts_mod_lock, __ATOMIC_ACQUIRE))
		cpu_relax();
}

static void ts_unlock(void)
{
	__atomic_clear(&ts_mod_lock, __ATOMIC_RELEASE);
}

// An algorithm in a module being removed is not handed out.
static inline bool ts_module_get(struct module *owner)
{
	return try_module_get(owner);
}

static inline void ts_module_put(struct module *owner)
{
	module_put(owner);
}

static struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o, *found = NULL;

	ts_lock();
	list_for_each_entry(o, &ts_ops_list, list) {
		if (!strcmp(name, o->name)) {
			if (ts_module_get(o->owner))
				found = o;
			break;
		}
	}
	ts_unlock();
	return found;
}

int textsearch_register(struct ts_ops *ops)
{
	int err = -EEXIST;
	struct ts_ops *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	ts_lock();
	list_for_each_entry(o, &ts_ops_list, list) {
		if (!strcmp(ops->name, o->name))
			goto out;
	}
	list_add_tail(&ops->list, &ts_ops_list);
	err = 0;
out:
	ts_unlock();
	return err;
}

int textsearch_unregister(struct ts_ops *ops)
{
	int err = 0;
	struct ts_ops *o;

	ts_lock();
	list_for_each_entry(o, &ts_ops_list, list) {
		if (o == ops) {
			list_del(&o->list);
			goto out;
		}
	}
	err = -ENOENT;
out:
	ts_unlock();
	return err;
}

struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)0)->cb),
	      "the linear supplier's state fits the scratch area");

// The whole block on the first call, nothing once it has been consumed.
static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				    struct ts_state *state)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;

	(void)conf;
	if (likely(consumed < st->len)) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

// An unknown algorithm with TS_AUTOLOAD would be requested as module "ts_<algo>" and looked up
// again; without loadable modules there is nothing to load, so it stays unknown.
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	int err = -ENOENT;
	struct ts_config *conf;
	struct ts_ops *ops;

	if (len == 0)
		return (struct ts_config *)ERR_PTR(-EINVAL);

	ops = lookup_ts_algo(algo);
	if (!ops)
		goto errout;

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		err = PTR_ERR(conf);
		goto errout;
	}
	conf->ops = ops;
	return conf;

errout:
	if (ops)
		ts_module_put(ops->owner);
	return (struct ts_config *)ERR_PTR(err);
}

// The algorithm lets go of what it holds before the block that holds its private data goes.
void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		ts_module_put(conf->ops->owner);
	}
	kfree(conf);
}
