// Hibernation: tasks and devices frozen, the snapshot taken on the boot CPU alone, the image
// written and the machine powered down; at boot, or from the snapshot device, an image loaded
// and jumped into. pm_mutex admits one transition at a time, and snapshot_device_available
// keeps a kernel hibernation, a resume and an open snapshot device apart.
//
// in_suspend tells the two returns of the atomic copy apart: it lives in a page that the image
// neither saves nor overwrites, so the kernel that took the snapshot sees its own 1 and a kernel
// restored from the image sees the 0 of the kernel that restored it.
#include "power.h"
#include "../../init/do_mounts.h"

#include <norvo/async.h>
#include <norvo/atomic.h>
#include <norvo/console.h>
#include <norvo/cpu.h>
#include <norvo/ctype.h>
#include <norvo/delay.h>
#include <norvo/device.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/freezer.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/init.h>
#include <norvo/irqflags.h>
#include <norvo/kstrtox.h>
#include <norvo/math64.h>
#include <norvo/mm.h>
#include <norvo/nmi.h>
#include <norvo/printk.h>
#include <norvo/reboot.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/suspend.h>
#include <norvo/syscalls.h>
#include <norvo/syscore_ops.h>
#include <norvo/sysfs.h>
#include <norvo/time64.h>
#include <trace/events/power.h>

static int nocompress;
static int noresume;
static int nohibernate;
static int resume_wait;
static unsigned int resume_delay;
static char resume_file[256];
dev_t swsusp_resume_device;
u64 swsusp_resume_block;
int in_suspend __attribute__((section(".data..nosave")));
bool freezer_test_done;
static bool entering_platform_hibernation;
atomic_t snapshot_device_available = ATOMIC_INIT(1);

int hibernation_mode = HIBERNATION_SHUTDOWN;
const struct platform_hibernation_ops *hibernation_ops;

// Preferred upper bound of the image, and memory kept free for drivers during the snapshot;
// both in bytes and written through /sys/power.
unsigned long image_size;
unsigned long reserved_size;

void hibernate_image_size_init(void)
{
	image_size = hibernate_image_size_default(totalram_pages);
}

void hibernate_reserved_size_init(void)
{
	reserved_size = 1024 * 1024;
}

bool hibernation_available(void)
{
	return nohibernate == 0;
}

bool system_entering_hibernation(void)
{
	return entering_platform_hibernation;
}
EXPORT_SYMBOL(system_entering_hibernation);

