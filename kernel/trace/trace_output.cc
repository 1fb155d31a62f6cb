// The output side of tracing: the registry from a record type to its printers, the print helpers
// that generated event output calls, the printers of the core's own record types and the line
// prefixes.
//
// trace_event_sem: writers register and unregister; readers hold it for reading over a whole read
// pass, so a printer cannot go away while one of its records is printed. A dynamic type taken from
// next_event_type is not handed out again until the counter is exhausted; after that the lowest
// gap in ftrace_event_list (kept sorted) is reused.
#include <norvo/trace.h>
#include <norvo/init.h>
#include <norvo/rwsem.h>
#include <norvo/kallsyms.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/mm_types.h>
#include <norvo/fs.h>
#include <norvo/rcupdate.h>
#include <norvo/math64.h>
#include "trace_entries.h"
#include "trace_internal.h"

// Turns binary trace records into text, hexadecimal digits or raw bytes, appended to the trace_seq
// of the reader's iterator. A reader takes the read lock, finds the record's type in event_hash
// and calls one of the four functions in the event's table; registration fills the empty slots of
// that table, so the call needs no null test. Separate prefix functions print process, CPU and
// time. The printers write without checking each step, and one overflow test at the end picks the
// result, which relies on trace_seq remembering an overflow. The built-in printers are registered
// at boot through the same path as any other event.
DECLARE_RWSEM(trace_event_sem);
// Holds fixed and dynamic events alike, chained by the low bits of the type, while
// ftrace_event_list holds just the dynamic ones. The mask used for the bucket needs EVENT_HASHSIZE
// to be a power of two.
static struct hlist_head event_hash[EVENT_HASHSIZE];
LIST_HEAD(ftrace_event_list);
// Starts right above the last fixed type, so counter numbers and fixed numbers cannot meet. Zero
// is no usable type: in an event it asks for a dynamic number, and as a result of registration it
// means refusal.
int next_event_type = __TRACE_LAST_TYPE + 1;

