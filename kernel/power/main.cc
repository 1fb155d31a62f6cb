// The system-sleep core's common ground: the transition lock, the notifier chain, the control
// files of /sys/power and the suspend statistics in the debug file system. The hibernation
// files of the same directory join its kobject from the hibernation code, once it exists.
#include "power.h"
#include <norvo/suspend.h>
#include <norvo/freezer.h>
#include <norvo/pm.h>
#include <norvo/sysfs.h>
#include <norvo/kstrtox.h>
#include <norvo/workqueue.h>
#include <norvo/debugfs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/init.h>

extern bool initcall_debug;

DEFINE_MUTEX(pm_mutex);

void lock_system_sleep(void)
{
	// The task waiting here holds no locks the freezer needs and must not hold it up.
	current->flags |= PF_FREEZER_SKIP;
	mutex_lock(&pm_mutex);
}
EXPORT_SYMBOL_GPL(lock_system_sleep);

void unlock_system_sleep(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	mutex_unlock(&pm_mutex);
}
EXPORT_SYMBOL_GPL(unlock_system_sleep);

static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

int register_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(register_pm_notifier);

int unregister_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(unregister_pm_notifier);

int pm_notifier_call_chain(unsigned long val)
{
	int ret = blocking_notifier_call_chain(&pm_chain_head, val, NULL);

	return notifier_to_errno(ret);
}

struct kobject *power_kobj;
struct workqueue_struct *pm_wq;
EXPORT_SYMBOL_GPL(pm_wq);

// ---- /sys/power -----------------------------------------------------------------------------

#define power_attr(_name)                                                                       \
	static struct kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

// Length of a written word: up to the first line feed.
static size_t word_len(const char *buf, size_t n)
{
	const char *p = (const char *)memchr(buf, '\n', n);

	return p ? (size_t)(p - buf) : n;
}

// A 0 or 1 flag file: a decimal unsigned number, nothing else.
static ssize_t store_flag(const char *buf, size_t n, int *flag)
{
	unsigned long val;

	if (kstrtoul(buf, 10, &val))
		return -EINVAL;
	if (val > 1)
		return -EINVAL;
	*flag = (int)val;
	return (ssize_t)n;
}

static ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;

	for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
		if (pm_states[i])
			s += sprintf(s, "%s ", pm_states[i]);
	if (hibernation_available())
		s += sprintf(s, "disk ");
	if (s != buf)
		*(s - 1) = '\n';
	return s - buf;
}

static ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	size_t len = word_len(buf, n);
	suspend_state_t state = PM_SUSPEND_ON;
	int error;

	for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++) {
		const char *label = pm_states[i];

		if (label && strlen(label) == len && !strncmp(buf, label, len)) {
			state = i;
			break;
		}
	}
	if (len == 4 && !strncmp(buf, "disk", 4))
		error = hibernate();
	else
		error = pm_suspend(state);
	return error ? error : (ssize_t)n;
}
power_attr(state);

static ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned int val;

	return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;
}

static ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf,
				  size_t n)
{
	unsigned int val;

	if (sscanf(buf, "%u", &val) == 1 && pm_save_wakeup_count(val))
		return (ssize_t)n;
	pm_print_active_wakeup_sources();
	return -EINVAL;
}
power_attr(wakeup_count);

static const char *const pm_tests[__TEST_AFTER_LAST] = {
	[TEST_NONE] = "none",
	[TEST_CORE] = "core",
	[TEST_CPUS] = "processors",
	[TEST_PLATFORM] = "platform",
	[TEST_DEVICES] = "devices",
	[TEST_FREEZER] = "freezer",
};

static ssize_t pm_test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;

	for (int level = TEST_NONE; level < __TEST_AFTER_LAST; level++)
		s += sprintf(s, level == pm_test_level ? "[%s] " : "%s ", pm_tests[level]);
	*(s - 1) = '\n';
	return s - buf;
}

static ssize_t pm_test_store(struct kobject *, struct kobj_attribute *, const char *buf,
			     size_t n)
{
	size_t len = word_len(buf, n);
	int error = -EINVAL;

	lock_system_sleep();
	for (int level = TEST_NONE; level < __TEST_AFTER_LAST; level++)
		if (strlen(pm_tests[level]) == len && !strncmp(buf, pm_tests[level], len)) {
			pm_test_level = level;
			error = 0;
			break;
		}
	unlock_system_sleep();
	return error ? error : (ssize_t)n;
}
power_attr(pm_test);

static ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", pm_async_enabled);
}

static ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf,
			      size_t n)
{
	return store_flag(buf, n, &pm_async_enabled);
}
power_attr(pm_async);

static ssize_t pm_print_times_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", pm_print_times_enabled);
}

