// Function tracing's core: one record per call site of the profiling hook, kept in blocks of
// whole pages (the image's first, each module's as a group of its own), the callbacks that want
// sites, and the update that brings the code in line with them.
//
// Everything that changes records, callbacks or code holds ftrace_lock. The callers of the
// stubs read the callback list and the hashes without locks: a removed callback or a replaced
// hash is only let go after every CPU has been through the scheduler (the kernel does not preempt
// kernel code, and callbacks never sleep).
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/module.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/preempt.h>
#include <norvo/rcupdate.h>
#include <norvo/sort.h>
#include <norvo/string.h>
#include <norvo/sysctl.h>
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/tracefs.h>
#include <norvo/ftrace.h>
#include <norvo/trace.h>
#include <norvo/trace_clock.h>

#include "ftrace_internal.h"

#define ENTRIES_PER_PAGE (PAGE_SIZE / sizeof(struct dyn_ftrace))

DEFINE_MUTEX(ftrace_lock);
static struct ftrace_page *ftrace_pages_start;
static struct ftrace_page *ftrace_pages;

int ftrace_enabled;
static int last_ftrace_enabled;
int ftrace_disabled;
static int ftrace_start_up;
unsigned long ftrace_update_tot_cnt;
u64 ftrace_update_time;
ftrace_func_t ftrace_trace_function = ftrace_stub;
static ftrace_func_t saved_ftrace_func;

static struct ftrace_ops ftrace_list_end = {
	.func = ftrace_stub,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_STUB,
};
static struct ftrace_ops *ftrace_ops_list = &ftrace_list_end;
struct ftrace_ops *function_trace_op = &ftrace_list_end;

struct ftrace_ops global_ops = {
	.func = ftrace_stub,
	.flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_INITIALIZED | FTRACE_OPS_FL_PID,
	.local_hash = {},
	.func_hash = &global_ops.local_hash,
};

extern bool ftrace_direct_patching;

void ftrace_kill(void)
{
	ftrace_disabled = 1;
	ftrace_enabled = 0;
	ftrace_trace_function = ftrace_stub;
}

int ftrace_is_dead(void)
{
	return ftrace_disabled;
}

void ftrace_bug(int failed, struct dyn_ftrace *rec)
{
	unsigned long ip = rec ? rec->ip : 0;

	switch (failed) {
	case -EFAULT:
		WARN_ON_ONCE(1);
		pr_info("ftrace faulted on modifying [<%p>] %pS\n", (void *)ip, (void *)ip);
		break;
	case -EINVAL: {
		const unsigned char *p = (const unsigned char *)ip;

		WARN_ON_ONCE(1);
		pr_info("ftrace failed to modify [<%p>] %pS actual: %02x:%02x:%02x:%02x:%02x\n",
			(void *)ip, (void *)ip, p[0], p[1], p[2], p[3], p[4]);
		break;
	}
	case -EPERM:
		WARN_ON_ONCE(1);
		pr_info("ftrace faulted on writing [<%p>] %pS\n", (void *)ip, (void *)ip);
		break;
	default:
		WARN_ON_ONCE(1);
		pr_info("ftrace faulted on unknown error [<%p>] %pS\n", (void *)ip, (void *)ip);
	}
	ftrace_kill();
	if (rec)
		pr_info("ftrace record flags: %lx (%ld)%s\n", rec->flags, ftrace_rec_count(rec),
			(rec->flags & FTRACE_FL_REGS) ? " R" : "  ");
}

// ---- recursion guard

static __always_inline int trace_context(void)
{
	int pc = preempt_count();

	if (pc & NMI_MASK)
		return 0;
	if (pc & HARDIRQ_MASK)
		return 1;
	if (pc & SOFTIRQ_MASK)
		return 2;
	return 3;
}

int trace_test_and_set_recursion(int start, int max)
{
	struct task_struct *t = current;
	unsigned long val = READ_ONCE(t->trace_recursion);

	if ((int)(val & TRACE_CONTEXT_MASK) > max)
		return 0;
	int bit = start + trace_context();
	if (val & (1UL << bit))
		return -1;
	WRITE_ONCE(t->trace_recursion, val | (1UL << bit));
	barrier();
	return bit + 1;
}

void trace_clear_recursion(int token)
{
	if (token <= 0)
		return;
	barrier();
	struct task_struct *t = current;
	WRITE_ONCE(t->trace_recursion, t->trace_recursion & ~(1UL << (token - 1)));
}

// ---- hashes of function addresses


static unsigned long hash_bucket(const struct ftrace_hash *hash, unsigned long ip)
{
	if (!hash->size_bits)
		return 0;
	return (u32)((u32)ip * 0x9E370001U) >> (32 - hash->size_bits);
}

