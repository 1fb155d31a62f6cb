// Terminal modes: line speeds, the mode requests, throttling, draining and flushing.
//
// termios_rwsem covers a terminal's modes: readers (N_TTY, copies) share it, every change holds
// it exclusively and calls the driver and the discipline inside it.
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/sched.h>
#include <norvo/capability.h>
#include <norvo/string.h>
#include <norvo/bug.h>
#include "tty_internal.h"

// Request options.
#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
// With neither this nor TERMIOS_OLD set, set_termios() reads a struct termios2; this bit is tested
// first.
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

// Runs parallel to baud_bits: entry i is the speed that code i there names, so a new speed has to
// go into both tables at the same place. Codes 0 to 15 index this table directly; from 57600 at
// index 16 onward the codes carry CBAUDEX.
static const speed_t baud_table[] = {
	0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
	57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000,
	2000000, 2500000, 3000000, 3500000, 4000000,
};
static const tcflag_t baud_bits[] = {
	B0, 0000001, 0000002, 0000003, 0000004, 0000005, 0000006, 0000007, 0000010, 0000011,
	0000012, 0000013, 0000014, 0000015, 0000016, 0000017, 0010001, 0010002, 0010003, 0010004,
	0010005, 0010006, 0010007, 0010010, 0010011, 0010012, 0010013, 0010014, 0010015, 0010016,
	0010017,
};
static const int n_baud_table = ARRAY_SIZE(baud_table);

// The table entry of a speed code; codes the table does not have count as 0.
static speed_t baud_of_code(unsigned int cbaud)
{
	// Extended codes count from 1 again once CBAUDEX is removed, so 15 is added to step over the
	// plain entries: 0010002 becomes 2, then index 17, which is 115200.
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		// A bare CBAUDEX would otherwise land on index 15 and read as 38400. With 31 entries the
		// highest value let through is 15, giving index 30 (4000000).
		if (cbaud < 1 || cbaud + 15 >= (unsigned int)n_baud_table)
			return 0;
		cbaud += 15;
	}
	return baud_table[cbaud];
}

// The output speed. Under BOTHER the code field holds no speed, so c_ospeed has to be filled in
// before this is called.
speed_t tty_termios_baud_rate(struct ktermios *termios)
{
	unsigned int cbaud = termios->c_cflag & CBAUD;

	if (cbaud == BOTHER)
		return termios->c_ospeed;
	return baud_of_code(cbaud);
}

speed_t tty_termios_input_baud_rate(struct ktermios *termios)
{
	unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;

	// An input field of B0 means "same as output", so the whole output lookup applies, including
	// its BOTHER case.
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	return baud_of_code(cbaud);
}

// Stores both exact speeds, then looks for the table codes that come closest, so programs that
// only know codes still read a sensible value. Speeds without a near entry are marked BOTHER, and
// readers then take c_ispeed or c_ospeed.
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int i = 0;
	int ifound = -1, ofound = -1;
	// A table entry matches within 2 percent either way: for 115384 the margin is 2307, so 113077
	// to 117691 is accepted and 115200 is chosen.
	speed_t iclose = ibaud / 50, oclose = obaud / 50;
	int ibinput = 0;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	// A field that asked for an exact speed gets no tolerance.
	if ((termios->c_cflag & CBAUD) == BOTHER)
		oclose = 0;
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;
	// Noted before the loop overwrites the field. If the input had a code of its own it keeps an
	// explicit one even when both speeds agree; if it was B0 and both match the same entry, it
	// stays B0 and goes on following the output.
	if ((termios->c_cflag >> IBSHIFT) & CBAUD)
		ibinput = 1;

	termios->c_cflag &= ~CBAUD;
	// The loop does not stop at the first hit, because input and output may match different
	// entries. Neighbouring speeds lie more than 4 percent apart, so no two entries can both match
	// and mix their code bits.
	do {
		if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
			if (ofound == i && !ibinput)
				ifound = i;
			else {
				ifound = i;
				termios->c_cflag &= ~(CBAUD << IBSHIFT);
				termios->c_cflag |= (baud_bits[i] << IBSHIFT);
			}
		}
	} while (++i < n_baud_table);

	// 250000, for example, accepts 245000 to 255000, where the table has nothing, so the exact
	// value in c_ospeed has to speak for itself.
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	// When the input equals the output and had no code of its own, B0 already leads readers to the
	// output speed, so nothing needs marking here.
	if (ifound == -1 && (ibaud != obaud || ibinput)) {
		termios->c_cflag &= ~(CBAUD << IBSHIFT);
		termios->c_cflag |= (BOTHER << IBSHIFT);
	}
}

