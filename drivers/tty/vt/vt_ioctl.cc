// Console requests and console switching: the request handler of the console terminals, the
// switching protocol with process-controlled consoles, the event queue of switch, blank, unblank
// and resize, and freeing of unused consoles.
#include <norvo/vt_kern.h>
#include <norvo/kbd_kern.h>
#include <norvo/consolemap.h>
#include <norvo/selection.h>
#include <norvo/console.h>
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/uaccess.h>
#include <norvo/capability.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/wait.h>
#include <norvo/spinlock.h>
#include <norvo/list.h>
#include <norvo/preempt.h>
#include <norvo/syscalls.h>

// Switches go through change_console: a console in VT_PROCESS mode is first signalled to let go of
// the display, and its answer arrives as VT_RELDISP in vt_ioctl, which then calls
// complete_change_console; other consoles switch at once. Each finished switch is posted as an
// event, and that wakes the sleepers of vt_waitactive and VT_WAITEVENT, whose records sit on one
// spinlocked list. Console state is changed under the console lock, which has to be dropped before
// waiting for a switch. Console numbers are 0-based inside and 1-based in requests and events.
int vt_dont_switch;
// Written and tested under the console lock; while it is true, vt_move_to_console leaves the
// foreground console as it is.
static bool disable_vt_switch;

// ---- events ------------------------------------------------------------------------------------

struct vt_event_wait {
	// Links the record into vt_events. The record lives on the waiter's stack, so it has to be
	// unlinked before the waiter's function returns.
	struct list_head list;
	// On entry event.event is the mask of events waited for; the post replaces it with the event
	// that happened and fills in the two console numbers.
	struct vt_event event;
	// Set under vt_event_lock by the post. Still 0 after the wait means that a signal ended the
	// sleep.
	int done;
};

static LIST_HEAD(vt_events);
static DEFINE_SPINLOCK(vt_event_lock);
static DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

// Fills in every queued record whose mask contains the event, then wakes the sleepers together;
// each checks its own done flag. Records stay queued until their waiters remove them.
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_vt)
{
	struct vt_event_wait *ve;
	unsigned long flags;
	int wake = 0;

	spin_lock_irqsave(&vt_event_lock, flags);
	list_for_each_entry(ve, &vt_events, list) {
		if (ve->event.event & event) {
			// The mask shrinks to the one event delivered, so a later post of another kind no
			// longer matches this record. A second post of the same kind still overwrites it, and
			// the waiter then sees the newer console numbers.
			ve->event.event = event;
			// Events carry 1-based numbers: a switch from console 0 to console 2 is reported as
			// oldev 1, newev 3.
			ve->event.oldev = old + 1;
			ve->event.newev = new_vt + 1;
			wake = 1;
			ve->done = 1;
		}
	}
	spin_unlock_irqrestore(&vt_event_lock, flags);
	// Past the unlock only the shared wait queue is touched, never a record: its waiter may
	// already have returned and given up the stack it was on.
	if (wake)
		wake_up_interruptible(&vt_event_waitqueue);
}

// The caller sets the event mask beforehand, because a post can match the record as soon as the
// lock is released.
static void __vt_event_queue(struct vt_event_wait *vw)
{
	unsigned long flags;

	INIT_LIST_HEAD(&vw->list);
	vw->done = 0;
	spin_lock_irqsave(&vt_event_lock, flags);
	list_add(&vw->list, &vt_events);
	spin_unlock_irqrestore(&vt_event_lock, flags);
}

static void __vt_event_wait(struct vt_event_wait *vw)
{
	// Returns at once if done was set between queueing and this call, so an event in that gap is
	// not lost. A signal also ends the sleep, hence the callers' test of done.
	wait_event_interruptible(vt_event_waitqueue, vw->done);
}

static void __vt_event_dequeue(struct vt_event_wait *vw)
{
	unsigned long flags;

	spin_lock_irqsave(&vt_event_lock, flags);
	list_del(&vw->list);
	spin_unlock_irqrestore(&vt_event_lock, flags);
}