static enum print_line_t seq_state(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static int seq_ok(struct trace_seq *s)
{
	return !trace_seq_has_overflowed(s);
}

// ---- the registry

struct trace_event *ftrace_find_event(int type)
{
	// Takes no lock: the caller holds trace_event_sem, for reading around a print or for writing
	// inside registration. The pointer returned may be used just as long as that lock is held.
	struct trace_event *event;

	hlist_for_each_entry(event, &event_hash[type & (EVENT_HASHSIZE - 1)], node) {
		if (event->type == type)
			return event;
	}
	return nullptr;
}

// The first number from 16 up that no listed event holds, and where to insert so that the list
// stays sorted; 0 when every number is taken.
static int trace_search_list(struct list_head **list)
{
	// `last` is the highest number taken without a break so far. If the fixed types end at 15 and
	// the list holds 16, 17 and 19, the loop stops at 19 with last at 17; 18 is returned and *list
	// is the link of 19, in front of which the new event belongs.
	struct trace_event *e;
	int last = __TRACE_LAST_TYPE;

	// When no gap breaks the loop, or the list is empty, e is computed from the list head itself,
	// so &e->list is the head and the insertion becomes an append.
	list_for_each_entry(e, &ftrace_event_list, list) {
		if (e->type != last + 1)
			break;
		last++;
	}
	if (last + 1 > TRACE_EVENT_TYPE_MAX)
		return 0;
	*list = &e->list;
	return last + 1;
}

void trace_event_read_lock(void)
{
	down_read(&trace_event_sem);
}

void trace_event_read_unlock(void)
{
	up_read(&trace_event_sem);
}

// Returns the type number, or 0 when the event was refused. The event and its function table are
// linked and filled in place, not copied, so both must outlive the registration and the table must
// be writable.
int register_ftrace_event(struct trace_event *event)
{
	int ret = 0;

	down_write(&trace_event_sem);
	if (WARN_ON(!event) || WARN_ON(!event->funcs))
		goto out;

	// Fixed types are not put on ftrace_event_list. The self-linked node lets
	// __unregister_ftrace_event run list_del_init on them just as on dynamic ones.
	INIT_LIST_HEAD(&event->list);
	if (!event->type) {
		struct list_head *list = nullptr;
		int type;

		if (next_event_type > TRACE_EVENT_TYPE_MAX) {
			type = trace_search_list(&list);
			if (!type)
				goto out;
		} else {
			type = next_event_type++;
			list = &ftrace_event_list;
		}
		if (WARN_ON(ftrace_find_event(type)))
			goto out;
		event->type = type;
		// In front of `list`'s element: the gap's upper neighbour, or the head for the tail.
		list_add_tail(&event->list, list);
	} else if (event->type > __TRACE_LAST_TYPE) {
		// A caller may name a fixed type but not a dynamic number. This branch also catches an
		// event that still carries the dynamic number of an earlier registration.
		printk(KERN_WARNING "Need to add type to trace.h\n");
		WARN_ON(1);
		goto out;
	} else if (ftrace_find_event(event->type)) {
		goto out;
	}

	// Comes after the refusals, so a refused event keeps its null slots. Events that share one
	// table share the filled-in defaults too.
	if (!event->funcs->trace)
		event->funcs->trace = trace_nop_print;
	if (!event->funcs->raw)
		event->funcs->raw = trace_nop_print;
	if (!event->funcs->hex)
		event->funcs->hex = trace_nop_print;
	if (!event->funcs->binary)
		event->funcs->binary = trace_nop_print;

	hlist_add_head(&event->node, &event_hash[event->type & (EVENT_HASHSIZE - 1)]);
	ret = event->type;
out:
	up_write(&trace_event_sem);
	return ret;
}

// For callers that already hold trace_event_sem for writing, and for an event that is registered
// at present. The type stays in the event: a dynamic one must be set back to 0 before it is
// registered again, or the old number is refused as above the fixed range.
int __unregister_ftrace_event(struct trace_event *event)
{
	hlist_del(&event->node);
	list_del_init(&event->list);
	return 0;
}

int unregister_ftrace_event(struct trace_event *event)
{
	down_write(&trace_event_sem);
	__unregister_ftrace_event(event);
	up_write(&trace_event_sem);
	return 0;
}

// Reads nothing but the record's type, so it suits a record of any layout, and the event argument
// may be null. Type 77 prints as "type: 77".
enum print_line_t trace_nop_print(struct trace_iterator *iter, int, struct trace_event *)
{
	trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type);
	return seq_state(&iter->seq);
}

int ftrace_output_call(struct trace_iterator *iter, const char *name, const char *fmt, ...)
{
	va_list ap;

	trace_seq_printf(&iter->seq, "%s: ", name);
	va_start(ap, fmt);
	trace_seq_vprintf(&iter->seq, fmt, ap);
	va_end(ap);
	return seq_state(&iter->seq);
}

// ---- print helpers: each appends its text and a NUL to the scratch buffer and returns where its
// text starts, for use as a "%s" argument.

const char *ftrace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				   const struct trace_print_flags *flag_array)
{
	const char *ret = (const char *)trace_seq_buffer_ptr(p);
	bool first = true;

	for (int i = 0; flag_array[i].name && flags; i++) {
		unsigned long mask = flag_array[i].mask;

		// All bits of a mask must be set, and matched bits are then removed, so table order
		// matters: with { 3, "AB" } ahead of { 1, "A" }, flags 3 give "AB" and the second entry is
		// not reached.
		if ((flags & mask) != mask)
			continue;
		flags &= ~mask;
		if (!first && delim)
			trace_seq_puts(p, delim);
		else
			first = false;
		trace_seq_puts(p, flag_array[i].name);
	}
	// Bits that no entry claimed are shown, not dropped: 7 against masks 1 ("A") and 2 ("B") gives
	// "A|B|0x4". Flags of 0 give an empty text.
	if (flags) {
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_printf(p, "0x%lx", flags);
	}
	// The NUL ends the string for "%s" and also moves the write position past it, so the next
	// helper on the same buffer starts a text of its own.
	trace_seq_putc(p, 0);
	return ret;
}