void hibernation_set_ops(const struct platform_hibernation_ops *ops)
{
	if (ops && !(ops->begin && ops->end && ops->pre_snapshot && ops->prepare && ops->finish &&
		     ops->enter && ops->pre_restore && ops->restore_cleanup && ops->leave)) {
		WARN_ON(1);
		return;
	}
	lock_system_sleep();
	hibernation_ops = ops;
	if (ops)
		hibernation_mode = HIBERNATION_PLATFORM;
	else if (hibernation_mode == HIBERNATION_PLATFORM)
		hibernation_mode = HIBERNATION_SHUTDOWN;
	unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(hibernation_set_ops);

// The in-kernel suites shorten the wait: busy, it costs the emulator every guest instruction.
unsigned int hibernation_debug_wait_ms = 5000;

void hibernation_debug_sleep(void)
{
	pr_info("hibernation debug: Waiting for 5 seconds.\n");
	for (unsigned int i = 0; i < hibernation_debug_wait_ms; i++)
		mdelay(1);
}

static bool hibernation_test(int level)
{
	if (pm_test_level == level) {
		hibernation_debug_sleep();
		return true;
	}
	return false;
}

void swsusp_show_speed(u64 start, u64 stop, unsigned int nr_pages, const char *msg)
{
	unsigned int centisecs = (u32)div_u64(stop - start, NSEC_PER_SEC / 100);
	u64 k, kps, mbps;
	u32 rest;

	if (!centisecs)
		centisecs = 1;
	k = (u64)nr_pages * (PAGE_SIZE / 1024);
	kps = div_u64(k * 100, centisecs);
	mbps = div_u64_rem(kps, 1000, &rest);
	pr_info("PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", msg, (unsigned int)k,
		centisecs / 100, centisecs % 100, (unsigned int)mbps, rest / 10);
}

// ---- the platform's hooks, each only in platform mode ---------------------------------------

static bool use_platform(int platform_mode)
{
	return platform_mode && hibernation_ops;
}

static int platform_begin(int platform_mode)
{
	return use_platform(platform_mode) ? hibernation_ops->begin() : 0;
}

static void platform_end(int platform_mode)
{
	if (use_platform(platform_mode))
		hibernation_ops->end();
}

static int platform_pre_snapshot(int platform_mode)
{
	return use_platform(platform_mode) ? hibernation_ops->pre_snapshot() : 0;
}

static void platform_leave(int platform_mode)
{
	if (use_platform(platform_mode))
		hibernation_ops->leave();
}

static void platform_finish(int platform_mode)
{
	if (use_platform(platform_mode))
		hibernation_ops->finish();
}

static int platform_pre_restore(int platform_mode)
{
	return use_platform(platform_mode) ? hibernation_ops->pre_restore() : 0;
}

static void platform_restore_cleanup(int platform_mode)
{
	if (use_platform(platform_mode))
		hibernation_ops->restore_cleanup();
}

static void platform_recover(int platform_mode)
{
	if (use_platform(platform_mode) && hibernation_ops->recover)
		hibernation_ops->recover();
}

// The event devices come back with: a restored kernel restores, the kernel holding a fresh
// image thaws, and a failed attempt recovers.
static pm_message_t resume_event(int error)
{
	if (!in_suspend)
		return PMSG_RESTORE;
	return error ? PMSG_RECOVER : PMSG_THAW;
}

// ---- taking the snapshot --------------------------------------------------------------------

// Arrives twice at the copy when an image is later restored; everything below the copy runs
// on both returns.
static int create_image(int platform_mode)
{
	int error;

	error = dpm_suspend_end(PMSG_FREEZE);
	if (error) {
		printk(KERN_ERR "PM: Some devices failed to power down, aborting hibernation\n");
		return error;
	}
	error = platform_pre_snapshot(platform_mode);
	if (error || hibernation_test(TEST_PLATFORM))
		goto Platform_finish;
	error = disable_nonboot_cpus();
	if (error || hibernation_test(TEST_CPUS))
		goto Enable_cpus;
	local_irq_disable();
	error = syscore_suspend();
	if (error) {
		printk(KERN_ERR "PM: Some system devices failed to power down, aborting hibernation\n");
		goto Enable_irqs;
	}
	if (hibernation_test(TEST_CORE) || pm_wakeup_pending())
		goto Power_up;

	in_suspend = 1;
	save_processor_state();
	trace_suspend_resume("machine_suspend", PM_EVENT_HIBERNATE, true);
	error = swsusp_arch_suspend();
	trace_suspend_resume("machine_suspend", PM_EVENT_HIBERNATE, false);
	if (error)
		printk(KERN_ERR "PM: Error %d creating hibernation image\n", error);
	restore_processor_state();
	if (!in_suspend)
		events_check_enabled = false;
	platform_leave(platform_mode);

Power_up:
	syscore_resume();
Enable_irqs:
	local_irq_enable();
Enable_cpus:
	enable_nonboot_cpus();
Platform_finish:
	platform_finish(platform_mode);
	dpm_resume_start(resume_event(error));
	return error;
}

int hibernation_snapshot(int platform_mode)
{
	pm_message_t msg;
	int error;

	error = platform_begin(platform_mode);
	if (error)
		goto Close;
	error = hibernate_preallocate_memory();
	if (error)
		goto Close;
	error = freeze_kernel_threads();
	if (error)
		goto Cleanup;
	if (hibernation_test(TEST_FREEZER)) {
		freezer_test_done = true;
		goto Thaw;
	}
	error = dpm_prepare(PMSG_FREEZE);
	if (error) {
		dpm_complete(PMSG_RECOVER);
		goto Thaw;
	}
	suspend_console();
	pm_restrict_gfp_mask();
	error = dpm_suspend(PMSG_FREEZE);
	if (error || hibernation_test(TEST_DEVICES))
		platform_recover(platform_mode);
	else
		error = create_image(platform_mode);

	// A failed copy leaves no image behind, and nothing may take it for a fresh one.
	if (error || !in_suspend)
		swsusp_free();
	msg = resume_event(error);
	if (error)
		in_suspend = 0;
	dpm_resume(msg);
	if (error || !in_suspend)
		pm_restore_gfp_mask();
	resume_console();
	dpm_complete(msg);
Close:
	platform_end(platform_mode);
	return error;

Thaw:
	thaw_kernel_threads();
Cleanup:
	swsusp_free();
	goto Close;
}

// ---- jumping into a loaded image ------------------------------------------------------------

// Returns only when the jump did not happen.
static int resume_target_kernel(int platform_mode)
{
	int error;

	error = dpm_suspend_end(PMSG_QUIESCE);
	if (error) {
		printk(KERN_ERR "PM: Some devices failed to power down, aborting resume\n");
		return error;
	}
	error = platform_pre_restore(platform_mode);
	if (error)
		goto Cleanup;
	error = disable_nonboot_cpus();
	if (error)
		goto Enable_cpus;
	local_irq_disable();
	error = syscore_suspend();
	if (error)
		goto Enable_irqs;

	save_processor_state();
	error = restore_highmem();
	if (!error) {
		error = swsusp_arch_resume();
		// Only a failure comes back: the high-memory pages go back where they were.
		restore_highmem();
	}
	swsusp_free();
	restore_processor_state();
	touch_softlockup_watchdog();
	syscore_resume();
Enable_irqs:
	local_irq_enable();
Enable_cpus:
	enable_nonboot_cpus();
Cleanup:
	platform_restore_cleanup(platform_mode);
	dpm_resume_start(PMSG_RECOVER);
	return error;
}

int hibernation_restore(int platform_mode)
{
	int error;

	pm_prepare_console();
	suspend_console();
	pm_restrict_gfp_mask();
	error = dpm_suspend_start(PMSG_QUIESCE);
	if (!error)
		error = resume_target_kernel(platform_mode);
	dpm_resume_end(PMSG_RECOVER);
	pm_restore_gfp_mask();
	resume_console();
	pm_restore_console();
	return error;
}

// ---- powering down --------------------------------------------------------------------------

int hibernation_platform_enter(void)
{
	int error;

	if (!hibernation_ops)
		return -ENOSYS;
	error = hibernation_ops->begin();
	if (error)
		goto Close;

	entering_platform_hibernation = true;
	suspend_console();
	error = dpm_suspend_start(PMSG_HIBERNATE);
	if (error) {
		if (hibernation_ops->recover)
			hibernation_ops->recover();
		goto Resume_devices;
	}
	error = dpm_suspend_end(PMSG_HIBERNATE);
	if (error)
		goto Resume_devices;
	error = hibernation_ops->prepare();
	if (error)
		goto Platform_finish;
	error = disable_nonboot_cpus();
	if (error) {
		enable_nonboot_cpus();
		goto Platform_finish;
	}
	local_irq_disable();
	syscore_suspend();
	if (pm_wakeup_pending()) {
		syscore_resume();
		local_irq_enable();
		enable_nonboot_cpus();
		error = -EAGAIN;
		goto Platform_finish;
	}
	hibernation_ops->enter();
	// The firmware's state is not left this way.
	for (;;)
		cpu_relax();

Platform_finish:
	hibernation_ops->finish();
	dpm_resume_start(PMSG_RESTORE);
Resume_devices:
	entering_platform_hibernation = false;
	dpm_resume_end(PMSG_RESTORE);
	resume_console();
Close:
	hibernation_ops->end();
	return error;
}

static void power_down(void)
{
	int error;

	switch (hibernation_mode) {
	case HIBERNATION_REBOOT:
		kernel_restart(NULL);
		break;
	case HIBERNATION_PLATFORM:
		hibernation_platform_enter();
		if (pm_power_off)
			kernel_power_off();
		break;
	case HIBERNATION_SHUTDOWN:
		if (pm_power_off)
			kernel_power_off();
		break;
	case HIBERNATION_SUSPEND:
		// Processes are frozen and pm_mutex is ours: only the device part of a suspend.
		error = suspend_devices_and_enter(PM_SUSPEND_MEM);
		if (error) {
			hibernation_mode = hibernation_ops ? HIBERNATION_PLATFORM : HIBERNATION_SHUTDOWN;
			power_down();
		}
		// The image on disk no longer matches the system that goes on running.
		error = swsusp_unmark();
		if (error)
			printk(KERN_ERR "PM: Swap will be unusable! Try swapon -a.\n");
		return;
	}
	kernel_halt();
	printk(KERN_CRIT "PM: Please power down manually\n");
	for (;;)
		cpu_relax();
}

// ---- the whole hibernation ------------------------------------------------------------------

int hibernate(void)
{
	int error;

	if (!hibernation_available()) {
		pr_debug("PM: Hibernation not available.\n");
		return -EPERM;
	}
	lock_system_sleep();
	if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
		error = -EBUSY;
		goto Unlock;
	}
	pm_prepare_console();
	error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
	if (error)
		goto Exit;

	printk(KERN_INFO "PM: Syncing filesystems ... ");
	sys_sync();
	printk(KERN_CONT "done.\n");

	error = freeze_processes();
	if (error)
		goto Exit;
	lock_device_hotplug();
	error = create_basic_memory_bitmaps();
	if (error)
		goto Thaw;

	error = hibernation_snapshot(hibernation_mode == HIBERNATION_PLATFORM);
	if (error || freezer_test_done)
		goto Free_bitmaps;
	if (in_suspend) {
		unsigned int flags = 0;

		if (hibernation_mode == HIBERNATION_PLATFORM)
			flags |= IMAGE_FLAG_PLATFORM;
		flags |= nocompress ? IMAGE_FLAG_NOCOMPRESS : IMAGE_FLAG_CRC32;
		pr_debug("PM: writing image.\n");
		error = swsusp_write(flags);
		swsusp_free();
		if (!error)
			power_down();
		in_suspend = 0;
		pm_restore_gfp_mask();
	} else {
		pr_debug("PM: Image restored successfully.\n");
	}

Free_bitmaps:
	free_basic_memory_bitmaps();
Thaw:
	unlock_device_hotplug();
	thaw_processes();
	freezer_test_done = false;
Exit:
	pm_notifier_call_chain(PM_POST_HIBERNATION);
	pm_restore_console();
	atomic_inc(&snapshot_device_available);
Unlock:
	unlock_system_sleep();
	return error;
}

