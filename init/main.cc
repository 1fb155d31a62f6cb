// start_kernel: the generic start-up road. Its order is fixed; a step is here with its owner's
// code, never imitated ahead of it.
//
// The command line is split here into kernel parameters, the first program's arguments
// (`argv_init`) and its environment (`envp_init`). All of it runs on the boot CPU before anything
// else does.
#include <norvo/ftrace.h>
#include <norvo/profile.h>
#include <norvo/key.h>
#include <norvo/kernel.h>
#include <norvo/acpi.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/elevator.h>
#include <norvo/trace.h>
#include <norvo/device.h>
#include <norvo/random.h>
#include <norvo/proc_fs.h>
#include <norvo/moduleparam.h>
#include <norvo/cmdline.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/ktest.h>
#include <norvo/sched.h>
#include <norvo/signal.h>
#include <norvo/pid.h>
#include <norvo/cred.h>
#include <norvo/fs.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/timer.h>
#include <norvo/tick.h>
#include <norvo/hrtimer.h>
#include <norvo/sched/clock.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

#include <norvo/console.h>
#include <norvo/interrupt.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/slab.h>
#include <norvo/extable.h>
#include <norvo/jump_label.h>
#include <norvo/idr.h>
#include <norvo/radix-tree.h>
#include <asm/percpu.h>
#include <asm/traps.h>
#include <asm/hw_irq.h>
#include <norvo/irqdesc.h>
#include <asm/apic.h>
#include <norvo/rcupdate.h>
#include <asm/bugs.h>
#include <asm/time.h>
#include <norvo/timekeeping.h>
#include <norvo/delay.h>
#include <norvo/sfi.h>
#include <norvo/kallsyms.h>
#include <norvo/preempt.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/irqflags.h>
#include <norvo/async.h>
#include <norvo/fcntl.h>
#include <norvo/reboot.h>
#include <norvo/umh.h>
#include <norvo/binfmts.h>
#include <norvo/syscalls.h>
#include <norvo/nsproxy.h>

#include <norvo/cgroup.h>
#include <norvo/cpuset.h>
#include <norvo/efi.h>
#include "main.h"
#include "do_mounts.h"

extern "C" const char norvo_banner[];

// The architecture's timer set-up that needs interrupts and memory ready (time_init sets it).
void (*late_time_init)(void);

// Booting until process 1 has freed the init memory and is about to run the first program.
enum system_states system_state = SYSTEM_BOOTING;

// Copies of the boot command line: one kept whole, one parsed in place for kernel parameters,
// one re-copied before each initcall level. The first two outlive start-up: the first program's
// arguments and environment point into the parsed copy.
char *saved_command_line;
static char *static_command_line;
static char *initcall_command_line;
static char saved_command_line_buf[COMMAND_LINE_SIZE];
static char static_command_line_buf[COMMAND_LINE_SIZE];
static char initcall_command_line_buf[COMMAND_LINE_SIZE] __initdata;

// Words of the command line that are no parameter: plain words become arguments of the first
// program, name=value words its environment. Entry 0 of argv_init is the program itself.
const char *argv_init[MAX_INIT_ARGS + 2] = { "init", NULL };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=norvo", NULL };
// Set when a word found its array full: start-up stops once the console can say so.
const char *panic_later, *panic_param;

char *execute_command;
char *ramdisk_execute_command;
bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);
unsigned int reset_devices;

static void __init setup_command_line(char *command_line)
{
	saved_command_line = saved_command_line_buf;
	initcall_command_line = initcall_command_line_buf;
	static_command_line = static_command_line_buf;
	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
}

// Every early __setup entry whose name is the word (the "console" word also reaches earlycon).
static int __init do_early_param(char *param, char *val, const char *)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, NULL, 0, 0, 0, do_early_param);
}

void __init parse_early_param(void)
{
	static int done __initdata;
	static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

	if (done)
		return;
	strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = 1;
}

// The old-style handlers of the __setup table, matched by prefix. Returns 1 when a handler took
// the word, or when it is an early parameter that the early pass has already seen.
static int __init obsolete_checksetup(char *line)
{
	int had_early_param = 0;

	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			// Early and late handlers may share a name: keep looking.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = 1;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return 1;
		} else if (p->setup_func(line + n)) {
			return 1;
		}
	}
	return had_early_param;
}

// The tokenizer cut name=value at the '=' (and dropped a quote opening the value): put the word
// back together, as the handlers and the first program expect it.
int __init repair_env_string(char *param, char *val, const char *)
{
	if (!val)
		return 0;
	size_t n = strlen(param);
	if (val == param + n + 1) {
		val[-1] = '=';
	} else if (val == param + n + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		BUG();
	}
	return 0;
}

// Appends word to a NULL-terminated array that holds at most max words besides its terminator;
// a full array records the overflow for the panic after console start-up.
static void __init append_init_word(const char **arr, unsigned int max, const char *what,
				    char *word)
{
	unsigned int i;

	for (i = 0; arr[i]; i++) {
		if (i == max) {
			panic_later = what;
			panic_param = word;
			return;
		}
	}
	arr[i] = word;
}

