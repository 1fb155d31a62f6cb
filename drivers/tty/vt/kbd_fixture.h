// Test fixture of the keyboard suites (test image only): a terminal whose input is recorded, made
// on console 0's own port, so that key events can be followed into a terminal's input.
#pragma once
#include <norvo/ktest.h>
#include <norvo/kbd_kern.h>
#include <norvo/tty.h>
#include <norvo/err.h>
#include <norvo/delay.h>
#include <norvo/string.h>
#include <norvo/spinlock.h>
#include <norvo/console_struct.h>

// The recording discipline takes the last number: nothing else registers it.
#define KBD_TEST_LDISC (NR_LDISCS - 1)
#define KBD_TEST_BUF 512

struct kbd_test_tty {
	struct tty_driver *driver;
	struct tty_port *port;	// console 0's
	struct tty_struct *tty;
	spinlock_t lock;
	unsigned char in[KBD_TEST_BUF];
	char in_flags[KBD_TEST_BUF];
	int in_len;
	char out[KBD_TEST_BUF];
	int out_len;
	int pending_output;
};

static struct kbd_test_tty kbd_test_fix = { .lock = __SPIN_LOCK_UNLOCKED(kbd_test_fix.lock) };

static inline int kbd_test_receive(struct tty_struct *, const unsigned char *cp, char *fp, int n)
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_test_fix.lock, flags);
	for (int i = 0; i < n && kbd_test_fix.in_len < KBD_TEST_BUF; i++) {
		kbd_test_fix.in_flags[kbd_test_fix.in_len] = fp ? fp[i] : TTY_NORMAL;
		kbd_test_fix.in[kbd_test_fix.in_len++] = cp[i];
	}
	spin_unlock_irqrestore(&kbd_test_fix.lock, flags);
	return n;
}

static inline int kbd_test_write(struct tty_struct *, const unsigned char *buf, int count)
{
	unsigned long flags;

	spin_lock_irqsave(&kbd_test_fix.lock, flags);
	for (int i = 0; i < count && kbd_test_fix.out_len < KBD_TEST_BUF - 1; i++)
		kbd_test_fix.out[kbd_test_fix.out_len++] = buf[i];
	kbd_test_fix.out[kbd_test_fix.out_len] = 0;
	spin_unlock_irqrestore(&kbd_test_fix.lock, flags);
	return count;
}

static inline int kbd_test_write_room(struct tty_struct *)
{
	return 4096;
}

static inline int kbd_test_chars_in_buffer(struct tty_struct *)
{
	return kbd_test_fix.pending_output;
}

static const struct tty_operations kbd_test_ops = {
	.write = kbd_test_write,
	.write_room = kbd_test_write_room,
	.chars_in_buffer = kbd_test_chars_in_buffer,
};

static struct tty_ldisc_ops kbd_test_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "kbdtest",
	.num = KBD_TEST_LDISC,
	.receive_buf2 = kbd_test_receive,
};

// Clears what was recorded, after letting input already on its way arrive.
static inline void kbd_test_reset(void)
{
	unsigned long flags;

	tty_buffer_flush_work(kbd_test_fix.port);
	spin_lock_irqsave(&kbd_test_fix.lock, flags);
	kbd_test_fix.in_len = 0;
	kbd_test_fix.out_len = 0;
	kbd_test_fix.out[0] = 0;
	spin_unlock_irqrestore(&kbd_test_fix.lock, flags);
}

// Made once per boot and kept: console 0's input goes to it from then on.
static inline struct tty_struct *kbd_test_tty_get(struct ktest *t, int ldisc)
{
	if (!kbd_test_fix.tty) {
		struct tty_driver *d = tty_alloc_driver(1, 0);

		if (IS_ERR(d)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(d), 0);
			return NULL;
		}
		d->name = "kbdtest";
		d->init_termios = tty_std_termios;
		tty_set_operations(d, &kbd_test_ops);
		KTEST_EXPECT(t, vc_cons[0].d != NULL);
		if (!vc_cons[0].d)
			return NULL;
		kbd_test_fix.port = &vc_cons[0].d->port;
		d->ports[0] = kbd_test_fix.port;
		kbd_test_fix.driver = d;
		KTEST_EXPECT_EQ(t, tty_register_ldisc(KBD_TEST_LDISC, &kbd_test_ldisc), 0);
		struct tty_struct *tty = tty_init_dev(d, 0);
		if (IS_ERR(tty)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(tty), 0);
			return NULL;
		}
		tty_unlock(tty);
		kbd_test_fix.tty = tty;
		kbd_test_fix.port->tty = tty;
	}
	if (kbd_test_fix.tty->ldisc->ops->num != ldisc)
		KTEST_EXPECT_EQ(t, tty_set_ldisc(kbd_test_fix.tty, ldisc), 0);
	kbd_test_reset();
	return kbd_test_fix.tty;
}

// The input recorded once everything already pushed has arrived.
static inline int kbd_test_input_now(void)
{
	tty_buffer_flush_work(kbd_test_fix.port);
	return READ_ONCE(kbd_test_fix.in_len);
}

// Waits until `n` bytes of input were recorded (or a second passed); the count recorded.
static inline int kbd_test_wait_input(int n)
{
	for (int i = 0; i < 100; i++) {
		tty_buffer_flush_work(kbd_test_fix.port);
		if (READ_ONCE(kbd_test_fix.in_len) >= n)
			break;
		msleep(10);
	}
	return READ_ONCE(kbd_test_fix.in_len);
}
