// Terminal input auditing: what N_TTY hands to a process's reads is gathered per thread group and
// written as hexadecimal TTY records, one per terminal and mode, flushed at the end of each
// canonical line, when the buffer fills, on request and at exit. A byte pushed with TIOCSTI gets a
// record of its own.
#include <norvo/audit.h>
#include <norvo/tty_audit.h>
#include <norvo/tty.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/user_namespace.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <asm/atomic.h>

extern "C" {

// A full buffer becomes one record: 4096 bytes, written as 8192 hex digits.
#define TTY_AUDIT_BUF_SIZE 4096

// Shared by the threads of a group through signal->tty_audit_buf. That pointer owns one reference,
// and each user takes another under siglock before touching the mutex.
struct tty_audit_buf {
	atomic_t count;
	struct mutex mutex; // guards the rest
	int major, minor; // the terminal the data came from
	unsigned icanon : 1; // read in canonical mode
	// Bytes at the start of data not yet logged. Below TTY_AUDIT_BUF_SIZE whenever the mutex is
	// free, because a full buffer is pushed at once.
	size_t valid;
	unsigned char *data;
};

// The initial reference becomes the one owned by the signal struct once the buffer is installed
// there.
static struct tty_audit_buf *tty_audit_buf_alloc(int major, int minor, bool icanon)
{
	struct tty_audit_buf *buf = (struct tty_audit_buf *)kmalloc(sizeof(*buf), GFP_KERNEL);

	if (!buf)
		goto err;
	buf->data = (unsigned char *)kmalloc(TTY_AUDIT_BUF_SIZE, GFP_KERNEL);
	if (!buf->data)
		goto err_buf;
	atomic_set(&buf->count, 1);
	mutex_init(&buf->mutex);
	buf->major = major;
	buf->minor = minor;
	buf->icanon = icanon;
	buf->valid = 0;
	return buf;
err_buf:
	kfree(buf);
err:
	return NULL;
}

static void tty_audit_buf_free(struct tty_audit_buf *buf)
{
	// Freeing logs nothing, so bytes still held here would be lost: push before dropping the last
	// reference.
	WARN_ON(buf->valid != 0);
	kfree(buf->data);
	kfree(buf);
}

static void tty_audit_buf_put(struct tty_audit_buf *buf)
{
	if (atomic_dec_and_test(&buf->count))
		tty_audit_buf_free(buf);
}

// The buffer doesn't record whose input it holds. The record names the current task, so a push has
// to come from the group that read the data.
static void tty_audit_log(const char *description, int major, int minor,
			  const unsigned char *data, size_t size)
{
	struct audit_buffer *ab;
	struct task_struct *tsk = current;
	char name[TASK_COMM_LEN];

	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_TTY);
	if (!ab)
		return;
	// Ids are translated to the initial user namespace, so records from different namespaces can
	// be compared.
	audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=",
			 description, (unsigned)pid_nr(task_pid(tsk)),
			 from_kuid(&init_user_ns, current_uid()),
			 from_kuid(&init_user_ns, tsk->loginuid), tsk->sessionid, major, minor);
	get_task_comm(name, tsk);
	// A process can choose its own name, with spaces or quotes in it; this helper encodes such
	// names so that they can't be taken for further fields.
	audit_log_untrustedstring(ab, name);
	audit_log_format(ab, " data=");
	audit_log_n_hex(ab, data, size);
	audit_log_end(ab);
}

// Mutex held. Emptied whether or not a record could be written.
static void tty_audit_buf_push(struct tty_audit_buf *buf)
{
	if (buf->valid == 0)
		return;
	if (audit_enabled)
		tty_audit_log("tty", buf->major, buf->minor, buf->data, buf->valid);
	buf->valid = 0;
}

static int tty_audit_major(const struct tty_struct *tty)
{
	return tty->driver->major;
}

static int tty_audit_minor(const struct tty_struct *tty)
{
	// With minor_start 64, the line with index 3 is minor 67.
	return tty->driver->minor_start + tty->index;
}

void __tty_audit_exit(void)
{
	struct tty_audit_buf *buf;

	spin_lock_irq(&current->sighand->siglock);
	buf = current->signal->tty_audit_buf;
	// Clearing the pointer under siglock takes over its reference, which the put below drops. A
	// thread that fetched the buffer earlier keeps it alive through its own.
	current->signal->tty_audit_buf = NULL;
	spin_unlock_irq(&current->sighand->siglock);
	if (!buf)
		return;
	mutex_lock(&buf->mutex);
	tty_audit_buf_push(buf);
	mutex_unlock(&buf->mutex);
	tty_audit_buf_put(buf);
}

notrace void tty_audit_fork(struct signal_struct *sig)
{
	// The parent's own setting: only its own requests change it, and it is making this fork.
	sig->audit_tty = current->signal->audit_tty;
	// Only the two settings are copied; the parent's buffer isn't shared with the child.
	sig->audit_tty_log_passwd = current->signal->audit_tty_log_passwd;
}