int __init unknown_bootoption(char *param, char *val, const char *doing)
{
	repair_env_string(param, val, doing);

	if (obsolete_checksetup(param))
		return 0;

	// A module parameter that no built-in module took.
	char *dot = strchr(param, '.');
	if (dot && (!val || dot < val))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		// An environment word replaces the entry of the same name, compared up to and
		// including the '='.
		size_t name_len = strchr(param, '=') - param + 1;
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
				return 0;
			}
			if (!strncmp(param, envp_init[i], name_len))
				break;
		}
		envp_init[i] = param;
	} else {
		append_init_word(argv_init, MAX_INIT_ARGS, "init", param);
	}
	return 0;
}

// Words after "--" belong to the first program as they stand, name=value ones too.
int __init set_init_arg(char *param, char *val, const char *doing)
{
	if (panic_later)
		return 0;
	repair_env_string(param, val, doing);
	append_init_word(argv_init, MAX_INIT_ARGS, "init", param);
	return 0;
}

void __init parse_boot_command_line(char *cmdline)
{
	char *after_dashes = parse_args("Booting kernel", cmdline, __start___param,
					__stop___param - __start___param, -1, -1,
					unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, NULL, 0, -1, -1, set_init_arg);
}

// "init=" and "rdinit=" name the first program: the arguments gathered so far were meant for
// another one. Every argument slot after the program's own goes, so that no older word
// resurfaces behind new ones.
static void __init clear_init_args(void)
{
	for (unsigned int i = 1; i <= MAX_INIT_ARGS; i++)
		argv_init[i] = NULL;
}

static int __init init_setup(char *str)
{
	execute_command = str;
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init set_reset_devices(char *)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

// The console levels "quiet" and "debug" stand for.
static constexpr int quiet_console_loglevel = 4;
static constexpr int debug_console_loglevel = 10;

static int __init debug_kernel(char *)
{
	console_loglevel = debug_console_loglevel;
	return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char *)
{
	console_loglevel = quiet_console_loglevel;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
	int newlevel;

	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

// Names of the initcalls not to run, one after another with their NULs: copied out of the
// command line, because module init functions are checked too, long after start-up memory is
// gone. The names fit: together they are shorter than the line.
static char blacklisted_initcalls[COMMAND_LINE_SIZE];
static unsigned int blacklisted_len;

static int __init initcall_blacklist(char *str)
{
	char *name;

	while ((name = strsep(&str, ","))) {
		size_t n = strlen(name) + 1;

		if (n == 1)
			continue;
		pr_debug("blacklisting initcall %s\n", name);
		if (blacklisted_len + n <= sizeof(blacklisted_initcalls)) {
			memcpy(blacklisted_initcalls + blacklisted_len, name, n);
			blacklisted_len += (unsigned int)n;
		}
	}
	// Taken: the word is no environment for the first program.
	return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

bool initcall_name_blacklisted(const char *name)
{
	for (const char *p = blacklisted_initcalls; p < blacklisted_initcalls + blacklisted_len;
	     p += strlen(p) + 1)
		if (!strcmp(name, p))
			return true;
	return false;
}

// ---- initcalls -----------------------------------------------------------------------------

extern "C" initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];

static initcall_t *const initcall_levels[] __initconst = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

static const char *const initcall_level_names[] __initconst = {
	"early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

// Runs one start-up function unless the command line blacklisted it. A function that leaves
// the preemption count or the interrupt state other than it found them is repaired and reported.
// Module loading calls it too: it stays after start-up memory is freed.
int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	bool irqs_were_off = irqs_disabled();
	char msgbuf[64];
	char name[KSYM_NAME_LEN + 16];
	int ret;

	snprintf(name, sizeof(name), "%pf", (void *)fn);
	if (initcall_name_blacklisted(name)) {
		pr_debug("initcall %s blacklisted\n", name);
		return -EPERM;
	}

	if (initcall_debug) {
		ktime_t calltime, delta;

		printk(KERN_DEBUG "calling  %pF @ %i\n", (void *)fn, 0);
		calltime = ktime_get();
		ret = fn();
		delta = ktime_sub(ktime_get(), calltime);
		printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", (void *)fn, ret,
		       (long long)ktime_to_ns(delta) >> 10);
	} else {
		ret = fn();
	}

	msgbuf[0] = 0;
	if (preempt_count() != count) {
		strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_add(count - preempt_count());
	}
	if (irqs_disabled() != irqs_were_off) {
		strlcat(msgbuf, irqs_were_off ? "enabled interrupts " : "disabled interrupts ",
			sizeof(msgbuf));
		if (irqs_were_off)
			local_irq_disable();
		else
			local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pF returned with %s\n", (void *)fn, msgbuf);
	return ret;
}

// Each level sees the parameters of exactly its level; the parse works on a fresh copy of the
// command line, since parsing cuts it up.
static void __init do_initcall_level(int level)
{
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   __stop___param - __start___param, level, level, repair_env_string);

	for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(*fn);
}

// The early functions: what must exist before the other CPUs come up.
static void __init do_pre_smp_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(*fn);
}

