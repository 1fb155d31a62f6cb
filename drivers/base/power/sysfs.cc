// The "power" directory of every device: groups of one name merged into one directory, so that
// files come and go with the device's capabilities (run-time callbacks, wake-up, QoS).
#include "rpm_sysfs.h"
#include <norvo/pm_runtime.h>
#include <norvo/pm_qos.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/string.h>
#include <norvo/kstrtox.h>
#include <norvo/kernel.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/pm_wakeup.h>

// Exposes a device's power-management state as small text files and turns what is written to them
// into calls on the run-time PM and QoS code. The show handlers format fields of dev->power; the
// store handlers parse the text first, so a malformed write changes nothing, and return the full
// length once it is accepted. dpm_sysfs_add creates the base group, then merges the optional
// groups the device qualifies for. The resume-latency and flag groups have their own add and
// remove functions. The base group must exist before any merge and is removed last, because the
// others live in its directory.
static const char power_group_name[] = "power";

// A written word matches up to the first line feed, with exactly that length.
static bool word_is(const char *buf, size_t n, const char *word)
{
	// For "auto\n" with n = 5 the line feed is at offset 4, so len is 4 and equals strlen("auto").
	// The length test is what refuses prefixes: "au" would pass strncmp over two characters.
	const char *cp = (const char *)memchr(buf, '\n', n);
	size_t len = cp ? (size_t)(cp - buf) : n;

	return len == strlen(word) && !strncmp(buf, word, len);
}

static ssize_t control_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", dev->power.runtime_auto ? "auto" : "on");
}

static ssize_t control_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t n)
{
	// The device lock covers the choice and the call, so two writers cannot interleave. Every
	// branch reaches the single unlock below; an unknown word only replaces n by the error, which
	// comes out negative again through the signed return type.
	device_lock(dev);
	if (word_is(buf, n, "auto"))
		pm_runtime_allow(dev);
	else if (word_is(buf, n, "on"))
		pm_runtime_forbid(dev);
	else
		n = -EINVAL;
	device_unlock(dev);
	return n;
}

static DEVICE_ATTR(control, 0644, control_show, control_store);

// Shared by the active and the suspended time files; the flag picks the counter. The unlock turns
// interrupts back on unconditionally, so this must be called with them enabled.
static ssize_t rtpm_time_show(struct device *dev, char *buf, bool suspended)
{
	unsigned long j;

	spin_lock_irq(&dev->power.lock);
	// The counters are brought up to date before one is read; otherwise the time spent in the
	// present state since the last update would be absent from the result. Both steps stay under
	// one hold of power.lock so that no state change falls between them.
	update_pm_runtime_accounting(dev);
	j = suspended ? dev->power.suspended_jiffies : dev->power.active_jiffies;
	spin_unlock_irq(&dev->power.lock);
	return sprintf(buf, "%i\n", jiffies_to_msecs(j));
}

static ssize_t runtime_active_time_show(struct device *dev, struct device_attribute *, char *buf)
{
	return rtpm_time_show(dev, buf, false);
}

static DEVICE_ATTR(runtime_active_time, 0444, runtime_active_time_show, NULL);

static ssize_t runtime_suspended_time_show(struct device *dev, struct device_attribute *,
					   char *buf)
{
	return rtpm_time_show(dev, buf, true);
}

static DEVICE_ATTR(runtime_suspended_time, 0444, runtime_suspended_time_show, NULL);

static ssize_t runtime_status_show(struct device *dev, struct device_attribute *, char *buf)
{
	const char *p;

	// The order of the tests is the precedence: a recorded error hides everything else, and a
	// non-zero disable_depth hides the status. A device with disable_depth 1 and RPM_ACTIVE
	// therefore reads "unsupported", not "active".
	if (dev->power.runtime_error) {
		p = "error\n";
	} else if (dev->power.disable_depth) {
		p = "unsupported\n";
	} else {
		switch (dev->power.runtime_status) {
		case RPM_SUSPENDED:
			p = "suspended\n";
			break;
		case RPM_SUSPENDING:
			p = "suspending\n";
			break;
		case RPM_RESUMING:
			p = "resuming\n";
			break;
		case RPM_ACTIVE:
			p = "active\n";
			break;
		default:
			// A status outside the four known values fails the read, so p is never used unset.
			return -EIO;
		}
	}
	return sprintf(buf, "%s", p);
}