// ---- resuming from an image at boot ---------------------------------------------------------

int software_resume(void)
{
	unsigned int flags;
	int error;

	if (noresume || nohibernate)
		return 0;
	mutex_lock(&pm_mutex);
	if (swsusp_resume_device)
		goto Check_image;
	if (!strlen(resume_file)) {
		error = -ENOENT;
		goto Unlock;
	}
	pr_debug("PM: Checking hibernation image partition %s\n", resume_file);
	if (resume_delay) {
		printk(KERN_INFO "Waiting %dsec before reading resume device...\n", (int)resume_delay);
		msleep(resume_delay * 1000);
	}
	// A disk found late (a module's, or one probed asynchronously) is announced only after the
	// probes settle; "resumewait" polls for it without end.
	swsusp_resume_device = name_to_dev_t(resume_file);
	if (!swsusp_resume_device) {
		wait_for_device_probe();
		if (resume_wait) {
			while ((swsusp_resume_device = name_to_dev_t(resume_file)) == 0)
				msleep(10);
			async_synchronize_full();
		}
		swsusp_resume_device = name_to_dev_t(resume_file);
		if (!swsusp_resume_device) {
			error = -ENODEV;
			goto Unlock;
		}
	}

Check_image:
	pr_debug("PM: Hibernation image partition %d:%d present\n", MAJOR(swsusp_resume_device),
		 MINOR(swsusp_resume_device));
	pr_debug("PM: Looking for hibernation image.\n");
	error = swsusp_check();
	if (error)
		goto Unlock;
	if (!atomic_add_unless(&snapshot_device_available, -1, 0)) {
		error = -EBUSY;
		swsusp_close();
		goto Unlock;
	}
	pm_prepare_console();
	error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
	if (error)
		goto Close_finish;
	pr_debug("PM: Preparing processes for restore.\n");
	error = freeze_processes();
	if (error)
		goto Close_finish;
	pr_debug("PM: Loading hibernation image.\n");
	lock_device_hotplug();
	error = create_basic_memory_bitmaps();
	if (error) {
		// The device was opened by the check: it must not stay open for nobody.
		swsusp_close();
		goto Thaw;
	}
	error = swsusp_read(&flags);
	swsusp_close();
	if (!error)
		hibernation_restore(flags & IMAGE_FLAG_PLATFORM);
	printk(KERN_ERR "PM: Failed to load hibernation image, recovering.\n");
	swsusp_free();
	free_basic_memory_bitmaps();
Thaw:
	unlock_device_hotplug();
	thaw_processes();
Finish:
	pm_notifier_call_chain(PM_POST_RESTORE);
	pm_restore_console();
	atomic_inc(&snapshot_device_available);
Unlock:
	mutex_unlock(&pm_mutex);
	pr_debug("PM: Hibernation image not present or could not be loaded.\n");
	return error;
Close_finish:
	swsusp_close();
	goto Finish;
}

