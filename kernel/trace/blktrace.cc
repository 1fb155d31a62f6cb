// Block I/O tracing: probes on the block layer's trace points turn what happens to a traced
// queue's requests and bios into fixed-size binary records. A collector sets a trace up with the
// device's ioctls and reads the records from per-CPU relay files in debugfs; with the "blk"
// tracer selected (and a trace enabled through the disk's sysfs "trace" group) they go into the
// trace ring buffer instead and read as text.
//
// The recording path takes no lock: relay records are written with interrupts off on this CPU's
// buffer, and a queue's trace pointer is exchanged atomically, freed only after a sched-RCU grace
// period, so that a probe sees either no trace or a whole one.
#include <norvo/blktrace_api.h>
#include <norvo/blkdev.h>
#include <norvo/genhd.h>
#include <norvo/fs.h>
#include <norvo/relay.h>
#include <norvo/debugfs.h>
#include <norvo/percpu.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/sched.h>
#include <norvo/timekeeping.h>
#include <norvo/byteorder.h>
#include <norvo/kstrtox.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include <norvo/seq_file.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/rcupdate.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/trace.h>
#include <trace/events/block.h>
#include "trace_internal.h"

// Generation number of the running set. blk_trace_startstop raises it on each start, and
// __blk_add_trace compares it with the task's btrace_seq: a mismatch means that the task has not
// been named since the latest start, so trace_note_tsk runs before its next relay record.
static unsigned int blktrace_seq = 1;

// The trace array whose ring buffer takes the records while blk_tracer_enabled is true. The
// writers dereference it as soon as they see the flag, so it has to be set before the flag is.
static struct trace_array *blk_tr;
// Chooses the destination for all traces at once: true sends records to the ring buffer, false to
// each trace's own relay channel. While it is true, a trace records even if its state is not
// Blktrace_running.
static bool blk_tracer_enabled;

// Traces between start and stop, linked through running_list. trace_note_tsk walks the list from
// the recording path, so the lock is taken with interrupts off everywhere.
static LIST_HEAD(running_trace_list);
static DEFINE_SPINLOCK(running_trace_lock);

// The "block" directory in debugfs, made by the first ioctl set-up and then kept for later ones.
// The mutex stops two first set-ups from both creating it.
static struct dentry *blk_tree_root;
static DEFINE_MUTEX(blk_tree_mutex);

// Attaching and detaching the probes is serialised so that a first trace never races a last.
static atomic_t blk_probes_ref = ATOMIC_INIT(0);
// Held across both the count change and the attach or detach it causes. With the atomic count
// alone, a new first user could attach probes while the last user was still detaching them.
static DEFINE_MUTEX(blk_probe_mutex);

enum {
	TRACE_BLK_OPT_CLASSIC = 0x1,
};

// The option is exposed as "blk_classic". The entry with a null name ends the table.
static struct tracer_opt blk_tracer_opts[] = {
	{ "blk_classic", TRACE_BLK_OPT_CLASSIC },
	{ nullptr, 0 },
};

static struct tracer_flags blk_tracer_flags = { .val = 0, .opts = blk_tracer_opts };

static void blk_register_tracepoints(void);
static void blk_unregister_tracepoints(void);

// ---- flag letters and command text ------------------------------------------------------------

#define RQ_BIT(b) (1ull << (b))

// Builds the flag string in a fixed order: optional F for flush, exactly one letter for the kind
// of transfer, then the modifiers. A synchronous write with metadata gives "WSM", and a flush
// without data or direction gives "FN". With every optional letter present it is seven characters
// and the terminator, so callers must supply at least 8 bytes.
void blk_fill_rwbs(char *rwbs, u64 rw, unsigned int bytes)
{
	int i = 0;

	if (rw & RQ_BIT(__REQ_FLUSH))
		rwbs[i++] = 'F';
	if (rw & RQ_BIT(__REQ_WRITE))
		rwbs[i++] = 'W';
	else if (rw & RQ_BIT(__REQ_DISCARD))
		rwbs[i++] = 'D';
	else if (bytes)
		rwbs[i++] = 'R';
	else
		rwbs[i++] = 'N';
	// F stands for both flush and FUA, and only the position tells them apart: before the transfer
	// letter it is a flush, after it FUA. A FUA write reads "WF", a flush with a write "FW".
	if (rw & RQ_BIT(__REQ_FUA))
		rwbs[i++] = 'F';
	if (rw & RQ_BIT(__REQ_RAHEAD))
		rwbs[i++] = 'A';
	if (rw & RQ_BIT(__REQ_SYNC))
		rwbs[i++] = 'S';
	if (rw & RQ_BIT(__REQ_META))
		rwbs[i++] = 'M';
	if (rw & RQ_BIT(__REQ_SECURE))
		rwbs[i++] = 'E';
	rwbs[i] = '\0';
}
EXPORT_SYMBOL_GPL(blk_fill_rwbs);

// Bytes up to the first zero after the last non-zero one are shown, a longer tail as " ..";
// three characters a byte always hold the text and its terminator.
void blk_dump_cmd(char *buf, const struct request *rq)
{
	unsigned int len = blk_trace_cmd_bytes(rq);
	size_t room = blk_cmd_buf_len(rq);
	const unsigned char *p = rq->cmd;
	size_t n = 0;
	int end = -1;

	// The buffer is made an empty string before the early return, so a caller can print it for
	// requests that carry no command.
	buf[0] = '\0';
	if (rq->cmd_type != REQ_TYPE_BLOCK_PC || !p)
		return;
	// Finds the last non-zero byte. It stays -1 when all the bytes are zero, and the loop below
	// then stops after showing a single "00".
	for (unsigned int i = 0; i < len; i++)
		if (p[i])
			end = (int)i;
	for (unsigned int i = 0; i < len; i++) {
		n += scnprintf(buf + n, room - n, "%s%02x", i ? " " : "", p[i]);
		// For the six bytes 12 00 00 00 24 00, end is 4, so index 5 is end + 1 but also the last
		// byte, and everything is shown. For 12 00 00 00 00 00, end is 0 and the text is "12 00
		// ..". The dots take three characters, the same as the one or more bytes they replace.
		if ((int)i == end + 1 && i + 1 < len) {
			scnprintf(buf + n, room - n, " ..");
			return;
		}
	}
}
EXPORT_SYMBOL_GPL(blk_dump_cmd);

// ---- writing records ---------------------------------------------------------------------------

static void fill_record(struct blk_io_trace *t, struct blk_trace *bt, pid_t pid, u32 action,
			const void *data, unsigned int len)
{
	// Fills the fields that relay and ring buffer records have in common. The caller must have
	// reserved sizeof(*t) + len bytes, because the payload goes straight behind the header, and
	// must not be able to migrate, because the CPU number is read here.
	t->device = bt->dev;
	t->action = action;
	t->pid = (u32)pid;
	t->cpu = (u32)smp_processor_id();
	t->pdu_len = (u16)len;
	if (len)
		memcpy(t + 1, data, len);
}

// Called with interrupts (relay) or preemption (ring buffer) off.
static void trace_note(struct blk_trace *bt, pid_t pid, u32 action, const void *data,
		       unsigned int len)
{
	struct blk_io_trace *t;

	// In the ring buffer the start of the record is overlaid by the common trace_entry header.
	// Magic, sequence and time are therefore not written here, and blk_trace_event_print_binary
	// supplies them when the record is read.
	if (blk_tracer_enabled) {
		struct ring_buffer *buffer = blk_tr->trace_buffer.buffer;
		int pc = preempt_count();
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_BLK, sizeof(*t) + len, 0, pc);

		if (!event)
			return;
		t = (struct blk_io_trace *)ring_buffer_event_data(event);
		fill_record(t, bt, pid, action, data, len);
		trace_buffer_unlock_commit(buffer, event, 0, pc);
		return;
	}
	// A trace enabled through sysfs has no relay channel, so without the "blk" tracer there is
	// nowhere to put a note.
	if (!bt->rchan)
		return;
	// Null means that the channel could not take the record, for instance because
	// blk_subbuf_start_callback refused to move on to a full sub-buffer. The note is dropped, and
	// that callback has already counted the loss.
	t = (struct blk_io_trace *)relay_reserve(bt->rchan, sizeof(*t) + len);
	if (!t)
		return;
	t->magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
	// Notes carry sequence 0 and leave the per-CPU counter alone, so they use up no number in the
	// run that __blk_add_trace gives to I/O records.
	t->sequence = 0;
	t->time = (u64)ktime_to_ns(ktime_get());
	t->sector = 0;
	t->bytes = 0;
	t->error = 0;
	fill_record(t, bt, pid, action, data, len);
}