// The name of the first element whose mask equals val, else val in hexadecimal.
template <typename T, typename Table>
static const char *print_symbols(struct trace_seq *p, T val, const Table *symbol_array,
				 const char *hex)
{
	const char *ret = (const char *)trace_seq_buffer_ptr(p);

	for (int i = 0; symbol_array[i].name; i++) {
		if (val != symbol_array[i].mask)
			continue;
		trace_seq_puts(p, symbol_array[i].name);
		break;
	}
	// An unchanged write position means that nothing was printed. A matching entry with an empty
	// name therefore falls back to the number as well.
	if (ret == (const char *)trace_seq_buffer_ptr(p))
		trace_seq_printf(p, hex, val);
	trace_seq_putc(p, 0);
	return ret;
}

const char *ftrace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				     const struct trace_print_flags *symbol_array)
{
	return print_symbols(p, val, symbol_array, "0x%lx");
}

const char *ftrace_print_symbols_seq_u64(struct trace_seq *p, unsigned long long val,
					 const struct trace_print_flags_u64 *symbol_array)
{
	return print_symbols(p, val, symbol_array, "0x%llx");
}

// bitmask_size is in bytes, while trace_seq_bitmask counts bits: 4 bytes holding 0x10003 become 32
// bits and print as "00010003".
const char *ftrace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr,
				     unsigned int bitmask_size)
{
	const char *ret = (const char *)trace_seq_buffer_ptr(p);

	trace_seq_bitmask(p, (const unsigned long *)bitmask_ptr, bitmask_size * 8);
	trace_seq_putc(p, 0);
	return ret;
}

const char *ftrace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len)
{
	const char *ret = (const char *)trace_seq_buffer_ptr(p);

	for (int i = 0; i < buf_len; i++)
		trace_seq_printf(p, "%s%2.2x", i == 0 ? "" : " ", buf[i]);
	trace_seq_putc(p, 0);
	return ret;
}

const char *ftrace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size)
{
	const char *ret = (const char *)trace_seq_buffer_ptr(p);
	const u8 *ptr = (const u8 *)buf;
	// Fixed in bytes before the loop, because the default case changes el_size on the way. Two
	// elements of size 3 make 6 bytes: the first pass reports the bad size along with byte 0, and
	// five more passes print one byte each.
	const u8 *end = ptr + (size_t)count * el_size;
	const char *prefix = "";

	trace_seq_putc(p, '{');
	while (ptr < end) {
		switch (el_size) {
		case 1:
			trace_seq_printf(p, "%s0x%x", prefix, *ptr);
			break;
		case 2:
			trace_seq_printf(p, "%s0x%x", prefix, *(const u16 *)ptr);
			break;
		case 4:
			trace_seq_printf(p, "%s0x%x", prefix, *(const u32 *)ptr);
			break;
		case 8:
			trace_seq_printf(p, "%s0x%llx", prefix, *(const u64 *)ptr);
			break;
		default:
			// Once, then the rest byte by byte.
			trace_seq_printf(p, "BAD SIZE:%zu 0x%x", el_size, *ptr);
			el_size = 1;
		}
		prefix = ",";
		ptr += el_size;
	}
	trace_seq_putc(p, '}');
	trace_seq_putc(p, 0);
	return ret;
}

// ---- symbols

static const char kretprobe_name[] = "kretprobe_trampoline";

// A return probe swaps a function's return address for the trampoline's, so an address that
// resolves to the trampoline does not tell who the real caller was. The whole name has to match.
static const char *kretprobed(const char *name)
{
	return strcmp(name, kretprobe_name) == 0 ? "[unknown/kretprobe'd]" : name;
}

int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags)
{
	char str[KSYM_SYMBOL_LEN];

	// Address 0 is printed as a bare "0", without a lookup and without the <address> part even if
	// TRACE_ITER_SYM_ADDR is set.
	if (!ip) {
		trace_seq_putc(s, '0');
		return seq_ok(s);
	}
	if (sym_flags & TRACE_ITER_SYM_OFFSET) {
		sprint_symbol(str, ip);
	} else if (!kallsyms_lookup(ip, nullptr, nullptr, nullptr, str)) {
		snprintf(str, sizeof(str), "0x%lx", ip);
	}
	trace_seq_puts(s, kretprobed(str));
	if (sym_flags & TRACE_ITER_SYM_ADDR)
		trace_seq_printf(s, " <%08lx>", ip);
	return seq_ok(s);
}