static void __init do_initcalls(void)
{
	for (int level = 0; level < (int)ARRAY_SIZE(initcall_level_names); level++)
		do_initcall_level(level);
}

static DECLARE_COMPLETION(kthreadd_done);

// The test image runs its suites (when "ktest=" asks for some) once start-up is as far as a
// program would see it, before the start-up memory they test goes; the kernel text and data are
// write-protected first, as the suites check.
static bool rodata_protected;

static void __init run_ktests(void)
{
	mark_rodata_ro();
	rodata_protected = true;
	ktest_main();
}

// Process 1 before its start-up memory goes: the other CPUs, the initcall levels, the console as
// descriptors 0, 1 and 2, and a root file system with a program in it.
static noinline void __init kernel_init_freeable(void)
{
	wait_for_completion(&kthreadd_done);
	gfp_allowed_mask = __GFP_BITS_MASK;
	set_cpus_allowed_ptr(current, cpu_possible_mask);
	cad_pid = get_pid(task_pid(current));

	do_pre_smp_initcalls();
	smp_init();
	sched_init_smp();
	cpuset_init_smp();
	usermodehelper_init();
	driver_init();
	init_irq_proc();
	usermodehelper_enable();
	do_initcalls();
	random_int_secret_init();

	if (sys_open((__force const char __user *)"/dev/console", O_RDWR, 0) < 0)
		pr_err("Warning: unable to open an initial console.\n");
	(void)sys_dup(0);
	(void)sys_dup(0);

	if (ktest_main)
		run_ktests();

	if (!ramdisk_execute_command)
		ramdisk_execute_command = (char *)"/init";
	if (sys_access((__force const char __user *)ramdisk_execute_command, 0) != 0) {
		ramdisk_execute_command = NULL;
		prepare_namespace();
	}
	// The root is mounted: a default scheduler named on the command line may come as a module.
	load_default_elevator_module();
}

static int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);

	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename,
		       ret);
	return ret;
}

// Process 1: returns 0 once it has become the first program, which it then runs in user mode.
// It is not start-up code itself: its last part runs after the start-up memory is gone.
static int __ref kernel_init(void *)
{
	int ret;

	kernel_init_freeable();
	async_synchronize_full();
	free_initmem();
	if (!rodata_protected)
		mark_rodata_ro();
	system_state = SYSTEM_RUNNING;
	flush_delayed_fput();

	if (ramdisk_execute_command) {
		ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;
	panic("No working init found.  Try passing init= option to kernel. "
	      "See Norvo Documentation/init.txt for guidance.");
}

// Starts process 1 and kthreadd (process 2), then turns the boot task into the boot CPU's idle
// task. Process 1 waits for kthreadd, since what it runs may create kernel threads.
static noinline void __noreturn rest_init(void)
{
	pid_t pid;

	rcu_scheduler_starting();
	kernel_thread(kernel_init, NULL, CLONE_FS);
	pid = kernel_thread(kthreadd, NULL, CLONE_FS | CLONE_FILES);
	kthreadd_task = find_task_by_vpid(pid);
	complete(&kthreadd_done);

	init_idle_bootup_task(current);
	idle_thread_set_boot_cpu();
	schedule_preempt_disabled();
	cpu_startup_entry(0);
}

void __init start_kernel(void)
{
	char *command_line;

	local_irq_disable();
	cgroup_init_early();
	page_address_init();
	printk(KERN_NOTICE "%s", norvo_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	build_all_zonelists(NULL, NULL);
	cpuset_init_current_mems_allowed();
	page_alloc_init();
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	parse_boot_command_line(static_command_line);
	jump_label_init();
	setup_log_buf(0);
	pidhash_init();
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mm_init();
	sched_init();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();
	idr_init_cache();
	early_irq_init();
	rcu_init();
	trace_init();
	ftrace_init();
	radix_tree_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	call_function_init();
	timekeeping_init();
	time_init();
	profile_init();
	if (WARN(!irqs_disabled(), "Interrupts were enabled early\n"))
		local_irq_disable();
	// From here the tick may run: the timers start at late_time_init, and the delay loop is
	// calibrated against the tick.
	local_irq_enable();

	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);
	setup_per_cpu_pageset();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	pidmap_init();
	acpi_early_init();
	if (efi_enabled(EFI_RUNTIME_SERVICES))
		efi_enter_virtual_mode();
	cred_init();
	key_init();
	fork_init();
	nsproxy_cache_init();
	signals_init();
	vfs_caches_init(totalram_pages);
	proc_root_init();
	cpuset_init();
	cgroup_init();
	check_bugs();
	acpi_subsystem_init();
	sfi_init_late();
	// The firmware has been switched to its virtual addresses: its start-up memory is free.
	if (efi_enabled(EFI_BOOT))
		efi_free_boot_services();

	// The local APIC and the IO-APICs take over the interrupts from the 8259s on the boot CPU,
	// and the real-mode trampoline is laid out for the others, which process 1 starts.
	smp_prepare_cpus(setup_max_cpus);

	rest_init();
}
