// The hypervisor console framework on a fixture back end: console slots and line indexes, writes
// through a 16-byte buffer to a host that takes everything or nothing, the console's "\r\n", ^O
// and the magic key on the console line, a host that goes away, and removal.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/console.h>
#include <norvo/kmsg_dump.h>
#include <norvo/spinlock.h>
#include "hvc_console.h"

// One host channel per terminal number: what it was sent, what it has to give, and how it
// answers. The polling thread calls it beside the test.
struct fake_host {
	spinlock_t lock;
	char out[128];
	int n_out;
	int put_calls;
	int put_result; // 0: take everything; else the answer (-EAGAIN, -EPIPE ...)
	char in[16];
	int n_in;
	int get_result; // 0: hand over `in`; else the answer
	int hangups;
	int adds;
	int add_result;
};
static struct fake_host hosts[4];

static struct fake_host *host_of(u32 vtermno)
{
	return &hosts[vtermno % ARRAY_SIZE(hosts)];
}

static int fake_get_chars(u32 vtermno, char *buf, int count)
{
	struct fake_host *h = host_of(vtermno);
	unsigned long flags;
	int n;

	spin_lock_irqsave(&h->lock, flags);
	if (h->get_result) {
		n = h->get_result;
	} else {
		n = min(count, h->n_in);
		memcpy(buf, h->in, (size_t)n);
		memmove(h->in, h->in + n, (size_t)(h->n_in - n));
		h->n_in -= n;
	}
	spin_unlock_irqrestore(&h->lock, flags);
	return n;
}

static int fake_put_chars(u32 vtermno, const char *buf, int count)
{
	struct fake_host *h = host_of(vtermno);
	unsigned long flags;
	int n;

	spin_lock_irqsave(&h->lock, flags);
	h->put_calls++;
	if (h->put_result) {
		n = h->put_result;
	} else {
		n = min(count, (int)sizeof(h->out) - h->n_out);
		memcpy(h->out + h->n_out, buf, (size_t)n);
		h->n_out += n;
	}
	spin_unlock_irqrestore(&h->lock, flags);
	return n;
}

static int fake_notifier_add(struct hvc_struct *hp, int)
{
	struct fake_host *h = host_of(hp->vtermno);

	h->adds++;
	return h->add_result;
}

static void fake_notifier_hangup(struct hvc_struct *hp, int)
{
	host_of(hp->vtermno)->hangups++;
}

static const struct hv_ops fake_ops = {
	.get_chars = fake_get_chars,
	.put_chars = fake_put_chars,
	.notifier_add = fake_notifier_add,
	.notifier_del = NULL,
	.notifier_hangup = fake_notifier_hangup,
	.tiocmget = NULL,
	.tiocmset = NULL,
	.dtr_rts = NULL,
};

static void host_reset(u32 vtermno)
{
	struct fake_host *h = host_of(vtermno);

	memset(h, 0, sizeof(*h));
	spin_lock_init(&h->lock);
}

static void host_set(u32 vtermno, int put_result, int get_result)
{
	struct fake_host *h = host_of(vtermno);
	unsigned long flags;

	spin_lock_irqsave(&h->lock, flags);
	h->put_result = put_result;
	h->get_result = get_result;
	spin_unlock_irqrestore(&h->lock, flags);
}

static int host_out(u32 vtermno, char *copy)
{
	struct fake_host *h = host_of(vtermno);
	unsigned long flags;

	spin_lock_irqsave(&h->lock, flags);
	int n = h->n_out;
	memcpy(copy, h->out, (size_t)n);
	copy[n] = '\0';
	spin_unlock_irqrestore(&h->lock, flags);
	return n;
}

// A device node for line index, opened without becoming the test's terminal.
static long open_line(int index, int extra_flags)
{
	char node[32];

	snprintf(node, sizeof(node), "/kt-hvc%d", index);
	sys_unlink(ktest_user_str(node));
	if (sys_mknod(ktest_user_str(node), S_IFCHR | 0600,
		      new_encode_dev(MKDEV(HVC_MAJOR, HVC_MINOR + index))))
		return -ENOENT;
	return sys_open(ktest_user_str(node), O_RDWR | O_NOCTTY | extra_flags, 0);
}

// Waits up to a second of polling for cond.
#define WAIT_FOR(cond)                                                                           \
	({                                                                                       \
		bool _ok = (cond);                                                               \
		for (int _i = 0; _i < 100 && !_ok; _i++) {                                       \
			msleep(10);                                                              \
			_ok = (cond);                                                            \
		}                                                                                \
		_ok;                                                                             \
	})

// Terminal numbers: 40 has an early console slot, 41 and 42 get lines of their own.
#define VT_EARLY 40
#define VT_SECOND 41
#define VT_STALL 42

static struct hvc_struct *lines[3];

