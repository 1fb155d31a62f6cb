// The magic SysRq key: the action table, the enable mask, /proc/sysrq-trigger and the input
// filter that turns Alt+SysRq+key into an action before any terminal sees the keys.
//
// The table is changed under sysrq_key_table_lock and read under RCU: a removal waits for a grace
// period, so that no CPU still runs an action its owner is about to free. The filter runs in the
// input core's event path with interrupts off, once per device, with its state in sysrq_state;
// actions that may sleep queue work.
#define MODULE_PARAM_PREFIX "sysrq."
#include <norvo/sysrq.h>
#include <norvo/trace.h>
#include <norvo/moduleparam.h>
#include <norvo/kstrtox.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/syscalls.h>
#include <norvo/sysctl.h>
#include <norvo/proc_fs.h>
#include <norvo/input.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/reboot.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/rcupdate.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/oom.h>
#include <norvo/gfp.h>
#include <norvo/uaccess.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <norvo/kbd_kern.h>
#include <norvo/console_struct.h>
#include <norvo/vt_kern.h>
#include <norvo/workqueue.h>
#include <norvo/sched/debug.h>
#include <norvo/errno.h>
#include <asm/hw_irq.h>
#include <asm/kdebug.h>
#include <asm/nmi.h>

int sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
bool sysrq_always_enabled;

// The timer list's own dump (kernel/time keeps its declaration private).
extern "C" void sysrq_timer_list_show(void);

bool sysrq_on(void)
{
	return sysrq_enabled || sysrq_always_enabled;
}

// Whether the mask lets the keyboard run an action of these groups.
static bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