static int __init software_resume_initcall(void)
{
	return software_resume();
}
late_initcall(software_resume_initcall);

// ---- /sys/power -----------------------------------------------------------------------------

static const char *const hibernation_modes[] = {
	[HIBERNATION_INVALID] = NULL,
	[HIBERNATION_PLATFORM] = "platform",
	[HIBERNATION_SHUTDOWN] = "shutdown",
	[HIBERNATION_REBOOT] = "reboot",
	[HIBERNATION_SUSPEND] = "suspend",
};

static bool mode_usable(int mode)
{
	return mode != HIBERNATION_PLATFORM || hibernation_ops;
}

static ssize_t disk_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;

	if (!hibernation_available())
		return sprintf(buf, "[disabled]\n");
	for (int i = HIBERNATION_FIRST; i <= HIBERNATION_MAX; i++) {
		if (!mode_usable(i))
			continue;
		s += sprintf(s, i == hibernation_mode ? "[%s] " : "%s ", hibernation_modes[i]);
	}
	s += sprintf(s, "\n");
	return s - buf;
}

static ssize_t disk_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	const char *p = (const char *)memchr(buf, '\n', n);
	size_t len = p ? (size_t)(p - buf) : n;
	int mode = HIBERNATION_INVALID;
	int error = 0;

	if (!hibernation_available())
		return -EPERM;
	lock_system_sleep();
	for (int i = HIBERNATION_FIRST; i <= HIBERNATION_MAX; i++)
		if (len == strlen(hibernation_modes[i]) && !strncmp(buf, hibernation_modes[i], len)) {
			mode = i;
			break;
		}
	if (mode != HIBERNATION_INVALID && mode_usable(mode))
		hibernation_mode = mode;
	else
		error = -EINVAL;
	if (!error)
		pr_debug("PM: Hibernation mode set to '%s'\n", hibernation_modes[mode]);
	unlock_system_sleep();
	return error ? error : (ssize_t)n;
}

