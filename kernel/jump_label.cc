// Static keys: enable counts and the patching of their sites. The image's jump table is sorted
// by key at start-up so that each key's sites are adjacent; a key points at its first entry.
// Every transition of a count to or from 0 happens with the sites patched to match, under
// jump_label_lock; only counts above 0 change without it.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sort.h>
#include <norvo/kallsyms.h>
#include <norvo/jump_label.h>
#include <norvo/workqueue.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>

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

static void __jump_label_update(struct static_key *key, struct jump_entry *entry,
				struct jump_entry *stop, enum jump_label_type type)
{
	for (; entry < stop && jump_entry_key(entry) == key; entry++) {
		if (entry->code && kernel_text_address(entry->code))
			arch_jump_label_transform(entry, type);
	}
}

static void jump_label_update(struct static_key *key, enum jump_label_type type)
{
	struct jump_entry *entry = static_key_entries(key);
	// Module links join here once modules exist.
	if (entry)
		__jump_label_update(key, entry, __stop___jump_table, type);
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
	for (int v = static_key_count(key); v > 0;) {
		if (__atomic_compare_exchange_n(&key->enabled.counter, &v, v + 1, false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return;
	}
	jump_label_lock();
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
	jump_label_lock();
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

int jump_label_text_reserved(void *start, void *end)
{
	for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
		if (e->code <= (unsigned long)end && e->code + JUMP_LABEL_NOP_SIZE > (unsigned long)start)
			return 1;
	}
	return 0;
}