static int vt_event_wait_ioctl(struct vt_event __user *event)
{
	struct vt_event_wait vw;

	if (copy_from_user(&vw.event, event, sizeof(struct vt_event)))
		return -EFAULT;
	if (vw.event.event & ~VT_MAX_EVENT)
		return -EINVAL;

	__vt_event_queue(&vw);
	__vt_event_wait(&vw);
	// Dequeued on success and on interruption alike. Once it is off the list no post can reach the
	// record, so done and the event can be read without the lock.
	__vt_event_dequeue(&vw);
	if (!vw.done)
		return -EINTR;
	if (copy_to_user(event, &vw.event, sizeof(struct vt_event)))
		return -EFAULT;
	return 0;
}

// n is 1-based.
int vt_waitactive(int n)
{
	struct vt_event_wait vw;

	do {
		// Rewritten on each round, since a post changes the record and __vt_event_queue clears
		// only done and the link.
		vw.event.event = VT_EVENT_SWITCH;
		__vt_event_queue(&vw);
		// Tested after queueing: a switch that happens just before the test is seen here, and one
		// just after it marks the record. With the order reversed, a switch in between would be
		// missed and the sleep could last until the next one.
		if (n == fg_console + 1) {
			__vt_event_dequeue(&vw);
			break;
		}
		__vt_event_wait(&vw);
		__vt_event_dequeue(&vw);
		if (!vw.done)
			return -EINTR;
	} while (vw.event.newev != (unsigned int)n);
	return 0;
}

// ---- switching ---------------------------------------------------------------------------------

void reset_vc(struct vc_data *vc)
{
	// Back to text mode and automatic switching, with no owner and no pending switch.
	// change_console relies on the mode change when an owner has died.
	vc->vc_mode = KD_TEXT;
	vt_reset_unicode(vc->vc_num);
	vc->vt_mode.mode = VT_AUTO;
	vc->vt_mode.waitv = 0;
	vc->vt_mode.relsig = 0;
	vc->vt_mode.acqsig = 0;
	vc->vt_mode.frsig = 0;
	// Drops the reference taken when the owner was recorded; clearing the pointer keeps it from
	// being dropped twice.
	put_pid(vc->vt_pid);
	vc->vt_pid = NULL;
	// A negative value means that no switch is waiting for the owner's release; 0 cannot serve,
	// being a valid console number.
	vc->vt_newvt = -1;
	if (!in_interrupt())
		reset_palette(vc);
}

void vc_SAK(struct work_struct *work)
{
	struct vc *vc_con = container_of(work, struct vc, SAK_work);
	struct vc_data *vc;
	struct tty_struct *tty;

	console_lock();
	// Read under the lock and checked, as the console may have been freed between the queueing of
	// the work and its run.
	vc = vc_con->d;
	if (vc) {
		tty = vc->port.tty;
		if (tty)
			do_SAK(tty);
		reset_vc(vc);
	}
	console_unlock();
}

// Performs the switch itself, either straight from change_console or after the owner's VT_RELDISP.
// Both the old console's number and its mode are saved before the redraw, for the event and for
// the mode comparison.
void complete_change_console(struct vc_data *vc)
{
	unsigned char old_vc_mode;
	int old = fg_console;

	last_console = fg_console;

	old_vc_mode = vc_cons[fg_console].d->vc_mode;
	redraw_screen(vc, 1);

	// A change between text and graphics mode shows or hides the text.
	if (old_vc_mode != vc->vc_mode) {
		if (vc->vc_mode == KD_TEXT)
			do_unblank_screen(1);
		else
			do_blank_screen(1);
	}

	if (vc->vt_mode.mode == VT_PROCESS) {
		// Tells the new console's owner that it now has the display. A nonzero result means that
		// the signal could not be delivered.
		if (kill_pid(vc->vt_pid, vc->vt_mode.acqsig, 1) != 0) {
			// The owner is gone: the console goes back to automatic switching.
			reset_vc(vc);
			if (old_vc_mode != vc->vc_mode) {
				if (vc->vc_mode == KD_TEXT)
					do_unblank_screen(1);
				else
					do_blank_screen(1);
			}
		}
	}
	// Posted last, so a waiter that is woken finds the switch already carried out.
	vt_event_post(VT_EVENT_SWITCH, old, vc->vc_num);
}