bool ftrace_hash_empty(const struct ftrace_hash *hash)
{
	return !hash || !hash->count;
}

struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip)
{
	if (ftrace_hash_empty(hash))
		return nullptr;
	for (struct ftrace_func_entry *e = READ_ONCE(hash->buckets[hash_bucket(hash, ip)]); e;
	     e = READ_ONCE(e->next))
		if (e->ip == ip)
			return e;
	return nullptr;
}

struct ftrace_hash *alloc_ftrace_hash(int bits)
{
	struct ftrace_hash *hash = (struct ftrace_hash *)kzalloc(sizeof(*hash), GFP_KERNEL);

	if (!hash)
		return nullptr;
	hash->buckets = (struct ftrace_func_entry **)kcalloc(1UL << bits, sizeof(*hash->buckets),
							      GFP_KERNEL);
	if (!hash->buckets) {
		kfree(hash);
		return nullptr;
	}
	hash->size_bits = bits;
	return hash;
}

void free_ftrace_hash(struct ftrace_hash *hash)
{
	if (!hash)
		return;
	for (unsigned long i = 0; i < (1UL << hash->size_bits); i++) {
		struct ftrace_func_entry *e = hash->buckets[i];

		while (e) {
			struct ftrace_func_entry *next = e->next;
			kfree(e);
			hash->count--;
			e = next;
		}
	}
	if (WARN_ON(hash->count))
		ftrace_kill();
	kfree(hash->buckets);
	kfree(hash);
}

int add_hash_entry(struct ftrace_hash *hash, unsigned long ip)
{
	struct ftrace_func_entry *e = (struct ftrace_func_entry *)kmalloc(sizeof(*e), GFP_KERNEL);

	if (!e)
		return -ENOMEM;
	unsigned long b = hash_bucket(hash, ip);
	e->ip = ip;
	e->next = hash->buckets[b];
	hash->buckets[b] = e;
	hash->count++;
	return 0;
}

void remove_hash_entry(struct ftrace_hash *hash, unsigned long ip)
{
	for (struct ftrace_func_entry **pp = &hash->buckets[hash_bucket(hash, ip)]; *pp;
	     pp = &(*pp)->next) {
		if ((*pp)->ip == ip) {
			struct ftrace_func_entry *e = *pp;
			*pp = e->next;
			kfree(e);
			hash->count--;
			return;
		}
	}
}

void ftrace_hash_forget(struct ftrace_hash *hash, unsigned long start, unsigned long end,
			struct ftrace_func_entry **gone)
{
	if (ftrace_hash_empty(hash))
		return;
	for (unsigned long i = 0; i < (1UL << hash->size_bits); i++) {
		for (struct ftrace_func_entry **pp = &hash->buckets[i], *e; (e = *pp);) {
			if (e->ip < start || e->ip >= end) {
				pp = &e->next;
			} else if (gone) {
				WRITE_ONCE(*pp, e->next);
				hash->count--;
				e->next = *gone;
				*gone = e;
			} else {
				WRITE_ONCE(e->ip, 0UL);
				pp = &e->next;
			}
		}
	}
}

void ftrace_free_entries(struct ftrace_func_entry *gone)
{
	while (gone) {
		struct ftrace_func_entry *next = gone->next;
		kfree(gone);
		gone = next;
	}
}

struct ftrace_hash *copy_ftrace_hash(struct ftrace_hash *src)
{
	struct ftrace_hash *hash = alloc_ftrace_hash(FTRACE_HASH_BITS);

	if (!hash || ftrace_hash_empty(src))
		return hash;
	for (unsigned long i = 0; i < (1UL << src->size_bits); i++)
		for (struct ftrace_func_entry *e = src->buckets[i]; e; e = e->next)
			if (add_hash_entry(hash, e->ip)) {
				free_ftrace_hash(hash);
				return nullptr;
			}
	return hash;
}

// Whether a callback selects the function at ip: its filter is empty or names it, and its
// notrace hash does not.
static bool hash_selects(struct ftrace_ops_hash *h, unsigned long ip)
{
	struct ftrace_hash *filter = READ_ONCE(h->filter_hash);
	struct ftrace_hash *skip = READ_ONCE(h->notrace_hash);

	return (ftrace_hash_empty(filter) || ftrace_lookup_ip(filter, ip)) &&
	       (ftrace_hash_empty(skip) || !ftrace_lookup_ip(skip, ip));
}

static bool ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, struct pt_regs *regs)
{
	if (!regs && (ops->flags & FTRACE_OPS_FL_SAVE_REGS))
		return false;
	return hash_selects(ops->func_hash, ip);
}

// ---- records

// (f) ftrace_lock
static unsigned long ftrace_blocks_gen;

unsigned long ftrace_blocks_generation(void)
{
	return ftrace_blocks_gen;
}