static void hvc_slots_and_indexes(struct ktest *t)
{
	host_reset(VT_EARLY);
	host_reset(VT_SECOND);
	host_reset(VT_STALL);
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_EARLY, 16, &fake_ops), -1);
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_EARLY, -1, &fake_ops), -1);
	KTEST_ASSERT(t, hvc_instantiate(VT_EARLY, 0, &fake_ops) == 0);
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_SECOND, 0, &fake_ops), -1);
	// The console can use the slot before any line exists.
	short saved_index = hvc_console.index;
	hvc_console.index = 0;
	KTEST_EXPECT_EQ(t, hvc_console.setup(&hvc_console, NULL), 0);
	hvc_console.write(&hvc_console, "a\nb", 3);
	char out[129];
	KTEST_EXPECT_EQ(t, host_out(VT_EARLY, out), 4);
	KTEST_EXPECT_STREQ(t, out, "a\r\nb");
	hvc_console.index = 1;
	KTEST_EXPECT_EQ(t, hvc_console.setup(&hvc_console, NULL), -ENODEV);
	hvc_console.index = saved_index;

	// The line of the early slot's channel takes its index; the next one is 1, then 2.
	lines[0] = hvc_alloc(VT_EARLY, 0, &fake_ops, 16);
	KTEST_ASSERT(t, !IS_ERR(lines[0]));
	KTEST_EXPECT_EQ(t, lines[0]->index, 0);
	KTEST_EXPECT(t, hvc_driver != NULL);
	lines[1] = hvc_alloc(VT_SECOND, 0, &fake_ops, 16);
	KTEST_ASSERT(t, !IS_ERR(lines[1]));
	KTEST_EXPECT_EQ(t, lines[1]->index, 1);
	lines[2] = hvc_alloc(VT_STALL, 0, &fake_ops, 16);
	KTEST_ASSERT(t, !IS_ERR(lines[2]));
	KTEST_EXPECT_EQ(t, lines[2]->index, 2);
	// A slot whose line exists cannot be made again.
	KTEST_EXPECT_EQ(t, hvc_instantiate(VT_SECOND, 1, &fake_ops), -1);
}

static void hvc_writes_through_the_buffer(struct ktest *t)
{
	KTEST_ASSERT(t, lines[1] && lines[2]);
	char data[100], out[129];
	for (int i = 0; i < 100; i++)
		data[i] = (char)('A' + i % 26);

	// A host that takes everything: all 100 bytes in one write, 16 at a time.
	long fd = open_line(1, 0);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, host_of(VT_SECOND)->adds, 1);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr(data), 100), 100L);
	KTEST_EXPECT_EQ(t, host_out(VT_SECOND, out), 100);
	KTEST_EXPECT(t, !memcmp(out, data, 100));
	KTEST_EXPECT_EQ(t, lines[1]->n_outbuf, 0);

	// Input from the host reaches a reader; ^O is an ordinary byte off the console line.
	struct fake_host *h = host_of(VT_SECOND);
	unsigned long flags;
	spin_lock_irqsave(&h->lock, flags);
	memcpy(h->in, "hi\x0f\n", 4);
	h->n_in = 4;
	spin_unlock_irqrestore(&h->lock, flags);
	hvc_kick();
	char line[16] = {};
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(line), sizeof(line)), 4L);
	KTEST_EXPECT(t, !memcmp(line, "hi\x0f\n", 4));

	// A size reported by the host reaches the terminal through the work queue.
	struct winsize ws = { 40, 132, 0, 0 }, got = {};
	spin_lock_irqsave(&lines[1]->lock, flags);
	__hvc_resize(lines[1], ws);
	spin_unlock_irqrestore(&lines[1]->lock, flags);
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned int)fd, TIOCGWINSZ, (unsigned long)ktest_user_ptr(&got)),
			0L);
	KTEST_EXPECT(t, got.ws_row == 40 && got.ws_col == 132);
	ktest_close_now(fd);

	// Interrupt 0 is none: the line stays polled.
	KTEST_EXPECT_EQ(t, notifier_add_irq(lines[1], 0), 0);
	KTEST_EXPECT_EQ(t, lines[1]->irq_requested, 0);

	// A host that always says "again": the buffer's 16 bytes are taken, and the thread keeps
	// offering them until the host takes them.
	host_set(VT_STALL, -EAGAIN, -EAGAIN);
	fd = open_line(2, O_NONBLOCK);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr(data), 100), 16L);
	KTEST_EXPECT_EQ(t, lines[2]->n_outbuf, 16);
	int calls = host_of(VT_STALL)->put_calls;
	KTEST_EXPECT(t, WAIT_FOR(host_of(VT_STALL)->put_calls > calls + 2));
	host_set(VT_STALL, 0, -EAGAIN);
	KTEST_EXPECT(t, WAIT_FOR(lines[2]->n_outbuf == 0));
	KTEST_EXPECT_EQ(t, host_out(VT_STALL, out), 16);
	KTEST_EXPECT(t, !memcmp(out, data, 16));

	// A host that refuses output for good: it is dropped.
	host_set(VT_STALL, -EIO, -EAGAIN);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr(data), 10), 10L);
	KTEST_EXPECT_EQ(t, lines[2]->n_outbuf, 0);

	// The host disconnects: the terminal is hung up, and the back end told.
	host_set(VT_STALL, 0, -EPIPE);
	hvc_kick();
	KTEST_EXPECT(t, WAIT_FOR(host_of(VT_STALL)->hangups == 1));
	KTEST_EXPECT(t, WAIT_FOR(lines[2]->port.count == 0));
	ktest_close_now(fd);
	host_set(VT_STALL, 0, -EAGAIN);
}