int seq_print_user_ip(struct trace_seq *s, struct mm_struct *mm, unsigned long ip,
		      unsigned long sym_flags)
{
	struct file *file = nullptr;
	// Stays 1 when no path is tried, so that the address below is still printed. A failing
	// trace_seq_path sets it to 0 and suppresses the rest.
	int ret = 1;

	if (trace_seq_has_overflowed(s))
		return 0;
	if (mm) {
		// Held while the path is printed too, since the mapping and its file are reached through
		// mm. After the unlock, file is just compared with null and not followed.
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, ip);
		if (vma) {
			file = vma->vm_file;
			unsigned long vmstart = vma->vm_start;
			if (file) {
				ret = trace_seq_path(s, &file->f_path);
				if (ret)
					trace_seq_printf(s, "[+0x%lx]", ip - vmstart);
			}
		}
		up_read(&mm->mmap_sem);
	}
	if (ret && ((sym_flags & TRACE_ITER_SYM_ADDR) || !file))
		trace_seq_printf(s, " <%08lx>", ip);
	return seq_ok(s);
}

static void seq_print_userip_objs(const struct userstack_entry *entry, struct trace_seq *s,
				  unsigned long sym_flags)
{
	struct mm_struct *mm = nullptr;

	if (trace_flags & TRACE_ITER_SYM_USEROBJ) {
		// The RCU section keeps the task from being freed between the lookup and get_task_mm. The
		// reference on mm outlasts the section and is dropped by mmput after the loop.
		rcu_read_lock();
		struct task_struct *task = find_task_by_vpid(entry->tgid);
		if (task)
			mm = get_task_mm(task);
		rcu_read_unlock();
	}
	for (unsigned int i = 0; i < FTRACE_STACK_ENTRIES; i++) {
		unsigned long ip = entry->caller[i];

		if (ip == ULONG_MAX || trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		if (!ip)
			trace_seq_puts(s, "??");
		else
			seq_print_user_ip(s, mm, ip, sym_flags);
		trace_seq_puts(s, "\n");
	}
	if (mm)
		mmput(mm);
}

// ---- prefixes

static const char state_to_char[] = "RSDTtXZxKWP";

char task_state_char(unsigned long state)
{
	if (!state)
		return 'R';
	// The lowest set bit decides, so state 6 gives bit 1 and 'D'. Zero is handled before, as
	// __builtin_ctzl has no defined result for it.
	unsigned int bit = __builtin_ctzl(state);
	// Letter 0 stands for state 0, so bit n has letter n + 1. The array is 12 bytes with its NUL:
	// bit 9 reaches the last letter, 'P', while bit 10 would reach the NUL and gives '?' instead.
	return bit < sizeof(state_to_char) - 2 ? state_to_char[bit + 1] : '?';
}

// Limits in nanoseconds, highest first. trace_find_mark returns at the first one reached, so a
// smaller limit placed earlier would hide the larger ones behind it.
static const struct {
	unsigned long long val;
	char sym;
} mark[] = {
	{ 1000000000ULL, '$' }, // 1 s
	{ 1000000ULL, '#' },    // 1 ms
	{ 100000ULL, '!' },     // 100 us
	{ 10000ULL, '+' },      // 10 us
};

char trace_find_mark(unsigned long long d)
{
	for (const auto &m : mark) {
		if (d >= m.val)
			return m.sym;
	}
	return ' ';
}

int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
	bool need_resched_flag = entry->flags & TRACE_FLAG_NEED_RESCHED;
	bool preempt_resched = entry->flags & TRACE_FLAG_PREEMPT_RESCHED;
	bool hardirq = entry->flags & TRACE_FLAG_HARDIRQ;
	bool softirq = entry->flags & TRACE_FLAG_SOFTIRQ;
	char irqs_off, need_resched, hardsoft_irq;

	irqs_off = (entry->flags & TRACE_FLAG_IRQS_OFF) ? 'd'
		   : (entry->flags & TRACE_FLAG_IRQS_NOSUPPORT) ? 'X' : '.';
	if (need_resched_flag && preempt_resched)
		need_resched = 'N';
	else if (need_resched_flag)
		need_resched = 'n';
	else if (preempt_resched)
		need_resched = 'p';
	else
		need_resched = '.';
	hardsoft_irq = (hardirq && softirq) ? 'H' : hardirq ? 'h' : softirq ? 's' : '.';
	trace_seq_printf(s, "%c%c%c", irqs_off, need_resched, hardsoft_irq);
	// Hexadecimal, so 11 prints as 'b', and a count of 16 or more widens this column to two
	// characters.
	if (entry->preempt_count)
		trace_seq_printf(s, "%x", entry->preempt_count);
	else
		trace_seq_putc(s, '.');
	return seq_ok(s);
}

