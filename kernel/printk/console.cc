// Consoles: the list of registered consoles, the "console=" table, the console lock and the
// printing loop that feeds log records to the consoles.
//
// console_sem (the console lock) protects the console list, the console cursor (console_seq,
// console_idx, console_prev), exclusive_console and the printing buffer. logbuf_lock is taken
// inside it, only to read the ring, and is dropped before any console driver is called; the
// drivers run with interrupts off. The "console=" table is filled during start-up only.
#include <norvo/console.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/smp.h>
#include <norvo/semaphore.h>
#include <norvo/lockdep.h>
#include "internal.h"
#include "console_cmdline.h"

// The warning report (with a stack dump) of the panic and warning code, when it is part of the
// kernel; a plain warning-level message stands in for it otherwise.
#include <norvo/bug.h>

struct console *console_drivers;
struct console *exclusive_console;
DEFINE_SEMAPHORE(console_sem);

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;
int console_set_on_cmdline;

static int console_locked;
static int console_suspended;
static int console_may_schedule;
bool console_suspend_enabled = true;
int keep_bootcon;

u64 console_seq;
u32 console_idx;
enum log_flags console_prev;

// ---- the console lock -------------------------------------------------------------------------

void console_lock(void)
{
	down(&console_sem);
	if (console_suspended)
		return;
	console_locked = 1;
	console_may_schedule = 1;
}

// A panic that interrupted this CPU's own console output (a machine check, say) would print
// nothing: the holder never runs again, so the lock is made free for the panic's messages.
void console_break_lock(void)
{
	if (!down_trylock(&console_sem)) {
		up(&console_sem);
		return;
	}
	sema_init(&console_sem, 1);
	console_locked = 0;
}

int console_trylock(void)
{
	if (down_trylock(&console_sem))
		return 0;
	if (console_suspended) {
		up(&console_sem);
		return 0;
	}
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

int is_console_locked(void)
{
	return console_locked;
}

// Whether some enabled console may be called on a CPU that is not online.
static int have_callable_console(void)
{
	struct console *con;

	for_each_console(con)
		if ((con->flags & CONSOLE_FLAG_ON) && (con->flags & CONSOLE_FLAG_ANY_CPU))
			return 1;
	return 0;
}

// A CPU that is not online yet may not have what a console driver needs (its per-CPU state,
// timers): only consoles that say they cope are used there.
static int can_use_console(unsigned int cpu)
{
	return cpu_online(cpu) || have_callable_console();
}

int console_trylock_for_printk(void)
{
	unsigned int cpu = smp_processor_id();

	if (!console_trylock())
		return 0;
	if (!can_use_console(cpu)) {
		console_locked = 0;
		up(&console_sem);
		return 0;
	}
	return 1;
}

// ---- printing ---------------------------------------------------------------------------------

// Gives text to the consoles: only below the console level (or with ignore_loglevel), only to the
// exclusive console while one replays, and only to consoles that may run on this CPU.
static void call_console_drivers(int level, const char *text, size_t len)
{
	struct console *con;

	if (level >= console_loglevel && !ignore_loglevel)
		return;
	if (!console_drivers)
		return;

	for_each_console(con) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CONSOLE_FLAG_ON))
			continue;
		if (!con->write)
			continue;
		if (!cpu_online(smp_processor_id()) && !(con->flags & CONSOLE_FLAG_ANY_CPU))
			continue;
		con->write(con, text, len);
	}
}

// The part of the continuation line the consoles have not printed yet; the line's time stamp
// first if nothing of it was printed and the previous line is complete.
static size_t cont_print_text(char *text, size_t size)
{
	size_t textlen = 0;
	size_t len;

	lockdep_assert_held(&logbuf_lock);
	if (cont.cons == 0 && (console_prev & LOG_NEWLINE)) {
		textlen += print_time(cont.ts_nsec, text);
		size -= textlen;
	}

	len = cont.len - cont.cons;
	if (len > 0) {
		if (len + 1 > size)
			len = size - 1;
		memcpy(text + textlen, cont.buf + cont.cons, len);
		textlen += len;
		cont.cons = cont.len;
	}

	if (cont.flushed) {
		if (cont.flags & LOG_NEWLINE)
			text[textlen++] = '\n';
		cont.len = 0;
	}
	return textlen;
}