static DEVICE_ATTR(runtime_status, 0444, runtime_status_show, NULL);

static ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The delay is readable and writable only while the device uses autosuspend; otherwise both
	// directions fail with -EIO.
	if (!dev->power.use_autosuspend)
		return -EIO;
	return sprintf(buf, "%d\n", dev->power.autosuspend_delay);
}

static ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *,
					  const char *buf, size_t n)
{
	int delay;

	if (!dev->power.use_autosuspend)
		return -EIO;
	// Decimal only, unlike the QoS files below, which take base 0. Negative delays are not refused
	// here but handed on as they are.
	if (kstrtoint(buf, 10, &delay))
		return -EINVAL;
	device_lock(dev);
	pm_runtime_set_autosuspend_delay(dev, delay);
	device_unlock(dev);
	return n;
}

static DEVICE_ATTR(autosuspend_delay_ms, 0644, autosuspend_delay_ms_show,
		   autosuspend_delay_ms_store);

static ssize_t pm_qos_resume_latency_show(struct device *dev, struct device_attribute *,
					  char *buf)
{
	struct dev_pm_qos *qos = dev->power.qos;

	// The qos pointer can hold an error code as well as NULL, so a plain NULL test would let an
	// error pointer be dereferenced. The request inside it is tested separately because it may be
	// absent while the structure exists.
	if (IS_ERR_OR_NULL(qos) || !qos->resume_latency_req)
		return -EIO;
	return sprintf(buf, "%d\n", qos->resume_latency_req->data.pnode.prio);
}

static ssize_t pm_qos_resume_latency_store(struct device *dev, struct device_attribute *,
					   const char *buf, size_t n)
{
	struct dev_pm_qos *qos = dev->power.qos;
	s32 value;
	int ret;

	// Base 0 accepts decimal, octal and hexadecimal, so "0x10" means 16. Negative values are
	// turned away before the request is looked at.
	if (kstrtos32(buf, 0, &value) || value < 0)
		return -EINVAL;
	if (IS_ERR_OR_NULL(qos) || !qos->resume_latency_req)
		return -EINVAL;
	ret = dev_pm_qos_update_request(qos->resume_latency_req, value);
	// Only a negative result is a failure; zero and positive results both report the whole write
	// as consumed.
	return ret < 0 ? ret : n;
}

static DEVICE_ATTR(pm_qos_resume_latency_us, 0644, pm_qos_resume_latency_show,
		   pm_qos_resume_latency_store);

static ssize_t pm_qos_latency_tolerance_show(struct device *dev, struct device_attribute *,
					     char *buf)
{
	// A negative value stands for "no user setting" and reads as "auto", PM_QOS_LATENCY_ANY reads
	// as "any", and the rest are printed as numbers. The store handler accepts the same two words,
	// so what is read can be written back.
	s32 value = dev_pm_qos_get_user_latency_tolerance(dev);

	if (value < 0)
		return sprintf(buf, "auto\n");
	if (value == PM_QOS_LATENCY_ANY)
		return sprintf(buf, "any\n");
	return sprintf(buf, "%d\n", value);
}

static ssize_t pm_qos_latency_tolerance_store(struct device *dev, struct device_attribute *,
					      const char *buf, size_t n)
{
	s32 value;
	int ret;

	// Numbers are tried first and words only when parsing fails; each accepted word then sets
	// value, which the failed parse left unset. The strcmp pairs allow one trailing line feed and
	// nothing after it, stricter than word_is, which ignores text beyond the line feed.
	if (kstrtos32(buf, 0, &value)) {
		if (!strcmp(buf, "auto") || !strcmp(buf, "auto\n"))
			value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
		else if (!strcmp(buf, "any") || !strcmp(buf, "any\n"))
			value = PM_QOS_LATENCY_ANY;
		else
			return -EINVAL;
	}
	ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
	return ret < 0 ? ret : n;
}

static DEVICE_ATTR(pm_qos_latency_tolerance_us, 0644, pm_qos_latency_tolerance_show,
		   pm_qos_latency_tolerance_store);

