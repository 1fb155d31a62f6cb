// Audit record construction: buffers with their time-stamp header, formatted and escaped text,
// the standard field groups, the backlog's back-pressure on writers and the rate limit.
#define pr_fmt(fmt) "audit: " fmt
#include "audit.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/netlink.h>
#include <norvo/timekeeping.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/mm_types.h>
#include <norvo/mm.h>
#include <norvo/rwsem.h>
#include <norvo/tty.h>
#include <norvo/namei.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <asm/atomic.h>

extern "C" {

// Text room a record starts with and grows by.
#define AUDIT_BUFSIZ 1024
static LIST_HEAD(audit_freelist);
static int audit_freelist_count;
static DEFINE_SPINLOCK(audit_freelist_lock);

// The rate counter and the backlog warning share this lock.
static DEFINE_SPINLOCK(audit_rate_lock);

static atomic_t audit_serial_counter = ATOMIC_INIT(0);

unsigned int audit_serial(void)
{
	return (unsigned int)atomic_inc_return(&audit_serial_counter);
}

const char *audit_buffer_text(const struct audit_buffer *ab, size_t *len)
{
	*len = ab->skb->len - NLMSG_HDRLEN;
	return (const char *)ab->skb->data + NLMSG_HDRLEN;
}

static void audit_buffer_free(struct audit_buffer *ab)
{
	unsigned long flags;

	if (!ab)
		return;
	kfree_skb(ab->skb);
	spin_lock_irqsave(&audit_freelist_lock, flags);
	// The count is tested before the add: up to 65 spare buffers stay.
	if (audit_freelist_count > 64) {
		kfree(ab);
	} else {
		audit_freelist_count++;
		list_add(&ab->list, &audit_freelist);
	}
	spin_unlock_irqrestore(&audit_freelist_lock, flags);
}

void audit_buffer_discard(struct audit_buffer *ab)
{
	audit_buffer_free(ab);
}

static struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask,
					       int type)
{
	unsigned long flags;
	struct audit_buffer *ab = NULL;
	struct nlmsghdr *nlh;

	spin_lock_irqsave(&audit_freelist_lock, flags);
	if (!list_empty(&audit_freelist)) {
		ab = list_entry(audit_freelist.next, struct audit_buffer, list);
		list_del(&ab->list);
		audit_freelist_count--;
	}
	spin_unlock_irqrestore(&audit_freelist_lock, flags);
	if (!ab) {
		ab = (struct audit_buffer *)kmalloc(sizeof(*ab), gfp_mask);
		if (!ab)
			return NULL;
	}
	ab->ctx = ctx;
	ab->gfp_mask = gfp_mask;
	ab->skb = nlmsg_new(AUDIT_BUFSIZ, gfp_mask);
	if (!ab->skb)
		goto err;
	nlh = nlmsg_put(ab->skb, 0, 0, type, 0, 0);
	if (!nlh)
		goto err;
	return ab;
err:
	audit_buffer_free(ab);
	return NULL;
}

// Grows the text room by extra bytes; the room now free (0 on failure, counted as lost).
static int audit_expand(struct audit_buffer *ab, int extra)
{
	struct sk_buff *skb = ab->skb;
	int oldtail = skb_tailroom(skb);
	int ret = pskb_expand_head(skb, 0, extra, ab->gfp_mask);
	int newtail = skb_tailroom(skb);

	if (ret < 0) {
		audit_log_lost("out of memory in audit_expand");
		return 0;
	}
	skb->truesize += (unsigned int)(newtail - oldtail);
	return newtail;
}

static bool audit_rate_check(void)
{
	static unsigned long last_check;
	static int messages;
	unsigned long flags;
	bool retval = false;

	if (!audit_rate_limit)
		return true;
	spin_lock_irqsave(&audit_rate_lock, flags);
	if (++messages < (int)audit_rate_limit) {
		retval = true;
	} else if (jiffies - last_check > HZ) {
		// An unsigned difference: jiffies start close to their wrap.
		last_check = jiffies;
		messages = 0;
		retval = true;
	}
	spin_unlock_irqrestore(&audit_rate_lock, flags);
	return retval;
}

