// N_TTY, the default line discipline: input processing (canonical lines, erase and kill,
// signals, flow control, echo), the reader's VMIN/VTIME rules, and output processing.
//
// The input ring has one producer, the receiver (the port's flip-buffer worker, or TIOCSTI), and
// one consumer, the reader (serialised by atomic_read_lock). The producer publishes with
// commit_head and canon_head, the consumer with read_tail. Both hold termios_rwsem shared; a
// flush (signal characters, TCFLSH, mode changes out of canonical mode) holds it exclusively and
// so runs with neither. Echoes queue in a second ring and go to the driver under output_lock.
#include <norvo/tty_audit.h>
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/signal.h>
#include <norvo/rculist.h>
#include <norvo/pid.h>
#include <norvo/bitops.h>
#include <norvo/bitmap.h>
#include <norvo/ctype.h>
#include <norvo/fcntl.h>
#include <norvo/jiffies.h>
#include <norvo/vmalloc.h>
#include "tty_internal.h"

// Receiving asks the driver to stop when fewer than 128 more bytes fit, and reading lets it resume
// once at most 128 readable bytes are left. Both checks skip the driver's throttle calls for ptys.
#define TTY_THRESHOLD_THROTTLE 128
#define TTY_THRESHOLD_UNTHROTTLE 128
#define WAKEUP_CHARS 256
#define ECHO_OP_START 0xff
#define ECHO_OP_MOVE_BACK_COL 0x80
#define ECHO_OP_SET_CANON_COL 0x81
#define ECHO_OP_ERASE_TAB 0x82
#define ECHO_COMMIT_WATERMARK 256
#define ECHO_BLOCK 256
// With a 4096-byte ring this is 4096 - 288 = 3808 bytes. The 288 bytes held back leave space for a
// further block of echoes, plus a few entries, to be queued before the next echo pass trims the
// backlog again.
#define ECHO_DISCARD_WATERMARK (N_TTY_BUF_SIZE - (ECHO_BLOCK + 32))

// The value an end-of-file marker has in the ring: it marks a line end without data.
#define __DISABLED_CHAR '\0'

// Head and tail indexes run on without being reduced to the ring size; the accessors mask them.
// Head minus tail is therefore the fill count even after an index wraps, and a full ring (4096)
// stays distinct from an empty one (0). Code that uses an index directly on read_flags must mask
// it first.
struct n_tty_data {
	// Producer-published.
	size_t read_head;
	// End of the bytes readable outside line mode. It trails read_head while a batch is being
	// stored, so a reader does not see half-processed input.
	size_t commit_head;
	// End of the last complete line. Bytes from here to read_head are the line still being edited,
	// and erase and kill stop at this index.
	size_t canon_head;
	// The echo indexes run in the order tail, commit, head. Bytes up to echo_commit may be sent to
	// the driver, and echo_mark remembers a head at which the queued entries were whole, so that
	// process_echoes can commit up to it without splitting an operation.
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	// One bit per byte value: set means the byte needs n_tty_receive_char_special, clear means it
	// can go straight to n_tty_receive_char. n_tty_set_termios rebuilds it, so a new special
	// character needs a bit there as well as a test in the handler.
	DECLARE_BITMAP(char_map, 256);

	unsigned long overrun_time;
	int num_overrun;
	// Set by the receiver when it stops for lack of space, and cleared by n_tty_kick_worker, which
	// then restarts the buffer work.
	bool no_room;

	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	// Set when a switch to canonical mode turned bytes already in the ring into a line. That line
	// has no real terminator, so its last byte is data even if it equals the end-of-file marker.
	unsigned char push : 1;

	char read_buf[N_TTY_BUF_SIZE];
	// A set bit marks the slot that ends a canonical line. The flag is what separates a terminator
	// from the same byte value stored as data, for instance after the literal-next character.
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	unsigned char echo_buf[N_TTY_BUF_SIZE];

	int minimum_to_wake;

	// Consumer-published.
	size_t read_tail;
	// Index at which the line being read began. Comparing it with read_tail tells whether part of
	// that line has already been delivered.
	size_t line_start;

	// Protected by output_lock.
	unsigned int column;
	// Output column at which the user's input line starts, normally just after a prompt. The width
	// of an erased tab is computed from it.
	unsigned int canon_column;
	// Moved by __process_echoes with output_lock held. The receiver compares against it to see how
	// many echoes are outstanding.
	size_t echo_tail;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

// Counts bytes stored, including an unfinished line, so it can be nonzero while a canonical reader
// still has nothing to read.
static inline size_t read_cnt(struct n_tty_data *ldata)
{
	return ldata->read_head - ldata->read_tail;
}

static inline unsigned char read_buf(struct n_tty_data *ldata, size_t i)
{
	return (unsigned char)ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)];
}

static inline unsigned char *read_buf_addr(struct n_tty_data *ldata, size_t i)
{
	return (unsigned char *)&ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)];
}

static inline unsigned char echo_buf(struct n_tty_data *ldata, size_t i)
{
	return ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)];
}

static inline unsigned char *echo_buf_addr(struct n_tty_data *ldata, size_t i)
{
	return &ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)];
}

// The audit record is made before the copy, with the icanon state of the moment, so data is
// recorded even when the copy then fails. Any shortfall in the copy becomes -EFAULT, and the
// number of bytes that did arrive is lost.
static int tty_copy_to_user(struct tty_struct *tty, void __user *to, const void *from, unsigned long n)
{
	tty_audit_add_data(tty, from, n, ((struct n_tty_data *)tty->disc_data)->icanon);
	return copy_to_user(to, from, n) ? -EFAULT : 0;
}

// Room the receiver may fill. In canonical mode a full ring without a complete line still
// takes bytes (the last slot is overwritten), so that a line end can always get in.
static int receive_room(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int left;

	// With PARMRK one received byte can become three in the ring (\377, \0 and the byte), hence
	// the factor of three. The result is clamped because it goes negative as soon as about a third
	// of the ring is used.
	if (I_PARMRK(tty)) {
		left = (int)(N_TTY_BUF_SIZE - read_cnt(ldata) * 3 - 1);
		if (left < 0)
			left = 0;
	} else
		left = (int)(N_TTY_BUF_SIZE - read_cnt(ldata) - 1);
	// Yields 1 or 0. One byte is still admitted when no complete line is waiting; otherwise the
	// receiver must wait for the reader.
	if (left <= 0)
		left = ldata->icanon && ldata->canon_head == ldata->read_tail;
	return left;
}