// Starts a switch, which may not be finished on return: with a live owner only the request is
// recorded and signalled. A null target, the current console or a locked display makes this a
// no-op.
void change_console(struct vc_data *new_vc)
{
	struct vc_data *vc;

	if (!new_vc || new_vc->vc_num == fg_console || vt_dont_switch)
		return;

	vc = vc_cons[fg_console].d;
	if (vc->vt_mode.mode == VT_PROCESS) {
		// Stored before the signal goes out, so that the owner's VT_RELDISP finds the target
		// waiting.
		vc->vt_newvt = new_vc->vc_num;
		if (kill_pid(vc->vt_pid, vc->vt_mode.relsig, 1) == 0)
			return;	// the owner must release the display first
		reset_vc(vc);
	}

	// A graphics console with automatic switching has nobody to ask for the display, so the
	// request is dropped. After the failed signal above this test passes, because reset_vc has put
	// the console back in text mode.
	if (vc->vc_mode == KD_GRAPHICS)
		return;

	complete_change_console(new_vc);
}

// ---- freeing -----------------------------------------------------------------------------------

// A console's terminal is open while its terminal object has openers.
static inline bool vt_in_use(int i)
{
	struct tty_struct *tty = vc_cons[i].d->port.tty;

	return tty && tty->count;
}

// Besides open consoles, the one on display and the one holding the selection must stay. Call it
// under the console lock and for an allocated console, since both outer tests look through its
// data.
static inline int vt_busy(int i)
{
	return vt_in_use(i) || i == fg_console || vc_is_sel(vc_cons[i].d);
}

static int vt_disallocate(unsigned int vc_num)
{
	struct vc_data *vc = NULL;
	int ret = 0;

	console_lock();
	// Console 0 is never freed: if it is not busy, vc stays null and the call reports success
	// without doing anything.
	if (vt_busy(vc_num))
		ret = -EBUSY;
	else if (vc_num)
		vc = vc_deallocate(vc_num);
	console_unlock();

	// Only consoles from MIN_NR_CONSOLES upwards have their memory released, and that happens
	// after the lock is dropped.
	if (vc && vc_num >= MIN_NR_CONSOLES) {
		tty_port_destroy(&vc->port);
		kfree(vc);
	}
	return ret;
}

void vt_disallocate_all(void)
{
	// Collects what was detached under a single hold of the lock, so the second loop can free it
	// unlocked. Busy and unallocated consoles leave null here and are skipped silently.
	struct vc_data *vc[MAX_NR_CONSOLES];
	int i;

	console_lock();
	for (i = 1; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i) && !vt_busy(i))
			vc[i] = vc_deallocate(i);
		else
			vc[i] = NULL;
	console_unlock();

	for (i = 1; i < MAX_NR_CONSOLES; i++) {
		if (vc[i] && i >= MIN_NR_CONSOLES) {
			tty_port_destroy(&vc[i]->port);
			kfree(vc[i]);
		}
	}
}

// ---- the request handler -----------------------------------------------------------------------

