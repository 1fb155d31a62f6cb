// Function probes: actions run at the entry of the functions a pattern matched, each with a
// private word (most often a count). All probes share one callback whose filter hash holds the
// probed functions; a function stays in it while any probe on it remains.
//
// Writers hold probe_regex_lock and ftrace_lock; the callback walks the buckets without a lock,
// and a removed probe is freed only after every CPU has passed a scheduling point.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/rculist.h>
#include <norvo/kallsyms.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/string.h>
#include <norvo/seq_file.h>
#include <norvo/rcupdate.h>
#include <norvo/trace.h>
#include <norvo/trace_events.h>
#include "ftrace_internal.h"
#include "trace_events_filter.h"

#define FTRACE_FUNC_HASHBITS 7
#define FTRACE_FUNC_HASHSIZE (1 << FTRACE_FUNC_HASHBITS)

static struct hlist_head ftrace_func_hash[FTRACE_FUNC_HASHSIZE];
static int ftrace_probe_registered;
static DEFINE_MUTEX(probe_regex_lock);

static unsigned long probe_bucket(unsigned long ip)
{
	return (u32)((u32)ip * 0x9E370001U) >> (32 - FTRACE_FUNC_HASHBITS);
}

static void function_trace_probe_call(unsigned long ip, unsigned long parent_ip,
				      struct ftrace_ops *, struct pt_regs *)
{
	struct ftrace_func_probe *entry;

	hlist_for_each_entry_rcu(entry, &ftrace_func_hash[probe_bucket(ip)], node) {
		if (entry->ip == ip)
			entry->ops->func(ip, parent_ip, &entry->data);
	}
}

static struct ftrace_ops trace_probe_ops = {
	.func = function_trace_probe_call,
	.flags = FTRACE_OPS_FL_INITIALIZED,
	.local_hash = {},
	.func_hash = &trace_probe_ops.local_hash,
};

static bool probes_empty(void)
{
	for (int i = 0; i < FTRACE_FUNC_HASHSIZE; i++)
		if (!hlist_empty(&ftrace_func_hash[i]))
			return false;
	return true;
}

// `cur` follows the walk over the records, which come in rising order of address.
static bool probe_name_matches(struct kallsyms_cursor *cur, unsigned long ip, const char *search,
			       int len, int type)
{
	char str[KSYM_NAME_LEN];

	if (!kallsyms_lookup_next(cur, ip, nullptr, str))
		return false;
	return ftrace_match(str, search, len, type);
}

int register_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data)
{
	char *search;
	int not_;
	int type = (int)filter_parse_regex(glob, (int)strlen(glob), &search, &not_);
	int len = (int)strlen(search);
	int count = 0, ret = 0;

	if (WARN_ON(not_))
		return -EINVAL;
	mutex_lock(&probe_regex_lock);
	struct ftrace_hash *hash = copy_ftrace_hash(trace_probe_ops.func_hash->filter_hash);
	if (!hash) {
		mutex_unlock(&probe_regex_lock);
		return -ENOMEM;
	}
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		ret = -ENODEV;
		goto out_unlock;
	}
	{
		struct ftrace_page *pg;
		struct dyn_ftrace *rec;
		int idx;
		struct kallsyms_cursor cur;

		kallsyms_cursor_init(&cur);
		for_each_rec(pg, idx, rec) {
			if (!probe_name_matches(&cur, rec->ip, search, len, type))
				continue;
			struct ftrace_func_probe *entry =
				(struct ftrace_func_probe *)kzalloc(sizeof(*entry), GFP_KERNEL);
			if (!entry) {
				if (!count)
					ret = -ENOMEM;
				break;
			}
			count++;
			entry->data = data;
			if (ops->init && ops->init(ops, rec->ip, &entry->data) < 0) {
				kfree(entry);
				continue;
			}
			if (!ftrace_lookup_ip(hash, rec->ip)) {
				ret = add_hash_entry(hash, rec->ip);
				if (ret < 0) {
					if (ops->free)
						ops->free(ops, rec->ip, &entry->data);
					kfree(entry);
					break;
				}
			}
			entry->ops = ops;
			entry->ip = rec->ip;
			hlist_add_head_rcu(&entry->node, &ftrace_func_hash[probe_bucket(rec->ip)]);
		}
	}
	if (ret < 0 && !count)
		goto out_unlock;
	{
		int err;
		struct ftrace_hash *old = __ftrace_hash_install(&trace_probe_ops, true, hash, &err);

		hash = old;
		if (!err && !ftrace_probe_registered && !probes_empty()) {
			err = __register_ftrace_function(&trace_probe_ops);
			if (!err)
				ftrace_probe_registered = 1;
		}
		if (err)
			ret = err;
		else if (ret >= 0 || count)
			ret = count;
	}
out_unlock:
	mutex_unlock(&ftrace_lock);
	mutex_unlock(&probe_regex_lock);
	if (hash) {
		synchronize_sched();
		free_ftrace_hash(hash);
	}
	return ret;
}

