// The kernel log: the ring of records, the continuation-line buffer, the storing path
// (vprintk_emit), the rendering of records as text, rate limits and the sizing of the buffer.
//
// logbuf_lock (a raw spin lock, always taken with interrupts off) protects the ring, every reader
// cursor, `cont` and the formatting buffer. It is the innermost lock of the log: console_sem may
// be held around it, and it is never held while a console driver runs.
//
// Ring invariants: records lie back to back, 4-byte aligned, between log_first_idx (oldest, with
// sequence number log_first_seq) and log_next_idx (where the next one goes). A record is never
// split: one that would not end at least a header's size before the end of the buffer is
// preceded by a zero header (the wrap marker) and written at offset 0. The oldest records are
// dropped to make room; readers notice by their sequence numbers.
#define MODULE_PARAM_PREFIX "printk."
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/cmdline.h>
#include <norvo/moduleparam.h>
#include <norvo/memblock.h>
#include <norvo/console.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/jiffies.h>
#include <norvo/semaphore.h>
#include <norvo/ratelimit.h>
#include <norvo/debug_locks.h>
#include <norvo/sched/clock.h>
#include <norvo/lockdep.h>
#include <norvo/sched.h>
#include "internal.h"

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

bool printk_time = true;
module_param_named(time, printk_time, bool, 0644);
bool ignore_loglevel;
module_param(ignore_loglevel, bool, 0644);
int oops_in_progress;
struct console *early_console;

static char __log_buf[__LOG_BUF_LEN] __aligned(LOG_ALIGN);
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;

DEFINE_RAW_SPINLOCK(logbuf_lock);
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 syslog_seq;
u32 syslog_idx;
enum log_flags syslog_prev;

unsigned int logbuf_cpu = UINT_MAX;
int recursion_bug;
struct printk_cont cont;

// Jiffies of the last forced reset of the log locks during an oops; meaningful only once one
// happened.
static unsigned long oops_timestamp;
static bool oops_locks_were_reset;

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The task a continuation line belongs to.
static inline struct task_struct *printk_task(void)
{
	return current;
}

// ---- the ring ---------------------------------------------------------------------------------

// The record at idx; a wrap marker there means the record at offset 0.
struct printk_log *log_from_idx(u32 idx)
{
	struct printk_log *msg = (struct printk_log *)(log_buf + idx);

	if (!msg->len)
		return (struct printk_log *)log_buf;
	return msg;
}

// The offset after the record at idx.
u32 log_next(u32 idx)
{
	struct printk_log *msg = (struct printk_log *)(log_buf + idx);

	if (!msg->len) {
		msg = (struct printk_log *)log_buf;
		return msg->len;
	}
	return idx + msg->len;
}

// Whether msg_size bytes fit, with room for a wrap marker behind them.
static bool logbuf_has_space(u32 msg_size, bool empty)
{
	u32 free;

	if (log_next_idx > log_first_idx || empty)
		free = max(log_buf_len - log_next_idx, log_first_idx);
	else
		free = log_first_idx - log_next_idx;
	return free >= msg_size + sizeof(struct printk_log);
}

static int log_make_free_space(u32 msg_size)
{
	lockdep_assert_held(&logbuf_lock);
	while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}
	if (logbuf_has_space(msg_size, log_first_seq == log_next_seq))
		return 0;
	return -ENOMEM;
}

static u32 msg_used_size(u32 text_len, u32 dict_len, u32 *pad_len)
{
	u32 size = sizeof(struct printk_log) + text_len + dict_len;

	*pad_len = (-size) & (LOG_ALIGN - 1);
	return size + *pad_len;
}

static const char trunc_msg[] = "<truncated>";

// Shrinks a message that does not fit even into an empty ring: at most a quarter of the ring for
// the text, the marker behind it, no dictionary.
static u32 truncate_msg(u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len)
{
	u32 max_text_len = log_buf_len / 4;

	if (*text_len > max_text_len)
		*text_len = max_text_len;
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	*dict_len = 0;
	return msg_used_size(*text_len + *trunc_msg_len, 0, pad_len);
}