// Names a task to every running trace once per generation of the running set, so that a
// collector can show who issued what.
static void trace_note_tsk(struct task_struct *tsk)
{
	unsigned long flags;
	struct blk_trace *bt;

	// The stamp is set before the notes are written and whether or not they find room, so a full
	// buffer does not make the task repeat them on every I/O.
	tsk->btrace_seq = blktrace_seq;
	spin_lock_irqsave(&running_trace_lock, flags);
	list_for_each_entry(bt, &running_trace_list, running_list)
		trace_note(bt, tsk->pid, BLK_TN_PROCESS, tsk->comm, sizeof(tsk->comm));
	spin_unlock_irqrestore(&running_trace_lock, flags);
}

// Writes the wall-clock time into a trace as it starts. Relay records are stamped with the
// monotonic clock from ktime_get, so this pair of seconds and nanoseconds lets a reader relate the
// two. Interrupts are off because trace_note requires it.
static void trace_note_time(struct blk_trace *bt)
{
	struct timespec64 now;
	unsigned long flags;
	u32 words[2];

	getnstimeofday64(&now);
	words[0] = (u32)now.tv_sec;
	words[1] = (u32)now.tv_nsec;
	local_irq_save(flags);
	trace_note(bt, 0, BLK_TN_TIMESTAMP, words, sizeof(words));
	local_irq_restore(flags);
}

// Formats a message into this CPU's msg_data buffer and records it as a note. Interrupts stay off
// from choosing the buffer until the record is written, otherwise an interrupt handler that logs a
// message on the same CPU would overwrite the text.
void __trace_note_message(struct blk_trace *bt, const char *fmt, ...)
{
	unsigned long flags;
	va_list args;
	char *buf;
	int n;

	if (unlikely(bt->trace_state != Blktrace_running && !blk_tracer_enabled))
		return;
	if (!(bt->act_mask & BLK_TC_NOTIFY))
		return;
	local_irq_save(flags);
	buf = per_cpu_ptr(bt->msg_data, smp_processor_id());
	va_start(args, fmt);
	// vscnprintf returns the number of characters stored, not the number wanted, so n stays below
	// BLK_TRACE_MSG_SIZE even for truncated text and can serve as the payload length. The
	// terminator is not recorded.
	n = vscnprintf(buf, BLK_TRACE_MSG_SIZE, fmt, args);
	va_end(args);
	trace_note(bt, 0, BLK_TN_MESSAGE, buf, (unsigned int)n);
	local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(__trace_note_message);

// Returns true when the record is to be dropped, not when it is to be kept.
static bool act_log_check(struct blk_trace *bt, u32 what, sector_t sector, pid_t pid)
{
	// The mask is kept in 16 bits and shifted up to where an action holds its categories. One
	// shared bit is enough to pass: a mask of read and sync also lets a synchronous write through,
	// because they have sync in common.
	if (((u32)bt->act_mask << BLK_TC_SHIFT & what) == 0)
		return true;
	// Sector 0 also stands for "no position", as in plug and packet command records, so it passes
	// whatever range is set.
	if (sector && (sector < bt->start_lba || sector > bt->end_lba))
		return true;
	// A zero bt->pid means no filter on the process. The pid compared is that of the task running
	// when the probe fires, which for a completion need not be the task that issued the I/O.
	if (bt->pid && (u32)pid != bt->pid)
		return true;
	return false;
}

// Translates request flag bits into category bits, already shifted for use in an action. Each I/O
// gets exactly one of read and write, then one more bit for each modifier: a synchronous FUA write
// becomes write, sync and FUA. A discard also keeps its read or write bit, which is why
// fill_record_rwbs tests discard first.
static u32 flag_categories(u64 rw)
{
	u32 what = BLK_TC_ACT(rw & RQ_BIT(__REQ_WRITE) ? BLK_TC_WRITE : BLK_TC_READ);

	if (rw & RQ_BIT(__REQ_SYNC))
		what |= BLK_TC_ACT(BLK_TC_SYNC);
	if (rw & RQ_BIT(__REQ_RAHEAD))
		what |= BLK_TC_ACT(BLK_TC_AHEAD);
	if (rw & RQ_BIT(__REQ_FUA))
		what |= BLK_TC_ACT(BLK_TC_FUA);
	if (rw & RQ_BIT(__REQ_FLUSH))
		what |= BLK_TC_ACT(BLK_TC_FLUSH);
	if (rw & RQ_BIT(__REQ_META))
		what |= BLK_TC_ACT(BLK_TC_META);
	if (rw & RQ_BIT(__REQ_DISCARD))
		what |= BLK_TC_ACT(BLK_TC_DISCARD);
	return what;
}

// Completes the part of an I/O record that is the same for both destinations. The caller adds
// magic, sequence and time for relay records only.
static void fill_io(struct blk_io_trace *t, struct blk_trace *bt, sector_t sector,
		    unsigned int bytes, u32 what, int error, pid_t pid, const void *pdu,
		    unsigned int pdu_len)
{
	t->sector = sector;
	t->bytes = bytes;
	t->error = (u16)error;
	fill_record(t, bt, pid, what, pdu, pdu_len);
}

// The common end of all the I/O probes. It adds the categories of rw to the action, applies the
// filters, and then writes either to the ring buffer or to the relay channel. The filters come
// before any reservation, so a filtered record takes no space and no sequence number.
static void __blk_add_trace(struct blk_trace *bt, sector_t sector, unsigned int bytes, u64 rw,
			    u32 what, int error, unsigned int pdu_len, const void *pdu)
{
	struct task_struct *tsk = current;
	struct blk_io_trace *t;
	unsigned long flags;
	pid_t pid;

	if (unlikely(bt->trace_state != Blktrace_running && !blk_tracer_enabled))
		return;
	what |= flag_categories(rw);
	pid = tsk->pid;
	if (act_log_check(bt, what, sector, pid))
		return;

	if (blk_tracer_enabled) {
		struct ring_buffer *buffer = blk_tr->trace_buffer.buffer;
		int pc = preempt_count();
		struct ring_buffer_event *event;

		// Remembers the task's name under its pid, since the record holds only the pid. The text
		// printers look it up again through trace_find_cmdline.
		tracing_record_cmdline(current);
		event = trace_buffer_lock_reserve(buffer, TRACE_BLK, sizeof(*t) + pdu_len, 0, pc);
		if (!event)
			return;
		t = (struct blk_io_trace *)ring_buffer_event_data(event);
		fill_io(t, bt, sector, bytes, what, error, pid, pdu, pdu_len);
		trace_buffer_unlock_commit(blk_tr->trace_buffer.buffer, event, 0, pc);
		return;
	}
	if (!bt->rchan)
		return;

	// Done before this record is reserved, so that in this CPU's buffer the name precedes the
	// first I/O that refers to it.
	if (unlikely(tsk->btrace_seq != blktrace_seq))
		trace_note_tsk(tsk);

	// From the reservation to the last field the CPU must neither change nor take an interrupt
	// that traces I/O. Otherwise the per-CPU counter could be raised twice at once, or a later
	// record could get an earlier number.
	local_irq_save(flags);
	t = (struct blk_io_trace *)relay_reserve(bt->rchan, sizeof(*t) + pdu_len);
	if (t) {
		unsigned long *sequence = per_cpu_ptr(bt->sequence, smp_processor_id());

		t->magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
		// Counted per CPU and only after a successful reservation, so the first I/O record on a
		// CPU has number 1 and a record lost to a full buffer leaves no gap. Losses show in the
		// "dropped" file instead.
		t->sequence = (u32)++(*sequence);
		t->time = (u64)ktime_to_ns(ktime_get());
		fill_io(t, bt, sector, bytes, what, error, pid, pdu, pdu_len);
	}
	local_irq_restore(flags);
}

// ---- probes ------------------------------------------------------------------------------------

static void blk_add_trace_rq(struct request_queue *q, struct request *rq, unsigned int nr_bytes,
			     u32 what)
{
	// Loaded once into a local, because blk_trace_remove may set the queue's pointer to null at
	// any moment. A second load after the test could yield null.
	struct blk_trace *bt = READ_ONCE(q->blk_trace);

	if (likely(!bt))
		return;
	// A packet command has no sector position, so 0 is recorded and the command bytes travel as
	// the payload. For a file system request the position is recorded and there is no payload.
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
		what |= BLK_TC_ACT(BLK_TC_PC);
		__blk_add_trace(bt, 0, nr_bytes, rq->cmd_flags, what, rq->errors,
				rq->cmd ? rq->cmd_len : 0, rq->cmd);
	} else {
		what |= BLK_TC_ACT(BLK_TC_FS);
		__blk_add_trace(bt, blk_rq_pos(rq), nr_bytes, rq->cmd_flags, what, rq->errors, 0,
				nullptr);
	}
}

