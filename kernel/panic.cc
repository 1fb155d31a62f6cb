// panic, the taint mask, oops bracketing and warnings.
//
// Everything here may run with interrupts off and in any context, so nothing sleeps. panic_lock
// admits one CPU into panic; pause_lock guards the pause-on-oops handshake.
#include <norvo/kexec.h>
#include <norvo/moduleparam.h>
#include <norvo/panic.h>
#include <norvo/reboot.h>
#include <norvo/sched.h>
#include <norvo/kernel.h>
#include <norvo/trace.h>
#include <norvo/printk.h>
#include <norvo/bug.h>
#include <norvo/init.h>
#include <norvo/delay.h>
#include <norvo/debug_locks.h>
#include <norvo/console.h>
#include <norvo/kmsg_dump.h>
#include <norvo/smp.h>
#include <norvo/spinlock.h>
#include <norvo/bitops.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/random.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <norvo/export.h>

#define PANIC_TIMER_STEP 100 // ms between watchdog touches while waiting
#define PANIC_BLINK_STEP 200 // ms between blink toggles

int panic_timeout;
core_param(panic, panic_timeout, int, 0644);
int panic_on_oops;
int panic_on_warn;
core_param(panic_on_warn, panic_on_warn, int, 0644);
int pause_on_oops;
core_param(pause_on_oops, pause_on_oops, int, 0644);
bool crash_kexec_post_notifiers;
unsigned long tainted_mask;
u64 oops_id;

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static long no_blink(int state)
{
	(void)state;
	return 0;
}

long (*panic_blink)(int state);

static int panic_current_pid(void) { return current->pid; }

// ---- taint ----

struct tnt {
	u8 bit;
	char c;
};

static constexpr struct tnt tnts[] = {
	{ TAINT_FORCED_MODULE, 'F' },  { TAINT_CPU_OUT_OF_SPEC, 'S' },     { TAINT_FORCED_RMMOD, 'R' },
	{ TAINT_MACHINE_CHECK, 'M' },  { TAINT_BAD_PAGE, 'B' },            { TAINT_USER, 'U' },
	{ TAINT_DIE, 'D' },            { TAINT_OVERRIDDEN_ACPI_TABLE, 'A' }, { TAINT_WARN, 'W' },
	{ TAINT_CRAP, 'C' },           { TAINT_FIRMWARE_WORKAROUND, 'I' }, { TAINT_OOT_MODULE, 'O' },
	{ TAINT_UNSIGNED_MODULE, 'E' }, { TAINT_SOFTLOCKUP, 'L' },         { TAINT_LIVEPATCH, 'K' },
};

const char *print_tainted(void)
{
	static char buf[sizeof("Tainted: ") + ARRAY_SIZE(tnts)];
	unsigned long mask = READ_ONCE(tainted_mask);

	if (!mask) {
		strlcpy(buf, "Not tainted", sizeof(buf));
		return buf;
	}
	char *s = buf + snprintf(buf, sizeof(buf), "Tainted: ");
	for (const struct tnt &t : tnts)
		*s++ = (mask & (1UL << t.bit)) ? t.c : ' ';
	*s = '\0';
	return buf;
}

int test_taint(unsigned flag)
{
	return (READ_ONCE(tainted_mask) >> flag) & 1;
}

unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	set_bit(flag, &tainted_mask);
}

// ---- panic ----

static DEFINE_RAW_SPINLOCK(panic_lock);

static void __noreturn panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		// Unblanking the virtual terminal joins here with the terminal layer.
		console_unblank();
		// Waking the log readers when the last report ends joins here with the wait queues.
		--oops_in_progress;
	}
}

// Toggles the blink state when its time has come; returns the milliseconds the blink took.
static long panic_blink_step(long elapsed, long *next, int *state)
{
	if (elapsed < *next)
		return 0;
	*state ^= 1;
	long spent = panic_blink(*state);
	*next = elapsed + spent + PANIC_BLINK_STEP;
	return spent;
}