// Prints the open continuation line, unless earlier records still wait: those come first.
static void console_cont_flush(char *text, size_t size)
{
	unsigned long flags;
	size_t len;
	int level;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	if (!cont.len)
		goto out;
	if (console_seq < log_next_seq && !cont.cons)
		goto out;

	len = cont_print_text(text, size);
	level = cont.level;
	raw_spin_unlock(&logbuf_lock);
	call_console_drivers(level, text, len);
	local_irq_restore(flags);
	return;
out:
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

// Prints every record the consoles have not seen, then releases the console lock. Records that
// arrive while the lock is being released are printed by whoever takes the lock next, or by this
// caller if it gets the lock back.
void console_unlock(void)
{
	static char text[LOG_LINE_MAX + PREFIX_MAX];
	unsigned long flags;
	bool retry;

	if (console_suspended) {
		up(&console_sem);
		return;
	}

	console_may_schedule = 0;

	console_cont_flush(text, sizeof(text));
again:
	for (;;) {
		struct printk_log *msg;
		size_t len;
		int level;

		raw_spin_lock_irqsave(&logbuf_lock, flags);
		if (console_seq < log_first_seq) {
			// The ring overran the consoles: say how much they missed.
			len = snprintf(text, sizeof(text), "** %u printk messages dropped ** ",
				       (unsigned int)(log_first_seq - console_seq));
			console_seq = log_first_seq;
			console_idx = log_first_idx;
			console_prev = (enum log_flags)0;
		} else {
			len = 0;
		}
skip:
		if (console_seq == log_next_seq)
			break;

		msg = log_from_idx(console_idx);
		if (msg->flags & LOG_NOCONS) {
			// Printed already through the continuation buffer.
			console_idx = log_next(console_idx);
			console_seq++;
			msg->flags &= ~LOG_NOCONS;
			console_prev = (enum log_flags)msg->flags;
			goto skip;
		}

		level = msg->level;
		len += msg_print_text(msg, console_prev, false, text + len, sizeof(text) - len);
		console_idx = log_next(console_idx);
		console_seq++;
		console_prev = (enum log_flags)msg->flags;
		raw_spin_unlock(&logbuf_lock);

		call_console_drivers(level, text, len);
		local_irq_restore(flags);
	}
	console_locked = 0;
	exclusive_console = NULL;
	raw_spin_unlock(&logbuf_lock);

	up(&console_sem);

	// A record stored after the last check but before up() found the lock taken and left its
	// printing to us.
	raw_spin_lock(&logbuf_lock);
	retry = console_seq != log_next_seq;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	if (retry && console_trylock())
		goto again;

	wake_up_klogd();
}

// ---- other operations on the lock -------------------------------------------------------------

void console_unblank(void)
{
	struct console *c;

	// During an oops the holder may be the CPU that crashed: never wait for it.
	if (oops_in_progress) {
		if (down_trylock(&console_sem) != 0)
			return;
	} else {
		console_lock();
	}

	console_locked = 1;
	console_may_schedule = 0;
	for_each_console(c)
		if ((c->flags & CONSOLE_FLAG_ON) && c->unblank)
			c->unblank();
	console_unlock();
}

struct tty_driver *console_device(int *index)
{
	struct console *c;
	struct tty_driver *driver = NULL;

	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

void console_stop(struct console *con)
{
	console_lock();
	con->flags &= ~CONSOLE_FLAG_ON;
	console_unlock();
}

void console_start(struct console *con)
{
	console_lock();
	con->flags |= CONSOLE_FLAG_ON;
	console_unlock();
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	up(&console_sem);
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down(&console_sem);
	console_suspended = 0;
	console_unlock();
}

// ---- the "console=" table ---------------------------------------------------------------------

// Braille consoles need the braille service, which is not part of the kernel: a console named
// with braille options registers as an ordinary console, as it would with the service absent.
static int braille_register_console(struct console *con, int index, char *options, char *braille_options)
{
	(void)con;
	(void)index;
	(void)options;
	(void)braille_options;
	return 0;
}

static int braille_unregister_console(struct console *con)
{
	(void)con;
	return 0;
}

static int __add_preferred_console(const char *name, int idx, char *options, char *brl_options)
{
	struct console_cmdline *c;
	int i;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			if (!brl_options)
				selected_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	if (!brl_options)
		selected_console = i;
	strlcpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->brl_options = brl_options;
	c->index = idx;
	return 0;
}

int add_preferred_console(char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options, NULL);
}

// "console=[brl,|brl=<options>,]<name><index>[,<options>]"; a value that starts with a digit names
// a serial port ("0,115200" is ttyS0). The value is cut in place: the table points into it.
int __init console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4];
	char *s, *options, *brl_options = NULL;
	int idx;

	if (!strncmp(str, "brl,", 4)) {
		brl_options = (char *)"";
		str += 4;
	} else if (!strncmp(str, "brl=", 4)) {
		brl_options = str + 4;
		str = strchr(brl_options, ',');
		if (!str) {
			pr_err("braille: need port name after brl=\n");
			return 1;
		}
		*(str++) = 0;
	}

	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strlcpy(buf + 4, str, sizeof(buf) - 4);
	} else {
		strlcpy(buf, str, sizeof(buf));
	}

	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	idx = 0;
	for (const char *d = s; *d >= '0' && *d <= '9'; d++)
		idx = idx * 10 + (*d - '0');
	*s = 0;

	__add_preferred_console(buf, idx, options, brl_options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_setup);

static int __init console_suspend_disable(char *str)
{
	(void)str;
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);

