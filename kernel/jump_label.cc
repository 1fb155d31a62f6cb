// Static keys: enable counts and the patching of their sites. The image's jump table, and each
// module's, is sorted by key so that each key's sites are adjacent; a key points at its first
// entry in the table of the image or module that defines it, and links the runs of the modules
// that use it. Every transition of a count to or from 0 happens with the sites patched to match,
// under jump_label_lock; only counts above 0 change without it.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sort.h>
#include <norvo/kallsyms.h>
#include <norvo/jump_label.h>
#include <norvo/workqueue.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>
#include <norvo/module.h>
#include <norvo/notifier.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/sched.h>

bool static_key_initialized;

// A sleeping lock: its holder sleeps for the text mutex and waits for every CPU to take the
// patching's cross-CPU calls. A changer that spun for it instead would keep its CPU from
// everything else, the holder among them once woken there, as the kernel does not preempt.
static DEFINE_MUTEX(jump_label_mutex);

void jump_label_lock(void)
{
	mutex_lock(&jump_label_mutex);
}

void jump_label_unlock(void)
{
	mutex_unlock(&jump_label_mutex);
}

static int jump_label_cmp(const void *a, const void *b)
{
	const struct jump_entry *x = (const struct jump_entry *)a;
	const struct jump_entry *y = (const struct jump_entry *)b;
	if (x->key < y->key)
		return -1;
	if (x->key > y->key)
		return 1;
	return 0;
}

static void jump_label_sort_entries(struct jump_entry *start, struct jump_entry *stop)
{
	sort(start, stop - start, sizeof(struct jump_entry), jump_label_cmp, NULL);
}

static struct jump_entry *static_key_entries(struct static_key *key)
{
	return (struct jump_entry *)((unsigned long)key->entries & ~JUMP_TYPE_MASK);
}

static bool static_key_type(struct static_key *key)
{
	return (unsigned long)key->entries & JUMP_TYPE_MASK;
}

static struct static_key *jump_entry_key(struct jump_entry *entry)
{
	return (struct static_key *)(unsigned long)entry->key;
}

static enum jump_label_type jump_label_type(struct static_key *key)
{
	bool enabled = static_key_enabled(key);
	bool state = static_key_type(key);
	return (enum jump_label_type)(enabled ^ state);
}

// The run of a key's entries from entry on, to the end of the table they lie in.
static void __jump_label_update(struct static_key *key, struct jump_entry *entry,
				struct jump_entry *stop, enum jump_label_type type)
{
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		if (entry->code && kernel_text_address(entry->code))
			arch_jump_label_transform(entry, type);
	}
}

// A module's run of entries of a key it uses but does not define.
struct static_key_mod {
	struct static_key_mod *next;
	struct jump_entry *entries;
	struct module *mod;
};

static struct module *key_module(struct static_key *key)
{
	preempt_disable();
	struct module *mod = __module_address((unsigned long)key);
	preempt_enable();
	return mod;
}

static struct jump_entry *module_entries_stop(struct module *mod)
{
	return mod->jump_entries + mod->num_jump_entries;
}

// fn on every run of the key's entries: the modules' that use it, then its own table's.
static void for_each_key_run(struct static_key *key, enum jump_label_type type,
			     void (*fn)(struct static_key *, struct jump_entry *, struct jump_entry *,
					enum jump_label_type))
{
	for (struct static_key_mod *m = key->next; m; m = m->next)
		fn(key, m->entries, module_entries_stop(m->mod), type);
	struct jump_entry *entry = static_key_entries(key);
	if (!entry)
		return;
	// Its module cannot go while a caller changes the key: the caller's code holds a reference.
	struct module *mod = key_module(key);
	fn(key, entry, mod ? module_entries_stop(mod) : __stop___jump_table, type);
}

// ---- batches ----
// Patching a site costs four rounds of calls to every CPU; switching every trace event one by
// one paid that for each of thousands of sites. A batch's opener only notes the keys it
// changes, and their sites are patched in rounds of many when the batch ends. Whoever else
// changes a key first settles the batch (under the key lock, before touching a count), and does
// not take a count above 0 for patched sites while a batch is open: the opener may have raised it.
static DEFINE_MUTEX(jump_label_batch_mutex);
static struct task_struct *batch_owner;
static unsigned int batch_depth;
static struct static_key *batch_keys[64];
static unsigned int batch_nr;

static void batch_queue_run(struct static_key *key, struct jump_entry *entry,
			    struct jump_entry *stop, enum jump_label_type type)
{
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		if (!entry->code || !kernel_text_address(entry->code))
			continue;
		if (!arch_jump_label_transform_queue(entry, type)) {
			arch_jump_label_transform_apply();
			arch_jump_label_transform_queue(entry, type);
		}
	}
}