// Common reader for the two flag files, each of which passes its own mask.
static ssize_t qos_flag_show(struct device *dev, char *buf, s32 mask)
{
	struct dev_pm_qos *qos = dev->power.qos;

	if (IS_ERR_OR_NULL(qos) || !qos->flags_req)
		return -EIO;
	// The double negation reduces the masked bits to 0 or 1: a mask of 4 with that bit set gives
	// 4, which is printed as 1.
	return sprintf(buf, "%d\n", !!(qos->flags_req->data.flr.flags & mask));
}

static ssize_t qos_flag_store(struct device *dev, const char *buf, size_t n, s32 mask)
{
	int value;
	int ret;

	if (kstrtoint(buf, 0, &value))
		return -EINVAL;
	// The file is a switch, so 2 or -1 is refused instead of being taken as "set". The value then
	// tells dev_pm_qos_update_flags whether to set or clear the bits of mask.
	if (value != 0 && value != 1)
		return -EINVAL;
	ret = dev_pm_qos_update_flags(dev, mask, value);
	return ret < 0 ? ret : n;
}

static ssize_t pm_qos_no_power_off_show(struct device *dev, struct device_attribute *, char *buf)
{
	return qos_flag_show(dev, buf, PM_QOS_FLAG_NO_POWER_OFF);
}

static ssize_t pm_qos_no_power_off_store(struct device *dev, struct device_attribute *,
					 const char *buf, size_t n)
{
	return qos_flag_store(dev, buf, n, PM_QOS_FLAG_NO_POWER_OFF);
}

static DEVICE_ATTR(pm_qos_no_power_off, 0644, pm_qos_no_power_off_show,
		   pm_qos_no_power_off_store);

static ssize_t pm_qos_remote_wakeup_show(struct device *dev, struct device_attribute *, char *buf)
{
	return qos_flag_show(dev, buf, PM_QOS_FLAG_REMOTE_WAKEUP);
}

static ssize_t pm_qos_remote_wakeup_store(struct device *dev, struct device_attribute *,
					  const char *buf, size_t n)
{
	return qos_flag_store(dev, buf, n, PM_QOS_FLAG_REMOTE_WAKEUP);
}

static DEVICE_ATTR(pm_qos_remote_wakeup, 0644, pm_qos_remote_wakeup_show,
		   pm_qos_remote_wakeup_store);

static ssize_t runtime_usage_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&dev->power.usage_count));
}

static DEVICE_ATTR(runtime_usage, 0444, runtime_usage_show, NULL);

static ssize_t runtime_active_kids_show(struct device *dev, struct device_attribute *, char *buf)
{
	// With ignore_children set the file reads 0 even if child_count is higher, since the children
	// then do not count for this device.
	return sprintf(buf, "%d\n",
		       dev->power.ignore_children ? 0 : atomic_read(&dev->power.child_count));
}

static DEVICE_ATTR(runtime_active_kids, 0444, runtime_active_kids_show, NULL);

static ssize_t runtime_enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
	// Two independent conditions are reported, so the case where both hold must be tested first;
	// otherwise a device that is disabled and also forbidden would read as just "disabled".
	if (dev->power.disable_depth && !dev->power.runtime_auto)
		return sprintf(buf, "disabled & forbidden\n");
	if (dev->power.disable_depth)
		return sprintf(buf, "disabled\n");
	if (!dev->power.runtime_auto)
		return sprintf(buf, "forbidden\n");
	return sprintf(buf, "enabled\n");
}

static DEVICE_ATTR(runtime_enabled, 0444, runtime_enabled_show, NULL);

static ssize_t async_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", dev->power.async_suspend ? "enabled" : "disabled");
}

// During a transition the device's place in it is fixed: the write is taken and ignored.
static ssize_t async_store(struct device *dev, struct device_attribute *, const char *buf,
			   size_t n)
{
	bool enable;

	// The word is parsed before the lock is taken, so a bad word returns with nothing to release.
	if (word_is(buf, n, "enabled"))
		enable = true;
	else if (word_is(buf, n, "disabled"))
		enable = false;
	else
		return -EINVAL;
	spin_lock_irq(&dev->power.lock);
	// Test and assignment share one hold of power.lock, so is_prepared is not read in one critical
	// section and acted on in another.
	if (!dev->power.is_prepared)
		dev->power.async_suspend = enable;
	spin_unlock_irq(&dev->power.lock);
	return n;
}