static int __init keep_bootcon_setup(char *str)
{
	(void)str;
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

// ---- registration -----------------------------------------------------------------------------

// Registers a console. It is enabled when the "console=" table names it, or, when nothing was
// named, if it is the first console (or follows only boot consoles). A real console that becomes
// the device console takes over from the boot consoles, which are unregistered then.
void register_console(struct console *newcon)
{
	int i;
	unsigned long flags;
	struct console *bcon = NULL;
	struct console_cmdline *c;

	for_each_console(bcon) {
		if (bcon == newcon) {
			WARN(1, "console '%s%d' already registered\n", bcon->name, bcon->index);
			return;
		}
	}

	if (console_drivers && (newcon->flags & CONSOLE_FLAG_EARLY)) {
		for_each_console(bcon) {
			if (!(bcon->flags & CONSOLE_FLAG_EARLY)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
				return;
			}
		}
	}

	bcon = NULL;
	if (console_drivers && (console_drivers->flags & CONSOLE_FLAG_EARLY))
		bcon = console_drivers;

	if (preferred_console < 0 || bcon || !console_drivers)
		preferred_console = selected_console;

	// Nothing named on the command line: the first console takes it.
	if (preferred_console < 0) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (newcon->setup == NULL || newcon->setup(newcon, NULL) == 0) {
			newcon->flags |= CONSOLE_FLAG_ON;
			if (newcon->device) {
				newcon->flags |= CONSOLE_FLAG_DEVICE;
				preferred_console = 0;
			}
		}
	}

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = c->index;
			if (c->brl_options) {
				newcon->flags |= CONSOLE_FLAG_BRAILLE;
				if (braille_register_console(newcon, c->index, c->options, c->brl_options))
					return;
			}
			if (newcon->setup && newcon->setup(newcon, c->options) != 0)
				break;
		}
		newcon->flags |= CONSOLE_FLAG_ON;
		if (i == selected_console) {
			newcon->flags |= CONSOLE_FLAG_DEVICE;
			preferred_console = selected_console;
		}
		break;
	}

	if (!(newcon->flags & CONSOLE_FLAG_ON))
		return;

	// The boot console has shown the log already; the real console starts from here.
	if (bcon && ((newcon->flags & (CONSOLE_FLAG_DEVICE | CONSOLE_FLAG_EARLY)) == CONSOLE_FLAG_DEVICE))
		newcon->flags &= ~CONSOLE_FLAG_REPLAY;

	console_lock();
	if ((newcon->flags & CONSOLE_FLAG_DEVICE) || console_drivers == NULL) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CONSOLE_FLAG_DEVICE;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}
	if (newcon->flags & CONSOLE_FLAG_REPLAY) {
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		console_seq = syslog_seq;
		console_idx = syslog_idx;
		console_prev = syslog_prev;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		// Only the new console gets the old records; the others have printed them.
		exclusive_console = newcon;
	}
	console_unlock();
	console_sysfs_notify();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CONSOLE_FLAG_EARLY) ? "boot" : "", newcon->name,
		newcon->index);

	if (bcon && ((newcon->flags & (CONSOLE_FLAG_DEVICE | CONSOLE_FLAG_EARLY)) == CONSOLE_FLAG_DEVICE) &&
	    !keep_bootcon) {
		for_each_console(bcon)
			if (bcon->flags & CONSOLE_FLAG_EARLY)
				unregister_console(bcon);
	}
}

// 0 when the console was removed, 1 when it was not registered.
int unregister_console(struct console *console)
{
	struct console *a, *b;
	int res;

	pr_info("%sconsole [%s%d] disabled\n", (console->flags & CONSOLE_FLAG_EARLY) ? "boot" : "", console->name,
		console->index);

	if (console->flags & CONSOLE_FLAG_BRAILLE) {
		res = braille_unregister_console(console);
		if (res)
			return res;
	}

	res = 1;
	console_lock();
	if (console_drivers == console) {
		console_drivers = console->next;
		res = 0;
	} else if (console_drivers) {
		for (a = console_drivers->next, b = console_drivers; a; b = a, a = b->next) {
			if (a == console) {
				b->next = a->next;
				res = 0;
				break;
			}
		}
	}

	// The device console must stay at the head of the list.
	if (console_drivers != NULL && (console->flags & CONSOLE_FLAG_DEVICE))
		console_drivers->flags |= CONSOLE_FLAG_DEVICE;

	console->flags &= ~CONSOLE_FLAG_ON;
	console_unlock();
	console_sysfs_notify();
	return res;
}

// Console drivers that print from early in start-up register through console_initcall.
void __init console_init(void)
{
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

// At the end of start-up the boot consoles have served their purpose, unless they were asked to
// stay.
static int __init printk_late_init(void)
{
	struct console *con;

	for_each_console(con) {
		if (!keep_bootcon && (con->flags & CONSOLE_FLAG_EARLY))
			unregister_console(con);
	}
	return 0;
}
late_initcall(printk_late_init);