static ssize_t pm_print_times_store(struct kobject *, struct kobj_attribute *, const char *buf,
				    size_t n)
{
	int val = pm_print_times_enabled;
	ssize_t ret = store_flag(buf, n, &val);

	pm_print_times_enabled = val;
	return ret;
}
power_attr(pm_print_times);

static ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", freeze_timeout_msecs);
}

static ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *,
				       const char *buf, size_t n)
{
	unsigned long val;

	if (kstrtoul(buf, 10, &val))
		return -EINVAL;
	freeze_timeout_msecs = (unsigned int)val;
	return (ssize_t)n;
}
power_attr(pm_freeze_timeout);

static struct attribute *g[] = {
	&state_attr.attr,
	&pm_async_attr.attr,
	&wakeup_count_attr.attr,
	&pm_test_attr.attr,
	&pm_print_times_attr.attr,
	&pm_freeze_timeout_attr.attr,
	NULL,
};

static const struct attribute_group attr_group = {
	.attrs = g,
};

static int __init pm_init(void)
{
	int error;

	hibernate_image_size_init();
	hibernate_reserved_size_init();
	pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
	if (!pm_wq)
		return -ENOMEM;
	power_kobj = kobject_create_and_add("power", NULL);
	if (!power_kobj)
		return -ENOMEM;
	error = sysfs_create_group(power_kobj, &attr_group);
	if (error)
		return error;
	pm_print_times_enabled = initcall_debug;
	return pm_disk_init();
}
core_initcall(pm_init);

// ---- suspend statistics ---------------------------------------------------------------------

static const char *suspend_step_name(enum suspend_stat_step step)
{
	switch (step) {
	case SUSPEND_FREEZE:
		return "freeze";
	case SUSPEND_PREPARE:
		return "prepare";
	case SUSPEND_SUSPEND:
		return "suspend";
	case SUSPEND_SUSPEND_LATE:
		return "suspend_late";
	case SUSPEND_SUSPEND_NOIRQ:
		return "suspend_noirq";
	case SUSPEND_RESUME_NOIRQ:
		return "resume_noirq";
	case SUSPEND_RESUME_EARLY:
		return "resume_early";
	case SUSPEND_RESUME:
		return "resume";
	default:
		return "";
	}
}

static int suspend_stats_show(struct seq_file *s, void *)
{
	int i, index, last_dev, last_errno, last_step;

	last_dev = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
	last_errno = (suspend_stats.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
	last_step = (suspend_stats.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
	seq_printf(s, "%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n"
		      "%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n",
		   "success", suspend_stats.success, "fail", suspend_stats.fail,
		   "failed_freeze", suspend_stats.failed_freeze, "failed_prepare",
		   suspend_stats.failed_prepare, "failed_suspend", suspend_stats.failed_suspend,
		   "failed_suspend_late", suspend_stats.failed_suspend_late,
		   "failed_suspend_noirq", suspend_stats.failed_suspend_noirq, "failed_resume",
		   suspend_stats.failed_resume, "failed_resume_early",
		   suspend_stats.failed_resume_early, "failed_resume_noirq",
		   suspend_stats.failed_resume_noirq);
	seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", suspend_stats.failed_devs[last_dev]);
	for (i = 1; i < REC_FAILED_NUM; i++) {
		index = (last_dev + REC_FAILED_NUM - i) % REC_FAILED_NUM;
		seq_printf(s, "\t\t\t%-s\n", suspend_stats.failed_devs[index]);
	}
	seq_printf(s, "  last_failed_errno:\t%-d\n", suspend_stats.errno[last_errno]);
	for (i = 1; i < REC_FAILED_NUM; i++) {
		index = (last_errno + REC_FAILED_NUM - i) % REC_FAILED_NUM;
		seq_printf(s, "\t\t\t%-d\n", suspend_stats.errno[index]);
	}
	seq_printf(s, "  last_failed_step:\t%-s\n",
		   suspend_step_name(suspend_stats.failed_steps[last_step]));
	for (i = 1; i < REC_FAILED_NUM; i++) {
		index = (last_step + REC_FAILED_NUM - i) % REC_FAILED_NUM;
		seq_printf(s, "\t\t\t%-s\n", suspend_step_name(suspend_stats.failed_steps[index]));
	}
	return 0;
}

static int suspend_stats_open(struct inode *, struct file *file)
{
	return single_open(file, suspend_stats_show, NULL);
}

static const struct file_operations suspend_stats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = suspend_stats_open,
	.release = single_release,
};

static int __init pm_debugfs_init(void)
{
	debugfs_create_file("suspend_stats", S_IFREG | S_IRUGO, NULL, NULL,
			    &suspend_stats_operations);
	return 0;
}
late_initcall(pm_debugfs_init);