static int vt_resizex(struct vc_data *vc, struct vt_consize __user *cs)
{
	struct vt_consize v;

	if (copy_from_user(&v, cs, sizeof(struct vt_consize)))
		return -EFAULT;

	if (!v.v_vlin)
		v.v_vlin = (u16)vc->vc_scan_lines;
	if (v.v_clin) {
		// Rows follow from scan lines and character height: 400 lines at height 16 give 25. A
		// v_rows of 0 is filled in with 25, 25 is accepted, and 24 is refused as contradictory.
		// Columns work the same way from v_vcol and v_ccol.
		int rows = v.v_vlin / v.v_clin;

		if (v.v_rows != rows) {
			if (v.v_rows)
				return -EINVAL;
			v.v_rows = (u16)rows;
		}
	}
	if (v.v_vcol && v.v_ccol) {
		int cols = v.v_vcol / v.v_ccol;

		if (v.v_cols != cols) {
			if (v.v_cols)
				return -EINVAL;
			v.v_cols = (u16)cols;
		}
	}
	if (v.v_clin > 32)
		return -EINVAL;

	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		struct vc_data *vcp;

		// Taken anew for each console, so other users of the lock can run between two resizes.
		console_lock();
		vcp = vc_cons[i].d;
		if (vcp) {
			if (v.v_vlin)
				vcp->vc_scan_lines = v.v_vlin;
			if (v.v_clin)
				vcp->vc_font.height = v.v_clin;
			vcp->vc_resize_user = 1;
			vc_resize(vcp, v.v_cols, v.v_rows);
		}
		console_unlock();
	}
	return 0;
}