int trace_print_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	char comm[TASK_COMM_LEN];

	trace_find_cmdline(entry->pid, comm);
	trace_seq_printf(s, "%16s-%-5d [%03d] ", comm, entry->pid, iter->cpu);
	if (trace_flags & TRACE_ITER_IRQ_INFO)
		trace_print_lat_fmt(s, entry);
	// Nanosecond times are shown as seconds and microseconds: 12345678500 ns rounds to 12345679
	// us, which splits into 12 and 345679. Other clocks are printed as their plain count.
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		unsigned long long t = ns2usecs(iter->ts);
		u32 usec_rem;
		unsigned long long secs = div_u64_rem(t, USEC_PER_SEC, &usec_rem);
		trace_seq_printf(s, " %5lu.%06lu: ", (unsigned long)secs, (unsigned long)usec_rem);
	} else {
		trace_seq_printf(s, " %12llu: ", iter->ts);
	}
	return seq_ok(s);
}

int trace_print_lat_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	struct trace_entry *next_entry;
	bool verbose = trace_flags & TRACE_ITER_VERBOSE;
	bool in_ns = iter->iter_flags & TRACE_FILE_TIME_IN_NS;
	int ent_size = iter->ent_size;
	u64 next_ts;
	char comm[TASK_COMM_LEN];

	// Peeking the next record overwrites the size of the current one, which printers still need.
	next_entry = trace_find_next_entry(iter, nullptr, &next_ts);
	iter->ent_size = ent_size;
	if (!next_entry)
		next_ts = iter->ts;

	// abs_ts is the distance from the start of the buffer. rel_ts is the gap to the following
	// record, so the mark on a line points at a delay after it, not before it.
	unsigned long long abs_ts = iter->ts - iter->trace_buffer->time_start;
	unsigned long long rel_ts = next_ts - iter->ts;
	if (in_ns) {
		abs_ts = ns2usecs(abs_ts);
		rel_ts = ns2usecs(rel_ts);
	}

	trace_find_cmdline(entry->pid, comm);
	if (verbose) {
		trace_seq_printf(s, "%16s %5d %3d %d %08x %08lx ", comm, entry->pid, iter->cpu,
				 entry->flags, entry->preempt_count, iter->idx);
	} else {
		trace_seq_printf(s, "%8.8s-%-5d %3d", comm, entry->pid, iter->cpu);
		trace_print_lat_fmt(s, entry);
	}

	if (verbose && in_ns) {
		u32 abs_msec_rem, rel_msec_rem;
		unsigned long long abs_msec = div_u64_rem(abs_ts, 1000, &abs_msec_rem);
		unsigned long long rel_msec = div_u64_rem(rel_ts, 1000, &rel_msec_rem);
		trace_seq_printf(s, "[%08llx] %ld.%03ldms (+%ld.%03ldms): ", ns2usecs(iter->ts),
				 (long)abs_msec, (long)abs_msec_rem, (long)rel_msec,
				 (long)rel_msec_rem);
	} else if (verbose) {
		trace_seq_printf(s, "[%016llx] %lld (+%lld): ", iter->ts, abs_ts, rel_ts);
	} else if (in_ns) {
		// trace_find_mark takes nanoseconds, but rel_ts was turned into microseconds above, hence
		// the factor: 100 us becomes 100000 and gives '!'.
		trace_seq_printf(s, " %4lldus%c: ", abs_ts, trace_find_mark(rel_ts * 1000));
	} else {
		trace_seq_printf(s, " %4lld: ", abs_ts);
	}
	return seq_ok(s);
}