static void blk_add_trace_rq_abort(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ABORT);
}
static void blk_add_trace_rq_insert(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_INSERT);
}
static void blk_add_trace_rq_issue(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_ISSUE);
}
static void blk_add_trace_rq_requeue(void *, struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, blk_rq_bytes(rq), BLK_TA_REQUEUE);
}
static void blk_add_trace_rq_complete(void *, struct request_queue *q, struct request *rq,
				      unsigned int nr_bytes)
{
	// Takes the byte count from the trace point rather than from blk_rq_bytes, since a request may
	// complete in parts. If 4096 bytes of a 16384-byte request finish, the record says 4096.
	blk_add_trace_rq(q, rq, nr_bytes, BLK_TA_COMPLETE);
}

// Records a bio event at the bio's current position and remaining size. All the bio probes come
// through here, apart from split and remap, which have a payload to add.
static void blk_add_trace_bio(struct request_queue *q, struct bio *bio, u32 what, int error)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);

	if (likely(!bt))
		return;
	// A bio no longer marked up to date has failed even if the caller passed no error, so EIO is
	// recorded. An error that was passed in is kept as it is.
	if (!error && !bio_flagged(bio, BIO_F_UPTODATE))
		error = EIO;
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, what, error,
			0, nullptr);
}

static void blk_add_trace_bio_bounce(void *, struct request_queue *q, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_BOUNCE, 0);
}
static void blk_add_trace_bio_complete(void *, struct request_queue *q, struct bio *bio,
				       int error)
{
	blk_add_trace_bio(q, bio, BLK_TA_COMPLETE, error);
}
static void blk_add_trace_bio_backmerge(void *, struct request_queue *q, struct request *,
					struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_BACKMERGE, 0);
}
static void blk_add_trace_bio_frontmerge(void *, struct request_queue *q, struct request *,
					 struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_FRONTMERGE, 0);
}
static void blk_add_trace_bio_queue(void *, struct request_queue *q, struct bio *bio)
{
	blk_add_trace_bio(q, bio, BLK_TA_QUEUE, 0);
}

// Common part of the two request allocation events. The caller may have no bio, and the record
// then has neither position nor size and only the direction and flags from rw.
static void blk_add_trace_getrq_what(struct request_queue *q, struct bio *bio, int rw, u32 what)
{
	struct blk_trace *bt;

	if (bio) {
		blk_add_trace_bio(q, bio, what, 0);
		return;
	}
	// The cast through unsigned int prevents sign extension: if the top bit of rw were set, a
	// direct conversion to u64 would also set the upper 32 bits and so flags that were never
	// there.
	bt = READ_ONCE(q->blk_trace);
	if (bt)
		__blk_add_trace(bt, 0, 0, (u64)(unsigned int)rw, what, 0, 0, nullptr);
}
static void blk_add_trace_getrq(void *, struct request_queue *q, struct bio *bio, int rw)
{
	blk_add_trace_getrq_what(q, bio, rw, BLK_TA_GETRQ);
}
static void blk_add_trace_sleeprq(void *, struct request_queue *q, struct bio *bio, int rw)
{
	blk_add_trace_getrq_what(q, bio, rw, BLK_TA_SLEEPRQ);
}

static void blk_add_trace_plug(void *, struct request_queue *q)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);

	if (bt)
		__blk_add_trace(bt, 0, 0, 0, BLK_TA_PLUG, 0, 0, nullptr);
}

// Records the queue depth as a big-endian 64-bit payload, the form get_pdu_int reads back. The
// choice between the two actions tells an explicit unplug from the other kind.
static void blk_add_trace_unplug(void *, struct request_queue *q, unsigned int depth,
				 bool explicit_)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);
	__be64 rpdu;

	if (!bt)
		return;
	rpdu = cpu_to_be64(depth);
	__blk_add_trace(bt, 0, 0, 0, explicit_ ? BLK_TA_UNPLUG_IO : BLK_TA_UNPLUG_TIMER, 0,
			sizeof(rpdu), &rpdu);
}

// The position and size are those of the bio, and the payload is the sector where the new part
// begins, so the text reads "old / new". The error field is only 0 or 1 here, from the up-to-date
// flag.
static void blk_add_trace_split(void *, struct request_queue *q, struct bio *bio,
				sector_t new_sector)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);
	__be64 rpdu;

	if (!bt)
		return;
	rpdu = cpu_to_be64(new_sector);
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, BLK_TA_SPLIT,
			!bio_flagged(bio, BIO_F_UPTODATE), sizeof(rpdu), &rpdu);
}

// Called once the bio already points at its new place: the record's own sector is the target, and
// the payload keeps the device and sector it came from. All payload fields are big-endian, and
// blk_log_remap converts them back.
static void blk_add_trace_bio_remap(void *, struct request_queue *q, struct bio *bio, dev_t dev,
				    sector_t from)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);
	struct blk_io_trace_remap r;

	if (likely(!bt))
		return;
	r.device_from = cpu_to_be32(dev);
	r.device_to = cpu_to_be32(bio->bi_bdev ? bio->bi_bdev->bd_dev : 0);
	r.sector_from = cpu_to_be64(from);
	__blk_add_trace(bt, bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_rw, BLK_TA_REMAP,
			!bio_flagged(bio, BIO_F_UPTODATE), sizeof(r), &r);
}

// The request counterpart of blk_add_trace_bio_remap, with the same payload. Only the data
// direction is passed as rw, so sync, FUA and other modifiers do not appear in this record.
static void blk_add_trace_rq_remap(void *, struct request_queue *q, struct request *rq,
				   dev_t dev, sector_t from)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);
	struct blk_io_trace_remap r;

	if (likely(!bt))
		return;
	r.device_from = cpu_to_be32(dev);
	r.device_to = cpu_to_be32(rq->rq_disk ? disk_devt(rq->rq_disk) : 0);
	r.sector_from = cpu_to_be64(from);
	__blk_add_trace(bt, blk_rq_pos(rq), blk_rq_bytes(rq), (u64)rq_data_dir(rq), BLK_TA_REMAP,
			rq->errors != 0, sizeof(r), &r);
}

// Lets a driver attach bytes of its own to a request's trace. They are copied into the record
// before this returns, so the caller keeps its buffer.
void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len)
{
	struct blk_trace *bt = READ_ONCE(q->blk_trace);

	if (likely(!bt))
		return;
	// pdu_len in the record has 16 bits. Without the limit, a length of 0x10004 would be stored as
	// 4 although 0x10004 bytes had been reserved and copied.
	if (len > 0xffff)
		len = 0xffff;
	__blk_add_trace(bt, rq->cmd_type == REQ_TYPE_BLOCK_PC ? 0 : blk_rq_pos(rq),
			blk_rq_bytes(rq), 0, BLK_TA_DRV_DATA, rq->errors, (unsigned int)len, data);
}
EXPORT_SYMBOL_GPL(blk_add_driver_data);

