// Restart, halt and power-off: the reboot call, the notifications before the machine goes down,
// and the "reboot=" choices the architecture's restart code follows. Going down runs in this
// order: reboot notifiers, devices (device_shutdown), a move to the reboot CPU, the core services
// (syscore_shutdown), then the machine's own step, which stops the other CPUs.
#include <norvo/reboot.h>
#include <norvo/sched.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/capability.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/mutex.h>
#include <norvo/printk.h>
#include <norvo/kmsg_dump.h>
#include <norvo/kernel.h>
#include <norvo/kstrtox.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/cpumask.h>
#include <norvo/ctype.h>
#include <norvo/string.h>
#include <norvo/umh.h>
#include <norvo/cmdline.h>
#include <norvo/workqueue.h>
#include <norvo/slab.h>
#include <norvo/device.h>
#include <norvo/syscore_ops.h>
#include <norvo/kexec.h>
#include <norvo/suspend.h>

int C_A_D = 1;
struct pid *cad_pid;

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1;
int reboot_cpu;
int reboot_force;

void (*pm_power_off_prepare)(void);

static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static DEFINE_MUTEX(reboot_mutex);

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

// The last steps run on one CPU, which stays where it is.
void migrate_to_reboot_cpu(void)
{
	int cpu = reboot_cpu;

	if (!cpu_online(cpu))
		cpu = (int)cpumask_first(cpu_online_mask);
	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("reboot: Restarting system\n");
	else
		pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_RESTART);
	machine_restart(cmd);
}

static void kernel_shutdown_prepare(enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list,
				     (state == SYSTEM_HALT) ? SYS_HALT : SYS_POWER_OFF, NULL);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: System halted\n");
	kmsg_dump(KMSG_DUMP_HALT);
	machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: Power down\n");
	kmsg_dump(KMSG_DUMP_POWEROFF);
	machine_power_off();
}

void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}

// ---- orderly power-off and reboot ------------------------------------------------------------

char poweroff_cmd[256] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";
static bool poweroff_force;

// Starts cmd (split into words) and waits only until its exec was attempted: its result.
static int run_cmd(const char *cmd)
{
	static const char *const envp[] = { "HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", NULL };
	char **argv = argv_split(GFP_KERNEL, cmd, NULL);
	int ret;

	if (!argv)
		return -ENOMEM;
	ret = call_usermodehelper(argv[0], argv, (char **)envp, HELPER_WAIT_EXEC);
	argv_free(argv);
	return ret;
}

static void poweroff_work_func(struct work_struct *)
{
	int ret = run_cmd(poweroff_cmd);

	if (ret && poweroff_force) {
		pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
		kernel_power_off();
	}
}

static DECLARE_WORK(poweroff_work, poweroff_work_func);

int orderly_poweroff(bool force)
{
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
	return 0;
}

static void reboot_work_func(struct work_struct *)
{
	if (run_cmd(reboot_cmd)) {
		pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
		kernel_restart(NULL);
	}
}

static DECLARE_WORK(reboot_work, reboot_work_func);

void orderly_reboot(void)
{
	schedule_work(&reboot_work);
}

// The key combination restarts at once, or asks process 1 to (SIGINT) when that was chosen.
void ctrl_alt_del(void)
{
	if (C_A_D)
		kernel_restart(NULL);
}

// The magic values guard against a stray call; the privilege is checked first so that an
// unprivileged caller learns nothing about them.
SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, void __user *, arg)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	char buffer[256];
	int ret = 0;

	if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != LINUX_REBOOT_MAGIC1 ||
	    (magic2 != LINUX_REBOOT_MAGIC2 && magic2 != LINUX_REBOOT_MAGIC2A &&
	     magic2 != LINUX_REBOOT_MAGIC2B && magic2 != LINUX_REBOOT_MAGIC2C))
		return -EINVAL;
	// Inside a child pid namespace the request ends that namespace (its init's exit), never the
	// machine.
	ret = reboot_pid_ns(pid_ns, (int)cmd);
	if (ret)
		return ret;
	if ((cmd == LINUX_REBOOT_CMD_POWER_OFF) && !pm_power_off)
		cmd = LINUX_REBOOT_CMD_HALT;

	mutex_lock(&reboot_mutex);
	switch (cmd) {
	case LINUX_REBOOT_CMD_RESTART:
		kernel_restart(NULL);
		break;
	case LINUX_REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case LINUX_REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case LINUX_REBOOT_CMD_HALT:
		kernel_halt();
		do_exit(0);
	case LINUX_REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		do_exit(0);
	case LINUX_REBOOT_CMD_RESTART2:
		if (strncpy_from_user(&buffer[0], (const char __user *)arg, sizeof(buffer) - 1) < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	case LINUX_REBOOT_CMD_KEXEC:
		ret = kernel_kexec();
		break;
	case LINUX_REBOOT_CMD_SW_SUSPEND:
		ret = hibernate();
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&reboot_mutex);
	return ret;
}

// "reboot=": modes, methods, the CPU and forcing, comma-separated; a CPU number ends the list.
static int __init reboot_setup(char *str)
{
	for (;;) {
		reboot_default = 0;
		switch (*str) {
		case 'w':
			reboot_mode = REBOOT_WARM;
			break;
		case 'c':
			reboot_mode = REBOOT_COLD;
			break;
		case 'h':
			reboot_mode = REBOOT_HARD;
			break;
		case 's': {
			int rc;

			if (isdigit(*(str + 1))) {
				rc = kstrtoint(str + 1, 0, &reboot_cpu);
				if (rc)
					return rc;
			} else if (str[1] == 'm' && str[2] == 'p' && isdigit(*(str + 3))) {
				rc = kstrtoint(str + 3, 0, &reboot_cpu);
				if (rc)
					return rc;
			} else {
				reboot_mode = REBOOT_SOFT;
			}
			break;
		}
		case 'g':
			reboot_mode = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = (enum reboot_type)*str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		}
		str = strchr(str, ',');
		if (str)
			str++;
		else
			break;
	}
	return 1;
}
__setup("reboot=", reboot_setup);