static void n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	// The caller has just moved read_tail: that store must be visible before no_room is read
	// (the receiver's side of the pairing is in n_tty_receive_buf_common).
	smp_mb();
	if (unlikely(READ_ONCE(ldata->no_room))) {
		ldata->no_room = 0;
		WARN_ONCE(tty->port->itty == NULL, "scheduling with invalid itty\n");
		WARN_ONCE(test_bit(TTY_LDISC_HALTED, &tty->flags),
			       "scheduling buffer work for halted ldisc\n");
		tty_buffer_restart_work(tty->port);
	}
}

// Counts what a reader could take now, not what is stored: an unfinished canonical line is left
// out. The unthrottle check relies on this, since such a line cannot be drained by reading.
static ssize_t chars_in_buffer(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (!ldata->icanon)
		return (ssize_t)(ldata->commit_head - ldata->read_tail);
	return (ssize_t)(ldata->canon_head - ldata->read_tail);
}

static void n_tty_write_wakeup(struct tty_struct *tty)
{
	if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
		kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

// Loops because the reader may free space between the test and the throttle request. flow_change
// is set before the room is measured, and a zero result from tty_throttle_safe ends the loop. The
// field goes back to 0 when done, so later throttle calls do not act on a stale request.
static void n_tty_check_throttle(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY)
		return;
	while (1) {
		int throttled;

		tty->flow_change = 1;
		if (receive_room(tty) >= TTY_THRESHOLD_THROTTLE)
			break;
		throttled = tty_throttle_safe(tty);
		if (!throttled)
			break;
	}
	tty->flow_change = 0;
}

// Called by the reader after taking data. A pty has no driver to unthrottle, so its feeder is
// restarted and writers sleeping on the other end are woken instead. Above 128 readable bytes
// nothing happens, which avoids a wakeup for every small read.
static void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		if (!tty->count)
			return;
		n_tty_kick_worker(tty);
		if (tty->link) {
			n_tty_write_wakeup(tty->link);
			if (waitqueue_active(&tty->link->write_wait))
				wake_up_interruptible_poll(&tty->link->write_wait, POLLOUT);
		}
		return;
	}
	while (1) {
		int unthrottled;

		tty->flow_change = 2;
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		// With no opener left there is nobody to read more input, so the feeder is not restarted.
		if (!tty->count)
			break;
		n_tty_kick_worker(tty);
		unthrottled = tty_unthrottle_safe(tty);
		if (!unthrottled)
			break;
	}
	tty->flow_change = 0;
}

// Stores without checking for space and without publishing. The caller must have bounded the count
// beforehand, and the byte becomes readable when commit_head or canon_head is moved past it.
static inline void put_tty_queue(unsigned char c, struct n_tty_data *ldata)
{
	*read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

// Discards all input and queued echoes by putting every index back to 0. Both producer and
// consumer must be excluded, because either could otherwise carry on from an old index; the flush
// paths hold termios_rwsem exclusively for that. The bitmap has to be cleared as well, or old line
// ends would split new input.
static void reset_buffer_flags(struct n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
	ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
	ldata->commit_head = 0;
	ldata->echo_mark = 0;
	ldata->line_start = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
}

// Tells a packet-mode reader on the other end of a pty that input was flushed. The status bit is
// set before the wakeup, so the woken reader finds it in n_tty_read.
static void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	unsigned long flags;

	if (tty->link && tty->link->packet) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->ctrl_status |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

static void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags((struct n_tty_data *)tty->disc_data);
	// Emptying the ring moved read_tail just as a read would, so a receiver that stopped for lack
	// of space must be restarted here too.
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

// ---- output processing -----------------------------------------------------------------------

static inline int is_utf8_continuation(unsigned char c)
{
	return (c & 0xc0) == 0x80;
}

static inline int is_continuation(unsigned char c, struct tty_struct *tty)
{
	return I_IUTF8(tty) && is_utf8_continuation(c);
}

// Returns the number of bytes sent, 0 if the character is swallowed, or -1 if the expansion does
// not fit, in which case the caller retries the same character later. The caller holds output_lock
// and passes the current write room. The column counters follow what is sent, because tab
// expansion and ONOCR depend on them.
static int do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int spaces;

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (O_ONLRET(tty))
			ldata->column = 0;
		if (O_ONLCR(tty)) {
			// The pair goes out whole or not at all. If \r went out alone, the retry would send it
			// a second time.
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, (const unsigned char *)"\r\n", 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (O_ONOCR(tty) && ldata->column == 0)
			return 0;
		if (O_OCRNL(tty)) {
			c = '\n';
			if (O_ONLRET(tty))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t':
		// Distance to the next multiple of 8. At column 5 it is 8 - 5 = 3, and at column 8 it is a
		// full 8.
		spaces = 8 - (ldata->column & 7);
		if (O_TABDLY(tty) == XTABS) {
			if (space < spaces)
				return -1;
			ldata->column += spaces;
			tty->ops->write(tty, (const unsigned char *)"        ", spaces);
			return spaces;
		}
		ldata->column += spaces;
		break;
	case '\b':
		if (ldata->column > 0)
			ldata->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (O_OLCUC(tty))
				c = (unsigned char)toupper(c);
			// UTF-8 continuation bytes take no screen column of their own, so a two-byte character
			// advances the column once.
			if (!is_continuation(c, tty))
				ldata->column++;
		}
		break;
	}

	if (tty->ops->put_char)
		tty->ops->put_char(tty, c);
	else
		tty->ops->write(tty, &c, 1);
	return 1;
}

// Sends one character with its expansion. Room is read under output_lock so that echo output
// cannot use it up between the check and the write.
static int process_output(unsigned char c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int space, retval;

	mutex_lock(&ldata->output_lock);
	space = tty_write_room(tty);
	retval = do_output_char(c, tty, space);
	mutex_unlock(&ldata->output_lock);
	return retval < 0 ? -1 : 0;
}