// A probe that cannot be attached only gives a warning and the rest still go on, so the trace runs
// without that kind of event.
#define BLK_PROBE(reg, fn)                                                                   \
	do {                                                                                 \
		if (reg(fn, nullptr))                                                        \
			WARN(1, "blktrace: could not attach " #fn "\n");                    \
	} while (0)

// Called through get_probe_ref for the first trace only. The probes serve all queues, and each one
// finds out from q->blk_trace whether its queue is traced. A probe added here also needs its line
// in blk_unregister_tracepoints.
static void blk_register_tracepoints(void)
{
	BLK_PROBE(register_trace_block_rq_abort, blk_add_trace_rq_abort);
	BLK_PROBE(register_trace_block_rq_insert, blk_add_trace_rq_insert);
	BLK_PROBE(register_trace_block_rq_issue, blk_add_trace_rq_issue);
	BLK_PROBE(register_trace_block_rq_requeue, blk_add_trace_rq_requeue);
	BLK_PROBE(register_trace_block_rq_complete, blk_add_trace_rq_complete);
	BLK_PROBE(register_trace_block_bio_bounce, blk_add_trace_bio_bounce);
	BLK_PROBE(register_trace_block_bio_complete, blk_add_trace_bio_complete);
	BLK_PROBE(register_trace_block_bio_backmerge, blk_add_trace_bio_backmerge);
	BLK_PROBE(register_trace_block_bio_frontmerge, blk_add_trace_bio_frontmerge);
	BLK_PROBE(register_trace_block_bio_queue, blk_add_trace_bio_queue);
	BLK_PROBE(register_trace_block_getrq, blk_add_trace_getrq);
	BLK_PROBE(register_trace_block_sleeprq, blk_add_trace_sleeprq);
	BLK_PROBE(register_trace_block_plug, blk_add_trace_plug);
	BLK_PROBE(register_trace_block_unplug, blk_add_trace_unplug);
	BLK_PROBE(register_trace_block_split, blk_add_trace_split);
	BLK_PROBE(register_trace_block_bio_remap, blk_add_trace_bio_remap);
	BLK_PROBE(register_trace_block_rq_remap, blk_add_trace_rq_remap);
}

static void blk_unregister_tracepoints(void)
{
	unregister_trace_block_rq_remap(blk_add_trace_rq_remap, nullptr);
	unregister_trace_block_bio_remap(blk_add_trace_bio_remap, nullptr);
	unregister_trace_block_split(blk_add_trace_split, nullptr);
	unregister_trace_block_unplug(blk_add_trace_unplug, nullptr);
	unregister_trace_block_plug(blk_add_trace_plug, nullptr);
	unregister_trace_block_sleeprq(blk_add_trace_sleeprq, nullptr);
	unregister_trace_block_getrq(blk_add_trace_getrq, nullptr);
	unregister_trace_block_bio_queue(blk_add_trace_bio_queue, nullptr);
	unregister_trace_block_bio_frontmerge(blk_add_trace_bio_frontmerge, nullptr);
	unregister_trace_block_bio_backmerge(blk_add_trace_bio_backmerge, nullptr);
	unregister_trace_block_bio_complete(blk_add_trace_bio_complete, nullptr);
	unregister_trace_block_bio_bounce(blk_add_trace_bio_bounce, nullptr);
	unregister_trace_block_rq_complete(blk_add_trace_rq_complete, nullptr);
	unregister_trace_block_rq_requeue(blk_add_trace_rq_requeue, nullptr);
	unregister_trace_block_rq_issue(blk_add_trace_rq_issue, nullptr);
	unregister_trace_block_rq_insert(blk_add_trace_rq_insert, nullptr);
	unregister_trace_block_rq_abort(blk_add_trace_rq_abort, nullptr);
	// Waits for probes still running on other CPUs, so that none is executing once put_probe_ref
	// returns.
	synchronize_sched();
}

// Each trace published on a queue holds one reference, whether it came from the ioctl or from
// sysfs. This may sleep.
static void get_probe_ref(void)
{
	mutex_lock(&blk_probe_mutex);
	if (atomic_inc_return(&blk_probes_ref) == 1)
		blk_register_tracepoints();
	mutex_unlock(&blk_probe_mutex);
}

static void put_probe_ref(void)
{
	mutex_lock(&blk_probe_mutex);
	if (atomic_dec_and_test(&blk_probes_ref))
		blk_unregister_tracepoints();
	mutex_unlock(&blk_probe_mutex);
}

// ---- trace set-up and control ------------------------------------------------------------------

static void blk_trace_free(struct blk_trace *bt)
{
	debugfs_remove(bt->msg_file);
	debugfs_remove(bt->dropped_file);
	if (bt->rchan)
		relay_close(bt->rchan);
	// The directory goes last, because debugfs_remove does not remove one that still has entries.
	// The relay files in it disappear with relay_close, through blk_remove_buf_file_callback.
	debugfs_remove(bt->dir);
	free_percpu(bt->sequence);
	free_percpu(bt->msg_data);
	kfree(bt);
}

// For a trace that had been published and so holds a probe reference. The caller must already have
// taken it off the queue and waited for a grace period.
static void blk_trace_cleanup(struct blk_trace *bt)
{
	blk_trace_free(bt);
	put_probe_ref();
}

static ssize_t blk_dropped_read(struct file *filp, char __user *buffer, size_t count,
				loff_t *ppos)
{
	struct blk_trace *bt = (struct blk_trace *)filp->private_data;
	// Sixteen bytes suffice for the longest value: 4294967295 with newline and terminator takes
	// 12.
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%u\n", (unsigned int)atomic_read(&bt->dropped));

	return simple_read_from_buffer(buffer, count, ppos, buf, (size_t)n);
}

static const struct file_operations blk_dropped_fops = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = blk_dropped_read,
	.open = simple_open,
};

// Lets a user program put a line of its own among the records by writing to the "msg" file. The
// whole count is reported as written even if the trace is stopped or its mask excludes notes, in
// which case the text is discarded.
static ssize_t blk_msg_write(struct file *filp, const char __user *buffer, size_t count,
			     loff_t *)
{
	struct blk_trace *bt = (struct blk_trace *)filp->private_data;
	char *msg;

	// One byte is kept for the terminator. The longest message accepted is BLK_TRACE_MSG_SIZE - 1
	// bytes, which __trace_note_message can format without cutting it.
	if (count >= BLK_TRACE_MSG_SIZE)
		return -EINVAL;
	msg = (char *)kmalloc(count + 1, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	if (copy_from_user(msg, buffer, count)) {
		kfree(msg);
		return -EFAULT;
	}
	msg[count] = '\0';
	// The text is passed as an argument and not as the format, so a '%' written by the user stays
	// an ordinary character.
	__trace_note_message(bt, "%s", msg);
	kfree(msg);
	return (ssize_t)count;
}

static const struct file_operations blk_msg_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.write = blk_msg_write,
	.open = simple_open,
};

// A full buffer refuses the switch: the record is lost and counted for the collector.
static int blk_subbuf_start_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	struct blk_trace *bt;

	// Returning 1 lets relay start the next sub-buffer. Returning 0 keeps it where it is, so
	// unread data is not overwritten and relay_reserve fails.
	if (!relay_buf_full(buf))
		return 1;
	bt = (struct blk_trace *)buf->chan->private_data;
	atomic_inc(&bt->dropped);
	return 0;
}