// ---- printers of the core's own records

// Printers of one record type warn and go on when handed another type: the text is then garbage,
// but a reader is never stopped by it.
template <typename T>
static T *entry_as(struct trace_iterator *iter, int type)
{
	WARN_ON(iter->ent->type != type);
	return (T *)iter->ent;
}

static enum print_line_t trace_fn_trace(struct trace_iterator *iter, int flags,
					struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);
	struct trace_seq *s = &iter->seq;

	seq_print_ip_sym(s, field->ip, flags);
	// A parent address of 0 is left out altogether, arrow included, where seq_print_ip_sym would
	// have printed "0".
	if ((flags & TRACE_ITER_PRINT_PARENT) && field->parent_ip) {
		trace_seq_puts(s, " <-");
		seq_print_ip_sym(s, field->parent_ip, flags);
	}
	trace_seq_putc(s, '\n');
	return seq_state(s);
}

static enum print_line_t trace_fn_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);

	trace_seq_printf(&iter->seq, "%lx %lx\n", field->ip, field->parent_ip);
	return seq_state(&iter->seq);
}

static enum print_line_t trace_fn_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);

	trace_seq_putmem_hex(&iter->seq, &field->ip, sizeof(field->ip));
	trace_seq_putmem_hex(&iter->seq, &field->parent_ip, sizeof(field->parent_ip));
	return seq_state(&iter->seq);
}

static enum print_line_t trace_fn_bin(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);

	trace_seq_putmem(&iter->seq, &field->ip, sizeof(field->ip));
	trace_seq_putmem(&iter->seq, &field->parent_ip, sizeof(field->parent_ip));
	return seq_state(&iter->seq);
}

// Switches and wake-ups share one layout, so their printers do not check the type.
static enum print_line_t trace_ctxwake_print(struct trace_iterator *iter, const char *delim)
{
	auto *field = (struct ctx_switch_entry *)iter->ent;
	char comm[TASK_COMM_LEN];

	trace_find_cmdline(field->next_pid, comm);
	trace_seq_printf(&iter->seq, " %5d:%3d:%c %s [%03d] %5d:%3d:%c %s\n", field->prev_pid,
			 field->prev_prio, task_state_char(field->prev_state), delim,
			 field->next_cpu, field->next_pid, field->next_prio,
			 task_state_char(field->next_state), comm);
	return seq_state(&iter->seq);
}

static enum print_line_t trace_ctx_print(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_print(iter, "==>");
}

static enum print_line_t trace_wake_print(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_print(iter, "  +");
}

static enum print_line_t trace_ctxwake_raw(struct trace_iterator *iter, char S)
{
	auto *field = (struct ctx_switch_entry *)iter->ent;

	// S of 0 means a switch, whose letter comes from prev_state; a wake-up passes '+' to stand in
	// its place.
	if (!S)
		S = task_state_char(field->prev_state);
	trace_seq_printf(&iter->seq, "%d %d %c %d %d %d %c\n", field->prev_pid, field->prev_prio, S,
			 field->next_cpu, field->next_pid, field->next_prio,
			 task_state_char(field->next_state));
	return seq_state(&iter->seq);
}

static enum print_line_t trace_ctx_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_raw(iter, 0);
}

static enum print_line_t trace_wake_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_raw(iter, '+');
}

static enum print_line_t trace_ctxwake_hex(struct trace_iterator *iter, char S)
{
	auto *field = (struct ctx_switch_entry *)iter->ent;
	struct trace_seq *s = &iter->seq;
	// An int, so this letter takes 4 bytes in the output while S takes 1: 'R' comes out as the
	// digits 00000052 or in reverse byte order.
	int T = task_state_char(field->next_state);