// Fast path for writes: scans for the longest prefix that needs no translation, updating the
// columns on the way, and hands it to the driver in one call. It stops before a character that
// needs work, and n_tty_write gives that one to process_output. For "ab\tc" it sends "ab",
// process_output expands the tab, and the next pass sends "c". A return of 0 means no room or a
// special character in front.
static ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, unsigned int nr)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int space;
	int i;
	const unsigned char *cp;

	mutex_lock(&ldata->output_lock);
	space = tty_write_room(tty);
	if (!space) {
		mutex_unlock(&ldata->output_lock);
		return 0;
	}
	if (nr > (unsigned int)space)
		nr = (unsigned int)space;

	for (i = 0, cp = buf; i < (int)nr; i++, cp++) {
		unsigned char c = *cp;

		switch (c) {
		case '\n':
			if (O_ONLRET(tty))
				ldata->column = 0;
			if (O_ONLCR(tty))
				goto break_out;
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (O_ONOCR(tty) && ldata->column == 0)
				goto break_out;
			if (O_OCRNL(tty))
				goto break_out;
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ldata->column > 0)
				ldata->column--;
			break;
		default:
			if (!iscntrl(c)) {
				if (O_OLCUC(tty))
					goto break_out;
				if (!is_continuation(c, tty))
					ldata->column++;
			}
			break;
		}
	}
break_out:
	i = tty->ops->write(tty, buf, i);
	mutex_unlock(&ldata->output_lock);
	return i;
}

// Prints committed echoes and returns how many bytes were sent, so the callers know whether
// flushing the driver is worthwhile. An entry is either a plain byte or ECHO_OP_START followed by
// an operation and its argument. The tail moves past an entry after it has been handled in full,
// so one that lacks room is retried whole. Callers hold output_lock.
static size_t __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int space, old_space;
	size_t tail;
	unsigned char c;

	old_space = space = tty_write_room(tty);

	tail = ldata->echo_tail;
	while (ldata->echo_commit != tail) {
		c = echo_buf(ldata, tail);
		if (c == ECHO_OP_START) {
			unsigned char op;
			int no_space_left = 0;

			op = echo_buf(ldata, tail + 1);
			switch (op) {
				unsigned int num_chars, num_bs;

			case ECHO_OP_ERASE_TAB:
				num_chars = echo_buf(ldata, tail + 2);
				// Bit 7 set: the count is relative to the start of the line's text, not
				// to where the prompt ended.
				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				// Worked example: a two-column prompt gives canon_column 2, and "abc" before the
				// tab gives a count of 3. The tab began at column 5 and ran to 8, so 8 - 5 = 3
				// backspaces undo it.
				num_bs = 8 - (num_chars & 7);
				if ((int)num_bs > space) {
					no_space_left = 1;
					break;
				}
				space -= (int)num_bs;
				while (num_bs--) {
					tty->ops->write(tty, (const unsigned char *)"\b", 1);
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			// Takes back a column that was counted for a byte which did not move the cursor, such
			// as a continuation byte echoed during erase. Nothing is sent to the terminal.
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			// A doubled start byte stands for one literal 0xff in the data.
			case ECHO_OP_START:
				if (space < 1) {
					no_space_left = 1;
					break;
				}
				tty->ops->write(tty, &op, 1);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				if (space < 2) {
					no_space_left = 1;
					break;
				}
				tty->ops->write(tty, (const unsigned char *)"^", 1);
				// Flipping bit 6 turns a control code into its caret letter: 0x03 becomes 0x43,
				// shown as ^C, and 0x7f becomes 0x3f, shown as ^?.
				op ^= 0100;
				tty->ops->write(tty, &op, 1);
				ldata->column += 2;
				space -= 2;
				tail += 2;
			}
			if (no_space_left)
				break;
		} else {
			if (O_OPOST(tty)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				tty->ops->write(tty, &c, 1);
				space -= 1;
			}
			tail += 1;
		}
	}

	// Echoes the driver could not take for long are dropped, whole entries at a time.
	while (ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else
			tail++;
	}
	ldata->echo_tail = tail;
	return (size_t)(old_space - space);
}

// Called after the echoes of an input character are queued. It marks them, but prints only when
// enough have piled up, which spares a lock and a driver call per character. The rest go out
// through flush_echoes at the end of the batch.
static void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	size_t nr, old, echoed;
	size_t head;

	head = ldata->echo_head;
	ldata->echo_mark = head;
	old = ldata->echo_commit - ldata->echo_tail;

	nr = head - ldata->echo_tail;
	// Below 256 outstanding bytes nothing is printed. Above that, the remainders limit retries
	// while the driver is stuck: with old at 0, nr = 256 gives 0 > 0 and runs, while nr = 300
	// gives 44 > 0 and waits for more.
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
		return;

	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = head;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

// Prints echoes up to the last mark. Writers call it before their own output, so echoes of earlier
// input appear first; it also runs when stopped output is restarted.
static void process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	size_t echoed;

	if (ldata->echo_mark == ldata->echo_tail)
		return;
	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_mark;
	echoed = __process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

// End of a receive batch: commits everything queued, whatever the watermark. No entry is
// half-built here, because the receiver that queues them is also the caller.
static void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (!L_ECHO(tty) || ldata->echo_commit == ldata->echo_head)
		return;
	mutex_lock(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
	mutex_unlock(&ldata->output_lock);
}

static inline void add_echo_byte(unsigned char c, struct n_tty_data *ldata)
{
	*echo_buf_addr(ldata, ldata->echo_head++) = c;
}

static void echo_move_back_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

static void echo_set_canon_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

// Queues the erase of a tab whose width is not known yet, since canon_column is settled only as
// earlier echoes are printed. Three bits are enough because tab stops repeat every 8 columns. Bit
// 7 is set when the count began at an earlier tab: that tab ended on a multiple of 8, so the
// starting column no longer matters.
static void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((unsigned char)num_chars, ldata);
}

// Queues a byte to be printed as it is. 0xff has to be doubled, or the printing side would take it
// and the byte after it for an operation.
static void echo_char_raw(unsigned char c, struct n_tty_data *ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else
		add_echo_byte(c, ldata);
}

