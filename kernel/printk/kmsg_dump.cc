// Kernel-message dumpers: the list of registered dumpers and the iterator each gets over the log.
//
// dump_list changes under dump_list_lock (interrupts off); kmsg_dump walks it without the lock,
// so an entry is published only once complete and a removed entry keeps its forward link. The
// iterator is read and moved under logbuf_lock.
#define MODULE_PARAM_PREFIX "printk."
#include <norvo/kmsg_dump.h>
#include <norvo/moduleparam.h>
#include <norvo/errno.h>
#include <norvo/poison.h>
#include <norvo/spinlock.h>
#include <norvo/lock_guard.h>
#include "readers.h"

static DEFINE_SPINLOCK(dump_list_lock);
static LIST_HEAD(dump_list);

// Dumps on restart, halt and power-off are wanted only when asked for.
bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	spin_lock_irqsave_guard g(&dump_list_lock);
	if (dumper->registered)
		return -EBUSY;
	dumper->registered = true;
	__list_add_rcu(&dumper->list, dump_list.prev, &dump_list);
	return 0;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;

	spin_lock_irqsave(&dump_list_lock, flags);
	if (dumper->registered) {
		dumper->registered = false;
		// A dump walking the list may stand on this entry: keep its way forward.
		__list_del(dumper->list.prev, dumper->list.next);
		dumper->list.prev = (struct list_head *)LIST_POISON2;
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	// Waiting for walkers to leave the entry joins here with read-copy-update; on one CPU with
	// dumps run to completion nobody can still be inside it.
	return err;
}

void kmsg_dump(enum kmsg_dump_reason reason)
{
	struct kmsg_dumper *dumper;
	unsigned long flags;

	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;

	list_for_each_entry(dumper, &dump_list, list) {
		if (dumper->max_reason && reason > dumper->max_reason)
			continue;

		dumper->active = true;
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		dumper->cur_seq = clear_seq;
		dumper->cur_idx = clear_idx;
		dumper->next_seq = log_next_seq;
		dumper->next_idx = log_next_idx;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);

		dumper->dump(dumper, reason);
		dumper->active = false;
	}
}

bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out;
	log_cursor_resync(&dumper->cur_seq, &dumper->cur_idx);
	// The end of the whole log, not of the snapshot: a line-by-line reader gets what the dump
	// itself adds too.
	if (dumper->cur_seq >= log_next_seq)
		goto out;

	l = msg_print_text(log_from_idx(dumper->cur_idx), (enum log_flags)0, syslog, line, size);
	dumper->cur_idx = log_next(dumper->cur_idx);
	dumper->cur_seq++;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return ret;
}

// Returns the youngest whole records before next_seq that fit, and moves next_seq back to the
// first of them, so that successive calls walk the log backwards block by block.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
	unsigned long flags;
	enum log_flags prev;
	u64 seq, next_seq;
	u32 idx, next_idx;
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	log_cursor_resync(&dumper->cur_seq, &dumper->cur_idx);
	if (dumper->cur_seq >= dumper->next_seq) {
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		goto out;
	}

	// Counted with the longer syslog prefix, so the rendering below always fits.
	seq = dumper->cur_seq;
	idx = dumper->cur_idx;
	prev = (enum log_flags)0;
	while (seq < dumper->next_seq) {
		struct printk_log *msg = log_from_idx(idx);

		l += msg_print_text(msg, prev, true, NULL, 0);
		idx = log_next(idx);
		seq++;
		prev = (enum log_flags)msg->flags;
	}

	// Drop the oldest records while the rest would not fit. Rendering needs one byte more than
	// the text (a record filling the buffer exactly is refused by it), hence ">=": with ">" the
	// newest record would be neither returned now nor by the next call.
	seq = dumper->cur_seq;
	idx = dumper->cur_idx;
	prev = (enum log_flags)0;
	while (l >= size && seq < dumper->next_seq) {
		struct printk_log *msg = log_from_idx(idx);

		l -= msg_print_text(msg, prev, true, NULL, 0);
		idx = log_next(idx);
		seq++;
		prev = (enum log_flags)msg->flags;
	}

	next_seq = seq;
	next_idx = idx;
	l = 0;
	while (seq < dumper->next_seq) {
		struct printk_log *msg = log_from_idx(idx);

		l += msg_print_text(msg, prev, syslog, buf + l, size - l);
		idx = log_next(idx);
		seq++;
		prev = (enum log_flags)msg->flags;
	}

	dumper->next_seq = next_seq;
	dumper->next_idx = next_idx;
	ret = true;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
out:
	if (len)
		*len = l;
	return ret;
}

void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
	dumper->cur_seq = clear_seq;
	dumper->cur_idx = clear_idx;
	dumper->next_seq = log_next_seq;
	dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	kmsg_dump_rewind_nolock(dumper);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}