// Changes the live modes without taking termios_rwsem itself; the caller must hold it exclusively,
// as a driver's set_termios operation does when called from tty_set_termios().
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

speed_t tty_get_baud_rate(struct tty_struct *tty)
{
	return tty_termios_baud_rate(&tty->termios);
}

// Undoes the hardware part of a change: newt keeps its own HUPCL, CREAD and CLOCAL, while the
// other c_cflag bits and both speeds return to those of old. tty_set_termios() relies on this for
// drivers that cannot change their line settings.
void tty_termios_copy_hw(struct ktermios *newt, struct ktermios *old)
{
	newt->c_cflag &= HUPCL | CREAD | CLOCAL;
	newt->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	newt->c_ispeed = old->c_ispeed;
	newt->c_ospeed = old->c_ospeed;
}

// The counterpart of tty_termios_copy_hw(): the same three flags are left out, so a change of
// CLOCAL alone yields 0.
int tty_termios_hw_change(struct ktermios *a, struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
		return 1;
	return 0;
}

// ---- driver helpers ------------------------------------------------------------------------

int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

int tty_write_room(struct tty_struct *tty)
{
	// A driver that does not report its room is taken to accept 2048 bytes at a time.
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

// Sleeps until the driver holds no more output, a signal comes or the time runs out; returns the
// time left (0 when it ran out, negative for a signal).
static long wait_until_drained(struct tty_struct *tty, long timeout)
{
	DEFINE_WAIT(wait);

	for (;;) {
		// Queue up before looking at the buffer. A wakeup arriving between the test and the sleep
		// then makes schedule_timeout() return at once instead of being lost.
		prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
		if (!tty_chars_in_buffer(tty))
			break;
		if (signal_pending(current)) {
			timeout = -ERESTARTSYS;
			break;
		}
		if (!timeout)
			break;
		// Wakeups do not prove that the buffer is empty, so the loop tests again with whatever
		// time is left. MAX_SCHEDULE_TIMEOUT comes back unchanged.
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&tty->write_wait, &wait);
	return timeout;
}

// Waits in two stages: first for the driver's buffer, then, where the driver offers it, for the
// hardware. A timeout of 0 means no limit. Nothing is returned, so a caller that cares about
// signals has to test for one afterwards.
void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	timeout = wait_until_drained(tty, timeout);
	if (timeout <= 0)
		return;
	// An unlimited wait is passed on as 0, just as the caller wrote it; the long value would not
	// survive the cast to int where long is wider.
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

// The atomic test-and-set makes the driver hear of a throttle once per transition, however often
// this is called. Clearing flow_change withdraws a request that tty_throttle_safe() or
// tty_unthrottle_safe() has not yet acted on.
void tty_throttle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
	tty->flow_change = 0;
	up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = 0;
	up_write(&tty->termios_rwsem);
}