struct dyn_ftrace *rec_iter_first(struct ftrace_page **pg, int *idx)
{
	for (*pg = ftrace_pages_start, *idx = 0; *pg; *pg = (*pg)->next)
		if ((*pg)->index)
			return &(*pg)->records[0];
	return nullptr;
}

struct dyn_ftrace *rec_iter_next(struct ftrace_page **pg, int *idx)
{
	if (++*idx < (*pg)->index)
		return &(*pg)->records[*idx];
	for (*pg = (*pg)->next, *idx = 0; *pg; *pg = (*pg)->next)
		if ((*pg)->index)
			return &(*pg)->records[0];
	return nullptr;
}

// The walk over all records the architecture code and the suites use: under ftrace_lock, or
// where nothing can add or remove a block.
struct ftrace_rec_iter {
	struct ftrace_page *pg;
	int index;
};
static struct ftrace_rec_iter ftrace_rec_iter;

struct ftrace_rec_iter *ftrace_rec_iter_start(void)
{
	return rec_iter_first(&ftrace_rec_iter.pg, &ftrace_rec_iter.index) ? &ftrace_rec_iter
									      : nullptr;
}

struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter)
{
	return rec_iter_next(&iter->pg, &iter->index) ? iter : nullptr;
}

struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter)
{
	return &iter->pg->records[iter->index];
}

unsigned long ftrace_total_records(void)
{
	unsigned long n = 0;

	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next)
		n += pg->index;
	return n;
}

static size_t block_bytes(const struct ftrace_page *pg)
{
	return (size_t)pg->size * sizeof(struct dyn_ftrace);
}

static void free_block(struct ftrace_page *pg)
{
	if (pg->records)
		free_pages_exact(pg->records, block_bytes(pg));
	kfree(pg);
}

// Blocks for count records: whole pages, as few as hold them (the tail of a larger allocation
// goes straight back), in fewer blocks where the allocator has the room.
static struct ftrace_page *ftrace_allocate_pages(unsigned long count)
{
	struct ftrace_page *start = (struct ftrace_page *)kzalloc(sizeof(*start), GFP_KERNEL);
	struct ftrace_page *pg = start;

	if (!pg)
		goto fail;
	for (;;) {
		unsigned long pages = (count + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE;

		for (;;) {
			pg->records = (struct dyn_ftrace *)alloc_pages_exact(pages * PAGE_SIZE,
									     GFP_KERNEL | __GFP_ZERO);
			if (pg->records || pages == 1)
				break;
			pages = (pages + 1) / 2;
		}
		if (!pg->records)
			goto fail;
		pg->size = (int)(pages * ENTRIES_PER_PAGE);
		count -= min(count, (unsigned long)pg->size);
		if (!count)
			break;
		pg->next = (struct ftrace_page *)kzalloc(sizeof(*pg), GFP_KERNEL);
		if (!pg->next)
			goto fail;
		pg = pg->next;
	}
	return start;
fail:
	while (start) {
		pg = start->next;
		free_block(start);
		start = pg;
	}
	pr_info("ftrace: FAILED to allocate memory for functions\n");
	return nullptr;
}

static int cmp_ips(const unsigned long *a, const unsigned long *b)
{
	return *a < *b ? -1 : *a > *b;
}

static unsigned long count_selecting(unsigned long ip)
{
	unsigned long n = 0;

	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		if ((op->flags & FTRACE_OPS_FL_ENABLED) && !(op->flags & FTRACE_OPS_FL_STUB) &&
		    hash_selects(op->func_hash, ip))
			n++;
	return n;
}

static unsigned long ftrace_get_addr_new(struct dyn_ftrace *)
{
	return (unsigned long)ftrace_caller;
}

// Sites are still the call to mcount here; nobody runs them yet. While callbacks are started a
// new site that one of them wants is made a call at once.
static int ftrace_process_locs(struct module *mod, unsigned long *start, unsigned long *end)
{
	unsigned long count = end - start;
	struct ftrace_page *start_pg, *pg;
	u64 t0 = trace_clock_local();

	if (!count)
		return 0;
	sort_array<unsigned long, cmp_ips>(start, count);
	start_pg = ftrace_allocate_pages(count);
	if (!start_pg)
		return -ENOMEM;

	mutex_lock(&ftrace_lock);
	pg = start_pg;
	for (unsigned long *p = start; p < end; p++) {
		if (!*p)
			continue;
		if (pg->index == pg->size) {
			if (WARN_ON(!pg->next))
				break;
			pg = pg->next;
		}
		pg->records[pg->index++].ip = *p;
	}
	// A group that ends up shorter than allocated keeps its spare blocks empty; they go with it.
	for (struct ftrace_page *b = start_pg; b; b = b->next)
		b->mod = mod;
	if (ftrace_pages)
		ftrace_pages->next = start_pg;
	else
		ftrace_pages_start = start_pg;
	while (pg->next)
		pg = pg->next;

	unsigned long done = 0;
	ftrace_direct_patching = true;
	for (struct ftrace_page *b = start_pg; b; b = b->next) {
		for (int i = 0; i < b->index; i++) {
			struct dyn_ftrace *rec = &b->records[i];
			int ret = ftrace_make_nop(mod, rec, (unsigned long)mcount);

			if (ret) {
				ftrace_bug(ret, rec);
				goto out;
			}
			done++;
			if (ftrace_start_up && ftrace_enabled) {
				unsigned long n = count_selecting(rec->ip);

				rec->flags = n;
				if (n) {
					ret = ftrace_make_call(rec, ftrace_get_addr_new(rec));
					if (ret) {
						ftrace_bug(ret, rec);
						goto out;
					}
					rec->flags |= FTRACE_FL_ENABLED;
				}
			}
		}
	}
out:
	ftrace_direct_patching = false;
	ftrace_pages = pg;
	ftrace_update_tot_cnt += done;
	ftrace_update_time = trace_clock_local() - t0;
	mutex_unlock(&ftrace_lock);
	return 0;
}

// The site of records[lo, hi) that overlaps [start, end], or 0.
static unsigned long search_records(const struct dyn_ftrace *records, int lo, int hi,
				    unsigned long start, unsigned long end)
{
	hi--;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		unsigned long ip = records[mid].ip;

		if (end < ip)
			hi = mid - 1;
		else if (start >= ip + MCOUNT_INSN_SIZE)
			lo = mid + 1;
		else
			return ip;
	}
	return 0;
}