static int __init sysrq_always_enabled_setup(char *)
{
	sysrq_always_enabled = true;
	pr_info("sysrq: sysrq always enabled.\n");
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

// ---- the built-in actions ------------------------------------------------------------------------

static void sysrq_handle_loglevel(int key)
{
	int level = key - '0';

	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("sysrq: Loglevel set to %d\n", level);
	console_loglevel = level;
}
static const struct sysrq_key_op sysrq_loglevel_op = {
	.handler = sysrq_handle_loglevel,
	.help_msg = "loglevel(0-9)",
	.action_msg = "Changing Loglevel",
	.enable_mask = SYSRQ_ENABLE_LOG,
};

static void sysrq_handle_reboot(int)
{
	// Nothing else will run: the caller may hold locks the restart never needs.
	local_irq_enable();
	emergency_restart();
}
static const struct sysrq_key_op sysrq_reboot_op = {
	.handler = sysrq_handle_reboot,
	.help_msg = "reboot(b)",
	.action_msg = "Resetting",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

static void sysrq_handle_crash(int)
{
	volatile char *killer = nullptr;

	panic_on_oops = 1;
	// A store through a null pointer: the fault handler's oops, then the panic.
	wmb();
	*killer = 1;
}
static const struct sysrq_key_op sysrq_crash_op = {
	.handler = sysrq_handle_crash,
	.help_msg = "crash(c)",
	.action_msg = "Trigger a crash",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

// After the signals everything the dying tasks say reaches the console.
#define SYSRQ_LOGLEVEL_AFTER_SIGNALS 10

// Every process but kernel threads and process 1 gets sig, forced.
static void send_sig_all(int sig)
{
	struct task_struct *p;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p->flags & PF_KTHREAD)
			continue;
		if (is_global_init(p))
			continue;
		do_send_sig_info(sig, SEND_FORCED, p, true);
	}
	read_unlock(&tasklist_lock);
}

static void sysrq_handle_term(int)
{
	send_sig_all(SIGTERM);
	console_loglevel = SYSRQ_LOGLEVEL_AFTER_SIGNALS;
}
static const struct sysrq_key_op sysrq_term_op = {
	.handler = sysrq_handle_term,
	.help_msg = "terminate-all-tasks(e)",
	.action_msg = "Terminate All Tasks",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_kill(int)
{
	send_sig_all(SIGKILL);
	console_loglevel = SYSRQ_LOGLEVEL_AFTER_SIGNALS;
}
static const struct sysrq_key_op sysrq_kill_op = {
	.handler = sysrq_handle_kill,
	.help_msg = "kill-all-tasks(i)",
	.action_msg = "Kill All Tasks",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

// The killer may sleep: it runs from a work item.
static void moom_callback(struct work_struct *)
{
	const gfp_t gfp_mask = GFP_KERNEL;

	if (!out_of_memory(&contig_page_data.node_zonelists[0], gfp_mask, 0, nullptr, true))
		pr_info("sysrq: OOM request ignored because killer is disabled\n");
}
static DECLARE_WORK(moom_work, moom_callback);

static void sysrq_handle_moom(int)
{
	schedule_work(&moom_work);
}
static const struct sysrq_key_op sysrq_moom_op = {
	.handler = sysrq_handle_moom,
	.help_msg = "memory-full-oom-kill(f)",
	.action_msg = "Manual OOM execution",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_SAK(int)
{
	schedule_work(&vc_cons[fg_console].SAK_work);
}
static const struct sysrq_key_op sysrq_SAK_op = {
	.handler = sysrq_handle_SAK,
	.help_msg = "sak(k)",
	.action_msg = "SAK",
	.enable_mask = SYSRQ_ENABLE_KEYBOARD,
};

static void sysrq_handle_showallcpus(int)
{
	arch_trigger_all_cpu_backtrace(true);
}
static const struct sysrq_key_op sysrq_showallcpus_op = {
	.handler = sysrq_handle_showallcpus,
	.help_msg = "show-backtrace-all-active-cpus(l)",
	.action_msg = "Show backtrace of all active CPUs",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showmem(int)
{
	show_mem(0);
}
static const struct sysrq_key_op sysrq_showmem_op = {
	.handler = sysrq_handle_showmem,
	.help_msg = "show-memory-usage(m)",
	.action_msg = "Show Memory",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_unrt(int)
{
	normalize_rt_tasks();
}
static const struct sysrq_key_op sysrq_unrt_op = {
	.handler = sysrq_handle_unrt,
	.help_msg = "nice-all-RT-tasks(n)",
	.action_msg = "Nice All RT Tasks",
	.enable_mask = SYSRQ_ENABLE_RTNICE,
};

static void sysrq_handle_showregs(int)
{
	struct pt_regs *regs = get_irq_regs();

	if (regs)
		show_regs(regs);
}
static const struct sysrq_key_op sysrq_showregs_op = {
	.handler = sysrq_handle_showregs,
	.help_msg = "show-registers(p)",
	.action_msg = "Show Regs",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_show_timers(int)
{
	sysrq_timer_list_show();
}
static const struct sysrq_key_op sysrq_show_timers_op = {
	.handler = sysrq_handle_show_timers,
	.help_msg = "show-all-timers(q)",
	.action_msg = "Show clockevent devices & pending hrtimers (no others)",
	.enable_mask = 0,
};

static void sysrq_handle_unraw(int)
{
	vt_reset_unicode(fg_console);
}
static const struct sysrq_key_op sysrq_unraw_op = {
	.handler = sysrq_handle_unraw,
	.help_msg = "unraw(r)",
	.action_msg = "Keyboard mode set to system default",
	.enable_mask = SYSRQ_ENABLE_KEYBOARD,
};

static void sysrq_handle_showstate(int)
{
	show_state_filter(0);
	show_workqueue_state();
}
static const struct sysrq_key_op sysrq_showstate_op = {
	.handler = sysrq_handle_showstate,
	.help_msg = "show-task-states(t)",
	.action_msg = "Show State",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showstate_blocked(int)
{
	show_state_filter(TASK_UNINTERRUPTIBLE);
}
static const struct sysrq_key_op sysrq_showstate_blocked_op = {
	.handler = sysrq_handle_showstate_blocked,
	.help_msg = "show-blocked-tasks(w)",
	.action_msg = "Show Blocked State",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_ftrace_dump(int)
{
	ftrace_dump(DUMP_ALL);
}
static const struct sysrq_key_op sysrq_ftrace_dump_op = {
	.handler = sysrq_ftrace_dump,
	.help_msg = "dump-ftrace-buffer(z)",
	.action_msg = "Dump ftrace buffer",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

// ---- the table -----------------------------------------------------------------------------------
// Keys without an owner in this system (thaw 'j', sync 's', remount 'u') stay empty, as do those
// other subsystems fill in ('o' power off).

#define SYSRQ_KEYS 36

static const struct sysrq_key_op *sysrq_key_table[SYSRQ_KEYS] = {
	&sysrq_loglevel_op,	     // 0
	&sysrq_loglevel_op,	     // 1
	&sysrq_loglevel_op,	     // 2
	&sysrq_loglevel_op,	     // 3
	&sysrq_loglevel_op,	     // 4
	&sysrq_loglevel_op,	     // 5
	&sysrq_loglevel_op,	     // 6
	&sysrq_loglevel_op,	     // 7
	&sysrq_loglevel_op,	     // 8
	&sysrq_loglevel_op,	     // 9
	nullptr,		     // a
	&sysrq_reboot_op,	     // b
	&sysrq_crash_op,	     // c
	nullptr,		     // d
	&sysrq_term_op,		     // e
	&sysrq_moom_op,		     // f
	nullptr,		     // g
	nullptr,		     // h: help
	&sysrq_kill_op,		     // i
	nullptr,		     // j
	&sysrq_SAK_op,		     // k
	&sysrq_showallcpus_op,	     // l
	&sysrq_showmem_op,	     // m
	&sysrq_unrt_op,		     // n
	nullptr,		     // o
	&sysrq_showregs_op,	     // p
	&sysrq_show_timers_op,	     // q
	&sysrq_unraw_op,	     // r
	nullptr,		     // s
	&sysrq_showstate_op,	     // t
	nullptr,		     // u
	nullptr,		     // v
	&sysrq_showstate_blocked_op, // w
	nullptr,		     // x
	nullptr,		     // y
	&sysrq_ftrace_dump_op,	     // z
};

static DEFINE_SPINLOCK(sysrq_key_table_lock);

// The slot of a key, or -1 for keys without one.
static int sysrq_key_table_key2index(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	return -1;
}

const struct sysrq_key_op *__sysrq_get_key_op(int key)
{
	int i = sysrq_key_table_key2index(key);

	return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

static void __sysrq_put_key_op(int key, const struct sysrq_key_op *op)
{
	int i = sysrq_key_table_key2index(key);

	if (i >= 0)
		rcu_assign_pointer(sysrq_key_table[i], op);
}

void __handle_sysrq(int key, bool check_mask)
{
	const struct sysrq_key_op *op;
	int orig_log_level;

	rcu_sysrq_start();
	rcu_read_lock();
	// Whatever the level, the operator sees what the action says.
	orig_log_level = console_loglevel;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("sysrq: SysRq : ");

	op = __sysrq_get_key_op(key);
	if (op) {
		if (!check_mask || sysrq_on_mask(op->enable_mask)) {
			printk(KERN_CONT "%s\n", op->action_msg);
			console_loglevel = orig_log_level;
			op->handler(key);
		} else {
			printk(KERN_CONT "This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		printk(KERN_CONT "HELP : ");
		// Each distinct action once, in table order: the ten digits share one text.
		for (int i = 0; i < SYSRQ_KEYS; i++) {
			const struct sysrq_key_op *p = rcu_dereference(sysrq_key_table[i]);
			bool seen = false;

			if (!p)
				continue;
			for (int j = 0; j < i && !seen; j++)
				seen = rcu_dereference(sysrq_key_table[j]) == p;
			if (!seen)
				printk(KERN_CONT "%s ", p->help_msg);
		}
		printk(KERN_CONT "\n");
		console_loglevel = orig_log_level;
	}
	rcu_read_unlock();
	rcu_sysrq_end();
}

void handle_sysrq(int key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}

static int __sysrq_swap_key_ops(int key, const struct sysrq_key_op *insert_op,
				const struct sysrq_key_op *remove_op)
{
	int retval;

	spin_lock(&sysrq_key_table_lock);
	if (__sysrq_get_key_op(key) == remove_op) {
		__sysrq_put_key_op(key, insert_op);
		retval = 0;
	} else {
		retval = -1;
	}
	spin_unlock(&sysrq_key_table_lock);
	// No CPU may still run the old action once the caller goes on (and perhaps frees it).
	synchronize_sched();
	return retval;
}

// Keys without a slot: registering there has no effect and succeeds; removing fails.
int register_sysrq_key(int key, const struct sysrq_key_op *op)
{
	if (sysrq_key_table_key2index(key) < 0)
		return 0;
	return __sysrq_swap_key_ops(key, op, nullptr);
}

int unregister_sysrq_key(int key, const struct sysrq_key_op *op)
{
	if (sysrq_key_table_key2index(key) < 0)
		return -1;
	return __sysrq_swap_key_ops(key, nullptr, op);
}

// ---- the keyboard filter -----------------------------------------------------------------------

enum : unsigned int {
	SYSRQ_KEY_LEFTALT = 56,
	SYSRQ_KEY_RIGHTALT = 100,
	SYSRQ_KEY_SYSRQ = 99,
	SYSRQ_KEY_CODES = 768,
};

// The character of a key code on a US layout: the digit, letter and punctuation rows and the
// keypad; every other code gives 0.
struct sysrq_xlate_table {
	unsigned char c[SYSRQ_KEY_CODES];
};
static constexpr sysrq_xlate_table make_sysrq_xlate()
{
	sysrq_xlate_table t = {};
	struct row {
		unsigned int first;
		const char *keys;
	};
	constexpr row rows[] = {
		{ 2, "1234567890-=" },
		{ 16, "qwertyuiop[]" },
		{ 30, "asdfghjkl;'`" },
		{ 43, "\\zxcvbnm,./" },
		{ 55, "*" },
		{ 57, " " },
		{ 71, "789-456+1230." },
		{ 98, "/" },
	};
	for (const row &r : rows)
		for (unsigned int i = 0; r.keys[i]; i++)
			t.c[r.first + i] = (unsigned char)r.keys[i];
	return t;
}
static constexpr sysrq_xlate_table sysrq_xlate = make_sysrq_xlate();
static_assert(sysrq_xlate.c[2] == '1' && sysrq_xlate.c[11] == '0' && sysrq_xlate.c[16] == 'q' &&
	      sysrq_xlate.c[25] == 'p' && sysrq_xlate.c[30] == 'a' && sysrq_xlate.c[38] == 'l' &&
	      sysrq_xlate.c[44] == 'z' && sysrq_xlate.c[50] == 'm' && sysrq_xlate.c[24] == 'o' &&
	      sysrq_xlate.c[48] == 'b');

#define SYSRQ_KEY_WORDS (SYSRQ_KEY_CODES / BITS_PER_LONG)

// ---- the reset sequence: keys that, held together, restart the machine ----------------------

#define SYSRQ_RESET_SEQ_MAX 20

// sysrq.reset_seq and sysrq.sysrq_downtime_ms (kernel parameter lock); each change of the
// sequence bumps the version, and every keyboard parses it again at its next key.
static unsigned short sysrq_reset_seq[SYSRQ_RESET_SEQ_MAX];
static unsigned int sysrq_reset_seq_len;
static unsigned int sysrq_reset_seq_version = 1;
static int sysrq_reset_downtime_ms;

static int sysrq_reset_seq_param_set(const char *buffer, const struct kernel_param *kp)
{
	unsigned long val;
	int error = kstrtoul(buffer, 0, &val);

	if (error < 0)
		return error;
	if (val >= SYSRQ_KEY_CODES)
		return -EINVAL;
	*((unsigned short *)kp->arg) = (unsigned short)val;
	sysrq_reset_seq_version++;
	return 0;
}

static const struct kernel_param_ops param_ops_sysrq_reset_seq = {
	.set = sysrq_reset_seq_param_set,
	.get = param_get_ushort,
};
#define param_check_sysrq_reset_seq(name, p) param_check_type(name, p, unsigned short)

module_param_array_named(reset_seq, sysrq_reset_seq, sysrq_reset_seq, &sysrq_reset_seq_len, 0644);
module_param_named(sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

// Per keyboard; the filter runs under the device's event lock.
struct sysrq_state {
	struct input_handle handle;
	struct work_struct reinject_work;
	unsigned long key_down[SYSRQ_KEY_WORDS];
	unsigned int alt;
	unsigned int alt_use;
	bool active;
	bool need_reinject;
	bool reinjecting;

	bool reset_canceled;
	bool reset_requested;
	unsigned long reset_keybit[SYSRQ_KEY_WORDS];
	int reset_seq_len;
	int reset_seq_cnt;
	unsigned int reset_seq_version;
	struct timer_list keyreset_timer;
};

// Syncing sleeps: the reset is carried out by a work item, not from the key's interrupt.

static void sysrq_reset_work_fn(struct work_struct *)
{
	sys_sync();
	kernel_restart(nullptr);
}
static DECLARE_WORK(sysrq_reset_work, sysrq_reset_work_fn);

static void sysrq_do_reset(unsigned long data)
{
	struct sysrq_state *state = (struct sysrq_state *)data;

	state->reset_requested = true;
	schedule_work(&sysrq_reset_work);
}

static void sysrq_parse_reset_sequence(struct sysrq_state *state)
{
	state->reset_seq_len = 0;
	state->reset_seq_cnt = 0;
	memset(state->reset_keybit, 0, sizeof(state->reset_keybit));
	for (unsigned int i = 0; i < sysrq_reset_seq_len && i < SYSRQ_RESET_SEQ_MAX; i++) {
		unsigned short key = sysrq_reset_seq[i];

		if (key == 0 || key >= SYSRQ_KEY_CODES)
			break;
		__set_bit(key, state->reset_keybit);
		state->reset_seq_len++;
		// Held before the event being filtered (which the detection counts itself).
		if (test_bit(key, state->key_down))
			state->reset_seq_cnt++;
	}
	// A sequence key already held: no reset until all are let go.
	state->reset_canceled = state->reset_seq_cnt != 0;
	state->reset_seq_version = sysrq_reset_seq_version;
}

static void sysrq_detect_reset_sequence(struct sysrq_state *state, unsigned int code, int value)
{
	if (!test_bit(code, state->reset_keybit)) {
		// Any other key pressed while the sequence is partly held cancels it.
		if (value && state->reset_seq_cnt) {
			state->reset_canceled = true;
			del_timer(&state->keyreset_timer);
		}
	} else if (value == 0) {
		del_timer(&state->keyreset_timer);
		if (--state->reset_seq_cnt == 0)
			state->reset_canceled = false;
	} else if (value == 1) {
		if (++state->reset_seq_cnt == state->reset_seq_len && !state->reset_canceled) {
			// A second full sequence while the first is pending resets at once.
			if (state->reset_requested)
				__handle_sysrq('b', false);
			if (sysrq_reset_downtime_ms)
				mod_timer(&state->keyreset_timer,
					  jiffies + msecs_to_jiffies((unsigned int)sysrq_reset_downtime_ms));
			else
				sysrq_do_reset((unsigned long)state);
		}
	}
}

// Alt+SysRq without an action key reaches programs after all (as print screen).
static void sysrq_reinject_alt_sysrq(struct work_struct *work)
{
	struct sysrq_state *sysrq = container_of(work, struct sysrq_state, reinject_work);
	struct input_handle *handle = &sysrq->handle;
	unsigned int alt_code = sysrq->alt_use;

	if (sysrq->need_reinject) {
		// The filter must see the flag before the events and clear it only after them.
		sysrq->reinjecting = true;
		mb();
		input_inject_event(handle, EV_KEY, alt_code, 1);
		input_inject_event(handle, EV_KEY, SYSRQ_KEY_SYSRQ, 1);
		input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
		input_inject_event(handle, EV_KEY, SYSRQ_KEY_SYSRQ, 0);
		input_inject_event(handle, EV_KEY, alt_code, 0);
		input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
		mb();
		sysrq->reinjecting = false;
	}
}

static bool sysrq_handle_keypress(struct sysrq_state *sysrq, unsigned int code, int value)
{
	bool was_active = sysrq->active;
	bool suppress;

	switch (code) {
	case SYSRQ_KEY_LEFTALT:
	case SYSRQ_KEY_RIGHTALT:
		if (!value) {
			if (sysrq->active && code == sysrq->alt_use)
				sysrq->active = false;
			sysrq->alt = 0;
		} else if (value != 2) {
			sysrq->alt = code;
			sysrq->need_reinject = false;
		}
		break;
	case SYSRQ_KEY_SYSRQ:
		if (value == 1 && sysrq->alt) {
			sysrq->active = true;
			sysrq->alt_use = sysrq->alt;
			sysrq->need_reinject = true;
		}
		// Nobody later sees a release of a key they never saw pressed.
		if (sysrq->active)
			clear_bit(SYSRQ_KEY_SYSRQ, sysrq->handle.dev->key);
		break;
	default:
		if (sysrq->active && value && value != 2) {
			sysrq->need_reinject = false;
			__handle_sysrq(sysrq_xlate.c[code], true);
		}
		break;
	}

	suppress = sysrq->active;
	if (!sysrq->active) {
		if (sysrq->reset_seq_version != sysrq_reset_seq_version)
			sysrq_parse_reset_sequence(sysrq);
		if (value)
			set_bit(code, sysrq->key_down);
		else
			clear_bit(code, sysrq->key_down);
		if (was_active)
			schedule_work(&sysrq->reinject_work);
		sysrq_detect_reset_sequence(sysrq, code, value);
	} else if (value == 0 && test_and_clear_bit(code, sysrq->key_down)) {
		// A key held before the mode was entered: its release passes.
		suppress = false;
	}
	return suppress;
}

static bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code,
			 int value)
{
	struct sysrq_state *sysrq = (struct sysrq_state *)handle->private_;

	if (sysrq->reinjecting)
		return false;
	switch (type) {
	case EV_SYN:
		return false;
	case EV_KEY:
		if (code >= SYSRQ_KEY_CODES)
			return sysrq->active;
		return sysrq_handle_keypress(sysrq, code, value);
	default:
		return sysrq->active;
	}
}

static int sysrq_connect(struct input_handler *handler, struct input_dev *dev,
			 const struct input_device_id *)
{
	struct sysrq_state *sysrq;
	int error;

	sysrq = (struct sysrq_state *)kzalloc(sizeof(*sysrq), GFP_KERNEL);
	if (!sysrq)
		return -ENOMEM;
	INIT_WORK(&sysrq->reinject_work, sysrq_reinject_alt_sysrq);
	setup_timer(&sysrq->keyreset_timer, sysrq_do_reset, (unsigned long)sysrq);
	sysrq->handle.dev = dev;
	sysrq->handle.handler = handler;
	sysrq->handle.name = "sysrq";
	sysrq->handle.private_ = sysrq;

	error = input_register_handle(&sysrq->handle);
	if (error) {
		pr_err("sysrq: Failed to register input sysrq handler, error %d\n", error);
		goto err_free;
	}
	error = input_open_device(&sysrq->handle);
	if (error) {
		pr_err("sysrq: Failed to open input device, error %d\n", error);
		goto err_unregister;
	}
	return 0;

err_unregister:
	input_unregister_handle(&sysrq->handle);
err_free:
	kfree(sysrq);
	return error;
}

static void sysrq_disconnect(struct input_handle *handle)
{
	struct sysrq_state *sysrq = (struct sysrq_state *)handle->private_;

	input_close_device(handle);
	cancel_work_sync(&sysrq->reinject_work);
	del_timer_sync(&sysrq->keyreset_timer);
	input_unregister_handle(handle);
	kfree(sysrq);
}

// Keyboards: devices with key events that have the left Alt key.
static_assert(BIT_WORD(SYSRQ_KEY_LEFTALT) == 1);
static const struct input_device_id sysrq_ids[] = {
	{
		.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT,
		.evbit = { BIT(EV_KEY) },
		// Left Alt (56): word 1, bit 24.
		.keybit = { 0, BIT_MASK(SYSRQ_KEY_LEFTALT) },
	},
	{},
};

static struct input_handler sysrq_handler = {
	.filter = sysrq_filter,
	.connect = sysrq_connect,
	.disconnect = sysrq_disconnect,
	.name = "sysrq",
	.id_table = sysrq_ids,
};

static bool sysrq_handler_registered;

static void sysrq_register_handler(void)
{
	int error = input_register_handler(&sysrq_handler);

	if (error)
		pr_err("sysrq: Failed to register input handler, error %d", error);
	else
		sysrq_handler_registered = true;
}

static void sysrq_unregister_handler(void)
{
	if (sysrq_handler_registered) {
		input_unregister_handler(&sysrq_handler);
		sysrq_handler_registered = false;
	}
}

int sysrq_toggle_support(int enable_mask)
{
	bool was_enabled = sysrq_on();

	sysrq_enabled = enable_mask;
	if (was_enabled != sysrq_on()) {
		if (sysrq_on())
			sysrq_register_handler();
		else
			sysrq_unregister_handler();
	}
	return 0;
}

// kernel.sysrq: the mask, with the keyboard filter following it on and off.
int sysrq_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int tmp = sysrq_enabled;
	struct ctl_table t = *table;
	int ret;

	t.data = &tmp;
	ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sysrq_toggle_support(tmp);
}

// ---- /proc/sysrq-trigger -------------------------------------------------------------------------

// The trigger is for the administrator (mode 0200): the mask does not apply.
static ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (count) {
		char c;

		if (get_user(c, buf))
			return -EFAULT;
		__handle_sysrq(c, false);
	}
	return (ssize_t)count;
}

static const struct file_operations proc_sysrq_trigger_operations = {
	.llseek = noop_llseek,
	.write = write_sysrq_trigger,
};

static int __init sysrq_init(void)
{
	if (!proc_create("sysrq-trigger", S_IWUSR, nullptr, &proc_sysrq_trigger_operations))
		pr_err("sysrq: Failed to register proc interface\n");
	if (sysrq_on())
		sysrq_register_handler();
	return 0;
}
device_initcall(sysrq_init);