static DEVICE_ATTR(async, 0644, async_show, async_store);

// Files that every device gets. DEVICE_ATTR(x) defines dev_attr_x, and the closing NULL ends the
// list for sysfs, so new entries go before it.
static struct attribute *power_attrs[] = {
	&dev_attr_async.attr,
	&dev_attr_runtime_status.attr,
	&dev_attr_runtime_usage.attr,
	&dev_attr_runtime_active_kids.attr,
	&dev_attr_runtime_enabled.attr,
	NULL,
};
static const struct attribute_group pm_attr_group = {
	.name = power_group_name,
	.attrs = power_attrs,
};

// Merged only for devices with run-time PM callbacks, and taken away separately by
// rpm_sysfs_remove.
static struct attribute *runtime_attrs[] = {
	&dev_attr_control.attr,
	&dev_attr_runtime_suspended_time.attr,
	&dev_attr_runtime_active_time.attr,
	&dev_attr_autosuspend_delay_ms.attr,
	NULL,
};
static const struct attribute_group pm_runtime_attr_group = {
	.name = power_group_name,
	.attrs = runtime_attrs,
};

static struct attribute *pm_qos_resume_latency_attrs[] = {
	&dev_attr_pm_qos_resume_latency_us.attr,
	NULL,
};
static const struct attribute_group pm_qos_resume_latency_attr_group = {
	.name = power_group_name,
	.attrs = pm_qos_resume_latency_attrs,
};

static struct attribute *pm_qos_latency_tolerance_attrs[] = {
	&dev_attr_pm_qos_latency_tolerance_us.attr,
	NULL,
};
static const struct attribute_group pm_qos_latency_tolerance_attr_group = {
	.name = power_group_name,
	.attrs = pm_qos_latency_tolerance_attrs,
};

static struct attribute *pm_qos_flags_attrs[] = {
	&dev_attr_pm_qos_no_power_off.attr,
	&dev_attr_pm_qos_remote_wakeup.attr,
	NULL,
};
static const struct attribute_group pm_qos_flags_attr_group = {
	.name = power_group_name,
	.attrs = pm_qos_flags_attrs,
};

// Returns 0 with all applicable groups in place, or an error with the base directory gone again.
// Wake-up files are added here only if the device is already capable; a later change of capability
// goes through wakeup_sysfs_add.
int dpm_sysfs_add(struct device *dev)
{
	int rc;

	rc = sysfs_create_group(&dev->kobj, &pm_attr_group);
	if (rc)
		return rc;
	if (pm_runtime_callbacks_present(dev)) {
		rc = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group);
		if (rc)
			goto err_out;
	}
	if (device_can_wakeup(dev)) {
		rc = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
		if (rc)
			goto err_runtime;
	}
	if (dev->power.set_latency_tolerance) {
		rc = sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
		if (rc)
			goto err_wakeup;
	}
	return 0;

// The labels fall through, undoing the merges in reverse order: a failed latency-tolerance merge
// passes through all three steps, a failed run-time merge only through the last. They do not test
// which optional groups were merged.
err_wakeup:
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
err_runtime:
	sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
err_out:
	sysfs_remove_group(&dev->kobj, &pm_attr_group);
	return rc;
}

// Called by device_set_wakeup_capable when a device already in sysfs gains the capability; the
// "power" directory must exist by then.
int wakeup_sysfs_add(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
}

void wakeup_sysfs_remove(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
}

int pm_qos_sysfs_add_resume_latency(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}

void pm_qos_sysfs_remove_resume_latency(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}

int pm_qos_sysfs_add_flags(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group);
}

void pm_qos_sysfs_remove_flags(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group);
}

// Takes away only the run-time PM files and leaves the directory and the other groups standing.
void rpm_sysfs_remove(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
}

void dpm_sysfs_remove(struct device *dev)
{
	// The merged groups and the QoS constraints go while the directory still exists. Removing the
	// base group comes last because that removes the directory itself.
	sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
	dev_pm_qos_constraints_destroy(dev);
	rpm_sysfs_remove(dev);
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
	sysfs_remove_group(&dev->kobj, &pm_attr_group);
}
