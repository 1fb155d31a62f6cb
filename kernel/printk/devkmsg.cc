// /dev/kmsg as functions: the structured line of one record, the per-reader cursor, and the
// parser of written lines.
//
// A reader's cursor is its own (the file's lock serialises its reads); the ring is read under
// logbuf_lock, which is dropped before the line is copied out.
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/spinlock.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/poll.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/uio.h>
#include "devkmsg.h"
#include "syslog.h"

// Output that stops, whole characters only, when the next one would not fit.
struct line_out {
	char *buf;
	size_t size; // bytes usable, one kept back for the closing newline
	size_t len;
	bool full;

	void put(const char *s, size_t n)
	{
		if (full || len + n > size) {
			full = true;
			return;
		}
		memcpy(buf + len, s, n);
		len += n;
	}
	void put_escaped(unsigned char c)
	{
		if (c < ' ' || c >= 127 || c == '\\') {
			char esc[4] = { '\\', 'x', hex_asc_hi(c), hex_asc_lo(c) };
			put(esc, 4);
		} else {
			put((const char *)&c, 1);
		}
	}
};

size_t devkmsg_format(const struct printk_log *msg, u64 seq, enum log_flags prev, char *buf, size_t size)
{
	char header[64];
	char cont = '-';

	if (!size)
		return 0;

	if ((msg->flags & LOG_CONT) && !(prev & LOG_CONT))
		cont = 'c';
	else if ((msg->flags & LOG_CONT) || ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX)))
		cont = '+';

	struct line_out o = { buf, size - 1, 0, false };
	int n = scnprintf(header, sizeof(header), "%u,%llu,%llu,%c;", (msg->facility << 3) | msg->level,
			  (unsigned long long)seq, (unsigned long long)(msg->ts_nsec / 1000), cont);
	o.put(header, n);

	const char *text = log_text(msg);
	for (u16 i = 0; i < msg->text_len; i++)
		o.put_escaped(text[i]);
	o.put("\n", 1);

	if (msg->dict_len) {
		const char *dict = log_dict(msg);
		bool line = true;

		for (u16 i = 0; i < msg->dict_len; i++) {
			unsigned char c = dict[i];

			if (line) {
				o.put(" ", 1);
				line = false;
			}
			if (c == '\0') {
				o.put("\n", 1);
				line = true;
				continue;
			}
			o.put_escaped(c);
		}
		o.put("\n", 1);
	}

	// Cut short: the line still ends with a newline (the byte kept back).
	if (o.full && (o.len == 0 || buf[o.len - 1] != '\n'))
		buf[o.len++] = '\n';
	return o.len;
}

void devkmsg_user_init(struct devkmsg_user *user)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	user->seq = log_first_seq;
	user->idx = log_first_idx;
	user->prev = (enum log_flags)0;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

ssize_t devkmsg_read_record(struct devkmsg_user *user, char *buf, size_t count, log_copy_t copy)
{
	unsigned long flags;
	size_t len;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	// No new record is -EAGAIN: devkmsg_read waits for one unless the file is non-blocking.
	if (user->seq == log_next_seq) {
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		return -EAGAIN;
	}
	if (log_cursor_resync(&user->seq, &user->idx)) {
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		return -EPIPE;
	}

	struct printk_log *msg = log_from_idx(user->idx);
	len = devkmsg_format(msg, user->seq, user->prev, user->buf, sizeof(user->buf));
	user->prev = (enum log_flags)msg->flags;
	user->idx = log_next(user->idx);
	user->seq++;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	if (len > count)
		return -EINVAL;
	if (copy(buf, user->buf, len))
		return -EFAULT;
	return len;
}