// Throttles only if flow_change still holds the caller's request, 1. A result of 1 means the
// request was withdrawn or replaced in the meantime and nothing was done; 0 means the terminal is
// throttled, now or already before.
int tty_throttle_safe(struct tty_struct *tty)
{
	int ret = 0;

	mutex_lock(&tty->throttle_mutex);
	if (!test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != 1)
			ret = 1;
		else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

// Mirrors tty_throttle_safe(), with 2 as the request value; 0 means the terminal is not throttled
// on return.
int tty_unthrottle_safe(struct tty_struct *tty)
{
	int ret = 0;

	mutex_lock(&tty->throttle_mutex);
	if (test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != 2)
			ret = 1;
		else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

// ---- setting modes ---------------------------------------------------------------------------

static void unset_locked_termios(struct ktermios *termios, struct ktermios *old, struct ktermios *locked)
{
	int i;

// Takes the locked bits from the old modes and the rest from the new ones: new 1100, old 0010 and
// locked 0110 give 1000 | 0010 = 1010.
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
	NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
	NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
	NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
	NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
	// The discipline number and the control characters are not bit fields, so a nonzero lock value
	// holds the entire entry at its old value.
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
#undef NOSET_MASK
}

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	struct ktermios old_termios;
	struct tty_ldisc *ld;

	// Modes live on the slave side of a pty. tty_mode_ioctl() swaps a master for its link before
	// coming here.
	WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
	down_write(&tty->termios_rwsem);
	old_termios = tty->termios;
	tty->termios = *new_termios;
	// Locked settings are put back before the driver and the discipline are told, so neither acts
	// on a mode that may not change.
	unset_locked_termios(&tty->termios, &old_termios, &tty->termios_locked);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	// The discipline comes after the driver, so it works from the modes as the driver left them.
	// Without a current discipline this step is skipped and the new modes still stand.
	ld = tty_ldisc_ref(tty);
	if (ld != NULL) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

// After a hang-up of a driver that asks for it, the line starts again from the driver's modes.
void tty_reset_termios(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	// The speed fields are worked out anew from the codes in c_cflag, so the two cannot disagree
	// after the reset.
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	up_write(&tty->termios_rwsem);
}

static int user_termio_to_kernel_termios(struct ktermios *termios, struct termio __user *termio)
{
	struct termio v;

	if (copy_from_user(&v, termio, sizeof(v)))
		return -EFAULT;
	// The old record has only 16 bits per flag word, so the upper half keeps its present value:
	// 0x00010005 with 0x0002 from the user becomes 0x00010002.
	termios->c_iflag = (termios->c_iflag & 0xffff0000) | v.c_iflag;
	termios->c_oflag = (termios->c_oflag & 0xffff0000) | v.c_oflag;
	termios->c_cflag = (termios->c_cflag & 0xffff0000) | v.c_cflag;
	termios->c_lflag = (termios->c_lflag & 0xffff0000) | v.c_lflag;
	termios->c_line = v.c_line;
	// The record carries the first NCC characters; the rest of c_cc keeps what the caller put
	// there.
	memcpy(termios->c_cc, v.c_cc, NCC);
	return 0;
}

static int kernel_termios_to_user_termio(struct termio __user *termio, struct ktermios *termios)
{
	struct termio v;

	// Clears the padding too, since the entire struct is copied out and would otherwise carry
	// bytes of the kernel stack to the user.
	memset(&v, 0, sizeof(v));
	v.c_iflag = (unsigned short)termios->c_iflag;
	v.c_oflag = (unsigned short)termios->c_oflag;
	v.c_cflag = (unsigned short)termios->c_cflag;
	v.c_lflag = (unsigned short)termios->c_lflag;
	v.c_line = termios->c_line;
	memcpy(v.c_cc, termios->c_cc, NCC);
	return copy_to_user(termio, &v, sizeof(v)) ? -EFAULT : 0;
}

// What a set request asks before the new modes apply: the input the line discipline holds is
// dropped, and the output already queued drains (a signal ends the wait and the request).
static int flush_and_wait(struct tty_struct *tty, int opt)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	if (ld != NULL) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		// Released before the wait below, which has no time limit and must not pin the discipline
		// while output drains.
		tty_ldisc_deref(ld);
	}
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
	return 0;
}

// Builds the complete new modes in a local copy, does the flush and the wait, and only then
// applies them. The job control check comes first, so a background process may be stopped before
// anything is touched.
static int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
	struct ktermios tmp_termios;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	// The copy starts from the current modes because the user's record may be shorter than a
	// ktermios; fields it does not reach stay as they are.
	down_read(&tty->termios_rwsem);
	tmp_termios = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp_termios, (struct termio __user *)arg))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		// Overlays the head of the ktermios, so struct termios, like struct termios2 below, must
		// match its leading layout.
		if (copy_from_user(&tmp_termios, arg, sizeof(struct termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp_termios, arg, sizeof(struct termios2)))
			return -EFAULT;
	}

	// Old-style speed codes always carry the real speeds.
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	// Runs after the user's record has been read, so a bad pointer fails without input being lost.
	// A signal during the drain, however, leaves input already dropped and the modes unchanged.
	retval = flush_and_wait(tty, opt);
	if (retval)
		return retval;
	tty_set_termios(tty, &tmp_termios);
	return 0;
}

// A consistent copy of the current modes, or of the mask of those that may not change.
static void copy_termios(struct tty_struct *tty, struct ktermios *kterm, bool locked = false)
{
	down_read(&tty->termios_rwsem);
	*kterm = locked ? tty->termios_locked : tty->termios;
	up_read(&tty->termios_rwsem);
}

// The first `size` bytes of the copy, for the record layout the request names.
static int get_termios(struct tty_struct *tty, void __user *p, size_t size, bool locked = false)
{
	struct ktermios kterm;

	copy_termios(tty, &kterm, locked);
	return copy_to_user(p, &kterm, size) ? -EFAULT : 0;
}

static int get_termio(struct tty_struct *tty, struct termio __user *termio)
{
	struct ktermios kterm;

	copy_termios(tty, &kterm);
	return kernel_termios_to_user_termio(termio, &kterm);
}