void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
	struct tty_audit_buf *buf;
	int major = tty_audit_major(tty), minor = tty_audit_minor(tty);
	unsigned auditing;

	spin_lock_irq(&current->sighand->siglock);
	auditing = current->signal->audit_tty;
	buf = current->signal->tty_audit_buf;
	// The reference must be taken before siglock is released, or an exit could detach and free the
	// buffer in between.
	if (buf)
		atomic_inc(&buf->count);
	spin_unlock_irq(&current->sighand->siglock);
	if (buf) {
		mutex_lock(&buf->mutex);
		// Pending input of this terminal is logged first, so the records keep the order of events.
		// Input from another terminal stays buffered.
		if (buf->major == major && buf->minor == minor)
			tty_audit_buf_push(buf);
		mutex_unlock(&buf->mutex);
		tty_audit_buf_put(buf);
	}
	if (auditing && audit_enabled)
		tty_audit_log("ioctl=TIOCSTI", major, minor, (const unsigned char *)&ch, 1);
}

// Pushes whatever terminal the data came from. Returns -EPERM with auditing off, and 0 when there
// is no buffer yet.
int tty_audit_push_current(void)
{
	struct tty_audit_buf *buf;
	struct task_struct *tsk = current;

	spin_lock_irq(&tsk->sighand->siglock);
	if (!tsk->signal->audit_tty) {
		spin_unlock_irq(&tsk->sighand->siglock);
		return -EPERM;
	}
	buf = tsk->signal->tty_audit_buf;
	if (buf)
		atomic_inc(&buf->count);
	spin_unlock_irq(&tsk->sighand->siglock);
	if (!buf)
		return 0;
	mutex_lock(&buf->mutex);
	tty_audit_buf_push(buf);
	mutex_unlock(&buf->mutex);
	tty_audit_buf_put(buf);
	return 0;
}

// The group's buffer with a reference, made on first use; none while auditing is off.
static struct tty_audit_buf *tty_audit_buf_get(struct tty_struct *tty, bool icanon)
{
	struct tty_audit_buf *buf = NULL, *buf2 = NULL;

	spin_lock_irq(&current->sighand->siglock);
	if (!current->signal->audit_tty)
		goto out;
	buf = current->signal->tty_audit_buf;
	if (buf) {
		atomic_inc(&buf->count);
		goto out;
	}
	// The allocation may sleep, which a spinlock forbids. The setting and the pointer can change
	// meanwhile, so both are read again afterwards.
	spin_unlock_irq(&current->sighand->siglock);

	buf2 = tty_audit_buf_alloc(tty_audit_major(tty), tty_audit_minor(tty), icanon);
	if (!buf2) {
		audit_log_lost("out of memory in TTY auditing");
		return NULL;
	}

	spin_lock_irq(&current->sighand->siglock);
	if (!current->signal->audit_tty)
		goto out;
	buf = current->signal->tty_audit_buf;
	if (!buf) {
		current->signal->tty_audit_buf = buf2;
		buf = buf2;
		buf2 = NULL;
	}
	// A newly installed buffer now counts 2: one for the signal struct, one for the caller.
	atomic_inc(&buf->count);
out:
	if (!current->signal->audit_tty)
		buf = NULL;
	spin_unlock_irq(&current->sighand->siglock);
	// Another thread installed its buffer first, or auditing was switched off. The spare was never
	// published and is empty, so it needs no put.
	if (buf2)
		tty_audit_buf_free(buf2);
	return buf;
}

void __tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, bool icanon)
{
	struct tty_audit_buf *buf;
	int major, minor;

	if (unlikely(size == 0))
		return;
	// Input typed with echo off is a password unless the group asked to keep it.
	if (icanon && !L_ECHO(tty) && !current->signal->audit_tty_log_passwd)
		return;
	// Reads on a pty master return what the slave side wrote, which is output rather than typed
	// input.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return;
	buf = tty_audit_buf_get(tty, icanon);
	if (!buf)
		return;

	mutex_lock(&buf->mutex);
	major = tty_audit_major(tty);
	minor = tty_audit_minor(tty);
	// A record carries one terminal and one mode, so a change in either closes the pending one
	// before the buffer is relabelled.
	if (buf->major != major || buf->minor != minor || buf->icanon != icanon) {
		tty_audit_buf_push(buf);
		buf->major = major;
		buf->minor = minor;
		buf->icanon = icanon;
	}
	do {
		// With 4000 bytes pending and 200 to add, the first pass copies 96 and pushes a full
		// record; the second leaves 104 pending. Pushing at the limit keeps run above zero, so the
		// loop ends.
		size_t run = min(size, (size_t)TTY_AUDIT_BUF_SIZE - buf->valid);

		memcpy(buf->data + buf->valid, data, run);
		buf->valid += run;
		data = (const char *)data + run;
		size -= run;
		if (buf->valid == TTY_AUDIT_BUF_SIZE)
			tty_audit_buf_push(buf);
	} while (size != 0);
	mutex_unlock(&buf->mutex);
	tty_audit_buf_put(buf);
}

void __tty_audit_push(struct tty_struct *tty)
{
	struct tty_audit_buf *buf;

	spin_lock_irq(&current->sighand->siglock);
	if (!current->signal->audit_tty) {
		spin_unlock_irq(&current->sighand->siglock);
		return;
	}
	buf = current->signal->tty_audit_buf;
	if (buf)
		atomic_inc(&buf->count);
	spin_unlock_irq(&current->sighand->siglock);
	if (!buf)
		return;
	mutex_lock(&buf->mutex);
	// The buffer may have moved on to another terminal; its data then waits for its own flush.
	if (buf->major == tty_audit_major(tty) && buf->minor == tty_audit_minor(tty))
		tty_audit_buf_push(buf);
	mutex_unlock(&buf->mutex);
	tty_audit_buf_put(buf);
}
}