static ssize_t resume_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d:%d\n", MAJOR(swsusp_resume_device), MINOR(swsusp_resume_device));
}

static ssize_t resume_store(struct kobject *, struct kobj_attribute *, const char *buf,
			    size_t n)
{
	size_t len = n;
	char *name;
	dev_t res;

	if (len && buf[len - 1] == '\n')
		len--;
	name = kstrndup(buf, len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	res = name_to_dev_t(name);
	kfree(name);
	if (!res)
		return -EINVAL;
	lock_system_sleep();
	swsusp_resume_device = res;
	unlock_system_sleep();
	printk(KERN_INFO "PM: Starting manual resume from disk\n");
	noresume = 0;
	software_resume();
	return (ssize_t)n;
}

static ssize_t size_show(unsigned long value, char *buf)
{
	return sprintf(buf, "%lu\n", value);
}

static ssize_t size_store(const char *buf, size_t n, unsigned long *value)
{
	unsigned long size;

	if (sscanf(buf, "%lu", &size) != 1)
		return -EINVAL;
	*value = size;
	return (ssize_t)n;
}

static ssize_t image_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return size_show(image_size, buf);
}

static ssize_t image_size_store(struct kobject *, struct kobj_attribute *, const char *buf,
				size_t n)
{
	return size_store(buf, n, &image_size);
}

