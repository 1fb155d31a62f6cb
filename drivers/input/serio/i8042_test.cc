// The keyboard controller as QEMU has it: commands, the byte filter, and keystrokes injected
// through the controller (its "write keyboard output buffer" command makes a byte arrive as if
// the keyboard sent it) followed through the AT keyboard, the input core and the console
// keyboard into a terminal's input.
#include <norvo/ktest.h>
#include <norvo/i8042.h>
#include <norvo/serio.h>
#include <norvo/kbd_kern.h>
#include <norvo/signal.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/interrupt.h>
#include <norvo/completion.h>
#include <norvo/ktest_mem.h>
#include <norvo/pid.h>
#include <norvo/syscalls.h>
#include <asm/io.h>
#include "../../tty/vt/kbd_fixture.h"

#define I8042_CMD_WRITE_KBD_OBUF 0x10d2

// Scan codes as the translating controller delivers them (set 1); a release adds 0x80.
enum : unsigned char {
	SC_E = 0x12,
	SC_C = 0x2e,
	SC_H = 0x23,
	SC_O = 0x18,
	SC_I = 0x17,
	SC_SPACE = 0x39,
	SC_ENTER = 0x1c,
	SC_LSHIFT = 0x2a,
	SC_LCTRL = 0x1d,
	SC_BREAK = 0x80,
};

// Hands one byte to the controller as keyboard data and waits until its interrupt took it.
static void inject_byte(struct ktest *t, unsigned char b)
{
	KTEST_EXPECT_EQ(t, i8042_command(&b, I8042_CMD_WRITE_KBD_OBUF), 0);
	for (int i = 0; i < 200 && (inb(0x64) & I8042_STR_OBF); i++)
		msleep(1);
	// The handler read the byte; let it finish passing it on.
	synchronize_irq(1);
}

static void inject_key(struct ktest *t, unsigned char sc)
{
	inject_byte(t, sc);
	inject_byte(t, sc | SC_BREAK);
}

static void controller_is_set_up(struct ktest *t)
{
	unsigned char ctr = 0;

	KTEST_ASSERT(t, i8042_command(&ctr, I8042_CMD_CTL_RCTR) == 0);
	// The keyboard port is open: its interrupt on, the port not disabled.
	KTEST_EXPECT(t, ctr & I8042_CTR_KBDINT);
	KTEST_EXPECT(t, !(ctr & I8042_CTR_KBDDIS));
	// Slots of ports that do not exist hold no serio: a null port is none of them.
	KTEST_EXPECT_EQ(t, i8042_check_port_owner(NULL), false);
}

static unsigned char filtered[16];
static int nfiltered;
static bool filter_drops;

static bool record_filter(unsigned char data, unsigned char str, struct serio *)
{
	if (nfiltered < (int)sizeof(filtered) && !(str & I8042_STR_AUXDATA))
		filtered[nfiltered++] = data;
	return filter_drops;
}

static bool other_filter(unsigned char, unsigned char, struct serio *)
{
	return false;
}

static void filter_install_and_remove(struct ktest *t)
{
	const struct {
		bool install;
		bool (*fn)(unsigned char, unsigned char, struct serio *);
		int result;
	} steps[] = {
		{ false, record_filter, -EINVAL }, // nothing installed
		{ true, record_filter, 0 },
		{ true, other_filter, -EBUSY },	   // one filter at a time
		{ false, other_filter, -EINVAL },  // not the installed one
		{ false, record_filter, 0 },
		{ false, record_filter, -EINVAL },
	};

	for (const auto &s : steps)
		KTEST_EXPECT_EQ(t, s.install ? i8042_install_filter(s.fn) : i8042_remove_filter(s.fn),
				s.result);
}

// A dropped byte never reaches the keyboard: the terminal gets nothing.
static void filter_sees_and_drops_injected_bytes(struct ktest *t)
{
	KTEST_ASSERT(t, kbd_test_tty_get(t, KBD_TEST_LDISC));
	nfiltered = 0;
	filter_drops = true;
	KTEST_ASSERT(t, i8042_install_filter(record_filter) == 0);
	inject_key(t, SC_E);
	KTEST_EXPECT_EQ(t, i8042_remove_filter(record_filter), 0);
	KTEST_EXPECT_EQ(t, nfiltered, 2);
	KTEST_EXPECT_EQ(t, filtered[0], SC_E);
	KTEST_EXPECT_EQ(t, filtered[1], SC_E | SC_BREAK);
	KTEST_EXPECT_EQ(t, kbd_test_wait_input(1), 0);
}