// While sites change, every traced call on every CPU meets a breakpoint whose handler asks
// whether its address is a site, so that lookup is the hottest path of tracing's switches. The
// image's records (one sorted block, never shrunk) get the first record of each text page: a
// lookup then searches the few records of one or two pages rather than all of them.
static const struct ftrace_page *image_block;
static unsigned long image_base;        // page of the image's first site
static unsigned long image_pages;       // text pages from there to the last site's
static unsigned int *image_page_first;  // [image_pages + 1]: first record at or after each page

static void __init ftrace_index_image(void)
{
	struct ftrace_page *pg = ftrace_pages_start;
	unsigned long pages;
	unsigned int *first;
	int n = pg ? pg->index : 0;

	if (!n)
		return;
	// Spare blocks of the group stay empty; records beyond the first block are searched the
	// long way.
	for (struct ftrace_page *b = pg->next; b && !b->mod; b = b->next)
		if (b->index)
			return;
	image_base = pg->records[0].ip & PAGE_MASK;
	pages = ((pg->records[n - 1].ip - image_base) >> PAGE_SHIFT) + 1;
	first = (unsigned int *)kmalloc((pages + 1) * sizeof(*first), GFP_KERNEL);
	if (!first)
		return;
	for (unsigned long page = 0, i = 0; page <= pages; page++) {
		while (i < (unsigned long)n && pg->records[i].ip < image_base + page * PAGE_SIZE)
			i++;
		first[page] = (unsigned int)i;
	}
	image_pages = pages;
	image_page_first = first;
	image_block = pg;
}

unsigned long ftrace_location_range(unsigned long start, unsigned long end)
{
	const unsigned long image_end = image_base + image_pages * PAGE_SIZE;
	unsigned long ip;

	// The last site may reach past the last page it starts on.
	if (image_page_first && end >= image_base && start < image_end + MCOUNT_INSN_SIZE) {
		// A site that starts on the page before start's can still reach into the range.
		unsigned long from = start > image_base + (MCOUNT_INSN_SIZE - 1)
					     ? start - (MCOUNT_INSN_SIZE - 1) - image_base : 0;
		unsigned long to = min(end, image_end - 1) - image_base;

		ip = search_records(image_block->records, (int)image_page_first[from >> PAGE_SHIFT],
				    (int)image_page_first[(to >> PAGE_SHIFT) + 1], start, end);
		if (ip)
			return ip;
	}
	for (struct ftrace_page *pg = READ_ONCE(ftrace_pages_start); pg; pg = READ_ONCE(pg->next)) {
		int n = READ_ONCE(pg->index);

		if (pg == image_block || !n || end < pg->records[0].ip ||
		    start >= pg->records[n - 1].ip + MCOUNT_INSN_SIZE)
			continue;
		ip = search_records(pg->records, 0, n, start, end);
		if (ip)
			return ip;
	}
	return 0;
}

unsigned long ftrace_location(unsigned long ip)
{
	return ftrace_location_range(ip, ip);
}

int ftrace_text_reserved(const void *start, const void *end)
{
	return ftrace_location_range((unsigned long)start, (unsigned long)end) != 0;
}