// ^O then a key on the console line runs the magic key; ^O twice is one ^O for the reader.
static void hvc_console_line_magic_key(struct ktest *t)
{
	KTEST_ASSERT(t, lines[0]);
	short saved_index = hvc_console.index;
	long fd = open_line(0, 0);
	KTEST_ASSERT(t, fd >= 0);
	struct ktest_log log;
	ktest_log_start(&log);

	hvc_console.index = 0;
	struct fake_host *h = host_of(VT_EARLY);
	unsigned long flags;
	spin_lock_irqsave(&h->lock, flags);
	memcpy(h->in, "\x0f!x\x0f\x0fy\n", 7);
	h->n_in = 7;
	spin_unlock_irqrestore(&h->lock, flags);
	hvc_kick();
	char line[16] = {};
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(line), sizeof(line)), 4L);
	KTEST_EXPECT(t, !memcmp(line, "x\x0fy\n", 4));
	// The help line is longer than ktest_log_next's records: read it whole.
	KTEST_BIG(char, text, 1024);
	int helps = 0;
	size_t len;
	while (kmsg_dump_get_line(&log.dumper, false, text, sizeof(text) - 1, &len)) {
		text[len] = '\0';
		helps += strstr(text, "HELP : loglevel(0-9)") != NULL;
	}
	KTEST_EXPECT_EQ(t, helps, 1);
	hvc_console.index = saved_index;
	ktest_close_now(fd);
}

// A failing notifier fails the open with its error; removal frees the slot and the index.
static void hvc_open_failure_and_removal(struct ktest *t)
{
	KTEST_ASSERT(t, lines[0] && lines[1] && lines[2]);
	struct ktest_log log;
	ktest_log_start(&log);
	host_of(VT_SECOND)->add_result = -EBUSY;
	KTEST_EXPECT_EQ(t, open_line(1, 0), -EBUSY);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "hvc_open: request_irq failed with rc -16."), 1);
	KTEST_EXPECT_EQ(t, lines[1]->port.count, 0);
	// The next open is a first open again, with the notifier.
	host_of(VT_SECOND)->add_result = 0;
	int adds = host_of(VT_SECOND)->adds;
	long fd = open_line(1, 0);
	KTEST_EXPECT_GE(t, fd, 0L);
	KTEST_EXPECT_EQ(t, host_of(VT_SECOND)->adds, adds + 1);
	if (fd >= 0)
		ktest_close_now(fd);

	for (auto &hp : lines) {
		KTEST_EXPECT_EQ(t, hvc_remove(hp), 0);
		hp = NULL;
	}
	short saved_index = hvc_console.index;
	hvc_console.index = 0;
	KTEST_EXPECT_EQ(t, hvc_console.setup(&hvc_console, NULL), -ENODEV);
	hvc_console.index = saved_index;
	// The freed slot can be made early again once the old line's last reference is gone (the
	// terminal's release may still hold it); a new channel gets a new index.
	KTEST_EXPECT(t, WAIT_FOR(hvc_instantiate(VT_SECOND, 1, &fake_ops) == 0));
	struct hvc_struct *again = hvc_alloc(VT_SECOND, 0, &fake_ops, 16);
	KTEST_ASSERT(t, !IS_ERR(again));
	KTEST_EXPECT_EQ(t, again->index, 1);
	hvc_remove(again);
	struct hvc_struct *next = hvc_alloc(VT_STALL, 0, &fake_ops, 16);
	KTEST_ASSERT(t, !IS_ERR(next));
	KTEST_EXPECT_EQ(t, next->index, 3);
	hvc_remove(next);
}

KTEST_SUITE(hvc_console, KTEST_CASE(hvc_slots_and_indexes), KTEST_CASE(hvc_writes_through_the_buffer),
	    KTEST_CASE(hvc_console_line_magic_key), KTEST_CASE(hvc_open_failure_and_removal));