static long wait_for_auditd(long sleep_time)
{
	DECLARE_WAITQUEUE(wait, current);

	set_current_state(TASK_UNINTERRUPTIBLE);
	add_wait_queue_exclusive(&audit_backlog_wait, &wait);
	if (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit)
		sleep_time = schedule_timeout(sleep_time);
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&audit_backlog_wait, &wait);
	return sleep_time;
}

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	struct audit_buffer *ab;
	struct timespec t;
	unsigned int serial;
	int reserve = 5;
	unsigned long timeout_start = jiffies;

	if (audit_initialized != 1)
		return NULL;
	if (unlikely(audit_filter_type(type)))
		return NULL;
	if (gfp_mask & __GFP_WAIT) {
		if (audit_pid && audit_pid == current->pid)
			gfp_mask &= ~__GFP_WAIT;
		else
			reserve = 0;
	}
	while (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit + reserve) {
		if (gfp_mask & __GFP_WAIT && audit_backlog_wait_time) {
			long sleep_time = (long)(timeout_start + audit_backlog_wait_time - jiffies);

			if (sleep_time > 0) {
				sleep_time = wait_for_auditd(sleep_time);
				if (sleep_time > 0)
					continue;
			}
		}
		if (audit_rate_check() && printk_ratelimit())
			pr_warn("audit_backlog=%d > audit_backlog_limit=%d\n",
				skb_queue_len(&audit_skb_queue), audit_backlog_limit);
		audit_log_lost("backlog limit exceeded");
		audit_backlog_wait_time = 0;
		wake_up(&audit_backlog_wait);
		return NULL;
	}
	if (!reserve)
		audit_backlog_wait_time = audit_backlog_wait_time_master;

	ab = audit_buffer_alloc(ctx, gfp_mask, type);
	if (!ab) {
		audit_log_lost("out of memory in audit_log_start");
		return NULL;
	}
	if (!ctx || !auditsc_get_stamp(ctx, &t, &serial)) {
		t = current_kernel_time();
		serial = audit_serial();
	}
	audit_log_format(ab, "audit(%lu.%03lu:%u): ", (unsigned long)t.tv_sec,
			 (unsigned long)(t.tv_nsec / 1000000), serial);
	return ab;
}
EXPORT_SYMBOL(audit_log_start);

void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
	int len, avail;
	struct sk_buff *skb;
	va_list args2;

	if (!ab)
		return;
	skb = ab->skb;
	avail = skb_tailroom(skb);
	if (avail == 0) {
		avail = audit_expand(ab, AUDIT_BUFSIZ);
		if (!avail)
			return;
	}
	va_copy(args2, args);
	len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, args);
	if (len >= avail) {
		avail = audit_expand(ab, max_t(int, AUDIT_BUFSIZ, 1 + len - avail));
		if (!avail)
			goto out;
		len = vsnprintf((char *)skb_tail_pointer(skb), (size_t)avail, fmt, args2);
	}
	if (len > 0)
		skb_put(skb, (unsigned int)len);
out:
	va_end(args2);
}
EXPORT_SYMBOL(audit_log_vformat);

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	va_list args;

	if (!ab)
		return;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
	static const char hex[] = "0123456789ABCDEF";
	int avail, new_len;
	unsigned char *ptr;
	struct sk_buff *skb;

	if (!ab)
		return;
	skb = ab->skb;
	avail = skb_tailroom(skb);
	new_len = (int)(len << 1);
	if (new_len >= avail) {
		// Room for the pairs and the 0 that follows the text.
		new_len = AUDIT_BUFSIZ * (((new_len - avail) / AUDIT_BUFSIZ) + 1);
		avail = audit_expand(ab, new_len);
		if (!avail)
			return;
	}
	ptr = skb_tail_pointer(skb);
	for (size_t i = 0; i < len; i++) {
		*ptr++ = (unsigned char)hex[(buf[i] & 0xF0) >> 4];
		*ptr++ = (unsigned char)hex[buf[i] & 0x0F];
	}
	*ptr = 0;
	skb_put(skb, (unsigned int)(len << 1));
}
EXPORT_SYMBOL(audit_log_n_hex);

void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
	int avail, new_len;
	unsigned char *ptr;
	struct sk_buff *skb;

	if (!ab)
		return;
	skb = ab->skb;
	avail = skb_tailroom(skb);
	new_len = (int)slen + 3; // two quotes and the 0 after the text
	if (new_len > avail) {
		avail = audit_expand(ab, new_len);
		if (!avail)
			return;
	}
	ptr = skb_tail_pointer(skb);
	*ptr++ = '"';
	memcpy(ptr, string, slen);
	ptr += slen;
	*ptr++ = '"';
	*ptr = 0;
	skb_put(skb, (unsigned int)slen + 2);
}
EXPORT_SYMBOL(audit_log_n_string);

bool audit_string_contains_control(const char *string, size_t len)
{
	const unsigned char *p;

	for (p = (const unsigned char *)string; p < (const unsigned char *)string + len; p++) {
		if (*p == '"' || *p < 0x21 || *p > 0x7e)
			return true;
	}
	return false;
}
EXPORT_SYMBOL(audit_string_contains_control);