// Under jump_label_lock: every noted key's sites as its count says now.
static void jump_label_batch_settle(void)
{
	for (unsigned int i = 0; i < batch_nr; i++)
		for_each_key_run(batch_keys[i], jump_label_type(batch_keys[i]), batch_queue_run);
	arch_jump_label_transform_apply();
	batch_nr = 0;
}

// The key lock, with the sites of another task's open batch settled.
static void jump_label_lock_settled(void)
{
	jump_label_lock();
	if (batch_nr && READ_ONCE(batch_owner) != current)
		jump_label_batch_settle();
}

static void jump_label_update(struct static_key *key, enum jump_label_type type)
{
	if (READ_ONCE(batch_owner) != current) {
		for_each_key_run(key, type, __jump_label_update);
		return;
	}
	for (unsigned int i = 0; i < batch_nr; i++) {
		if (batch_keys[i] == key)
			return;
	}
	if (batch_nr == ARRAY_SIZE(batch_keys))
		jump_label_batch_settle();
	batch_keys[batch_nr++] = key;
}

void jump_label_batch_begin(void)
{
	if (READ_ONCE(batch_owner) == current) {
		batch_depth++;
		return;
	}
	mutex_lock(&jump_label_batch_mutex);
	jump_label_lock();
	batch_depth = 1;
	__atomic_store_n(&batch_owner, current, __ATOMIC_SEQ_CST);
	jump_label_unlock();
}

void jump_label_batch_end(void)
{
	if (WARN_ON(READ_ONCE(batch_owner) != current))
		return;
	if (--batch_depth)
		return;
	jump_label_lock();
	jump_label_batch_settle();
	__atomic_store_n(&batch_owner, (struct task_struct *)nullptr, __ATOMIC_SEQ_CST);
	jump_label_unlock();
	mutex_unlock(&jump_label_batch_mutex);
}

void jump_label_init(void)
{
	struct jump_entry *iter_start = __start___jump_table;
	struct jump_entry *iter_stop = __stop___jump_table;
	struct static_key *key = NULL;

	jump_label_lock();
	jump_label_sort_entries(iter_start, iter_stop);
	for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
		struct static_key *iterk = jump_entry_key(iter);
		arch_jump_label_transform_static(iter, jump_label_type(iterk));
		if (iterk == key)
			continue;
		key = iterk;
		key->entries = (struct jump_entry *)((unsigned long)iter |
						     ((unsigned long)key->entries & JUMP_TYPE_MASK));
		key->next = NULL;
	}
	static_key_initialized = true;
	jump_label_unlock();
}

#define STATIC_KEY_CHECK_USE() \
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__)