	if (!S)
		S = task_state_char(field->prev_state);
	trace_seq_putmem_hex(s, &field->prev_pid, 4);
	trace_seq_putmem_hex(s, &field->prev_prio, 1);
	trace_seq_putmem_hex(s, &S, 1);
	trace_seq_putmem_hex(s, &field->next_cpu, 4);
	trace_seq_putmem_hex(s, &field->next_pid, 4);
	trace_seq_putmem_hex(s, &field->next_prio, 1);
	trace_seq_putmem_hex(s, &T, 4);
	return seq_state(s);
}

static enum print_line_t trace_ctx_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_hex(iter, 0);
}

static enum print_line_t trace_wake_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	return trace_ctxwake_hex(iter, '+');
}

// Writes 16 bytes in the field order of the raw form, with numeric states in place of letters. No
// '+' is written, so a switch and a wake-up with equal fields give identical bytes and one
// function serves both events.
static enum print_line_t trace_ctxwake_bin(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = (struct ctx_switch_entry *)iter->ent;
	struct trace_seq *s = &iter->seq;

	trace_seq_putmem(s, &field->prev_pid, 4);
	trace_seq_putmem(s, &field->prev_prio, 1);
	trace_seq_putmem(s, &field->prev_state, 1);
	trace_seq_putmem(s, &field->next_cpu, 4);
	trace_seq_putmem(s, &field->next_pid, 4);
	trace_seq_putmem(s, &field->next_prio, 1);
	trace_seq_putmem(s, &field->next_state, 1);
	return seq_state(s);
}

static enum print_line_t trace_stack_print(struct trace_iterator *iter, int flags,
					struct trace_event *)
{
	auto *field = entry_as<struct stack_entry>(iter, TRACE_STACK);
	struct trace_seq *s = &iter->seq;
	// The record's own size bounds the walk, so iter->ent_size must belong to this record;
	// trace_print_lat_context puts it back after looking ahead for that reason.
	const unsigned long *end = (const unsigned long *)((char *)iter->ent + iter->ent_size);

	trace_seq_puts(s, "<stack trace>\n");
	// The bound is tested before the slot is read, because a full stack has no all-ones slot to
	// stop at.
	for (const unsigned long *p = field->caller; p < end && *p != ULONG_MAX; p++) {
		if (trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		seq_print_ip_sym(s, *p, flags);
		trace_seq_putc(s, '\n');
	}
	return seq_state(s);
}

static enum print_line_t trace_user_stack_print(struct trace_iterator *iter, int flags,
						struct trace_event *)
{
	auto *field = entry_as<struct userstack_entry>(iter, TRACE_USER_STACK);
	struct trace_seq *s = &iter->seq;

	trace_seq_puts(s, "<user stack trace>\n");
	seq_print_userip_objs(field, s, flags);
	return seq_state(s);
}

static enum print_line_t trace_bputs_print(struct trace_iterator *iter, int flags,
					struct trace_event *)
{
	auto *field = entry_as<struct bputs_entry>(iter, TRACE_BPUTS);
	struct trace_seq *s = &iter->seq;

	seq_print_ip_sym(s, field->ip, flags);
	trace_seq_puts(s, ": ");
	// The record holds a pointer to the string, not its characters, so the string must still be in
	// memory when the line is printed.
	trace_seq_puts(s, field->str);
	return seq_state(s);
}

static enum print_line_t trace_bputs_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct bputs_entry>(iter, TRACE_BPUTS);

	trace_seq_printf(&iter->seq, ": %lx : ", field->ip);
	trace_seq_puts(&iter->seq, field->str);
	return seq_state(&iter->seq);
}

static enum print_line_t trace_bprint_print(struct trace_iterator *iter, int flags,
					struct trace_event *)
{
	auto *field = entry_as<struct bprint_entry>(iter, TRACE_BPRINT);
	struct trace_seq *s = &iter->seq;