void ftrace_module_init(struct module *mod)
{
	if (ftrace_disabled || !mod->num_ftrace_callsites)
		return;
	ftrace_process_locs(mod, mod->ftrace_callsites,
			    mod->ftrace_callsites + mod->num_ftrace_callsites);
}

// A module's records are the blocks that follow the previous group; its spare blocks (empty)
// go with it, and nobody else's block is ever freed with them.
//
// Its addresses then leave every selection that named them. The records go first: every way of
// naming a function walks the records, so once they are gone nobody can name the module's
// functions again, and what the selections still hold can be cleared at leisure. Cleared, not
// dropped: a filter that named only the module's functions would otherwise become empty, which
// selects every function.
void ftrace_release_mod(struct module *mod)
{
	bool released = false;

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled || !ftrace_pages_start)
		goto out;
	for (struct ftrace_page **last = &ftrace_pages_start, *pg; (pg = *last);) {
		if (pg->mod != mod) {
			last = &pg->next;
			continue;
		}
		if (WARN_ON(pg == ftrace_pages_start))
			goto out;
		// The owner's group: this block and every following one of it, spare ones included.
		struct ftrace_page *end = pg;
		while (end->next && end->next->mod == mod)
			end = end->next;
		*last = end->next;
		if (ftrace_pages == end) {
			ftrace_pages = ftrace_pages_start;
			while (ftrace_pages->next)
				ftrace_pages = ftrace_pages->next;
		}
		end->next = nullptr;
		ftrace_blocks_gen++;
		// Lock-free readers may still be walking the blocks.
		synchronize_sched();
		while (pg) {
			struct ftrace_page *next = pg->next;
			free_block(pg);
			pg = next;
		}
		released = true;
	}
out:
	mutex_unlock(&ftrace_lock);
	if (released) {
		unsigned long start = (unsigned long)mod->module_core;

		// The probes first: they take their functions out of their own callback's hash,
		// which the clearing below would otherwise only blank.
		ftrace_release_probes(start, start + mod->core_size);
		ftrace_forget_range(start, start + mod->core_size);
	}
}

void ftrace_ops_forget_range(unsigned long start, unsigned long end,
			     struct ftrace_func_entry **gone)
{
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		if (op->func_hash)
			ftrace_ops_hash_forget(op->func_hash, start, end, gone);
}

void ftrace_ops_hash_forget(struct ftrace_ops_hash *h, unsigned long start, unsigned long end,
			    struct ftrace_func_entry **gone)
{
	ftrace_hash_forget(h->filter_hash, start, end, nullptr);
	ftrace_hash_forget(h->notrace_hash, start, end, gone);
}

static int ftrace_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	if (val == MODULE_STATE_GOING)
		ftrace_release_mod((struct module *)data);
	return NOTIFY_DONE;
}

static struct notifier_block ftrace_module_exit_nb = {
	.notifier_call = ftrace_module_notify,
	.priority = INT_MIN,
};

// ---- callbacks and the update

static int ftrace_ops_count(void)
{
	int n = 0;

	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		n++;
	return n;
}

static void ftrace_ops_recurs_func(unsigned long ip, unsigned long parent_ip,
				   struct ftrace_ops *op, struct pt_regs *regs)
{
	int bit = trace_test_and_set_recursion(TRACE_LIST_START, TRACE_LIST_MAX);

	if (bit < 0)
		return;
	op->func(ip, parent_ip, op, regs);
	trace_clear_recursion(bit);
}

void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *,
			  struct pt_regs *regs)
{
	int bit = trace_test_and_set_recursion(TRACE_LIST_START, TRACE_LIST_MAX);

	if (bit < 0)
		return;
	for (struct ftrace_ops *op = READ_ONCE(ftrace_ops_list); op != &ftrace_list_end;
	     op = READ_ONCE(op->next)) {
		if (!ftrace_ops_test(op, ip, regs))
			continue;
		if (WARN_ON_ONCE(!op->func)) {
			pr_warn("op=%p %pS\n", op, op);
			ftrace_kill();
			break;
		}
		op->func(ip, parent_ip, op, regs);
	}
	trace_clear_recursion(bit);
}

static struct ftrace_ops *set_function_trace_op;

static ftrace_func_t choose_trace_function(void)
{
	int n = ftrace_ops_count();

	set_function_trace_op = ftrace_ops_list;
	if (!n)
		return ftrace_stub;
	if (n == 1) {
		struct ftrace_ops *op = ftrace_ops_list;

		if (op->flags & FTRACE_OPS_FL_DYNAMIC)
			return ftrace_ops_list_func;
		if (op->flags & FTRACE_OPS_FL_RECURSION_SAFE)
			return op->func;
		return ftrace_ops_recurs_func;
	}
	set_function_trace_op = &ftrace_list_end;
	return ftrace_ops_list_func;
}