// Stores one record; returns the stored text length (0 when nothing could be stored).
u32 log_store(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict, u16 dict_len,
	      const char *text, u16 text_len)
{
	struct printk_log *msg;
	u32 size, pad_len;
	u16 trunc_msg_len = 0;

	lockdep_assert_held(&logbuf_lock);
	size = msg_used_size(text_len, dict_len, &pad_len);
	if (log_make_free_space(size)) {
		size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
		if (log_make_free_space(size))
			return 0;
	}

	if (log_next_idx + size + sizeof(struct printk_log) > log_buf_len) {
		memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
		log_next_idx = 0;
	}

	msg = (struct printk_log *)(log_buf + log_next_idx);
	char *body = (char *)msg + sizeof(*msg);
	memcpy(body, text, text_len);
	if (trunc_msg_len)
		memcpy(body + text_len, trunc_msg, trunc_msg_len);
	msg->text_len = text_len + trunc_msg_len;
	memcpy(body + msg->text_len, dict, dict_len);
	msg->dict_len = dict_len;
	msg->facility = facility;
	msg->level = level & 7;
	msg->flags = flags & 0x1f;
	msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
	memset(body + msg->text_len + dict_len, 0, pad_len);
	msg->len = size;

	log_next_idx += msg->len;
	log_next_seq++;
	return msg->text_len;
}

// ---- the continuation buffer ------------------------------------------------------------------

// Stores the held line. If the consoles have printed part of it already, the record is marked so
// that they skip it, and the buffer stays until the console path has printed the rest.
static void cont_flush(enum log_flags flags)
{
	lockdep_assert_held(&logbuf_lock);
	if (cont.flushed || cont.len == 0)
		return;

	if (cont.cons) {
		log_store(cont.facility, cont.level, flags | LOG_NOCONS, cont.ts_nsec, NULL, 0, cont.buf, cont.len);
		cont.flags = flags;
		cont.flushed = true;
	} else {
		log_store(cont.facility, cont.level, flags, 0, NULL, 0, cont.buf, cont.len);
		cont.len = 0;
	}
}

// Appends a fragment; false when the caller must store it as a record of its own.
static bool cont_add(int facility, int level, const char *text, size_t len)
{
	lockdep_assert_held(&logbuf_lock);
	if (cont.len && cont.flushed)
		return false;

	if (cont.len + len > sizeof(cont.buf)) {
		cont_flush(LOG_CONT);
		return false;
	}

	if (!cont.len) {
		cont.facility = facility;
		cont.level = level;
		cont.owner = printk_task();
		cont.ts_nsec = local_clock();
		cont.flags = (enum log_flags)0;
		cont.cons = 0;
		cont.flushed = false;
	}

	memcpy(cont.buf + cont.len, text, len);
	cont.len += len;

	// Long lines are stored early so that the consoles need not wait for the end of the line.
	if (cont.len > (sizeof(cont.buf) * 80) / 100)
		cont_flush(LOG_CONT);
	return true;
}

// ---- storing ----------------------------------------------------------------------------------

// The level character of a recognised level marker, else 0.
static char printk_get_level(const char *text)
{
	if (text[0] != KERN_SOH_ASCII)
		return 0;
	switch (text[1]) {
	case '0' ... '7':
	case 'd':
		return text[1];
	default:
		return 0;
	}
}

// Called on recursion during an oops: the interrupted instance holds the log locks and will never
// release them. Reset them, but at most once per 30 seconds, so that a CPU that really holds them
// is not trampled over and over.
static void zap_locks(void)
{
	if (oops_locks_were_reset && time_after_eq(jiffies, oops_timestamp) &&
	    !time_after(jiffies, oops_timestamp + 30 * HZ))
		return;

	oops_timestamp = jiffies;
	oops_locks_were_reset = true;
	// Lock debugging would take the reset locks for broken ones and report them.
	debug_locks_off();
	raw_spin_lock_init(&logbuf_lock);
	sema_init(&console_sem, 1);
}