static ssize_t reserved_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return size_show(reserved_size, buf);
}

static ssize_t reserved_size_store(struct kobject *, struct kobj_attribute *, const char *buf,
				   size_t n)
{
	return size_store(buf, n, &reserved_size);
}

#define hibernation_attr(_name)                                                                 \
	static struct kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

hibernation_attr(disk);
hibernation_attr(resume);
hibernation_attr(image_size);
hibernation_attr(reserved_size);

static struct attribute *g[] = {
	&disk_attr.attr,
	&resume_attr.attr,
	&image_size_attr.attr,
	&reserved_size_attr.attr,
	NULL,
};

static const struct attribute_group attr_group = {
	.attrs = g,
};

int pm_disk_init(void)
{
	return sysfs_create_group(power_kobj, &attr_group);
}

// ---- boot options ---------------------------------------------------------------------------

static int __init resume_setup(char *str)
{
	if (noresume)
		return 1;
	strncpy(resume_file, str, 255);
	return 1;
}
__setup("resume=", resume_setup);

static int __init resume_offset_setup(char *str)
{
	unsigned long long offset;

	if (noresume)
		return 1;
	if (sscanf(str, "%llu", &offset) == 1)
		swsusp_resume_block = offset;
	return 1;
}
__setup("resume_offset=", resume_offset_setup);

static int __init hibernate_setup(char *str)
{
	if (!strncmp(str, "noresume", 8)) {
		noresume = 1;
	} else if (!strncmp(str, "nocompress", 10)) {
		nocompress = 1;
	} else if (!strncmp(str, "no", 2)) {
		noresume = 1;
		nohibernate = 1;
	}
	return 1;
}
__setup("hibernate=", hibernate_setup);

static int __init noresume_setup(char *)
{
	noresume = 1;
	return 1;
}
__setup("noresume", noresume_setup);

static int __init resumewait_setup(char *)
{
	resume_wait = 1;
	return 1;
}
__setup("resumewait", resumewait_setup);

static int __init resumedelay_setup(char *str)
{
	unsigned int delay;

	if (!kstrtouint(str, 0, &delay))
		resume_delay = delay;
	return 1;
}
__setup("resumedelay=", resumedelay_setup);

static int __init nohibernate_setup(char *)
{
	noresume = 1;
	nohibernate = 1;
	return 1;
}
__setup("nohibernate", nohibernate_setup);

// A randomised kernel base would not match the image's.
static int __init kaslr_nohibernate_setup(char *)
{
	noresume = 1;
	nohibernate = 1;
	return 1;
}
__setup("kaslr", kaslr_nohibernate_setup);