// Removes ops's probes on the functions glob matches (every function for none, "" or "*").
void unregister_ftrace_function_probe_func(char *glob, struct ftrace_probe_ops *ops)
{
	char *search = nullptr;
	int type = 0, len = 0, not_;
	LIST_HEAD(free_list);

	if (glob && (!*glob || !strcmp(glob, "*")))
		glob = nullptr;
	if (glob) {
		type = (int)filter_parse_regex(glob, (int)strlen(glob), &search, &not_);
		len = (int)strlen(search);
		if (WARN_ON(not_))
			return;
	}
	mutex_lock(&probe_regex_lock);
	struct ftrace_hash *hash = copy_ftrace_hash(trace_probe_ops.func_hash->filter_hash);
	if (!hash) {
		mutex_unlock(&probe_regex_lock);
		return;
	}
	// The probes come in hash order: the cursor starts afresh whenever an address falls.
	struct kallsyms_cursor cur;

	kallsyms_cursor_init(&cur);
	mutex_lock(&ftrace_lock);
	for (int i = 0; i < FTRACE_FUNC_HASHSIZE; i++) {
		struct ftrace_func_probe *entry;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(entry, tmp, &ftrace_func_hash[i], node) {
			if (entry->ops != ops)
				continue;
			if (glob && !probe_name_matches(&cur, entry->ip, search, len, type))
				continue;
			hlist_del_rcu(&entry->node);
			list_add(&entry->free_list, &free_list);
		}
	}
	// A function stays selected while another probe on it remains.
	{
		struct ftrace_func_probe *entry;

		list_for_each_entry(entry, &free_list, free_list) {
			bool kept = false;
			struct ftrace_func_probe *other;

			hlist_for_each_entry(other, &ftrace_func_hash[probe_bucket(entry->ip)], node)
				if (other->ip == entry->ip)
					kept = true;
			if (!kept)
				remove_hash_entry(hash, entry->ip);
		}
	}
	if (ftrace_probe_registered && probes_empty()) {
		__unregister_ftrace_function(&trace_probe_ops);
		ftrace_probe_registered = 0;
	}
	int err;
	struct ftrace_hash *old = __ftrace_hash_install(&trace_probe_ops, true, hash, &err);
	mutex_unlock(&ftrace_lock);
	mutex_unlock(&probe_regex_lock);
	// No CPU may still be running a removed probe.
	synchronize_sched();
	free_ftrace_hash(old);
	struct ftrace_func_probe *entry, *n;
	list_for_each_entry_safe(entry, n, &free_list, free_list) {
		if (entry->ops->free)
			entry->ops->free(entry->ops, entry->ip, &entry->data);
		kfree(entry);
	}
}

// A departing module's functions lose their probes. The event commands' free step wants
// event_mutex, which their own writers take before the registry's locks.
void ftrace_release_probes(unsigned long start, unsigned long end)
{
	LIST_HEAD(free_list);
	bool any = false;

	mutex_lock(&event_mutex);
	mutex_lock(&probe_regex_lock);
	struct ftrace_hash *hash = copy_ftrace_hash(trace_probe_ops.func_hash->filter_hash);
	mutex_lock(&ftrace_lock);
	for (int i = 0; i < FTRACE_FUNC_HASHSIZE; i++) {
		struct ftrace_func_probe *entry;
		struct hlist_node *tmp;

		hlist_for_each_entry_safe(entry, tmp, &ftrace_func_hash[i], node) {
			if (entry->ip < start || entry->ip >= end)
				continue;
			hlist_del_rcu(&entry->node);
			list_add(&entry->free_list, &free_list);
			any = true;
		}
	}
	struct ftrace_hash *old = nullptr;
	if (any) {
		if (ftrace_probe_registered && probes_empty()) {
			__unregister_ftrace_function(&trace_probe_ops);
			ftrace_probe_registered = 0;
		}
		if (hash) {
			struct ftrace_func_probe *entry;
			int err;

			list_for_each_entry(entry, &free_list, free_list)
				if (ftrace_lookup_ip(hash, entry->ip))
					remove_hash_entry(hash, entry->ip);
			old = __ftrace_hash_install(&trace_probe_ops, true, hash, &err);
			hash = nullptr;
		} else {
			// Without memory for a copy the addresses stay, cleared: nothing has them.
			ftrace_hash_forget(trace_probe_ops.func_hash->filter_hash, start, end,
					   nullptr);
		}
	}
	mutex_unlock(&ftrace_lock);
	mutex_unlock(&probe_regex_lock);
	free_ftrace_hash(hash);
	if (any) {
		synchronize_sched();
		free_ftrace_hash(old);
		struct ftrace_func_probe *entry, *n;
		list_for_each_entry_safe(entry, n, &free_list, free_list) {
			if (entry->ops->free)
				entry->ops->free(entry->ops, entry->ip, &entry->data);
			kfree(entry);
		}
	}
	mutex_unlock(&event_mutex);
}

struct ftrace_func_probe *ftrace_probe_at(loff_t n)
{
	for (int i = 0; i < FTRACE_FUNC_HASHSIZE; i++) {
		struct ftrace_func_probe *entry;

		hlist_for_each_entry(entry, &ftrace_func_hash[i], node)
			if (!n--)
				return entry;
	}
	return nullptr;
}

int ftrace_probe_show(struct seq_file *m, struct ftrace_func_probe *probe)
{
	if (probe->ops->print)
		return probe->ops->print(m, probe->ip, probe->ops, probe->data);
	seq_printf(m, "%ps:%ps", (void *)probe->ip, (void *)probe->ops->func);
	if (probe->data)
		seq_printf(m, ":%p", probe->data);
	seq_puts(m, "\n");
	return 0;
}

int ftrace_probe_print(const char *name, struct seq_file *m, unsigned long ip, void *data)
{
	long count = (long)data;

	seq_printf(m, "%ps:%s", (void *)ip, name);
	if (count == -1)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", count);
	return 0;
}

// Several CPUs may hit the same probe at once: exactly as many as the count win, and a count
// at 0 stays there (it never wraps round to unlimited).
bool ftrace_probe_take(void **data)
{
	long *count = (long *)data;

	for (;;) {
		long old = READ_ONCE(*count);

		if (!old)
			return false;
		if (old == -1)
			return true;
		if (cmpxchg(count, old, old - 1) == old)
			return true;
	}
}