void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
	if (audit_string_contains_control(string, len))
		audit_log_n_hex(ab, (const unsigned char *)string, len);
	else
		audit_log_n_string(ab, string, len);
}
EXPORT_SYMBOL(audit_log_n_untrustedstring);

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
	audit_log_n_untrustedstring(ab, string, strlen(string));
}
EXPORT_SYMBOL(audit_log_untrustedstring);

void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
	char *p, *pathname;

	if (prefix)
		audit_log_format(ab, "%s", prefix);
	pathname = (char *)kmalloc(PATH_MAX + 11, ab->gfp_mask);
	if (!pathname) {
		audit_log_string(ab, "<no_memory>");
		return;
	}
	p = d_path(path, pathname, PATH_MAX + 11);
	if (IS_ERR(p))
		audit_log_string(ab, "<too_long>");
	else
		audit_log_untrustedstring(ab, p);
	kfree(pathname);
}
EXPORT_SYMBOL(audit_log_d_path);

void audit_log_session_info(struct audit_buffer *ab)
{
	unsigned int sessionid = current->sessionid;
	uid_t auid = from_kuid(&init_user_ns, current->loginuid);

	audit_log_format(ab, " auid=%u ses=%u", auid, sessionid);
}

void audit_log_key(struct audit_buffer *ab, const char *key)
{
	audit_log_format(ab, " key=");
	if (key)
		audit_log_untrustedstring(ab, key);
	else
		audit_log_format(ab, "(null)");
}

void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap)
{
	audit_log_format(ab, " %s=%08x%08x", prefix, cap->cap[1], cap->cap[0]);
}

// Tasks carry no security label without a labelling security module: nothing to write.
int audit_log_task_context(struct audit_buffer *)
{
	return 0;
}
EXPORT_SYMBOL(audit_log_task_context);

void audit_log_d_path_exe(struct audit_buffer *ab, struct mm_struct *mm)
{
	struct file *exe_file = NULL;

	if (mm) {
		down_read(&mm->mmap_sem);
		exe_file = mm->exe_file;
		if (exe_file)
			get_file(exe_file);
		up_read(&mm->mmap_sem);
	}
	if (!exe_file) {
		audit_log_format(ab, " exe=(null)");
		return;
	}
	audit_log_d_path(ab, " exe=", &exe_file->f_path);
	fput(exe_file);
}

void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk)
{
	const struct cred *cred;
	char comm[sizeof(tsk->comm)];
	const char *tty;
	struct tty_struct *t;
	struct mm_struct *mm;

	if (!ab)
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	t = tsk->signal->tty;
	tty = t ? tty_name(t) : "(none)";
	spin_unlock_irq(&tsk->sighand->siglock);

	cred = current_cred();
	rcu_read_lock();
	pid_t ppid = pid_alive(tsk) ? task_tgid_nr_ns(rcu_dereference(tsk->real_parent),
						    &init_pid_ns) : 0;
	rcu_read_unlock();
	audit_log_format(ab,
			 " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u fsgid=%u tty=%s ses=%u",
			 ppid, pid_nr(task_pid(tsk)),
			 from_kuid(&init_user_ns, tsk->loginuid),
			 from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
			 from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
			 from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
			 from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid),
			 tty, tsk->sessionid);
	get_task_comm(comm, tsk);
	audit_log_format(ab, " comm=");
	audit_log_untrustedstring(ab, comm);
	mm = get_task_mm(tsk);
	audit_log_d_path_exe(ab, mm);
	if (mm)
		mmput(mm);
	audit_log_task_context(ab);
}
EXPORT_SYMBOL(audit_log_task_info);

void audit_log_end(struct audit_buffer *ab)
{
	struct sock *rsk;
	struct nlmsghdr *nlh;

	if (!ab)
		return;
	if (!audit_rate_check()) {
		audit_log_lost("rate limit exceeded");
		audit_buffer_free(ab);
		return;
	}
	nlh = audit_nlmsg(ab->skb);
	nlh->nlmsg_len = ab->skb->len;
	// Read-log listeners see the whole message length, the daemon only the text's.
	rsk = audit_readlog_sock();
	if (rsk && netlink_has_listeners(rsk, AUDIT_NLGRP_READLOG)) {
		struct sk_buff *copy = skb_copy(ab->skb, ab->gfp_mask);

		if (copy)
			netlink_broadcast(rsk, copy, 0, AUDIT_NLGRP_READLOG, ab->gfp_mask);
	}
	nlh->nlmsg_len -= NLMSG_HDRLEN;
	audit_deliver_skb(ab->skb);
	ab->skb = NULL;
	audit_buffer_free(ab);
}
EXPORT_SYMBOL(audit_log_end);

void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
	struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
	va_list args;

	if (!ab)
		return;
	va_start(args, fmt);
	audit_log_vformat(ab, fmt, args);
	va_end(args);
	audit_log_end(ab);
}
EXPORT_SYMBOL(audit_log);
}