void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	long i, i_next = 0;
	int state = 0;

	local_irq_disable();
	// Only one CPU reports; another one arriving here (or this one panicking again from inside
	// the report) stops where it is.
	if (!raw_spin_trylock(&panic_lock))
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	// An oops has shown the stack already.
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	// A loaded crash kernel takes over here and does not return.
	if (!crash_kexec_post_notifiers)
		crash_kexec(NULL);
	// Stopping the other CPUs joins here with its owner.
	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	kmsg_dump(KMSG_DUMP_PANIC);
	crash_kexec(NULL);

	bust_spinlocks(0);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..", panic_timeout);
		for (i = 0; i < panic_timeout * 1000L; i += PANIC_TIMER_STEP) {
			i += panic_blink_step(i, &i_next, &state);
			mdelay(PANIC_TIMER_STEP);
		}
	}
	// A negative timeout restarts at once; the restart does not return when it works.
	if (panic_timeout != 0)
		emergency_restart();

	pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
	// STAND-IN: interrupts stay off, as they had to before the interrupt layer: enabling them
	// early would hand the timer's vector to the early exception handler.
	for (i = 0;; i += PANIC_TIMER_STEP) {
		i += panic_blink_step(i, &i_next, &state);
		mdelay(PANIC_TIMER_STEP);
	}
}

void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}
// Modules are built with the kernel's stack protector, which calls this on a smashed canary.
EXPORT_SYMBOL(__stack_chk_fail);

static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

static int __init setup_crash_kexec_post_notifiers(char *s)
{
	(void)s;
	crash_kexec_post_notifiers = true;
	return 0;
}
early_param("crash_kexec_post_notifiers", setup_crash_kexec_post_notifiers);

// ---- oops bracketing ----

static int pause_on_oops_flag;
static int pause_on_oops_spin_counter;
static DEFINE_RAW_SPINLOCK(pause_on_oops_lock);

static unsigned long pause_lock(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pause_on_oops_lock, flags);
	return flags;
}

static void pause_unlock(unsigned long flags)
{
	raw_spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

// The first CPU to oops prints at once; a second one waits pause_on_oops seconds so the first
// report can be read before the second scrolls it away.
static void do_oops_enter_exit(void)
{
	unsigned long flags;

	if (!pause_on_oops)
		return;
	flags = pause_lock();
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else if (!pause_on_oops_spin_counter) {
		pause_on_oops_spin_counter = pause_on_oops;
		do {
			pause_unlock(flags);
			mdelay(1000);
			flags = pause_lock();
		} while (--pause_on_oops_spin_counter);
		pause_on_oops_flag = 0;
	} else {
		while (pause_on_oops_spin_counter) {
			pause_unlock(flags);
			mdelay(1);
			flags = pause_lock();
		}
	}
	pause_unlock(flags);
}

int oops_may_print(void)
{
	return pause_on_oops_flag == 0;
}

void oops_enter(void)
{
	// What led up to the oops stays in the trace buffer for whoever looks at it afterwards.
	tracing_off();
	debug_locks_off();
	do_oops_enter_exit();
}

static int init_oops_id(void)
{
	if (!oops_id) {
		get_random_bytes(&oops_id, sizeof(oops_id));
	} else {
		oops_id++;
	}
	return 0;
}
late_initcall(init_oops_id);

void print_oops_end_marker(void)
{
	init_oops_id();
	pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

// ---- warnings ----

struct warn_args {
	const char *fmt;
	va_list args;
};

static void warn_slowpath_common(const char *file, int line, void *caller, unsigned taint,
				 struct warn_args *args)
{
	disable_trace_on_warning();
	pr_warn("------------[ cut here ]------------\n");
	pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS()\n", raw_smp_processor_id(), panic_current_pid(), file,
		line, caller);
	if (args)
		vprintk(args->fmt, args->args);

	if (panic_on_warn) {
		// A warning inside the panic must not panic again.
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}

	// The list of loaded modules joins here with the module loader.
	dump_stack();
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, &args);
	va_end(args.args);
}
EXPORT_SYMBOL(warn_slowpath_fmt);

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	warn_slowpath_common(file, line, __builtin_return_address(0), taint, &args);
	va_end(args.args);
}

void warn_slowpath_null(const char *file, int line)
{
	warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, NULL);
}
EXPORT_SYMBOL(warn_slowpath_null);