// A direct callback takes the ops argument for its own; the stub and the list function ignore it.
static bool uses_trace_op(ftrace_func_t func)
{
	return func != ftrace_stub && func != ftrace_ops_list_func;
}

static int set_stub_call(ftrace_func_t func)
{
	int ret = ftrace_update_ftrace_func(func);

	if (ret) {
		ftrace_bug(ret, nullptr);
		return ret;
	}
	saved_ftrace_func = func;
	return 0;
}

// Points the stub's call at ftrace_trace_function, with the ops argument it passes. The stub
// loads the ops, then calls: a CPU held between the two (an interrupt, a host that stopped the
// virtual CPU) keeps the ops it loaded through any number of cross-CPU calls, and would hand a
// direct callback an ops that is not its own (the list's end, whose neighbours in memory the
// callback then writes as its own fields). Only leaving the stub ends that, and no CPU can be
// inside it once each has scheduled: the ops changes while the call goes to a function that
// ignores it, with a grace period on each side whose function reads it.
static int update_trace_func(void)
{
	ftrace_func_t func = ftrace_enabled ? ftrace_trace_function : ftrace_stub;
	int ret;

	if (function_trace_op != set_function_trace_op) {
		if (uses_trace_op(saved_ftrace_func)) {
			ret = set_stub_call(ftrace_ops_list_func);
			if (ret)
				return ret;
			synchronize_sched();
		}
		WRITE_ONCE(function_trace_op, set_function_trace_op);
		if (uses_trace_op(func))
			synchronize_sched();
	}
	if (func == saved_ftrace_func)
		return 0;
	return set_stub_call(func);
}

// Recounts every record from the started callbacks and rewrites the sites whose code differs
// from what the count asks.
static int update_sites(bool enable)
{
	struct ftrace_page *pg;
	struct dyn_ftrace *rec;
	int idx;
	bool any = false;

	for_each_rec(pg, idx, rec) {
		unsigned long n = ftrace_start_up ? count_selecting(rec->ip) : 0;
		bool want = enable && n;
		bool is = rec->flags & FTRACE_FL_ENABLED;

		if (WARN_ON(n > FTRACE_REF_MAX)) {
			ftrace_kill();
			return -EINVAL;
		}
		if (want != is) {
			const unsigned char *old = is ? ftrace_call_replace(rec->ip, ftrace_get_addr_new(rec))
						      : ftrace_nop_replace();
			if (memcmp((const void *)rec->ip, old, MCOUNT_INSN_SIZE)) {
				ftrace_bug(-EINVAL, rec);
				return -EINVAL;
			}
			any = true;
		}
		rec->flags = n | (want ? (unsigned long)FTRACE_FL_ENABLED : 0UL) |
			     (want != is ? (unsigned long)FTRACE_FL_MODIFIED : 0UL);
	}
	if (!any)
		return 0;
	ftrace_replace_modified();
	for_each_rec(pg, idx, rec)
		rec->flags &= ~(unsigned long)FTRACE_FL_MODIFIED;
	return 0;
}

// One complete update. Switching the stubs to the list function comes before more sites call
// in (a direct callback would see functions it never asked for); switching them to one callback
// comes after the sites of the others have gone.
static int ftrace_run_update_code(int command)
{
	bool enable = !(command & FTRACE_DISABLE_CALLS) && ftrace_enabled;
	bool to_list = ftrace_trace_function == ftrace_ops_list_func;
	int ret = 0;

	if (ftrace_disabled)
		return -ENODEV;
	if (to_list)
		ret = update_trace_func();
	if (!ret && (command & (FTRACE_UPDATE_CALLS | FTRACE_DISABLE_CALLS)))
		ret = update_sites(enable);
	if (!ret && !to_list)
		ret = update_trace_func();
	return ret;
}

static int ftrace_startup(struct ftrace_ops *ops)
{
	ftrace_start_up++;
	ops->flags |= FTRACE_OPS_FL_ENABLED | FTRACE_OPS_FL_ADDING;
	ftrace_trace_function = choose_trace_function();
	int ret = ftrace_enabled ? ftrace_run_update_code(FTRACE_UPDATE_CALLS) : 0;
	ops->flags &= ~FTRACE_OPS_FL_ADDING;
	return ret;
}