static int blk_remove_buf_file_callback(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

// Called by relay for each buffer of the channel. The file's private data is that buffer, as
// relay_file_operations expects.
static struct dentry *blk_create_buf_file_callback(const char *filename, struct dentry *parent,
						   umode_t mode, struct rchan_buf *buf, int *)
{
	return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

static struct rchan_callbacks blk_relay_callbacks = {
	.subbuf_start = blk_subbuf_start_callback,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = blk_create_buf_file_callback,
	.remove_buf_file = blk_remove_buf_file_callback,
};

// Limits the trace to a partition's own sectors, counted from the start of the disk, since that is
// how the probes see positions. Without a partition the range covers everything.
static void blk_trace_setup_lba(struct blk_trace *bt, struct hd_struct *part)
{
	if (part) {
		bt->start_lba = part->start_sect;
		bt->end_lba = part->start_sect + part_nr_sects_read(part);
	} else {
		bt->start_lba = 0;
		bt->end_lba = ~0ull;
	}
}

// Allocates a trace with its per-CPU data and no files or channel. Memory is zeroed, so pid 0 (no
// filter), a null rchan and null dentries hold until a set-up changes them. Returns null with
// nothing left allocated if any part fails.
static struct blk_trace *blk_trace_alloc(void)
{
	struct blk_trace *bt = (struct blk_trace *)kzalloc(sizeof(*bt), GFP_KERNEL);

	if (!bt)
		return nullptr;
	bt->sequence = alloc_percpu(unsigned long);
	bt->msg_data = (char __percpu *)__alloc_percpu(BLK_TRACE_MSG_SIZE, __alignof__(char));
	if (!bt->sequence || !bt->msg_data) {
		free_percpu(bt->sequence);
		free_percpu(bt->msg_data);
		kfree(bt);
		return nullptr;
	}
	INIT_LIST_HEAD(&bt->running_list);
	atomic_set(&bt->dropped, 0);
	return bt;
}

// Builds a complete trace with files and channel, and only then publishes it on the queue. Each
// failure before that point frees everything made so far and leaves the queue as it was. The final
// name is left in buts for the caller to hand back.
static int do_blk_trace_setup(struct request_queue *q, char *name, dev_t dev,
			      struct block_device *bdev, struct blk_user_trace_setup *buts)
{
	struct blk_trace *bt;
	struct dentry *dir;

	if (!buts->buf_size || !buts->buf_nr)
		return -EINVAL;
	// The traced queue's directory would be found taken first: say why, not -ENOENT.
	if (READ_ONCE(q->blk_trace))
		return -EBUSY;
	// strncpy adds no terminator when the source fills the buffer, hence the explicit one.
	strncpy(buts->name, name, BLKTRACE_BDEV_SIZE);
	buts->name[BLKTRACE_BDEV_SIZE - 1] = '\0';
	// A name with '/' (cciss/c0d0) would be a path in debugfs.
	for (char *p = buts->name; *p; p++)
		if (*p == '/')
			*p = '_';

	bt = blk_trace_alloc();
	if (!bt)
		return -ENOMEM;

	mutex_lock(&blk_tree_mutex);
	if (!blk_tree_root) {
		blk_tree_root = debugfs_create_dir("block", nullptr);
		if (IS_ERR_OR_NULL(blk_tree_root)) {
			// The error pointer must not stay in the variable: a later set-up would take it for an
			// existing directory. With null it tries again.
			blk_tree_root = nullptr;
			mutex_unlock(&blk_tree_mutex);
			blk_trace_free(bt);
			return -ENOENT;
		}
	}
	mutex_unlock(&blk_tree_mutex);

	dir = debugfs_create_dir(buts->name, blk_tree_root);
	if (IS_ERR_OR_NULL(dir)) {
		blk_trace_free(bt);
		return -ENOENT;
	}
	bt->dir = dir;
	bt->dev = (u32)dev;

	bt->dropped_file = debugfs_create_file("dropped", 0444, dir, bt, &blk_dropped_fops);
	bt->msg_file = debugfs_create_file("msg", 0222, dir, bt, &blk_msg_fops);
	if (IS_ERR_OR_NULL(bt->dropped_file) || IS_ERR_OR_NULL(bt->msg_file)) {
		blk_trace_free(bt);
		return -EIO;
	}
	// Creates the per-CPU files, named "trace" with the CPU number appended. bt becomes the
	// channel's private data, from which blk_subbuf_start_callback reaches the dropped counter.
	bt->rchan = relay_open("trace", dir, buts->buf_size, buts->buf_nr, &blk_relay_callbacks,
			       bt);
	if (!bt->rchan) {
		blk_trace_free(bt);
		return -EIO;
	}

	// A zero mask from the collector means everything, not nothing. In the same way, a zero start
	// or end below keeps the limit that came from the partition.
	bt->act_mask = buts->act_mask ? buts->act_mask : (u16)~0u;
	blk_trace_setup_lba(bt, bdev ? bdev->bd_part : nullptr);
	if (buts->start_lba)
		bt->start_lba = buts->start_lba;
	if (buts->end_lba)
		bt->end_lba = buts->end_lba;
	bt->pid = buts->pid;
	bt->trace_state = Blktrace_setup;

	// Everything above must be in place by now, since a probe may use the trace as soon as the
	// pointer is visible. If another set-up has got in first, its trace stays and this one is
	// freed. No probe reference has been taken yet, so blk_trace_free is the right call.
	if (cmpxchg(&q->blk_trace, (struct blk_trace *)nullptr, bt) != nullptr) {
		blk_trace_free(bt);
		return -EBUSY;
	}
	get_probe_ref();
	return 0;
}

int blk_trace_setup(struct request_queue *q, char *name, dev_t dev, struct block_device *bdev,
		    char __user *arg)
{
	struct blk_user_trace_setup buts;
	int ret;

	if (copy_from_user(&buts, arg, sizeof(buts)))
		return -EFAULT;
	ret = do_blk_trace_setup(q, name, dev, bdev, &buts);
	if (ret)
		return ret;
	// The collector needs the name back to find the directory in debugfs. If it cannot be
	// delivered, the trace just published is taken down again, and the queue ends up untraced.
	if (copy_to_user(arg, &buts, sizeof(buts))) {
		blk_trace_remove(q);
		return -EFAULT;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(blk_trace_setup);

// Ends recording to relay for a running trace. The state changes first, so that new events are
// turned away before the flush. The flush hands partly filled sub-buffers to the reader, who would
// otherwise not see the last records.
static void blk_trace_stop_running(struct blk_trace *bt)
{
	bt->trace_state = Blktrace_stopped;
	spin_lock_irq(&running_trace_lock);
	list_del_init(&bt->running_list);
	spin_unlock_irq(&running_trace_lock);
	if (bt->rchan)
		relay_flush(bt->rchan);
}

// Moves a trace between its states: start is accepted from set up or stopped, stop only from
// running, and anything else gives -EINVAL. So a second start cannot add the trace to the running
// list twice.
int blk_trace_startstop(struct request_queue *q, int start)
{
	struct blk_trace *bt = q->blk_trace;

	if (!bt)
		return -EINVAL;
	if (start) {
		if (bt->trace_state != Blktrace_setup && bt->trace_state != Blktrace_stopped)
			return -EINVAL;
		// Makes the stamp of every task out of date, so each one is named again and the newly
		// started trace learns names that earlier traces already have. The barrier makes the new
		// number visible before the running state.
		blktrace_seq++;
		smp_mb();
		bt->trace_state = Blktrace_running;
		spin_lock_irq(&running_trace_lock);
		list_add(&bt->running_list, &running_trace_list);
		spin_unlock_irq(&running_trace_lock);
		trace_note_time(bt);
		return 0;
	}
	if (bt->trace_state != Blktrace_running)
		return -EINVAL;
	blk_trace_stop_running(bt);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_trace_startstop);

// A running trace is stopped first: left on the running list it would keep its channel, files
// and probes for ever, and a probe would go on writing into a trace nobody can reach.
int blk_trace_remove(struct request_queue *q)
{
	// The exchange makes sure that only one caller gets the trace to free. Others see null and
	// return -EINVAL.
	struct blk_trace *bt = xchg(&q->blk_trace, (struct blk_trace *)nullptr);

	if (!bt)
		return -EINVAL;
	if (bt->trace_state == Blktrace_running)
		blk_trace_stop_running(bt);
	// Probes that loaded the pointer before the exchange are done after a grace period.
	synchronize_sched();
	// Drops the probe reference as well. If this was the last trace, that detaches the probes and
	// waits for a second grace period.
	blk_trace_cleanup(bt);
	return 0;
}
EXPORT_SYMBOL_GPL(blk_trace_remove);

void blk_trace_shutdown(struct request_queue *q)
{
	if (q->blk_trace)
		blk_trace_remove(q);
}

// Set-up, start, stop and teardown for one block device run one at a time under its bd_mutex. The
// sysfs attributes take the same mutex. Returns -ENXIO for a device without a queue and -ENOTTY
// for an unknown command.
int blk_trace_ioctl(struct block_device *bdev, unsigned int cmd, char __user *arg)
{
	struct request_queue *q = bdev_get_queue(bdev);
	char b[BDEVNAME_SIZE];
	int ret;

	if (!q)
		return -ENXIO;
	mutex_lock(&bdev->bd_mutex);
	switch (cmd) {
	case BLKTRACESETUP:
		bdevname(bdev, b);
		ret = blk_trace_setup(q, b, bdev->bd_dev, bdev, arg);
		break;
	case BLKTRACESTART:
		ret = blk_trace_startstop(q, 1);
		break;
	case BLKTRACESTOP:
		ret = blk_trace_startstop(q, 0);
		break;
	case BLKTRACETEARDOWN:
		ret = blk_trace_remove(q);
		break;
	default:
		ret = -ENOTTY;
		break;
	}
	mutex_unlock(&bdev->bd_mutex);
	return ret;
}

// ---- the "blk" tracer and the text of a record ---------------------------------------------------

static inline const struct blk_io_trace *te_blk_io_trace(const struct trace_entry *ent)
{
	return (const struct blk_io_trace *)ent;
}

static inline const void *pdu_start(const struct trace_entry *ent)
{
	return te_blk_io_trace(ent) + 1;
}

static inline u32 t_action(const struct trace_entry *ent)
{
	return te_blk_io_trace(ent)->action;
}

// Whole 512-byte sectors, rounded down: 4096 bytes give 8, and 511 give 0, which the printers
// treat as having no size.
static inline u32 t_sec(const struct trace_entry *ent)
{
	return te_blk_io_trace(ent)->bytes >> 9;
}

static inline unsigned long long t_sector(const struct trace_entry *ent)
{
	return te_blk_io_trace(ent)->sector;
}

static inline u16 t_error(const struct trace_entry *ent)
{
	return te_blk_io_trace(ent)->error;
}

// Reads back the big-endian value stored by the unplug and split probes. Use it only for those
// actions, since it does not check that the payload has 8 bytes. The copy avoids assuming any
// alignment.
static u64 get_pdu_int(const struct trace_entry *ent)
{
	__be64 v;

	memcpy(&v, pdu_start(ent), sizeof(v));
	return be64_to_cpu(v);
}

// Rebuilds the flag letters from the categories in a stored action, as the original request flags
// are not recorded. The longest result is six letters and the terminator, so 8 bytes are enough.
static void fill_record_rwbs(char rwbs[8], const struct blk_io_trace *t)
{
	int i = 0;
	u32 tc = t->action >> BLK_TC_SHIFT;

	// Messages are no I/O and get a plain "N". Without this test, the size field would decide the
	// letter.
	if (t->action == BLK_TN_MESSAGE) {
		rwbs[i++] = 'N';
		goto out;
	}
	if (tc & BLK_TC_FLUSH)
		rwbs[i++] = 'F';
	if (tc & BLK_TC_DISCARD)
		rwbs[i++] = 'D';
	else if (tc & BLK_TC_WRITE)
		rwbs[i++] = 'W';
	else if (t->bytes)
		rwbs[i++] = 'R';
	else
		rwbs[i++] = 'N';
	if (tc & BLK_TC_FUA)
		rwbs[i++] = 'F';
	if (tc & BLK_TC_AHEAD)
		rwbs[i++] = 'A';
	if (tc & BLK_TC_SYNC)
		rwbs[i++] = 'S';
	if (tc & BLK_TC_META)
		rwbs[i++] = 'M';
out:
	rwbs[i] = '\0';
}

// Prints the start of a line, up to the flag letters. The short form leaves out CPU, time and pid,
// because the tracing core puts its own context in front.
static void blk_log_action(struct trace_iterator *iter, const char *act, bool classic)
{
	char rwbs[8];
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);

	fill_record_rwbs(rwbs, t);
	if (classic) {
		unsigned long long ts = iter->ts;
		// The timestamp is in nanoseconds: 5000000123 splits into 5 and 123 and prints as
		// 5.000000123. The zero padding of the fraction is essential.
		unsigned long nsec_rem = (unsigned long)(ts % 1000000000ull);
		unsigned secs = (unsigned)(ts / 1000000000ull);

		trace_seq_printf(&iter->seq, "%3d,%-3d %2d %5d.%09lu %5u %2s %3s ",
				 MAJOR(t->device), MINOR(t->device), iter->cpu, secs, nsec_rem,
				 iter->ent->pid, act, rwbs);
	} else {
		trace_seq_printf(&iter->seq, "%3d,%-3d %2s %3s ", MAJOR(t->device),
				 MINOR(t->device), act, rwbs);
	}
}

// Bytes up to the first zero after the last non-zero one; a longer tail is shown as " ..".
static void blk_log_dump_pdu(struct trace_seq *s, const struct trace_entry *ent)
{
	const unsigned char *pdu = (const unsigned char *)pdu_start(ent);
	unsigned int len = te_blk_io_trace(ent)->pdu_len;
	unsigned int stop;
	int end = -1;

	if (!len)
		return;
	for (unsigned int i = 0; i < len; i++)
		if (pdu[i])
			end = (int)i;
	// Bytes to show: up to end and one zero after it, but no more than there are. For 12 00 00 00
	// 24 00, end is 4 and stop is 6, so all are shown. For six zero bytes, end is -1 and stop is
	// 1, which gives "(00 ..) ".
	stop = (unsigned int)(end + 2) < len ? (unsigned int)(end + 2) : len;
	trace_seq_putc(s, '(');
	for (unsigned int i = 0; i < stop; i++)
		trace_seq_printf(s, "%s%02x", i ? " " : "", pdu[i]);
	trace_seq_puts(s, stop < len ? " ..) " : ") ");
}

// The name comes from the tracing core's table of recorded command lines, filled by
// tracing_record_cmdline when the event was written.
static void blk_comm(const struct trace_entry *ent, char comm[TASK_COMM_LEN])
{
	trace_find_cmdline((int)te_blk_io_trace(ent)->pid, comm);
}

// The tail for most actions, in three forms: size and command bytes for a packet command, "sector
// + count" for I/O with data, and the task name alone when there is less than one sector. A
// 4096-byte write at 2048 by dd prints "2048 + 8 [dd]".
static void blk_log_generic(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];

	blk_comm(ent, cmd);
	if (t_action(ent) & BLK_TC_ACT(BLK_TC_PC)) {
		trace_seq_printf(s, "%u ", te_blk_io_trace(ent)->bytes);
		blk_log_dump_pdu(s, ent);
		trace_seq_printf(s, "[%s]\n", cmd);
	} else if (t_sec(ent)) {
		trace_seq_printf(s, "%llu + %u [%s]\n", t_sector(ent), t_sec(ent), cmd);
	} else {
		trace_seq_printf(s, "[%s]\n", cmd);
	}
}

// Like blk_log_generic, but ends with the error number instead of the task name. It serves requeue
// and complete, where the current task says little about the I/O.
static void blk_log_with_error(struct trace_seq *s, const struct trace_entry *ent)
{
	if (t_action(ent) & BLK_TC_ACT(BLK_TC_PC)) {
		blk_log_dump_pdu(s, ent);
		trace_seq_printf(s, "[%d]\n", t_error(ent));
	} else if (t_sec(ent)) {
		trace_seq_printf(s, "%llu + %u [%d]\n", t_sector(ent), t_sec(ent), t_error(ent));
	} else {
		trace_seq_printf(s, "%llu [%d]\n", t_sector(ent), t_error(ent));
	}
}

static void blk_log_plug(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];

	blk_comm(ent, cmd);
	trace_seq_printf(s, "[%s]\n", cmd);
}

static void blk_log_unplug(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];

	blk_comm(ent, cmd);
	trace_seq_printf(s, "[%s] %llu\n", cmd, (unsigned long long)get_pdu_int(ent));
}