void static_key_slow_inc(struct static_key *key)
{
	STATIC_KEY_CHECK_USE();
	// The owner is read after the count: a count raised in a batch is seen with its owner.
	for (int v = static_key_count(key); v > 0;) {
		struct task_struct *owner = __atomic_load_n(&batch_owner, __ATOMIC_SEQ_CST);
		if (owner && owner != current)
			break;
		if (__atomic_compare_exchange_n(&key->enabled.counter, &v, v + 1, false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return;
	}
	jump_label_lock_settled();
	if (static_key_count(key) == 0) {
		jump_label_update(key, static_key_type(key) ? JUMP_LABEL_DISABLE
							    : JUMP_LABEL_ENABLE);
	}
	__atomic_fetch_add(&key->enabled.counter, 1, __ATOMIC_SEQ_CST);
	jump_label_unlock();
}

static void __static_key_slow_dec(struct static_key *key, unsigned long rate_limit,
				  struct delayed_work *work)
{
	jump_label_lock_settled();
	int v = __atomic_sub_fetch(&key->enabled.counter, 1, __ATOMIC_SEQ_CST);
	if (v != 0) {
		if (WARN(v < 0, "jump label: negative count!\n"))
			__atomic_fetch_add(&key->enabled.counter, 1, __ATOMIC_SEQ_CST);
		jump_label_unlock();
		return;
	}
	if (rate_limit) {
		// The sites stay as they are until the delayed drop, which takes this reference.
		__atomic_fetch_add(&key->enabled.counter, 1, __ATOMIC_SEQ_CST);
		schedule_delayed_work(work, rate_limit);
		jump_label_unlock();
		return;
	}
	jump_label_update(key, static_key_type(key) ? JUMP_LABEL_ENABLE : JUMP_LABEL_DISABLE);
	jump_label_unlock();
}

void static_key_slow_dec(struct static_key *key)
{
	STATIC_KEY_CHECK_USE();
	__static_key_slow_dec(key, 0, NULL);
}

static void jump_label_update_timeout(struct work_struct *work)
{
	struct static_key_deferred *key =
		container_of(work, struct static_key_deferred, work.work);

	__static_key_slow_dec(&key->key, 0, NULL);
}

void static_key_slow_dec_deferred(struct static_key_deferred *key)
{
	STATIC_KEY_CHECK_USE();
	__static_key_slow_dec(&key->key, key->timeout, &key->work);
}

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
	STATIC_KEY_CHECK_USE();
	key->timeout = rl;
	INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}

static bool entries_reserved(struct jump_entry *start, struct jump_entry *stop, unsigned long first,
			     unsigned long last)
{
	for (struct jump_entry *e = start; e < stop; e++)
		if (e->code <= last && e->code + JUMP_LABEL_NOP_SIZE > first)
			return true;
	return false;
}

int jump_label_text_reserved(void *start, void *end)
{
	unsigned long first = (unsigned long)start, last = (unsigned long)end;

	if (entries_reserved(__start___jump_table, __stop___jump_table, first, last))
		return 1;
	preempt_disable();
	struct module *mod = __module_text_address(first);
	bool ret = false;
	if (mod) {
		WARN_ON_ONCE(__module_text_address(last) != mod);
		ret = entries_reserved(mod->jump_entries, module_entries_stop(mod), first, last);
	}
	preempt_enable();
	return ret;
}

// ---- modules ----

// Before the module runs: its sites get the ideal no-op, the state of every key's default.
void jump_label_apply_nops(struct module *mod)
{
	for (struct jump_entry *e = mod->jump_entries; e < module_entries_stop(mod); e++)
		arch_jump_label_transform_static(e, JUMP_LABEL_DISABLE);
}

static bool key_in_module(struct static_key *key, struct module *mod)
{
	unsigned long a = (unsigned long)key;
	unsigned long core = (unsigned long)mod->module_core, init = (unsigned long)mod->module_init;
	return (a >= core && a < core + mod->core_size) || (a >= init && a < init + mod->init_size);
}

// Drops the link of mod from every key of mod's table that another image or module defines.
static void jump_label_del_module(struct module *mod)
{
	struct static_key *key = NULL;

	for (struct jump_entry *e = mod->jump_entries; e < module_entries_stop(mod); e++) {
		if (jump_entry_key(e) == key)
			continue;
		key = jump_entry_key(e);
		if (key_in_module(key, mod))
			continue;
		for (struct static_key_mod **pp = &key->next; *pp; pp = &(*pp)->next) {
			if ((*pp)->mod == mod) {
				struct static_key_mod *m = *pp;
				*pp = m->next;
				kfree(m);
				break;
			}
		}
	}
}

static int jump_label_add_module(struct module *mod)
{
	struct static_key *key = NULL;

	if (!mod->num_jump_entries)
		return 0;
	jump_label_sort_entries(mod->jump_entries, module_entries_stop(mod));
	for (struct jump_entry *e = mod->jump_entries; e < module_entries_stop(mod); e++) {
		if (jump_entry_key(e) == key)
			continue;
		key = jump_entry_key(e);
		if (key_in_module(key, mod)) {
			key->entries = (struct jump_entry *)((unsigned long)e |
							     ((unsigned long)key->entries & JUMP_TYPE_MASK));
			key->next = NULL;
			continue;
		}
		struct static_key_mod *m = (struct static_key_mod *)kmalloc(sizeof(*m), GFP_KERNEL);
		if (!m) {
			jump_label_del_module(mod);
			return -ENOMEM;
		}
		m->entries = e;
		m->mod = mod;
		m->next = key->next;
		key->next = m;
		if (jump_label_type(key) == JUMP_LABEL_ENABLE)
			__jump_label_update(key, e, module_entries_stop(mod), JUMP_LABEL_ENABLE);
	}
	return 0;
}

// The init code is about to be freed: its sites must never be patched again.
static void jump_label_invalidate_module_init(struct module *mod)
{
	unsigned long init = (unsigned long)mod->module_init;

	for (struct jump_entry *e = mod->jump_entries; e < module_entries_stop(mod); e++)
		if (e->code >= init && e->code < init + mod->init_text_size)
			e->code = 0;
}

static int jump_label_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	int ret = 0;

	switch (val) {
	case MODULE_STATE_COMING:
		jump_label_lock_settled();
		ret = jump_label_add_module(mod);
		jump_label_unlock();
		break;
	case MODULE_STATE_GOING:
		jump_label_lock_settled();
		jump_label_del_module(mod);
		jump_label_unlock();
		break;
	case MODULE_STATE_LIVE:
		jump_label_lock_settled();
		jump_label_invalidate_module_init(mod);
		jump_label_unlock();
		break;
	default:
		break;
	}
	return notifier_from_errno(ret);
}

static struct notifier_block jump_label_module_nb = {
	.notifier_call = jump_label_module_notify,
	.priority = 1,
};

static __init int jump_label_init_module(void)
{
	return register_module_notifier(&jump_label_module_nb);
}
early_initcall(jump_label_init_module);