int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	void __user *up = (void __user *)arg;
	int i, perm;
	int ret = 0;
	unsigned int console;

	console_lock();
	// The terminal may have no console behind it any more; its number is taken under the same lock
	// as this check.
	if (!vc || !vc_cons_allocated(vc->vc_num)) {
		console_unlock();
		return -ENOIOCTLCMD;
	}
	console = vc->vc_num;
	console_unlock();

	perm = 0;
	// Requests that change things are mostly open to a caller whose controlling terminal this is,
	// or who holds the capability. Some cases below demand more, and some ask for nothing.
	if (current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG))
		perm = 1;

	switch (cmd) {
	case TIOCNORVO:
		return tiocnorvo(tty, arg);
	case KIOCSOUND:
		if (!perm)
			return -EPERM;
		// Turns a frequency into a divisor; 0 skips the division and is passed on as 0.
		if (arg)
			arg = 1193182 / arg;
		kd_mksound((unsigned int)arg, 0);
		return 0;
	case KDMKTONE: {
		unsigned int ticks, count;

		if (!perm)
			return -EPERM;
		// The upper 16 bits are the duration in milliseconds, the lower 16 the frequency. For 440
		// the divisor is 1193182 / 440 = 2711; a zero duration forces the count to 0.
		ticks = msecs_to_jiffies((arg >> 16) & 0xffff);
		count = ticks ? (arg & 0xffff) : 0;
		if (count)
			count = 1193182 / count;
		kd_mksound(count, ticks);
		return 0;
	}
	case KDGKBTYPE:
		return put_user((char)KB_101, (char __user *)arg);
	case KDSIGACCEPT:
		if (!perm || !capable(CAP_KILL))
			return -EPERM;
		// SIGKILL would let the spawn key kill any process that once asked for it.
		if (arg < 1 || !valid_signal(arg) || arg == SIGKILL)
			return -EINVAL;
		// The keyboard reads the record in its interrupt.
		spin_lock_irq(&vt_spawn_con.lock);
		// The record owns one reference to the pid: the old one is dropped and a new one taken
		// under the lock, so the keyboard never sees a half-changed record.
		put_pid(vt_spawn_con.pid);
		vt_spawn_con.pid = get_pid(task_pid(current));
		vt_spawn_con.sig = (int)arg;
		spin_unlock_irq(&vt_spawn_con.lock);
		return 0;
	case KDADDIO:
	case KDDELIO:
		if (arg < 0x3b4 || arg > 0x3df)
			return -EINVAL;
		return sys_ioperm(arg, 1, cmd == KDADDIO) ? -ENXIO : 0;
	case KDENABIO:
	case KDDISABIO:
		// Covers the range that KDADDIO accepts one port at a time, ends included: 0x3df - 0x3b4 +
		// 1 = 44 ports.
		return sys_ioperm(0x3b4, 0x3df - 0x3b4 + 1, cmd == KDENABIO) ? -ENXIO : 0;
	case KDSETMODE:
		if (!perm)
			return -EPERM;
		switch (arg) {
		case KD_GRAPHICS:
			break;
		case 2:
		case 3:
			arg = KD_TEXT;
			[[fallthrough]];
		case KD_TEXT:
			break;
		default:
			return -EINVAL;
		}
		console_lock();
		if (vc->vc_mode != (unsigned char)arg) {
			vc->vc_mode = (unsigned char)arg;
			// Only the console on display changes the screen now. A background console just
			// records its mode, and complete_change_console acts on it at the switch.
			if (console == (unsigned int)fg_console) {
				if (arg == KD_TEXT)
					do_unblank_screen(1);
				else
					do_blank_screen(1);
			}
		}
		console_unlock();
		return 0;
	case KDGETMODE:
		return put_user((int)vc->vc_mode, (int __user *)arg);
	case KDMAPDISP:
	case KDUNMAPDISP:
		return -EINVAL;
	case GIO_SCRNMAP:
		return con_get_trans_old((unsigned char __user *)up);
	case PIO_SCRNMAP:
		if (!perm)
			return -EPERM;
		return con_set_trans_old((unsigned char __user *)up);
	case GIO_UNISCRNMAP:
		return con_get_trans_new((unsigned short __user *)up);
	case PIO_UNISCRNMAP:
		if (!perm)
			return -EPERM;
		return con_set_trans_new((unsigned short __user *)up);
	case GIO_CMAP:
		return con_get_cmap((unsigned char __user *)up);
	case PIO_CMAP:
		if (!perm)
			return -EPERM;
		return con_set_cmap((unsigned char __user *)up);
	case PIO_UNIMAPCLR: {
		struct unimapinit ui;

		if (!perm)
			return -EPERM;
		if (copy_from_user(&ui, up, sizeof(ui)))
			return -EFAULT;
		con_clear_unimap(vc);
		return 0;
	}
	case PIO_UNIMAP:
	case GIO_UNIMAP: {
		struct unimapdesc ud;

		// Loading a map needs permission on any console; reading one needs it only when the
		// console is not in the foreground.
		if (!perm && (cmd == PIO_UNIMAP || console != (unsigned int)fg_console))
			return -EPERM;
		if (copy_from_user(&ud, up, sizeof(ud)))
			return -EFAULT;
		if (ud.entries && !access_ok(VERIFY_WRITE, ud.entries, ud.entry_ct * sizeof(struct unipair)))
			return -EFAULT;
		if (cmd == PIO_UNIMAP)
			return con_set_unimap(vc, ud.entry_ct, ud.entries);
		return con_get_unimap(vc, ud.entry_ct, &((struct unimapdesc __user *)up)->entry_ct, ud.entries);
	}
	case KDFONTOP: {
		struct console_font_op op;

		if (copy_from_user(&op, up, sizeof(op)))
			return -EFAULT;
		if (!perm && op.op != KD_FONT_OP_GET)
			return -EPERM;
		ret = con_font_op(vc, &op);
		if (ret)
			return ret;
		if (copy_to_user(up, &op, sizeof(op)))
			return -EFAULT;
		return 0;
	}
	case PIO_FONT:
	case GIO_FONT: {
		struct console_font_op op;

		if (cmd == PIO_FONT && !perm)
			return -EPERM;
		op.op = cmd == PIO_FONT ? KD_FONT_OP_SET : KD_FONT_OP_GET;
		op.flags = KD_FONT_FLAG_OLD | (cmd == PIO_FONT ? KD_FONT_FLAG_DONT_RECALC : 0);
		op.width = 8;
		op.height = cmd == PIO_FONT ? 0 : 32;
		op.charcount = 256;
		op.data = (unsigned char __user *)up;
		return con_font_op(vc_cons[fg_console].d, &op);
	}
	case PIO_FONTX:
	case GIO_FONTX: {
		struct consolefontdesc cfdarg;
		struct console_font_op op;

		if (copy_from_user(&cfdarg, up, sizeof(cfdarg)))
			return -EFAULT;
		if (cmd == PIO_FONTX && !perm)
			return -EPERM;
		op.op = cmd == PIO_FONTX ? KD_FONT_OP_SET : KD_FONT_OP_GET;
		op.flags = KD_FONT_FLAG_OLD;
		op.width = 8;
		op.height = cfdarg.charheight;
		op.charcount = cfdarg.charcount;
		op.data = (unsigned char __user *)cfdarg.chardata;
		ret = con_font_op(vc_cons[fg_console].d, &op);
		// Only a successful read goes on to hand the height and character count from op back to
		// the caller.
		if (ret || cmd == PIO_FONTX)
			return ret;
		cfdarg.charheight = (u16)op.height;
		cfdarg.charcount = (u16)op.charcount;
		return copy_to_user(up, &cfdarg, sizeof(cfdarg)) ? -EFAULT : 0;
	}
	case PIO_FONTRESET:
		if (!perm)
			return -EPERM;
		return -ENOSYS;
	case VT_OPENQRY:
		console_lock();
		// Finds the lowest console that is unallocated or not open. The answer is 1-based, or -1
		// if the loop runs off the end.
		for (i = 0; i < MAX_NR_CONSOLES; ++i)
			if (!vc_cons_allocated(i) || !vt_in_use(i))
				break;
		console_unlock();
		return put_user(i < MAX_NR_CONSOLES ? (i + 1) : -1, (int __user *)arg);
	case VT_GETMODE: {
		struct vt_mode tmp;

		console_lock();
		// Copied to the stack first, so the copy to user space, which can fault and sleep, runs
		// without the console lock.
		memcpy(&tmp, &vc->vt_mode, sizeof(struct vt_mode));
		console_unlock();
		return copy_to_user(up, &tmp, sizeof(struct vt_mode)) ? -EFAULT : 0;
	}
	case VT_SETMODE: {
		struct vt_mode tmp;

		if (!perm)
			return -EPERM;
		if (copy_from_user(&tmp, up, sizeof(struct vt_mode)))
			return -EFAULT;
		if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
			return -EINVAL;
		console_lock();
		vc->vt_mode = tmp;
		vc->vt_mode.frsig = 0;
		put_pid(vc->vt_pid);
		vc->vt_pid = get_pid(task_pid(current));
		// Forgets a switch that was waiting for the previous owner; a VT_RELDISP with 1 sent for
		// it afterwards gets -EINVAL unless a new request has arrived.
		vc->vt_newvt = -1;
		console_unlock();
		return 0;
	}
	case VT_GETSTATE: {
		struct vt_stat __user *vtstat = (struct vt_stat __user *)up;
		unsigned short state, mask;

		if (put_user((unsigned short)(fg_console + 1), &vtstat->v_active))
			return -EFAULT;
		state = 1;
		console_lock();
		// Bit 0 is set from the start and console i gets bit i + 1. The 16-bit mask shifts out to
		// 0 after bit 15, so only the first 15 consoles can be reported.
		for (i = 0, mask = 2; i < MAX_NR_CONSOLES && mask; ++i, mask <<= 1)
			if (vc_cons_allocated(i) && vt_in_use(i))
				state |= mask;
		console_unlock();
		return put_user(state, &vtstat->v_state);
	}
	case VT_ACTIVATE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		arg--;
		console_lock();
		// Allocated before the switch is requested, so that the target exists; an allocation error
		// ends the request here.
		ret = vc_allocate((unsigned int)arg);
		console_unlock();
		if (ret)
			return ret;
		set_console((int)arg);
		return 0;
	case VT_SETACTIVATE: {
		struct vt_setactivate vsa;
		struct vc_data *nvc;

		if (!perm)
			return -EPERM;
		if (copy_from_user(&vsa, up, sizeof(vsa)))
			return -EFAULT;
		if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
			return -ENXIO;
		vsa.console--;
		console_lock();
		ret = vc_allocate(vsa.console);
		if (!ret) {
			nvc = vc_cons[vsa.console].d;
			nvc->vt_mode = vsa.mode;
			nvc->vt_mode.frsig = 0;
			put_pid(nvc->vt_pid);
			nvc->vt_pid = get_pid(task_pid(current));
		}
		console_unlock();
		if (ret)
			return ret;
		set_console((int)vsa.console);
		return 0;
	}
	case VT_WAITACTIVE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return vt_waitactive((int)arg);
	case VT_RELDISP:
		if (!perm)
			return -EPERM;
		console_lock();
		if (vc->vt_mode.mode != VT_PROCESS) {
			console_unlock();
			return -EINVAL;
		}
		// A switch is waiting for this answer: 0 refuses it, any other value lets it go ahead.
		// With nothing pending, VT_ACKACQ is the one accepted value, and it changes nothing.
		if (vc->vt_newvt >= 0) {
			if (arg == 0) {
				vc->vt_newvt = -1;
			} else {
				int newvt = vc->vt_newvt;

				vc->vt_newvt = -1;
				// The target may have been freed since the switch was requested, so it is
				// allocated again if needed before the display moves.
				ret = vc_allocate(newvt);
				if (!ret)
					complete_change_console(vc_cons[newvt].d);
			}
		} else if (arg != VT_ACKACQ) {
			ret = -EINVAL;
		}
		console_unlock();
		return ret;
	case VT_DISALLOCATE:
		if (arg > MAX_NR_CONSOLES)
			return -ENXIO;
		if (arg == 0) {
			vt_disallocate_all();
			return 0;
		}
		if (!vc_cons_allocated((unsigned int)arg - 1))
			return 0;
		return vt_disallocate((unsigned int)arg - 1);
	case VT_RESIZE: {
		struct vt_sizes __user *vtsizes = (struct vt_sizes __user *)up;
		u16 ll, cc;

		if (!perm)
			return -EPERM;
		if (get_user(ll, &vtsizes->v_rows) || get_user(cc, &vtsizes->v_cols))
			return -EFAULT;
		console_lock();
		for (i = 0; i < MAX_NR_CONSOLES; i++) {
			struct vc_data *vcp = vc_cons[i].d;

			if (vcp) {
				vcp->vc_resize_user = 1;
				vc_resize(vcp, cc, ll);
			}
		}
		console_unlock();
		return 0;
	}
	case VT_RESIZEX:
		if (!perm)
			return -EPERM;
		return vt_resizex(vc, (struct vt_consize __user *)up);
	case VT_LOCKSWITCH:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_dont_switch = 1;
		return 0;
	case VT_UNLOCKSWITCH:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_dont_switch = 0;
		return 0;
	case VT_GETHIFONTMASK:
		return put_user(vc->vc_hi_font_mask, (unsigned short __user *)arg);
	case VT_WAITEVENT:
		return vt_event_wait_ioctl((struct vt_event __user *)arg);
	}
	// Requests not matched above go on to the keyboard handler, along with the permission worked
	// out here.
	return vt_do_keyboard_ioctl(tty, console, cmd, arg, perm);
}

// ---- power management --------------------------------------------------------------------------

void pm_set_vt_switch(int do_switch)
{
	console_lock();
	disable_vt_switch = !do_switch;
	console_unlock();
}

// Takes a 0-based number and returns that of the console shown before, or a negative error. It
// sleeps until the switch is complete, so the caller must not hold the console lock.
int vt_move_to_console(unsigned int vt, int alloc)
{
	int prev;

	console_lock();
	if (disable_vt_switch) {
		console_unlock();
		return 0;
	}
	prev = fg_console;
	if (alloc && vc_allocate(vt)) {
		console_unlock();
		return -ENOSPC;
	}
	if (set_console(vt)) {
		console_unlock();
		return -EIO;
	}
	// Released before the wait, because the switch that ends the wait needs this lock.
	console_unlock();
	// vt_waitactive counts from 1, so console 2 is awaited as 3. A nonzero result means that a
	// signal broke off the wait; the requested switch is not withdrawn.
	if (vt_waitactive(vt + 1)) {
		pr_debug("Suspend: Can't switch VCs.");
		return -EINTR;
	}
	return prev;
}