static void blk_log_split(struct trace_seq *s, const struct trace_entry *ent)
{
	char cmd[TASK_COMM_LEN];

	blk_comm(ent, cmd);
	trace_seq_printf(s, "%llu / %llu [%s]\n", t_sector(ent),
			 (unsigned long long)get_pdu_int(ent), cmd);
}

// Prints target, size and origin, as in "2056 + 8 <- (8,1) 8" for sector 8 of device 8,1 mapped to
// sector 2056. The target device is already at the start of the line.
static void blk_log_remap(struct trace_seq *s, const struct trace_entry *ent)
{
	struct blk_io_trace_remap r;

	memcpy(&r, pdu_start(ent), sizeof(r));
	u32 from = be32_to_cpu(r.device_from);

	trace_seq_printf(s, "%llu + %u <- (%d,%d) %llu\n", t_sector(ent), t_sec(ent), MAJOR(from),
			 MINOR(from), (unsigned long long)be64_to_cpu(r.sector_from));
}

// The payload has no terminator, so it is written by length. It also must not be treated as a
// format string.
static void blk_log_msg(struct trace_seq *s, const struct trace_entry *ent)
{
	const struct blk_io_trace *t = te_blk_io_trace(ent);

	trace_seq_putmem(s, pdu_start(ent), t->pdu_len);
	trace_seq_putc(s, '\n');
}

typedef void(blk_log_action_t)(struct trace_seq *s, const struct trace_entry *ent);