int __register_ftrace_function(struct ftrace_ops *ops)
{
	if (ftrace_disabled)
		return -ENODEV;
	if (ops->flags & FTRACE_OPS_FL_DELETED)
		return -EINVAL;
	if (WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return -EBUSY;
	if (!(ops->flags & FTRACE_OPS_FL_INITIALIZED)) {
		if (!ops->func_hash)
			ops->func_hash = &ops->local_hash;
		ops->flags |= FTRACE_OPS_FL_INITIALIZED;
	}
	if (ops->flags & FTRACE_OPS_FL_PID) {
		ops->saved_func = ops->func;
		if (!ftrace_pid_list_empty())
			ops->func = ftrace_pid_func;
	}
	ops->next = ftrace_ops_list;
	smp_wmb();
	WRITE_ONCE(ftrace_ops_list, ops);
	return ftrace_startup(ops);
}

int register_ftrace_function(struct ftrace_ops *ops)
{
	mutex_lock(&ftrace_lock);
	int ret = __register_ftrace_function(ops);
	mutex_unlock(&ftrace_lock);
	return ret;
}

// The caller waits for a grace period before it lets the callback go.
int __unregister_ftrace_function(struct ftrace_ops *ops)
{
	int ret = 0;

	if (ftrace_disabled)
		return -ENODEV;
	struct ftrace_ops **p;
	for (p = &ftrace_ops_list; *p != &ftrace_list_end; p = &(*p)->next)
		if (*p == ops)
			break;
	if (*p != ops)
		return -EBUSY;
	WRITE_ONCE(*p, ops->next);
	ops->flags |= FTRACE_OPS_FL_REMOVING;
	ops->flags &= ~FTRACE_OPS_FL_ENABLED;
	ftrace_start_up--;
	ftrace_trace_function = choose_trace_function();
	if (ftrace_enabled)
		ret = ftrace_run_update_code(FTRACE_UPDATE_CALLS);
	ops->flags &= ~FTRACE_OPS_FL_REMOVING;
	// Its owner gets back the function it registered, whatever the pid filter made of it.
	if ((ops->flags & FTRACE_OPS_FL_PID) && ops->saved_func)
		ops->func = ops->saved_func;
	return ret;
}

int unregister_ftrace_function(struct ftrace_ops *ops)
{
	mutex_lock(&ftrace_lock);
	int ret = __unregister_ftrace_function(ops);
	mutex_unlock(&ftrace_lock);
	// No CPU may still be inside the callback when its owner lets it go.
	if (!ret)
		synchronize_sched();
	return ret;
}

bool ftrace_has_callbacks(void)
{
	return ftrace_ops_list != &ftrace_list_end;
}

// After callbacks changed their functions (the pid filter): the stubs call the new choice.
int ftrace_update_trace_function(void)
{
	ftrace_trace_function = choose_trace_function();
	return ftrace_enabled ? ftrace_run_update_code(0) : 0;
}

void ftrace_repoint_pid_ops(bool active)
{
	for (struct ftrace_ops *op = ftrace_ops_list; op != &ftrace_list_end; op = op->next)
		if ((op->flags & FTRACE_OPS_FL_PID) && op->saved_func)
			WRITE_ONCE(op->func, active ? ftrace_pid_func : op->saved_func);
	ftrace_update_trace_function();
}

struct ftrace_hash *__ftrace_hash_install(struct ftrace_ops *ops, bool filter,
					  struct ftrace_hash *hash, int *ret)
{
	if (!ops->func_hash)
		ops->func_hash = &ops->local_hash;
	struct ftrace_hash **dst = filter ? &ops->func_hash->filter_hash
					  : &ops->func_hash->notrace_hash;
	struct ftrace_hash *old = *dst;

	WRITE_ONCE(*dst, hash);
	*ret = 0;
	if (ftrace_enabled && (ops->flags & FTRACE_OPS_FL_ENABLED))
		*ret = ftrace_run_update_code(FTRACE_UPDATE_CALLS);
	return old;
}

// Drops ftrace_lock, held by the caller; the previous hash goes once nobody can be reading it.
static int install_and_unlock(struct ftrace_ops *ops, bool filter, struct ftrace_hash *hash)
{
	int ret;
	struct ftrace_hash *old = __ftrace_hash_install(ops, filter, hash, &ret);

	mutex_unlock(&ftrace_lock);
	if (old) {
		synchronize_sched();
		free_ftrace_hash(old);
	}
	return ret;
}

int ftrace_hash_install(struct ftrace_ops *ops, bool filter, struct ftrace_hash *hash)
{
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		mutex_unlock(&ftrace_lock);
		free_ftrace_hash(hash);
		return -ENODEV;
	}
	return install_and_unlock(ops, filter, hash);
}