asmlinkage int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
			    va_list args)
{
	static char textbuf[LOG_LINE_MAX];
	char *text = textbuf;
	size_t text_len;
	enum log_flags lflags = (enum log_flags)0;
	unsigned long flags;
	unsigned int this_cpu;
	int printed_len = 0;
	bool in_sched = false;

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	local_irq_save(flags);
	this_cpu = smp_processor_id();

	// A printk from inside the storing path on this CPU (a fault while formatting, say) would
	// deadlock on logbuf_lock: store nothing and leave a note for the next call. While an oops
	// is being reported its output matters more than the lock, so the locks are reset instead.
	if (unlikely(logbuf_cpu == this_cpu)) {
		if (!oops_in_progress) {
			recursion_bug = 1;
			local_irq_restore(flags);
			return 0;
		}
		zap_locks();
	}

	raw_spin_lock(&logbuf_lock);
	logbuf_cpu = this_cpu;

	if (unlikely(recursion_bug)) {
		static const char recursion_msg[] = "BUG: recent printk recursion!";

		recursion_bug = 0;
		printed_len += log_store(0, LOGLEVEL_CRIT, LOG_PREFIX | LOG_NEWLINE, 0, NULL, 0, recursion_msg,
					 sizeof(recursion_msg) - 1);
	}

	text_len = vscnprintf(text, sizeof(textbuf), fmt, args);

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		lflags |= LOG_NEWLINE;
	}

	// A level marker is kernel syntax; in other facilities' text it is ordinary text.
	if (facility == 0) {
		char kern_level = printk_get_level(text);

		if (kern_level) {
			if (kern_level != 'd' && level == LOGLEVEL_DEFAULT)
				level = kern_level - '0';
			lflags |= LOG_PREFIX;
			text_len -= 2;
			text += 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;

	if (dict) {
		lflags |= LOG_PREFIX | LOG_NEWLINE;
		// The record's lengths are 16 bits wide: cut a dictionary that would carry the whole
		// record past them, rather than let its length wrap and break the ring.
		dictlen = min_t(size_t, dictlen, (U16_MAX & ~(LOG_ALIGN - 1)) - sizeof(struct printk_log) - text_len);
	}

	if (!(lflags & LOG_NEWLINE)) {
		// A fragment. A line still open from another task, or ended by this level marker,
		// is closed first.
		if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != printk_task()))
			cont_flush(LOG_NEWLINE);

		if (cont_add(facility, level, text, text_len))
			printed_len += text_len;
		else
			printed_len += log_store(facility, level, lflags | LOG_CONT, 0, dict, dictlen, text, text_len);
	} else {
		bool stored = false;

		// A complete line: it ends the open line if it continues it, else it follows it.
		if (cont.len) {
			if (cont.owner == printk_task() && !(lflags & LOG_PREFIX))
				stored = cont_add(facility, level, text, text_len);
			cont_flush(LOG_NEWLINE);
		}

		if (stored)
			printed_len += text_len;
		else
			printed_len += log_store(facility, level, lflags, 0, dict, dictlen, text, text_len);
	}

	logbuf_cpu = UINT_MAX;
	raw_spin_unlock(&logbuf_lock);
	local_irq_restore(flags);

	// The scheduler must not take console_sem (its release may wake a task); its messages are
	// printed by the next caller.
	if (!in_sched) {
		if (console_trylock_for_printk())
			console_unlock();
	}

	return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, NULL, 0, fmt, args);
}

asmlinkage int vprintk(const char *fmt, va_list args)
{
	return vprintk_default(fmt, args);
}

asmlinkage int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

// The formatting entry printk uses on each CPU (debuggers and NMI reporting divert it).
DEFINE_PER_CPU(printk_func_t, printk_func) = vprintk_default;

asmlinkage int printk(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	preempt_disable();
	r = this_cpu_read(printk_func)(fmt, args);
	preempt_enable();
	va_end(args);
	return r;
}
EXPORT_SYMBOL(printk);

// Straight to the early console, bypassing the log: for code that runs before the log can be
// trusted or must not touch its locks.
asmlinkage void early_printk(const char *fmt, ...)
{
	va_list ap;
	char buf[512];
	int n;

	if (!early_console)
		return;

	va_start(ap, fmt);
	n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
}

// ---- rendering --------------------------------------------------------------------------------

// "[seconds.microseconds] " with the seconds at least five wide; with buf NULL only counts.
size_t print_time(u64 ts, char *buf)
{
	if (!printk_time)
		return 0;

	unsigned long rem_nsec = ts % 1000000000;
	ts /= 1000000000;
	if (!buf)
		return snprintf(NULL, 0, "[%5lu.000000] ", (unsigned long)ts);
	return snprintf(buf, PREFIX_MAX, "[%5lu.%06lu] ", (unsigned long)ts, rem_nsec / 1000);
}

size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf)
{
	size_t len = 0;
	unsigned int prefix = (msg->facility << 3) | msg->level;

	if (syslog) {
		if (buf) {
			len += snprintf(buf, PREFIX_MAX, "<%u>", prefix);
		} else {
			len += 3;
			if (prefix > 999)
				len += 3;
			else if (prefix > 99)
				len += 2;
			else if (prefix > 9)
				len++;
		}
	}

	len += print_time(msg->ts_nsec, buf ? buf + len : NULL);
	return len;
}