// Indexed by the action number without its categories. act[0] is the short name and act[1] the
// long one. An index left out between two entries would pass the range check in print_one_line
// with a null print function, so new actions need an entry as soon as the table extends past them.
static const struct {
	const char *act[2];
	blk_log_action_t *print;
} what2act[] = {
	[0] = { { nullptr, nullptr }, nullptr },
	[__BLK_TA_QUEUE] = { { "Q", "queue" }, blk_log_generic },
	[__BLK_TA_BACKMERGE] = { { "M", "backmerge" }, blk_log_generic },
	[__BLK_TA_FRONTMERGE] = { { "F", "frontmerge" }, blk_log_generic },
	[__BLK_TA_GETRQ] = { { "G", "getrq" }, blk_log_generic },
	[__BLK_TA_SLEEPRQ] = { { "S", "sleeprq" }, blk_log_generic },
	[__BLK_TA_REQUEUE] = { { "R", "requeue" }, blk_log_with_error },
	[__BLK_TA_ISSUE] = { { "D", "issue" }, blk_log_generic },
	[__BLK_TA_COMPLETE] = { { "C", "complete" }, blk_log_with_error },
	[__BLK_TA_PLUG] = { { "P", "plug" }, blk_log_plug },
	[__BLK_TA_UNPLUG_IO] = { { "U", "unplug_io" }, blk_log_unplug },
	[__BLK_TA_UNPLUG_TIMER] = { { "UT", "unplug_timer" }, blk_log_unplug },
	[__BLK_TA_INSERT] = { { "I", "insert" }, blk_log_generic },
	[__BLK_TA_SPLIT] = { { "X", "split" }, blk_log_split },
	[__BLK_TA_BOUNCE] = { { "B", "bounce" }, blk_log_generic },
	[__BLK_TA_REMAP] = { { "A", "remap" }, blk_log_remap },
};

// Prints one record as text for both the classic and the default layout. Messages are recognised
// by their full action value before the table is consulted, because their low bits are numbered
// separately from the I/O actions.
static enum print_line_t print_one_line(struct trace_iterator *iter, bool classic)
{
	struct trace_seq *s = &iter->seq;
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
	// Keeps the bits below BLK_TC_SHIFT, which hold the action number, and drops the categories
	// above them.
	u16 what = (u16)(t->action & ((1u << BLK_TC_SHIFT) - 1));
	bool long_act = (trace_flags & TRACE_ITER_VERBOSE) != 0;

	if (t->action == BLK_TN_MESSAGE) {
		blk_log_action(iter, long_act ? "message" : "m", classic);
		blk_log_msg(s, iter->ent);
	} else if (what == 0 || what >= ARRAY_SIZE(what2act)) {
		trace_seq_printf(s, "Unknown action %x\n", what);
	} else {
		blk_log_action(iter, what2act[what].act[long_act], classic);
		what2act[what].print(s, iter->ent);
	}
	// On overflow the line is reported as partial, so that the tracing core can deal with it
	// instead of taking cut text for a whole line.
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t blk_trace_event_print(struct trace_iterator *iter, int,
					       struct trace_event *)
{
	return print_one_line(iter, false);
}

// Writes the record in the binary form that relay files have. The ring buffer entry lacks the
// first fields, so they are made up here with sequence 0 and the event's own timestamp, and the
// rest is copied from the entry.
static enum print_line_t blk_trace_event_print_binary(struct trace_iterator *iter, int,
						      struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	const struct blk_io_trace *t = te_blk_io_trace(iter->ent);
	// Copying starts at sector, so head must fill exactly the bytes before it: 4 + 4 + 8 = 16. A
	// change to the start of blk_io_trace has to be repeated in head.
	const int offset = __builtin_offsetof(struct blk_io_trace, sector);
	struct {
		u32 magic;
		u32 sequence;
		u64 time;
	} head = { BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION, 0, iter->ts };

	trace_seq_putmem(s, &head, sizeof(head));
	trace_seq_putmem(s, (const char *)t + offset, sizeof(*t) - offset + t->pdu_len);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Without the classic option the line is declined, and the tracing core then uses the event's own
// printer, blk_trace_event_print.
static enum print_line_t blk_tracer_print_line(struct trace_iterator *iter)
{
	if (!(blk_tracer_flags.val & TRACE_BLK_OPT_CLASSIC))
		return TRACE_TYPE_UNHANDLED;
	return print_one_line(iter, true);
}

static void blk_tracer_print_header(struct seq_file *m)
{
	if (!(blk_tracer_flags.val & TRACE_BLK_OPT_CLASSIC))
		return;
	seq_puts(m, "# DEV   CPU TIMESTAMP     PID ACT FLG\n"
		    "#  |     |     |           |   |   |\n");
}

// Selecting the tracer diverts the records of all traces from relay to the ring buffer. The trace
// array is stored first because the recording path uses it as soon as the flag is set.
static int blk_tracer_init(struct trace_array *tr)
{
	blk_tr = tr;
	blk_tracer_enabled = true;
	return 0;
}

static void blk_tracer_start(struct trace_array *)
{
	blk_tracer_enabled = true;
}

// From here on, running traces with a relay channel write there again, and those without one
// record nothing.
static void blk_tracer_stop(struct trace_array *)
{
	blk_tracer_enabled = false;
}

static void blk_tracer_reset(struct trace_array *tr)
{
	blk_tracer_stop(tr);
}

// The classic line prints CPU, time and pid itself.
static int blk_tracer_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_BLK_OPT_CLASSIC) {
		if (set)
			trace_flags &= ~TRACE_ITER_CONTEXT_INFO;
		else
			trace_flags |= TRACE_ITER_CONTEXT_INFO;
	}
	return 0;
}

static struct tracer blk_tracer = {
	.name = "blk",
	.init = blk_tracer_init,
	.reset = blk_tracer_reset,
	.start = blk_tracer_start,
	.stop = blk_tracer_stop,
	.print_header = blk_tracer_print_header,
	.print_line = blk_tracer_print_line,
	.set_flag = blk_tracer_set_flag,
	.flags = &blk_tracer_flags,
};

static struct trace_event_functions trace_blk_event_funcs = {
	.trace = blk_trace_event_print,
	.raw = nullptr,
	.hex = nullptr,
	.binary = blk_trace_event_print_binary,
};

static struct trace_event trace_blk_event = {
	.node = {},
	.list = {},
	.type = TRACE_BLK,
	.funcs = &trace_blk_event_funcs,
};

static int __init init_blk_tracer(void)
{
	// register_ftrace_event returns the event's type number, so zero is the failure.
	// register_tracer below follows the usual rule, with zero for success.
	if (!register_ftrace_event(&trace_blk_event)) {
		pr_warn("Warning: could not register block events\n");
		return 1;
	}
	if (register_tracer(&blk_tracer) != 0) {
		pr_warn("Warning: could not register the block tracer\n");
		// Undoes the first registration, so that a failed start leaves nothing behind.
		unregister_ftrace_event(&trace_blk_event);
		return 1;
	}
	return 0;
}
device_initcall(init_blk_tracer);

// ---- the disk's sysfs "trace" group ----------------------------------------------------------------

static const struct {
	int mask;
	const char *str;
} mask_maps[] = {
	{ BLK_TC_READ, "read" },
	{ BLK_TC_WRITE, "write" },
	{ BLK_TC_FLUSH, "flush" },
	{ BLK_TC_SYNC, "sync" },
	{ BLK_TC_QUEUE, "queue" },
	{ BLK_TC_REQUEUE, "requeue" },
	{ BLK_TC_ISSUE, "issue" },
	{ BLK_TC_COMPLETE, "complete" },
	{ BLK_TC_FS, "fs" },
	{ BLK_TC_PC, "pc" },
	{ BLK_TC_AHEAD, "ahead" },
	{ BLK_TC_META, "meta" },
	{ BLK_TC_DISCARD, "discard" },
	{ BLK_TC_DRV_DATA, "drv_data" },
	{ BLK_TC_FUA, "fua" },
};