static int set_termiox(struct tty_struct *tty, void __user *arg, int opt)
{
	struct termiox tnew;
	int retval;

	// A terminal without a termiox record does not support these requests; TCGETX answers the same
	// way.
	if (tty->termiox == NULL)
		return -EINVAL;
	if (copy_from_user(&tnew, arg, sizeof(tnew)))
		return -EFAULT;
	retval = flush_and_wait(tty, opt);
	if (retval)
		return retval;
	down_write(&tty->termios_rwsem);
	if (tty->ops->set_termiox)
		tty->ops->set_termiox(tty, &tnew);
	up_write(&tty->termios_rwsem);
	return 0;
}

static int tty_change_softcar(struct tty_struct *tty, int arg)
{
	int ret = 0;
	int bit = arg ? CLOCAL : 0;
	struct ktermios old;

	down_write(&tty->termios_rwsem);
	old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	// The driver may have altered the flag in its set_termios operation, so the result is read
	// back and a refusal reported as -EINVAL.
	if ((tty->termios.c_cflag & CLOCAL) != (tcflag_t)bit)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

// Requests on a pty master act on the slave, where the modes are kept. A request that is not a
// mode request returns -ENOIOCTLCMD.
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty;
	void __user *p = (void __user *)arg;
	int ret = 0;
	struct ktermios kterm;

	(void)file;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;
	else
		real_tty = tty;

	switch (cmd) {
	case TCSETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCGETS:
		return get_termios(real_tty, p, sizeof(struct termios));
	case TCGETS2:
		return get_termios(real_tty, p, sizeof(struct termios2));
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCGETA:
		return get_termio(real_tty, (struct termio __user *)p);
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		return get_termios(real_tty, p, sizeof(struct termios), true);
	case TIOCSLCKTRMIOS:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Starts from the present mask, so the part beyond struct termios is written back
		// unchanged.
		copy_termios(real_tty, &kterm, true);
		if (copy_from_user(&kterm, p, sizeof(struct termios)))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		up_write(&real_tty->termios_rwsem);
		return 0;
	case TCGETX: {
		struct termiox ktermx;

		if (real_tty->termiox == NULL)
			return -EINVAL;
		// Copies to the stack first, so the lock is not held while copy_to_user() may fault and
		// sleep.
		down_read(&real_tty->termios_rwsem);
		memcpy(&ktermx, real_tty->termiox, sizeof(struct termiox));
		up_read(&real_tty->termios_rwsem);
		return copy_to_user(p, &ktermx, sizeof(struct termiox)) ? -EFAULT : 0;
	}
	case TCSETX:
		return set_termiox(real_tty, p, 0);
	case TCSETXW:
		return set_termiox(real_tty, p, TERMIOS_WAIT);
	case TCSETXF:
		return set_termiox(real_tty, p, TERMIOS_FLUSH);
	case TIOCGSOFTCAR:
		copy_termios(real_tty, &kterm);
		ret = put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, (int __user *)arg);
		break;
	case TIOCSSOFTCAR:
		if (get_user(arg, (unsigned int __user *)arg))
			return -EFAULT;
		return tty_change_softcar(real_tty, (int)arg);
	default:
		return -ENOIOCTLCMD;
	}
	return ret;
}

// The caller must hold a reference on the discipline and must not hold termios_rwsem, which
// tty_unthrottle() takes exclusively.
static int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			// With the input dropped there is room again, so a sender that was held back may go
			// on; without this it could stay stopped.
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;
	ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			// flow_stopped records a stop made by TCOOFF. It changes under flow_lock together with
			// the stop itself, so repeating TCOOFF has no effect and TCOON only restarts what
			// TCOOFF stopped.
			spin_lock_irq(&tty->flow_lock);
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				__stop_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCOON:
			spin_lock_irq(&tty->flow_lock);
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				__start_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCIOFF:
			down_read(&tty->termios_rwsem);
			// A control character of 0 is disabled, so nothing is sent and the request still
			// succeeds.
			if (STOP_CHAR(tty) != 0)
				retval = tty_send_xchar(tty, (char)STOP_CHAR(tty));
			up_read(&tty->termios_rwsem);
			break;
		case TCION:
			down_read(&tty->termios_rwsem);
			if (START_CHAR(tty) != 0)
				retval = tty_send_xchar(tty, (char)START_CHAR(tty));
			up_read(&tty->termios_rwsem);
			break;
		default:
			return -EINVAL;
		}
		return retval;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		// tty_perform_flush() would repeat the check just made and take a further reference on the
		// discipline.
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}