	seq_print_ip_sym(s, field->ip, flags);
	trace_seq_puts(s, ": ");
	trace_seq_bprintf(s, field->fmt, field->buf);
	return seq_state(s);
}

static enum print_line_t trace_bprint_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct bprint_entry>(iter, TRACE_BPRINT);

	trace_seq_printf(&iter->seq, ": %lx : ", field->ip);
	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return seq_state(&iter->seq);
}

static enum print_line_t trace_print_print(struct trace_iterator *iter, int flags,
					struct trace_event *)
{
	auto *field = entry_as<struct print_entry>(iter, TRACE_PRINT);

	seq_print_ip_sym(&iter->seq, field->ip, flags);
	trace_seq_printf(&iter->seq, ": %s", field->buf);
	return seq_state(&iter->seq);
}

static enum print_line_t trace_print_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct print_entry>(iter, TRACE_PRINT);

	trace_seq_printf(&iter->seq, "# %lx %s", field->ip, field->buf);
	return seq_state(&iter->seq);
}

// This function and the two after it print the message alone, without the address. None of the
// three is placed in an event table below.
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter)
{
	auto *field = entry_as<struct bputs_entry>(iter, TRACE_BPUTS);

	trace_seq_puts(&iter->seq, field->str);
	return seq_state(&iter->seq);
}

enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter)
{
	auto *field = entry_as<struct bprint_entry>(iter, TRACE_BPRINT);

	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return seq_state(&iter->seq);
}

enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter)
{
	auto *field = entry_as<struct print_entry>(iter, TRACE_PRINT);

	trace_seq_puts(&iter->seq, field->buf);
	return seq_state(&iter->seq);
}

// ---- registration of the built-in printers

// A static record printer: its table of output functions (null ones get the default) and its event.
#define BUILTIN_EVENT(name, etype, ...)                                                     \
	static struct trace_event_functions name##_funcs = { __VA_ARGS__ };                 \
	static struct trace_event name##_event = {                                          \
		.node = {}, .list = {}, .type = (etype), .funcs = &name##_funcs,            \
	}

BUILTIN_EVENT(trace_fn, TRACE_FN, .trace = trace_fn_trace, .raw = trace_fn_raw, .hex = trace_fn_hex,
	      .binary = trace_fn_bin);
BUILTIN_EVENT(trace_ctx, TRACE_CTX, .trace = trace_ctx_print, .raw = trace_ctx_raw,
	      .hex = trace_ctx_hex, .binary = trace_ctxwake_bin);
BUILTIN_EVENT(trace_wake, TRACE_WAKE, .trace = trace_wake_print, .raw = trace_wake_raw,
	      .hex = trace_wake_hex, .binary = trace_ctxwake_bin);
// Just the text form is given for stacks. Registration puts trace_nop_print into the other three
// slots, so the raw form of a stack record is its type number.
BUILTIN_EVENT(trace_stack, TRACE_STACK, .trace = trace_stack_print);
BUILTIN_EVENT(trace_user_stack, TRACE_USER_STACK, .trace = trace_user_stack_print);
BUILTIN_EVENT(trace_bputs, TRACE_BPUTS, .trace = trace_bputs_print, .raw = trace_bputs_raw);
BUILTIN_EVENT(trace_bprint, TRACE_BPRINT, .trace = trace_bprint_print, .raw = trace_bprint_raw);
BUILTIN_EVENT(trace_print, TRACE_PRINT, .trace = trace_print_print, .raw = trace_print_raw);

static struct trace_event *const events[] = {
	&trace_fn_event,    &trace_ctx_event,   &trace_wake_event,  &trace_stack_event,
	&trace_user_stack_event, &trace_bputs_event, &trace_bprint_event, &trace_print_event,
};

static int __init init_events(void)
{
	for (struct trace_event *event : events) {
		// 0 means refused. The loop goes on, so one refused event does not cost the others their
		// printers, and the init call still returns 0.
		if (!register_ftrace_event(event)) {
			printk(KERN_WARNING "event %d failed to register\n", event->type);
			WARN_ON_ONCE(1);
		}
	}
	return 0;
}
early_initcall(init_events);