// Turns a comma-separated list into a mask, ignoring case: "read,SYNC" gives both bits. Empty
// items are skipped, while one unknown name makes the whole list fail with -EINVAL. Results are
// zero or more for a mask and negative for an error.
static int blk_trace_str2mask(const char *str)
{
	char *buf, *s, *token;
	int mask = 0;

	// strsep writes terminators into the text, so it works on a copy. buf keeps the start of the
	// allocation for kfree, while s moves along and ends as null.
	buf = kstrdup(str, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	s = strim(buf);
	while (1) {
		token = strsep(&s, ",");
		if (!token)
			break;
		if (*token == '\0')
			continue;
		unsigned i;

		for (i = 0; i < ARRAY_SIZE(mask_maps); i++) {
			if (strcasecmp(token, mask_maps[i].str) == 0) {
				mask |= mask_maps[i].mask;
				break;
			}
		}
		if (i == ARRAY_SIZE(mask_maps)) {
			mask = -EINVAL;
			break;
		}
	}
	kfree(buf);
	return mask;
}

// Writes the names with commas between them and a newline, and returns the length without the
// terminator. The comma depends on p having moved, so the first name found gets none, whichever it
// is. A mask with no named bits gives just the newline.
static ssize_t blk_trace_mask2str(char *buf, int mask)
{
	char *p = buf;

	for (unsigned i = 0; i < ARRAY_SIZE(mask_maps); i++)
		if (mask & mask_maps[i].mask)
			p += sprintf(p, "%s%s", p == buf ? "" : ",", mask_maps[i].str);
	*p++ = '\n';
	return p - buf;
}

// Sets up a trace for the sysfs route. It has no debugfs files and no relay channel, so its events
// are recorded only while the "blk" tracer is active. All categories are on and the range is that
// of the partition. As in the ioctl route, the probe reference is taken only after publishing.
static int blk_trace_setup_queue(struct request_queue *q, struct hd_struct *part)
{
	struct blk_trace *bt = blk_trace_alloc();

	if (!bt)
		return -ENOMEM;
	bt->dev = (u32)part_devt(part);
	bt->act_mask = (u16)~0u;
	blk_trace_setup_lba(bt, part);
	if (cmpxchg(&q->blk_trace, (struct blk_trace *)nullptr, bt) != nullptr) {
		blk_trace_free(bt);
		return -EBUSY;
	}
	get_probe_ref();
	return 0;
}

// The values double as indexes into blk_trace_attr_names, so the two must keep the same order.
enum blk_trace_attr {
	BT_ATTR_ENABLE,
	BT_ATTR_ACT_MASK,
	BT_ATTR_PID,
	BT_ATTR_START_LBA,
	BT_ATTR_END_LBA,
};

static const char *const blk_trace_attr_names[] = { "enable", "act_mask", "pid", "start_lba",
						     "end_lba" };

// One show and one store function serve all five attributes, and the name tells which is meant.
// The names must therefore match those given to DEVICE_ATTR below.
static int blk_trace_attr_of(struct device_attribute *attr)
{
	for (unsigned i = 0; i < ARRAY_SIZE(blk_trace_attr_names); i++)
		if (strcmp(attr->attr.name, blk_trace_attr_names[i]) == 0)
			return (int)i;
	return -1;
}

// The block device of a disk or partition device (for its bd_mutex), with its disk's queue;
// null without them.
static struct block_device *blk_trace_bdev(struct device *dev, struct request_queue **q)
{
	struct hd_struct *part = dev_to_part(dev);
	struct gendisk *disk = part_to_disk(part);
	struct block_device *bdev;

	if (!disk || !disk->queue)
		return nullptr;
	// Takes a reference, which the caller must drop with bdput after unlocking bd_mutex.
	bdev = bdget(part_devt(part));
	if (!bdev)
		return nullptr;
	*q = disk->queue;
	return bdev;
}

static ssize_t sysfs_blk_trace_attr_show(struct device *dev, struct device_attribute *attr,
					 char *buf)
{
	struct request_queue *q = nullptr;
	struct block_device *bdev = blk_trace_bdev(dev, &q);
	struct blk_trace *bt;
	ssize_t ret = -ENXIO;
	int which = blk_trace_attr_of(attr);

	if (!bdev)
		return -ENXIO;
	// Keeps the trace from being removed through this device while its fields are read.
	mutex_lock(&bdev->bd_mutex);
	bt = q->blk_trace;
	// "enable" always reads as 0 or 1. The other attributes read "disabled" as long as the queue
	// has no trace.
	if (which == BT_ATTR_ENABLE)
		ret = sprintf(buf, "%u\n", bt ? 1u : 0u);
	else if (!bt)
		ret = sprintf(buf, "disabled\n");
	else if (which == BT_ATTR_ACT_MASK)
		ret = blk_trace_mask2str(buf, bt->act_mask);
	else if (which == BT_ATTR_PID)
		ret = sprintf(buf, "%u\n", bt->pid);
	else if (which == BT_ATTR_START_LBA)
		ret = sprintf(buf, "%llu\n", (unsigned long long)bt->start_lba);
	else if (which == BT_ATTR_END_LBA)
		ret = sprintf(buf, "%llu\n", (unsigned long long)bt->end_lba);
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	return ret;
}

// A whole hexadecimal word is a mask; anything else is a list of names. (A partial parse would
// read "flush" or "fua" as the number 0xf.)
static int parse_act_mask(const char *buf, u64 *value)
{
	unsigned long long v;
	int mask;

	if (kstrtoull(buf, 16, &v) == 0) {
		*value = v;
		return 0;
	}
	mask = blk_trace_str2mask(buf);
	if (mask < 0)
		return mask;
	*value = (u64)mask;
	return 0;
}

static ssize_t sysfs_blk_trace_attr_store(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t count)
{
	struct request_queue *q = nullptr;
	struct block_device *bdev;
	struct blk_trace *bt;
	int which = blk_trace_attr_of(attr);
	unsigned long long value;
	ssize_t ret;

	if (count == 0)
		return -EINVAL;
	// The value is parsed before any reference or lock is taken, so bad input returns at once and
	// cannot create a trace. act_mask takes hexadecimal or names, the others decimal only.
	if (which == BT_ATTR_ACT_MASK) {
		u64 v;

		ret = parse_act_mask(buf, &v);
		value = v;
	} else {
		ret = kstrtoull(buf, 10, &value);
		if (ret)
			ret = -EINVAL;
	}
	if (ret)
		return ret;

	bdev = blk_trace_bdev(dev, &q);
	if (!bdev)
		return -ENXIO;
	mutex_lock(&bdev->bd_mutex);
	// Enabling a queue that already has a trace gives -EBUSY, and disabling one without a trace
	// gives -EINVAL. Writing 0 also removes a trace that was set up by ioctl, since both routes
	// share the queue's pointer.
	if (which == BT_ATTR_ENABLE) {
		if (value)
			ret = blk_trace_setup_queue(q, dev_to_part(dev));
		else
			ret = blk_trace_remove(q);
		goto out;
	}
	// Writing a filter to an untraced queue creates the trace first, so setting "pid" alone also
	// enables tracing. An existing trace is changed in place and takes the new value for the
	// events that follow.
	ret = 0;
	if (!q->blk_trace)
		ret = blk_trace_setup_queue(q, dev_to_part(dev));
	if (ret == 0) {
		bt = q->blk_trace;
		if (which == BT_ATTR_ACT_MASK)
			bt->act_mask = (u16)value;
		else if (which == BT_ATTR_PID)
			bt->pid = (u32)value;
		else if (which == BT_ATTR_START_LBA)
			bt->start_lba = value;
		else if (which == BT_ATTR_END_LBA)
			bt->end_lba = value;
	}
out:
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	// A store must return the number of bytes taken. Returning 0 for success would make many
	// writers try again.
	return ret ? ret : (ssize_t)count;
}

static DEVICE_ATTR(enable, 0644, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store);
static DEVICE_ATTR(act_mask, 0644, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store);
static DEVICE_ATTR(pid, 0644, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store);
static DEVICE_ATTR(start_lba, 0644, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store);
static DEVICE_ATTR(end_lba, 0644, sysfs_blk_trace_attr_show, sysfs_blk_trace_attr_store);

// The null entry ends the list for sysfs.
static struct attribute *blk_trace_attrs[] = {
	&dev_attr_enable.attr,
	&dev_attr_act_mask.attr,
	&dev_attr_pid.attr,
	&dev_attr_start_lba.attr,
	&dev_attr_end_lba.attr,
	nullptr,
};

static const struct attribute_group blk_trace_attr_group = {
	.name = "trace",
	.attrs = blk_trace_attrs,
};

// Adds the "trace" directory with the five attributes to a disk or partition device. Returns
// sysfs_create_group's result, and blk_trace_remove_sysfs is its counterpart.
int blk_trace_init_sysfs(struct device *dev)
{
	return sysfs_create_group(&dev->kobj, &blk_trace_attr_group);
}

void blk_trace_remove_sysfs(struct device *dev)
{
	sysfs_remove_group(&dev->kobj, &blk_trace_attr_group);
}