static void typed_line_reaches_the_terminal(struct ktest *t)
{
	static const unsigned char line[] = { SC_E, SC_C, SC_H, SC_O, SC_SPACE, SC_H, SC_I, SC_ENTER };

	KTEST_ASSERT(t, kbd_test_tty_get(t, KBD_TEST_LDISC));
	for (unsigned char sc : line)
		inject_key(t, sc);
	KTEST_ASSERT(t, kbd_test_wait_input(8) == 8);
	// Enter sends a carriage return; the line discipline makes it a newline.
	KTEST_EXPECT(t, !memcmp(kbd_test_fix.in, "echo hi\r", 8));
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, kbd_test_fix.in_flags[i], TTY_NORMAL);
}

static void shift_state_follows_the_shift_key(struct ktest *t)
{
	KTEST_ASSERT(t, kbd_test_tty_get(t, KBD_TEST_LDISC));
	inject_byte(t, SC_LSHIFT);
	KTEST_EXPECT_EQ(t, vt_get_shift_state(), 1 << KG_SHIFT);
	inject_key(t, SC_H);
	// The release of left Shift arrives as 0xaa, which is also the keyboard's self-test byte:
	// after the Shift press it must be taken as the release.
	inject_byte(t, SC_LSHIFT | SC_BREAK);
	KTEST_EXPECT_EQ(t, vt_get_shift_state(), 0);
	inject_key(t, SC_H);
	KTEST_ASSERT(t, kbd_test_wait_input(2) == 2);
	KTEST_EXPECT_EQ(t, kbd_test_fix.in[0], 'H');
	KTEST_EXPECT_EQ(t, kbd_test_fix.in[1], 'h');
}

static struct completion sigint_ready;
static volatile bool sigint_seen;

static int sigint_child(void *)
{
	// Its own process group, so the terminal's signal reaches it alone.
	sys_setpgid(0, 0);
	complete(&sigint_ready);
	for (int i = 0; i < 300 && !signal_pending(current); i++)
		msleep(10);
	sigint_seen = sigismember(&current->pending.signal, SIGINT) ||
		      sigismember(&current->signal->shared_pending.signal, SIGINT);
	do_exit(0);
}

// Control-C through the keyboard is the byte 3; the terminal's discipline turns it into SIGINT
// for the foreground process group and echoes "^C".
static void control_c_interrupts_the_foreground_group(struct ktest *t)
{
	struct tty_struct *tty = kbd_test_tty_get(t, N_TTY);
	struct pid *old_pgrp;
	pid_t pid;
	int status;
	unsigned long flags;

	KTEST_ASSERT(t, tty);
	sigint_seen = false;
	init_completion(&sigint_ready);
	pid = kernel_thread(sigint_child, NULL, SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&sigint_ready);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	old_pgrp = tty->pgrp;
	tty->pgrp = find_get_pid(pid);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	inject_byte(t, SC_LCTRL);
	inject_key(t, SC_C);
	inject_byte(t, SC_LCTRL | SC_BREAK);

	KTEST_EXPECT_EQ(t, kernel_wait4(pid, ktest_user_ptr(&status), 0, NULL), pid);
	KTEST_EXPECT(t, sigint_seen);
	tty_buffer_flush_work(kbd_test_fix.port);
	KTEST_EXPECT(t, strstr(kbd_test_fix.out, "^C") != NULL);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	put_pid(tty->pgrp);
	tty->pgrp = old_pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
}

KTEST_SUITE(i8042, KTEST_CASE(controller_is_set_up), KTEST_CASE(filter_install_and_remove),
	    KTEST_CASE(filter_sees_and_drops_injected_bytes),
	    KTEST_CASE(typed_line_reaches_the_terminal),
	    KTEST_CASE(shift_state_follows_the_shift_key),
	    KTEST_CASE(control_c_interrupts_the_foreground_group));