// Control characters echo as ^X with ECHOCTL, except tab and newline.
static void echo_char(unsigned char c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		// The start byte makes the printing side treat c as an operation and fall through to the
		// caret form. Newlines that end a line are queued with echo_char_raw by the receivers, so
		// they are not shown as ^J.
		if (L_ECHOCTL(tty) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

// Closes the \.../ bracket that ECHOPRT puts around erased characters. It must run before other
// echo is queued, or new text would seem to be part of the erased run.
static inline void finish_erasing(struct n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

// ---- input processing ------------------------------------------------------------------------

static void eraser(unsigned char c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	enum { ERASE, WERASE, KILL } kill_type;
	size_t head;
	size_t cnt;
	int seen_alnums;

	if (ldata->read_head == ldata->canon_head)
		return;
	if (c == ERASE_CHAR(tty))
		kill_type = ERASE;
	else if (c == WERASE_CHAR(tty))
		kill_type = WERASE;
	else {
		// Without echo, or without the flags for visual erasing, kill just drops the line in one
		// step. Otherwise it goes through the loop below, to wipe the characters off the screen
		// one by one.
		if (!L_ECHO(tty)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!L_ECHOK(tty) || !L_ECHOKE(tty) || !L_ECHOE(tty)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(KILL_CHAR(tty), tty);
			if (L_ECHOK(tty))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	seen_alnums = 0;
	while (ldata->read_head != ldata->canon_head) {
		head = ldata->read_head;

		// A multi-byte UTF-8 character is erased whole.
		do {
			head--;
			c = read_buf(ldata, head);
		} while (is_continuation(c, tty) && head != ldata->canon_head);

		// Reached when canon_head was hit with no lead byte found. The stray continuation bytes
		// are left in place rather than erased in part.
		if (is_continuation(c, tty))
			break;

		if (kill_type == WERASE) {
			// Word erase first eats trailing separators, then a run of letters, digits and
			// underscores, and stops at the next separator. "foo bar  " becomes "foo ".
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (L_ECHO(tty)) {
			if (L_ECHOPRT(tty)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !L_ECHOE(tty)) {
				echo_char(ERASE_CHAR(tty), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				int after_tab = 0;
				size_t tail = ldata->read_head;

				// The tab's width depends on what precedes it on the line: count the
				// columns back to the previous tab or the start of the line.
				while (tail != ldata->canon_head) {
					tail--;
					c = read_buf(ldata, tail);
					if (c == '\t') {
						after_tab = 1;
						break;
					} else if (iscntrl(c)) {
						if (L_ECHOCTL(tty))
							num_chars += 2;
					} else if (!is_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				// A control character shown as ^X takes two columns, so this first wipe is
				// followed by the common one below. Without ECHOCTL neither runs.
				if (iscntrl(c) && L_ECHOCTL(tty)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!iscntrl(c) || L_ECHOCTL(tty)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->read_head == ldata->canon_head && L_ECHO(tty))
		finish_erasing(ldata);
}

static void __isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);

	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

// Unless NOFLSH is set, sends the signal and discards input, echoes and pending driver output. A
// shared hold on termios_rwsem cannot be upgraded, so it is dropped and taken exclusively, then
// swapped back. Callers must enter with the shared hold and must not rely on ring indexes they
// read before the call.
static void isig(int sig, struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (L_NOFLSH(tty)) {
		__isig(sig, tty);
	} else {
		up_read(&tty->termios_rwsem);
		down_write(&tty->termios_rwsem);

		__isig(sig, tty);

		// Writers print echoes under output_lock, so the echo indexes are reset under it as well.
		mutex_lock(&ldata->output_lock);
		ldata->echo_head = ldata->echo_tail = 0;
		ldata->echo_mark = ldata->echo_commit = 0;
		mutex_unlock(&ldata->output_lock);

		tty_driver_flush_buffer(tty);
		reset_buffer_flags(ldata);
		if (tty->link)
			n_tty_packet_mode_flush(tty);

		up_write(&tty->termios_rwsem);
		down_read(&tty->termios_rwsem);
	}
}

// A break is ignored, turned into SIGINT, or stored as a zero byte, in that order of preference.
// With PARMRK it is stored as \377 \0 \0, which a reader can tell from a typed zero byte.
static void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (I_IGNBRK(tty))
		return;
	if (I_BRKINT(tty)) {
		isig(SIGINT, tty);
		return;
	}
	if (I_PARMRK(tty)) {
		put_tty_queue('\377', ldata);
		put_tty_queue('\0', ldata);
	}
	put_tty_queue('\0', ldata);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

// Counts overruns and logs at most about one line per second with the total since the last one.
// The second time test covers a stored time that lies ahead of jiffies, which would otherwise
// silence the message.
static void n_tty_receive_overrun(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	ldata->num_overrun++;
	if (time_after(jiffies, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, jiffies)) {
		pr_warn("%s: %d input overrun(s)\n", tty_name(tty), ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

// Without INPCK the bad byte is kept as ordinary data. With it, the byte is dropped (IGNPAR),
// marked as \377 \0 c (PARMRK) or replaced by a zero.
static void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (I_INPCK(tty)) {
		if (I_IGNPAR(tty))
			return;
		if (I_PARMRK(tty)) {
			put_tty_queue('\377', ldata);
			put_tty_queue('\0', ldata);
			put_tty_queue(c, ldata);
		} else
			put_tty_queue('\0', ldata);
	} else
		put_tty_queue(c, ldata);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

// The order matters: isig may clear the echo ring, so the echo of the character is queued after it
// or it would be lost. Output stopped by flow control is restarted so that the echo can appear.
static void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c)
{
	isig(signal, tty);
	if (I_IXON(tty))
		start_tty(tty);
	if (L_ECHO(tty)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else
		process_echoes(tty);
}

// A special character (one in char_map): returns after handling it, or queues it as data.
static int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (I_IXON(tty)) {
		if (c == START_CHAR(tty)) {
			start_tty(tty);
			process_echoes(tty);
			return 0;
		}
		if (c == STOP_CHAR(tty)) {
			stop_tty(tty);
			return 0;
		}
	}

	if (L_ISIG(tty)) {
		if (c == INTR_CHAR(tty)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return 0;
		} else if (c == QUIT_CHAR(tty)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return 0;
		} else if (c == SUSP_CHAR(tty)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return 0;
		}
	}

	// With IXANY any character restarts output stopped from the keyboard. flow_stopped is excluded
	// because that stop was not made by typing.
	if (tty->stopped && !tty->flow_stopped && I_IXON(tty) && I_IXANY(tty)) {
		start_tty(tty);
		process_echoes(tty);
	}

	// CR and NL are translated before the canonical tests, so a mapped CR ends a line exactly as a
	// typed newline does.
	if (c == '\r') {
		if (I_IGNCR(tty))
			return 0;
		if (I_ICRNL(tty))
			c = '\n';
	} else if (c == '\n' && I_INLCR(tty))
		c = '\r';

	if (ldata->icanon) {
		if (c == ERASE_CHAR(tty) || c == KILL_CHAR(tty) || (c == WERASE_CHAR(tty) && L_IEXTEN(tty))) {
			eraser(c, tty);
			commit_echoes(tty);
			return 0;
		}
		// Records that the next byte is to be taken literally. The flag lives in ldata because
		// that byte may arrive in a later batch. The echoed ^ and backspace leave the cursor on
		// the caret, to be overwritten by the next echo.
		if (c == LNEXT_CHAR(tty) && L_IEXTEN(tty)) {
			ldata->lnext = 1;
			if (L_ECHO(tty)) {
				finish_erasing(ldata);
				if (L_ECHOCTL(tty)) {
					echo_char_raw('^', ldata);
					echo_char_raw('\b', ldata);
					commit_echoes(tty);
				}
			}
			return 1;
		}
		// Prints the unfinished line again from canon_head. The ring is not changed.
		if (c == REPRINT_CHAR(tty) && L_ECHO(tty) && L_IEXTEN(tty)) {
			size_t tail = ldata->canon_head;

			finish_erasing(ldata);
			echo_char(c, tty);
			echo_char_raw('\n', ldata);
			while (tail != ldata->read_head) {
				echo_char(read_buf(ldata, tail), tty);
				tail++;
			}
			commit_echoes(tty);
			return 0;
		}
		if (c == '\n') {
			if (L_ECHO(tty) || L_ECHONL(tty)) {
				echo_char_raw('\n', ldata);
				commit_echoes(tty);
			}
			goto handle_newline;
		}
		if (c == EOF_CHAR(tty)) {
			c = __DISABLED_CHAR;
			goto handle_newline;
		}
		if ((c == EOL_CHAR(tty)) || (c == EOL2_CHAR(tty) && L_IEXTEN(tty))) {
			if (L_ECHO(tty)) {
				// The line end is echoed as data: the column where the line started is
				// where later erases count from.
				if (ldata->canon_head == ldata->read_head)
					echo_set_canon_col(ldata);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			// With PARMRK a data byte of \377 is stored twice, so that a single one can mean the
			// start of a marker.
			if (c == (unsigned char)'\377' && I_PARMRK(tty))
				put_tty_queue(c, ldata);
handle_newline:
			// The line-end bit and the byte must both be in place before canon_head moves, since a
			// reader searches the flags up to that index. Published the other way round, a line
			// could be seen with no end.
			set_bit(ldata->read_head & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
			put_tty_queue(c, ldata);
			smp_wmb();
			ldata->canon_head = ldata->read_head;
			kill_fasync(&tty->fasync, SIGIO, POLL_IN);
			if (waitqueue_active(&tty->read_wait))
				wake_up_interruptible_poll(&tty->read_wait, POLLIN);
			return 0;
		}
	}

	if (L_ECHO(tty)) {
		finish_erasing(ldata);
		if (c == '\n')
			echo_char_raw('\n', ldata);
		else {
			// First character of a line: the current column is recorded as the start of the input.
			// It goes through the echo queue so that it takes effect after the output queued ahead
			// of it.
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}

	if (c == (unsigned char)'\377' && I_PARMRK(tty))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
	return 0;
}

// Stores a byte that is not special, or one made literal by the literal-next character.
static void n_tty_receive_char(struct tty_struct *tty, unsigned char c)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (tty->stopped && !tty->flow_stopped && I_IXON(tty) && I_IXANY(tty)) {
		start_tty(tty);
		process_echoes(tty);
	}
	if (L_ECHO(tty)) {
		finish_erasing(ldata);
		if (ldata->canon_head == ldata->read_head)
			echo_set_canon_col(ldata);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	if (c == (unsigned char)'\377' && I_PARMRK(tty))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

static void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s: unknown flag %d\n", tty_name(tty), flag);
		break;
	}
}

// The flag is cleared first, so it covers one byte even when that byte carries an error. The byte
// bypasses char_map, which is how a control character such as the erase key gets into a line as
// data.
static void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	ldata->lnext = 0;
	if (likely(flag == TTY_NORMAL)) {
		if (I_ISTRIP(tty))
			c &= 0x7f;
		if (I_IUCLC(tty) && L_IEXTEN(tty))
			c = (unsigned char)tolower(c);
		n_tty_receive_char(tty, c);
	} else
		n_tty_receive_char_flagged(tty, c, flag);
}

// The caller has limited n to the free space, so at most two copies are needed. With head at slot
// 4090 and n = 10, six bytes go to the end of the ring and four to its start.
static void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int n)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	size_t head = ldata->read_head;
	size_t part;

	part = min_t(size_t, N_TTY_BUF_SIZE - (head & (N_TTY_BUF_SIZE - 1)), (size_t)n);
	memcpy(read_buf_addr(ldata, head), cp, part);
	head += part;
	cp += part;
	n -= (int)part;
	if (n > 0) {
		memcpy(read_buf_addr(ldata, head), cp, (size_t)n);
		head += (size_t)n;
	}
	ldata->read_head = head;
}

static void n_tty_receive_buf_standard(struct tty_struct *tty, const unsigned char *cp, const char *fp,
				       int count)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	char flag = TTY_NORMAL;

	while (count--) {
		unsigned char c;

		if (fp)
			flag = *fp++;
		c = *cp++;
		if (likely(flag == TTY_NORMAL)) {
			if (I_ISTRIP(tty))
				c &= 0x7f;
			if (I_IUCLC(tty) && L_IEXTEN(tty))
				c = (unsigned char)tolower(c);
			// With EXTPROC the line editing is done elsewhere, so the byte is stored without being
			// looked up in char_map.
			if (L_EXTPROC(tty)) {
				put_tty_queue(c, ldata);
				continue;
			}
			// Tested before char_map, otherwise the byte meant to be literal would act as a
			// special character.
			if (ldata->lnext) {
				n_tty_receive_char_lnext(tty, c, flag);
				continue;
			}
			if (!test_bit(c, ldata->char_map))
				n_tty_receive_char(tty, c);
			else
				n_tty_receive_char_special(tty, c);
		} else if (ldata->lnext)
			n_tty_receive_char_lnext(tty, c, flag);
		else
			n_tty_receive_char_flagged(tty, c, flag);
	}
}

// Picks the cheapest path the modes allow: a plain copy, a loop that looks at error flags, or full
// processing. Echoes and driver flushes are needed after the full path only, as the other two
// queue no echoes.
static void __receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	bool preops = I_ISTRIP(tty) || (I_IUCLC(tty) && L_IEXTEN(tty));

	if (ldata->real_raw)
		n_tty_receive_buf_real_raw(tty, cp, count);
	else if (ldata->raw || (L_EXTPROC(tty) && !preops)) {
		// Raw mode still keeps flagged bytes out of the ring.
		char flag = TTY_NORMAL;
		while (count--) {
			if (fp)
				flag = *fp++;
			if (likely(flag == TTY_NORMAL))
				put_tty_queue(*cp++, ldata);
			else
				n_tty_receive_char_flagged(tty, *cp++, flag);
		}
	} else {
		n_tty_receive_buf_standard(tty, cp, fp, count);
		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	// In line mode handle_newline has already published complete lines and woken the reader. An
	// unfinished line must stay hidden.
	if (ldata->icanon && !L_EXTPROC(tty))
		return;

	// Makes the stored bytes visible before the index that covers them. The matching read barrier
	// is in copy_from_read_buf.
	smp_wmb();
	ldata->commit_head = ldata->read_head;
	if (read_cnt(ldata)) {
		kill_fasync(&tty->fasync, SIGIO, POLL_IN);
		if (waitqueue_active(&tty->read_wait))
			wake_up_interruptible_poll(&tty->read_wait, POLLIN);
	}
}

// Feeds input in pieces no larger than the free space and returns how many bytes were taken. With
// flow set, stopping for lack of space leaves no_room set, so the reader restarts the feeder;
// without it, bytes that do not fit are simply not counted in the result.
static int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, char *fp,
				    int count, int flow)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int room, n, rcvd = 0, overflow;

	down_read(&tty->termios_rwsem);

	while (1) {
		size_t tail = ldata->read_tail;

		// A full ring in canonical mode without a complete line overwrites its last slot.
		room = (int)(N_TTY_BUF_SIZE - (ldata->read_head - tail));
		// Divides by three, rounding up, for the worst expansion. An empty ring gives (4096 + 2) /
		// 3 - 1 = 1365 bytes, at most 4095 slots.
		if (I_PARMRK(tty))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			overflow = ldata->icanon && ldata->canon_head == tail;
			// With 4095 bytes stored, room is 0 and the last slot is filled. With 4096 it is -1,
			// and stepping read_head back makes the next byte replace the newest one. Overflow
			// admits one byte per pass.
			if (overflow && room < 0)
				ldata->read_head--;
			room = overflow;
			if (flow && !room) {
				// A reader that empties the ring between our look at read_tail and
				// this store would not see no_room and never restart the feeder:
				// with no new input the rest of the flip buffer then waits for good.
				// The flag is published first and the tail read again; the reader
				// stores the tail before it reads the flag, so one side sees the other.
				WRITE_ONCE(ldata->no_room, true);
				smp_mb();
				if (READ_ONCE(ldata->read_tail) != tail) {
					ldata->no_room = false;
					continue;
				}
			} else
				ldata->no_room = false;
		} else
			overflow = 0;

		n = min(count, room);
		if (!n)
			break;

		// A byte with a parity error is dropped during overflow, since its marker could need three
		// slots where one is available. It still counts as received.
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	}

	tty->receive_room = (unsigned int)room;

	n_tty_check_throttle(tty);

	up_read(&tty->termios_rwsem);
	return rcvd;
}

static void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

static int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

// ---- modes -----------------------------------------------------------------------------------

static void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!L_ICANON(tty) || !read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			// On a switch to canonical mode the bytes already stored become one finished line,
			// ending at the newest byte. Without this they would be stuck until the next line end
			// was typed.
			set_bit((ldata->read_head - 1) & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		ldata->commit_head = ldata->read_head;
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = (L_ICANON(tty) != 0);

	if (I_ISTRIP(tty) || I_IUCLC(tty) || I_IGNCR(tty) || I_ICRNL(tty) || I_INLCR(tty) ||
	    L_ICANON(tty) || I_IXON(tty) || L_ISIG(tty) || L_ECHO(tty) || I_PARMRK(tty)) {
		bitmap_zero(ldata->char_map, 256);

		if (I_IGNCR(tty) || I_ICRNL(tty))
			set_bit('\r', ldata->char_map);
		if (I_INLCR(tty))
			set_bit('\n', ldata->char_map);

		if (L_ICANON(tty)) {
			set_bit(ERASE_CHAR(tty), ldata->char_map);
			set_bit(KILL_CHAR(tty), ldata->char_map);
			set_bit(EOF_CHAR(tty), ldata->char_map);
			set_bit('\n', ldata->char_map);
			set_bit(EOL_CHAR(tty), ldata->char_map);
			if (L_IEXTEN(tty)) {
				set_bit(WERASE_CHAR(tty), ldata->char_map);
				set_bit(LNEXT_CHAR(tty), ldata->char_map);
				set_bit(EOL2_CHAR(tty), ldata->char_map);
				if (L_ECHO(tty))
					set_bit(REPRINT_CHAR(tty), ldata->char_map);
			}
		}
		if (I_IXON(tty)) {
			set_bit(START_CHAR(tty), ldata->char_map);
			set_bit(STOP_CHAR(tty), ldata->char_map);
		}
		if (L_ISIG(tty)) {
			set_bit(INTR_CHAR(tty), ldata->char_map);
			set_bit(QUIT_CHAR(tty), ldata->char_map);
			set_bit(SUSP_CHAR(tty), ldata->char_map);
		}
		// A control character set to 0 is disabled, and its bit was set with the others above.
		// Clearing it here keeps a received zero byte from matching a disabled function.
		clear_bit(__DISABLED_CHAR, ldata->char_map);
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		// A plain copy ignores error flags, so it is allowed only if breaks and parity errors need
		// no marking here and the driver declares that it deals with them.
		if ((I_IGNBRK(tty) || (!I_BRKINT(tty) && !I_PARMRK(tty))) &&
		    (I_IGNPAR(tty) || !I_INPCK(tty)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
			ldata->real_raw = 1;
		else
			ldata->real_raw = 0;
	}

	// Output restarted by turning IXON off must not stay stopped.
	if (!I_IXON(tty) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

static void n_tty_close(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (tty->link)
		n_tty_packet_mode_flush(tty);
	vfree(ldata);
	tty->disc_data = NULL;
}

static int n_tty_open(struct tty_struct *tty)
{
	struct n_tty_data *ldata;

	// The record holds two 4 KiB rings and a bitmap: too big for a small allocation.
	ldata = tty_alloc_fails() ? NULL : (struct n_tty_data *)vmalloc(sizeof(*ldata));
	if (!ldata)
		return -ENOMEM;
	memset(ldata, 0, sizeof(*ldata));
	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	reset_buffer_flags(ldata);
	ldata->column = 0;
	ldata->canon_column = 0;
	ldata->minimum_to_wake = 1;
	ldata->num_overrun = 0;
	ldata->no_room = 0;
	ldata->lnext = 0;
	tty->closing = 0;
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, NULL);
	tty_unthrottle(tty);
	return 0;
}

// ---- reading ---------------------------------------------------------------------------------

static inline int input_available_p(struct tty_struct *tty, int poll)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int amt = poll && !TIME_CHAR(tty) && MIN_CHAR(tty) ? MIN_CHAR(tty) : 1;

	if (ldata->icanon && !L_EXTPROC(tty))
		return ldata->canon_head != ldata->read_tail;
	return ldata->commit_head - ldata->read_tail >= (size_t)amt;
}

// Copies one contiguous stretch of the ring, up to its physical end. n_tty_read calls it twice in
// a row so that data wrapping round to the start is delivered in the same pass.
static int copy_from_read_buf(struct tty_struct *tty, unsigned char __user **b, size_t *nr)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int retval;
	size_t n;
	bool is_eof;
	size_t head = ldata->commit_head;
	size_t tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);

	smp_rmb();
	n = min(head - ldata->read_tail, N_TTY_BUF_SIZE - tail);
	n = min(*nr, n);
	if (n) {
		const unsigned char *from = read_buf_addr(ldata, tail);
		retval = tty_copy_to_user(tty, *b, from, n);
		n -= (size_t)retval;
		is_eof = n == 1 && *from == EOF_CHAR(tty);
		smp_mb();
		ldata->read_tail += n;
		// With EXTPROC a lone EOF in an empty canonical buffer reads as zero bytes.
		if (L_EXTPROC(tty) && ldata->icanon && is_eof && head == ldata->read_tail)
			n = 0;
		*b += n;
		*nr -= n;
		return retval;
	}
	return 0;
}

// Copies one canonical line, or what fits of it. -EAGAIN: the line was an end-of-file push
// that leaves nothing to deliver.
static int canon_copy_from_read_buf(struct tty_struct *tty, unsigned char __user **b, size_t *nr)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	size_t n, size, more, c;
	size_t eol;
	size_t tail;
	int ret, found = 0;
	bool eof_push;

	n = min(*nr, ldata->canon_head - ldata->read_tail);
	if (!n)
		return 0;

	tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);
	size = min_t(size_t, tail + n, N_TTY_BUF_SIZE);

	// Looks for the line end within the bytes the caller has room for, first up to the ring's end
	// and then, if more remain, from its start. Nothing found means that the line is longer than
	// the buffer, and a later read continues it.
	eol = find_next_bit(ldata->read_flags, size, tail);
	more = n - (size - tail);
	if (eol == N_TTY_BUF_SIZE && more) {
		eol = find_next_bit(ldata->read_flags, more, 0);
		found = eol != more;
	} else
		found = eol != size;

	n = eol - tail;
	// A wrapped line gives a negative difference, which is huge as an unsigned value. With tail
	// 4090 and eol 2, adding 4096 gives 8 bytes before the terminator.
	if (n > N_TTY_BUF_SIZE)
		n += N_TTY_BUF_SIZE;
	c = n + found;

	// Here n is what gets copied and c what gets consumed. A newline is delivered, so both include
	// it. For an end-of-file marker c stays one larger, which removes the marker without showing
	// it to the reader.
	if (!found || read_buf(ldata, eol) != __DISABLED_CHAR) {
		c = min(*nr, c);
		n = c;
	}
	// An end-of-file marker behind bytes already read is no end of file: the read goes on.
	eof_push = found && !ldata->push && read_buf(ldata, eol) == __DISABLED_CHAR && !n &&
		   ldata->read_tail != ldata->line_start;

	size = N_TTY_BUF_SIZE - tail;
	if (n > size) {
		ret = tty_copy_to_user(tty, *b, read_buf_addr(ldata, tail), size);
		if (ret)
			return -EFAULT;
		ret = tty_copy_to_user(tty, *b + size, ldata->read_buf, n - size);
	} else
		ret = tty_copy_to_user(tty, *b, read_buf_addr(ldata, tail), n);
	if (ret)
		return -EFAULT;
	*b += n;
	*nr -= n;

	if (found)
		clear_bit(eol, ldata->read_flags);
	// The bytes must have been read, and the line-end bit cleared, before the slots are released,
	// because the receiver may refill them as soon as read_tail moves.
	smp_mb();
	ldata->read_tail += c;

	if (found) {
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		tty_audit_push(tty);
	}
	return eof_push ? -EAGAIN : 0;
}

static int job_control(struct tty_struct *tty, struct file *file)
{
	// The console node serves whoever writes to the console: no job control there.
	if (file->f_op->write == console_fops.write)
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	unsigned char __user *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	int c;
	int minimum, time;
	ssize_t retval = 0;
	long timeout;
	int packet;
	size_t tail;

	c = job_control(tty, file);
	if (c < 0)
		return c;

	// The lock is held for the whole call, so two readers cannot split one line between them. A
	// non-blocking reader does not wait even for the lock.
	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	// Timeouts are in tenths of a second. With MIN set, the first byte is awaited without limit
	// and TIME starts after data has arrived. With MIN 0, TIME limits the whole wait, and a value
	// of 0 makes the read return at once. Canonical reads keep minimum 0, so they end after one
	// line.
	if (!ldata->icanon) {
		minimum = MIN_CHAR(tty);
		if (minimum) {
			time = (HZ / 10) * TIME_CHAR(tty);
			if (time)
				ldata->minimum_to_wake = 1;
			else if (!waitqueue_active(&tty->read_wait) || (ldata->minimum_to_wake > minimum))
				ldata->minimum_to_wake = minimum;
		} else {
			timeout = (HZ / 10) * TIME_CHAR(tty);
			ldata->minimum_to_wake = minimum = 1;
		}
	}

	packet = tty->packet;
	tail = ldata->read_tail;

	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->link->ctrl_status) {
			unsigned char cs;

			// A pending status byte is returned in a read of its own, so data already collected is
			// handed over first and the status stays for the next call.
			if (b != buf)
				break;
			spin_lock_irq(&tty->link->ctrl_lock);
			cs = tty->link->ctrl_status;
			tty->link->ctrl_status = 0;
			spin_unlock_irq(&tty->link->ctrl_lock);
			if (put_user(cs, b)) {
				retval = -EFAULT;
				break;
			}
			b++;
			nr--;
			break;
		}

		if (((minimum - (b - buf)) < ldata->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
			ldata->minimum_to_wake = (int)(minimum - (b - buf));

		if (!input_available_p(tty, 0)) {
			// Sampled first: the other side may close right after its last bytes arrive.
			int done = test_bit(TTY_OTHER_DONE, &tty->flags);

			// Input is checked again after the flag was sampled. If the flag was set and there is
			// still nothing, no more can come, and -EIO is right.
			smp_rmb();
			if (!input_available_p(tty, 0)) {
				if (done) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file))
					break;
				if (!timeout)
					break;
				if (file->f_flags & O_NONBLOCK) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				// The lock is dropped while asleep, or a flush or mode change waiting for it
				// exclusively would block. After the wait the modes and the ring are examined
				// afresh.
				up_read(&tty->termios_rwsem);
				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->icanon && !L_EXTPROC(tty)) {
			retval = canon_copy_from_read_buf(tty, &b, &nr);
			if (retval == -EAGAIN) {
				retval = 0;
				continue;
			} else if (retval)
				break;
		} else {
			int uncopied;

			if (packet && b == buf) {
				if (put_user(TIOCPKT_DATA, b)) {
					retval = -EFAULT;
					break;
				}
				b++;
				nr--;
			}
			uncopied = copy_from_read_buf(tty, &b, &nr);
			uncopied += copy_from_read_buf(tty, &b, &nr);
			if (uncopied) {
				retval = -EFAULT;
				break;
			}
		}

		n_tty_check_unthrottle(tty);

		if (b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	// n_tty_check_unthrottle does nothing above its threshold, so a receiver that is waiting for
	// space is restarted here if anything was consumed.
	if (tail != ldata->read_tail)
		n_tty_kick_worker(tty);
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	if (!waitqueue_active(&tty->read_wait))
		ldata->minimum_to_wake = minimum;

	mutex_unlock(&ldata->atomic_read_lock);

	// Bytes already delivered take precedence over an error or signal, as the caller could not
	// otherwise learn that they were consumed.
	if (b - buf)
		retval = b - buf;
	return retval;
}

// ---- writing ---------------------------------------------------------------------------------

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	int c;
	ssize_t retval = 0;

	if (L_TOSTOP(tty) && file->f_op->write != console_fops.write) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);

	add_wait_queue(&tty->write_wait, &wait);
	while (1) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		// On a pty, output has nowhere to go once the other end has no opener. This is tested on
		// each pass because it can change during the sleep.
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_OPOST(tty)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, (unsigned int)nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= (size_t)num;
				if (nr == 0)
					break;
				c = *b;
				if (process_output((unsigned char)c, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

			while (nr > 0) {
				mutex_lock(&ldata->output_lock);
				c = tty->ops->write(tty, b, (int)nr);
				mutex_unlock(&ldata->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	// Asks n_tty_write_wakeup to send SIGIO when space appears, since this write left bytes
	// unsent.
	if (nr && tty->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

static unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	unsigned int mask = 0;

	// Both queues are registered before the state is examined, so a change just after the checks
	// still causes a wakeup.
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (test_bit(TTY_OTHER_DONE, &tty->flags))
		mask |= POLLHUP;
	if (input_available_p(tty, 1))
		mask |= POLLIN | POLLRDNORM;
	if (tty->packet && tty->link->ctrl_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		if (MIN_CHAR(tty) && !TIME_CHAR(tty))
			ldata->minimum_to_wake = MIN_CHAR(tty);
		else
			ldata->minimum_to_wake = 1;
	}
	if (tty->ops->write && !tty_is_writelocked(tty) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
	    tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// Walks the finished lines, so "ab" followed by an end-of-file marker occupies three slots and
// counts as 2.
static unsigned long inq_canon(struct n_tty_data *ldata)
{
	size_t nr, head, tail;

	if (ldata->canon_head == ldata->read_tail)
		return 0;
	head = ldata->canon_head;
	tail = ldata->read_tail;
	nr = head - tail;
	// End-of-file markers are line ends without data: they do not count.
	while (head != tail) {
		if (test_bit(tail & (N_TTY_BUF_SIZE - 1), ldata->read_flags) &&
		    read_buf(ldata, tail) == __DISABLED_CHAR)
			nr--;
		tail++;
	}
	return nr;
}

static int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	int retval;

	switch (cmd) {
	case TIOCOUTQ:
		return put_user(tty_chars_in_buffer(tty), (int __user *)arg);
	case TIOCINQ:
		// The exclusive hold keeps reader and receiver out, so the indexes and flags stay still
		// during the count. It is released before put_user, which may fault and sleep.
		down_write(&tty->termios_rwsem);
		if (L_ICANON(tty))
			retval = (int)inq_canon(ldata);
		else
			retval = (int)read_cnt(ldata);
		up_write(&tty->termios_rwsem);
		return put_user(retval, (unsigned int __user *)arg);
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}

static void n_tty_fasync(struct tty_struct *tty, int on)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (!waitqueue_active(&tty->read_wait)) {
		if (on)
			ldata->minimum_to_wake = 1;
		else if (!tty->fasync)
			ldata->minimum_to_wake = N_TTY_BUF_SIZE;
	}
}

struct tty_ldisc_ops tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = 0,
	.flags = 0,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.dcd_change = nullptr,
	.fasync = n_tty_fasync,
	.receive_buf2 = n_tty_receive_buf2,
	.owner = nullptr,
	.refcount = 0,
};

// Gives another line discipline a copy of these handlers to build on. The fields that belong to a
// registration are reset so that the new one starts without an owner, flags or references.
void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = tty_ldisc_N_TTY;
	ops->owner = NULL;
	ops->refcount = ops->flags = 0;
}