// Renders a record as lines of text, each with a prefix, into buf (or, with buf NULL, only counts
// the bytes). `prev` holds the flags of the record this reader rendered before: a record that
// continues a line printed without its newline gets no prefix. Rendering stops at the first line
// that does not fit whole.
size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog, char *buf, size_t size)
{
	const char *text = log_text(msg);
	size_t text_size = msg->text_len;
	bool prefix = true;
	bool newline = true;
	size_t len = 0;

	if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
		prefix = false;

	if (msg->flags & LOG_CONT) {
		if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
			prefix = false;
		if (!(msg->flags & LOG_NEWLINE))
			newline = false;
	}

	do {
		const char *next = (const char *)memchr(text, '\n', text_size);
		size_t text_len;

		if (next) {
			text_len = next - text;
			next++;
			text_size -= next - text;
		} else {
			text_len = text_size;
		}

		if (buf) {
			if (print_prefix(msg, syslog, NULL) + text_len + 1 >= size - len)
				break;
			if (prefix)
				len += print_prefix(msg, syslog, buf + len);
			memcpy(buf + len, text, text_len);
			len += text_len;
			if (next || newline)
				buf[len++] = '\n';
		} else {
			if (prefix)
				len += print_prefix(msg, syslog, NULL);
			len += text_len;
			if (next || newline)
				len++;
		}

		prefix = true;
		text = next;
	} while (text);

	return len;
}

// ---- rate limits ------------------------------------------------------------------------------

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}

// True, and *caller_jiffies set to now, when the caller never printed or its last message is more
// than interval_msecs old.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
		return false;

	*caller_jiffies = jiffies;
	return true;
}

// ---- the buffer and its boot options ----------------------------------------------------------

char *log_buf_addr_get(void)
{
	return log_buf;
}

u32 log_buf_len_get(void)
{
	return log_buf_len;
}

u32 new_log_buf_len;

// A requested size is rounded up to a power of two and kept only if it grows the buffer.
static void __init log_buf_len_update(unsigned long long size)
{
	unsigned long long p = 1;

	if (!size)
		return;
	while (p < size)
		p <<= 1;
	// Beyond 2 GiB it could neither be addressed nor allocated: as good as no request.
	if (p > (1ULL << 31))
		return;
	if (p > log_buf_len)
		new_log_buf_len = p;
}

static int __init log_buf_len_setup(char *str)
{
	if (str)
		log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

#define __LOG_CPU_MAX_BUF_LEN 4096

// Machines with many CPUs log a lot at boot: grow the buffer by a page per extra CPU when that
// adds more than half the static size.
static void __init log_buf_add_cpu(void)
{
	unsigned int cpu_extra;

	if (num_possible_cpus() == 1)
		return;

	cpu_extra = (num_possible_cpus() - 1) * __LOG_CPU_MAX_BUF_LEN;
	if (cpu_extra <= __LOG_BUF_LEN / 2)
		return;

	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", __LOG_CPU_MAX_BUF_LEN);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
	log_buf_len_update(cpu_extra + __LOG_BUF_LEN);
}

// Keep the log above the ISA DMA zone; any node, anywhere the kernel can reach.
#define LOG_BUF_ALLOC_LOW_LIMIT 0x1000000
#define LOG_BUF_ALLOC_ACCESSIBLE 0
#define LOG_BUF_ALLOC_ANY_NODE (-1)

// Replaces the static buffer by a larger one (called once early and once late in start-up). The
// static buffer's contents are copied to the start of the new one, so every offset stays valid.
void __init setup_log_buf(int early)
{
	unsigned long flags;
	char *new_log_buf = NULL;
	int free;

	if (log_buf != __log_buf)
		return;

	if (!early && !new_log_buf_len)
		log_buf_add_cpu();

	if (!new_log_buf_len)
		return;

	// The size comes from the command line and may exceed the memory there is, on the early
	// call too: the static buffer serves on, and the request is dropped so that the late call
	// does not try (and report) it again.
	new_log_buf = (char *)memblock_virt_alloc_try_nid_nopanic(new_log_buf_len, LOG_ALIGN,
								  LOG_BUF_ALLOC_LOW_LIMIT,
								  LOG_BUF_ALLOC_ACCESSIBLE,
								  LOG_BUF_ALLOC_ANY_NODE);
	if (unlikely(!new_log_buf)) {
		pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
		new_log_buf_len = 0;
		return;
	}

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	log_buf_len = new_log_buf_len;
	log_buf = new_log_buf;
	new_log_buf_len = 0;
	free = __LOG_BUF_LEN - log_next_idx;
	memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	pr_info("log_buf_len: %d bytes\n", (int)log_buf_len);
	pr_info("early log buf free: %d(%d%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

static int __init ignore_loglevel_setup(char *str)
{
	(void)str;
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);