// Edits one of a callback's hashes: the edited copy is published whole, the sites follow, and
// the old copy is freed once nobody can be reading it.
static int ftrace_set_hash_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset,
			      bool filter)
{
	int ret = 0;

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		ret = -ENODEV;
		goto out;
	}
	if (!ops->func_hash)
		ops->func_hash = &ops->local_hash;
	{
		struct ftrace_hash **dst = filter ? &ops->func_hash->filter_hash
						  : &ops->func_hash->notrace_hash;
		struct ftrace_hash *hash = reset ? alloc_ftrace_hash(FTRACE_HASH_BITS)
						 : copy_ftrace_hash(*dst);

		if (!hash) {
			ret = -ENOMEM;
			goto out;
		}
		if (ip) {
			if (ftrace_location(ip) != ip) {
				ret = -EINVAL;
			} else if (remove) {
				if (!ftrace_lookup_ip(hash, ip))
					ret = -ENOENT;
				else
					remove_hash_entry(hash, ip);
			} else if (!ftrace_lookup_ip(hash, ip)) {
				ret = add_hash_entry(hash, ip);
			}
		}
		if (ret) {
			free_ftrace_hash(hash);
			goto out;
		}
		return install_and_unlock(ops, filter, hash);
	}
out:
	mutex_unlock(&ftrace_lock);
	return ret;
}

int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset)
{
	return ftrace_set_hash_ip(ops, ip, remove, reset, true);
}

int ftrace_set_notrace_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset)
{
	return ftrace_set_hash_ip(ops, ip, remove, reset, false);
}

// For a callback that is not registered (any more).
void ftrace_free_filter(struct ftrace_ops *ops)
{
	if (!ops->func_hash || WARN_ON(ops->flags & FTRACE_OPS_FL_ENABLED))
		return;
	free_ftrace_hash(ops->func_hash->filter_hash);
	free_ftrace_hash(ops->func_hash->notrace_hash);
	ops->func_hash->filter_hash = nullptr;
	ops->func_hash->notrace_hash = nullptr;
}

// ---- trace-array binding

void ftrace_init_global_array_ops(struct trace_array *tr)
{
	tr->ops = &global_ops;
	global_ops.private_data = tr;
}

void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func)
{
	if (tr == &global_trace && tr->ops->func != ftrace_stub) {
		WARN_ON(1);
		pr_warn("ftrace ops had %pS for function\n", (void *)tr->ops->func);
	}
	tr->ops->func = func;
	tr->ops->private_data = tr;
}

void ftrace_reset_array_ops(struct trace_array *tr)
{
	tr->ops->func = ftrace_stub;
}

// ---- kernel.ftrace_enabled

int ftrace_enable_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int ret;

	mutex_lock(&ftrace_lock);
	if (ftrace_disabled) {
		ret = -ENODEV;
		goto out;
	}
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret || !write || last_ftrace_enabled == !!ftrace_enabled)
		goto out;
	last_ftrace_enabled = !!ftrace_enabled;
	if (ftrace_enabled) {
		ftrace_trace_function = choose_trace_function();
		saved_ftrace_func = nullptr;
		if (ftrace_start_up)
			ret = ftrace_run_update_code(FTRACE_UPDATE_CALLS);
		else
			ret = update_trace_func();
	} else {
		ret = ftrace_run_update_code(FTRACE_DISABLE_CALLS);
	}
out:
	mutex_unlock(&ftrace_lock);
	return ret;
}

static struct ctl_table ftrace_sysctls[] = {
	{ .procname = "ftrace_enabled", .data = &ftrace_enabled, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = ftrace_enable_sysctl },
	{},
};

static int __init ftrace_sysctl_init(void)
{
	register_sysctl("kernel", ftrace_sysctls);
	return 0;
}
device_initcall(ftrace_sysctl_init);

// ---- start-up

// The table is read once, here, into the records: its pages go back at once rather than with
// the rest of the start-up memory, which the small machines' first zone needs sooner.
static void __init ftrace_free_table(void)
{
	free_reserved_area(__start_mcount_loc,
			   (void *)PAGE_ALIGN((unsigned long)__stop_mcount_loc), 0, nullptr);
}

void __init ftrace_init(void)
{
	unsigned long count = __stop_mcount_loc - __start_mcount_loc;
	unsigned long flags;

	local_irq_save(flags);
	int ret = ftrace_dyn_arch_init();
	local_irq_restore(flags);
	if (ret)
		goto failed;
	if (!count) {
		pr_info("ftrace: No functions to be traced?\n");
		goto failed;
	}
	pr_info("ftrace: allocating %ld entries in %ld pages\n", (long)count,
		(long)(count / ENTRIES_PER_PAGE + 1));
	last_ftrace_enabled = ftrace_enabled = 1;
	ret = ftrace_process_locs(nullptr, __start_mcount_loc, __stop_mcount_loc);
	if (ret)
		goto failed;
	ftrace_index_image();
	ftrace_free_table();
	ftrace_apply_boot_filters();
	if (register_module_notifier(&ftrace_module_exit_nb))
		pr_warn("Failed to register trace ftrace module exit notifier\n");
	ftrace_init_global_array_ops(&global_trace);
	return;
failed:
	ftrace_free_table();
	ftrace_disabled = 1;
}