loff_t devkmsg_seek(struct devkmsg_user *user, loff_t offset, int whence)
{
	unsigned long flags;
	loff_t ret = 0;

	if (offset)
		return -ESPIPE;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	switch (whence) {
	case SEEK_SET:
		user->seq = log_first_seq;
		user->idx = log_first_idx;
		break;
	case SEEK_DATA:
		user->seq = clear_seq;
		user->idx = clear_idx;
		break;
	case SEEK_END:
		user->seq = log_next_seq;
		user->idx = log_next_idx;
		break;
	default:
		ret = -EINVAL;
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return ret;
}

bool devkmsg_pending(struct devkmsg_user *user, bool *lost)
{
	unsigned long flags;
	bool pending;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	pending = user->seq < log_next_seq;
	*lost = user->seq < log_first_seq;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return pending;
}

// The record keeps the facility in one byte.
#define DEVKMSG_FACILITY_MAX 255

int devkmsg_parse_prefix(const char *line, int *facility, int *level)
{
	unsigned long u = 0;
	bool too_big = false;
	const char *p = line + 1;

	if (line[0] != '<' || !isdigit(*p))
		return 0;
	for (; isdigit(*p); p++) {
		// Once past the largest valid value the number is only skipped, never wrapped.
		if (!too_big) {
			u = u * 10 + (*p - '0');
			too_big = u > (DEVKMSG_FACILITY_MAX << 3 | 7);
		}
	}
	if (*p != '>')
		return 0;
	// Narrowing such a facility into the record's byte would forge another one (even the
	// kernel's): refuse the line instead.
	if (too_big)
		return -EINVAL;

	*level = u & 7;
	if (u >> 3)
		*facility = u >> 3;
	return p + 1 - line;
}

ssize_t devkmsg_write_text(const char *text, size_t len)
{
	char line[LOG_LINE_MAX + 1];
	int facility = 1; // user
	int level = default_message_loglevel;
	int skip;

	if (len > LOG_LINE_MAX)
		return -EINVAL;
	memcpy(line, text, len);
	line[len] = '\0';

	skip = devkmsg_parse_prefix(line, &facility, &level);
	if (skip < 0)
		return skip;
	printk_emit(facility, level, NULL, 0, "%s", line + skip);
	return len;
}

// ---- the file operations ----

static unsigned long devkmsg_copy_user(void *to, const void *from, unsigned long n)
{
	return copy_to_user((void __user *)to, from, n);
}

static ssize_t devkmsg_write(struct kiocb *, struct iov_iter *from)
{
	size_t len = iov_iter_count(from);
	char *buf;
	ssize_t ret;

	if (len > LOG_LINE_MAX)
		return -EINVAL;
	buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_iter(buf, len, from) != len) {
		kfree(buf);
		return -EFAULT;
	}
	ret = devkmsg_write_text(buf, len);
	kfree(buf);
	return ret;
}

static bool devkmsg_has_record(struct devkmsg_user *user)
{
	bool lost;

	return devkmsg_pending(user, &lost);
}

static ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	ssize_t ret;

	if (!user)
		return -EBADF;
	ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;
	for (;;) {
		ret = devkmsg_read_record(user, (__force char *)buf, count, devkmsg_copy_user);
		if (ret != -EAGAIN || (file->f_flags & O_NONBLOCK))
			break;
		ret = wait_event_interruptible(log_wait, devkmsg_has_record(user));
		if (ret)
			break;
	}
	mutex_unlock(&user->lock);
	return ret;
}

static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;

	if (!user)
		return -EBADF;
	return devkmsg_seek(user, offset, whence);
}

static unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
	struct devkmsg_user *user = (struct devkmsg_user *)file->private_data;
	unsigned int ret = 0;
	bool lost;

	if (!user)
		return POLLERR | POLLNVAL;
	poll_wait(file, &log_wait, wait);
	if (devkmsg_pending(user, &lost)) {
		ret = POLLIN | POLLRDNORM;
		if (lost)
			ret |= POLLERR | POLLPRI;
	}
	return ret;
}

static int devkmsg_open(struct inode *, struct file *file)
{
	struct devkmsg_user *user;
	int err;

	// Writers need no reader state and no permission.
	if ((file->f_flags & O_ACCMODE) == O_WRONLY)
		return 0;
	err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, false);
	if (err)
		return err;
	user = (struct devkmsg_user *)kmalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;
	mutex_init(&user->lock);
	devkmsg_user_init(user);
	file->private_data = user;
	return 0;
}

static int devkmsg_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

const struct file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write_iter = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};
