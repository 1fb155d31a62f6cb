// The syslog cursor and clear cursor, and the syslog actions as they work on the log: reading
// from the cursor (in pieces if need be), reading the newest text, clearing, the console level
// actions and the size queries.
//
// Cursors move only under logbuf_lock (taken with interrupts saved: readers run at start-up too); the lock is dropped around every copy out, so the log may
// move on meanwhile and each reader re-checks for lost records after retaking it.
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/spinlock.h>
#include <norvo/lockdep.h>
#include <norvo/capability.h>
#include <norvo/irq_work.h>
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/wait.h>
#include "readers.h"
#include "syslog.h"

u64 clear_seq;
u32 clear_idx;
u32 syslog_partial;

int saved_console_loglevel = -1;
int dmesg_restrict;

unsigned long log_copy_kernel(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

// Resyncs the syslog cursor after lost records; a partial read of a lost record is forgotten.
static void syslog_cursor_resync(void)
{
	lockdep_assert_held(&logbuf_lock);
	if (log_cursor_resync(&syslog_seq, &syslog_idx)) {
		syslog_prev = (enum log_flags)0;
		syslog_partial = 0;
	}
}

int syslog_print(char *buf, int size, log_copy_t copy)
{
	char text[LOG_LINE_MAX + PREFIX_MAX];
	unsigned long flags;
	int len = 0;

	while (size > 0) {
		size_t n, skip;

		raw_spin_lock_irqsave(&logbuf_lock, flags);
		syslog_cursor_resync();
		if (syslog_seq == log_next_seq) {
			raw_spin_unlock_irqrestore(&logbuf_lock, flags);
			break;
		}

		skip = syslog_partial;
		struct printk_log *msg = log_from_idx(syslog_idx);
		n = msg_print_text(msg, syslog_prev, true, text, sizeof(text));
		if (n - syslog_partial <= (size_t)size) {
			// The rest of the record fits: return it and move on.
			syslog_idx = log_next(syslog_idx);
			syslog_seq++;
			syslog_prev = (enum log_flags)msg->flags;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			// Not even this record fits: return its start, the rest comes next time.
			n = size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);

		if (!n)
			break;
		if (copy(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += n;
		size -= n;
		buf += n;
	}
	return len;
}

int syslog_print_all(char *buf, int size, bool clear, log_copy_t copy)
{
	char text[LOG_LINE_MAX + PREFIX_MAX];
	unsigned long flags;
	int len = 0;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	if (buf) {
		enum log_flags prev = (enum log_flags)0;
		u64 seq, next_seq;
		u32 idx;

		log_cursor_resync(&clear_seq, &clear_idx);

		seq = clear_seq;
		idx = clear_idx;
		while (seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(idx);

			len += msg_print_text(msg, prev, true, NULL, 0);
			prev = (enum log_flags)msg->flags;
			idx = log_next(idx);
			seq++;
		}

		// Only the newest records that fit.
		seq = clear_seq;
		idx = clear_idx;
		prev = (enum log_flags)0;
		while (len > size && seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(idx);

			len -= msg_print_text(msg, prev, true, NULL, 0);
			prev = (enum log_flags)msg->flags;
			idx = log_next(idx);
			seq++;
		}

		next_seq = log_next_seq;
		len = 0;
		while (len >= 0 && seq < next_seq) {
			struct printk_log *msg = log_from_idx(idx);
			int textlen = msg_print_text(msg, prev, true, text, sizeof(text));

			idx = log_next(idx);
			seq++;
			prev = (enum log_flags)msg->flags;

			// After lost records the first one resumed gets its prefix back and may no longer
			// fit what was counted: never write past the caller's buffer.
			if (len + textlen > size)
				break;
			raw_spin_unlock_irqrestore(&logbuf_lock, flags);
			if (copy(buf + len, text, textlen))
				len = -EFAULT;
			else
				len += textlen;
			raw_spin_lock_irqsave(&logbuf_lock, flags);

			if (log_cursor_resync(&seq, &idx))
				prev = (enum log_flags)0;
		}
	}

	if (clear) {
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return len;
}

// The text (or, from /proc/kmsg, the records) not yet read at the syslog cursor.
static int syslog_size_unread(bool from_file)
{
	unsigned long flags;
	int n = 0;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	syslog_cursor_resync();
	if (from_file) {
		n = (int)(log_next_seq - syslog_seq);
	} else {
		enum log_flags prev = syslog_prev;
		u64 seq = syslog_seq;
		u32 idx = syslog_idx;

		while (seq < log_next_seq) {
			struct printk_log *msg = log_from_idx(idx);

			n += msg_print_text(msg, prev, true, NULL, 0);
			idx = log_next(idx);
			seq++;
			prev = (enum log_flags)msg->flags;
		}
		n -= syslog_partial;
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return n;
}

int syslog_action(int type, char *buf, int len, bool from_file, log_copy_t copy)
{
	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		return syslog_print(buf, len, copy);
	case SYSLOG_ACTION_READ_CLEAR:
	case SYSLOG_ACTION_READ_ALL:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR, copy);
	case SYSLOG_ACTION_CLEAR:
		syslog_print_all(NULL, 0, true, copy);
		return 0;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		// An explicit level ends any console-off period.
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD:
		return syslog_size_unread(from_file);
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len;
	default:
		return -EINVAL;
	}
}

// ---- waiting readers and the system call ----

DECLARE_WAIT_QUEUE_HEAD(log_wait);

// printk may run with scheduler locks held, so the wake-up itself happens later from an irq_work.
static void wake_up_klogd_work_func(struct irq_work *)
{
	wake_up_interruptible(&log_wait);
}

static DEFINE_IRQ_WORK(wake_up_klogd_work, wake_up_klogd_work_func);

void wake_up_klogd(void)
{
	// Pairs with the barrier in the sleeper's prepare_to_wait: either it sees the new record or
	// we see it queued.
	smp_mb();
	if (waitqueue_active(&log_wait))
		irq_work_queue(&wake_up_klogd_work);
}

// With dmesg_restrict off, anyone may read the whole log and ask its size; every other action
// needs the log capability.
static bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, bool from_file)
{
	// /proc/kmsg checked at open; only its open action is checked again.
	if (from_file && type != SYSLOG_ACTION_OPEN)
		return 0;
	if (syslog_action_restricted(type)) {
		if (capable(CAP_SYSLOG))
			return 0;
		if (capable(CAP_SYS_ADMIN)) {
			printk_once(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN "
				    "but no CAP_SYSLOG (deprecated).\n",
				    current->comm, current->pid);
			return 0;
		}
		return -EPERM;
	}
	return 0;
}

static unsigned long log_copy_user(void *to, const void *from, unsigned long n)
{
	return copy_to_user((void __user *)to, from, n);
}

static bool syslog_unread(void)
{
	unsigned long flags;
	bool unread;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	unread = syslog_seq != log_next_seq;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return unread;
}

int do_syslog(int type, char __user *buf, int len, bool from_file)
{
	int error = check_syslog_permissions(type, from_file);

	if (error)
		return error;
	switch (type) {
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(VERIFY_WRITE, buf, len))
			return -EFAULT;
		if (type == SYSLOG_ACTION_READ) {
			error = wait_event_interruptible(log_wait, syslog_unread());
			if (error)
				return error;
		}
		break;
	}
	return syslog_action(type, (__force char *)buf, len, from_file, log_copy_user);
}

SYSCALL_DEFINE3(syslog, int, type, char __user *, buf, int, len)
{
	return do_syslog(type, buf, len, false);
}
