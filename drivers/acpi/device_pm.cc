// ACPI device power states: moving an object between D0 and D3cold through its power resources
// and _PS0.._PS3, reading its state back from _PSC and its resources, the D-states allowed in a
// system sleep state, and arming its wake-up.
//
// A firmware value is a number like any other input: _PSC, _SxD and _SxW answers are checked
// against the five D-states before they are used.
#include "internal.h"
#include "power.h"
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/pm_qos.h>
#include <norvo/pm_wakeup.h>
#include <norvo/pm_runtime.h>
#include <norvo/workqueue.h>

const char *acpi_power_state_string(int state)
{
	return state >= ACPI_STATE_D0 && state <= ACPI_STATE_D3_COLD ? acpi_power_state_names[state]
								      : "(unknown)";
}

static int acpi_dev_pm_explicit_get(struct acpi_device *device, int *state)
{
	u64 psc;

	if (ACPI_FAILURE(acpi_scan_eval_integer(device->handle, "_PSC", &psc)))
		return -ENODEV;
	*state = psc > (u64)ACPI_STATE_D3_COLD ? ACPI_STATE_D3_COLD : (int)psc;
	return 0;
}

int acpi_device_get_power(struct acpi_device *device, int *state)
{
	int result = ACPI_STATE_UNKNOWN;

	if (!device || !state)
		return -EINVAL;
	if (!device->flags.power_manageable) {
		// A device without its own states is in the state of its parent.
		*state = device->parent ? device->parent->power.state : ACPI_STATE_D0;
		goto out;
	}
	if (device->power.flags.power_resources) {
		int error = acpi_power_get_inferred_state(device, &result);

		if (error)
			return error;
	}
	if (device->power.flags.explicit_get) {
		int psc;
		int error = acpi_dev_pm_explicit_get(device, &psc);

		if (error)
			return error;
		// _PSC cannot tell D3hot from D3cold: the resources decide where they say more.
		if (psc > result && psc < ACPI_STATE_D3_COLD)
			result = psc;
		else if (result == ACPI_STATE_UNKNOWN)
			result = psc > ACPI_STATE_D2 ? ACPI_STATE_D3_COLD : psc;
	}
	// A parent whose state nobody read is on when its child is.
	if (!device->power.flags.ignore_parent && device->parent &&
	    device->parent->power.state == ACPI_STATE_UNKNOWN && result == ACPI_STATE_D0)
		device->parent->power.state = ACPI_STATE_D0;
	*state = result;
out:
	return 0;
}

static int acpi_dev_pm_explicit_set(struct acpi_device *adev, int state)
{
	if (adev->power.states[state].flags.explicit_set) {
		char method[5] = { '_', 'P', 'S', (char)('0' + state), '\0' };

		if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, method, NULL, NULL)))
			return -ENODEV;
	}
	return 0;
}

int acpi_device_set_power(struct acpi_device *device, int state)
{
	int result = 0, target_state = state;
	bool cut_power = false;

	if (!device || !device->flags.power_manageable || state < ACPI_STATE_D0 ||
	    state > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (state == device->power.state)
		return 0;
	// D3cold is D3hot with the power cut afterwards: it is never valid on its own, so it is
	// taken as that before the state's validity is asked.
	if (state == ACPI_STATE_D3_COLD &&
	    device->power.states[ACPI_STATE_D3_COLD].flags.os_accessible) {
		target_state = ACPI_STATE_D3_HOT;
		cut_power = true;
	}
	if (!device->power.states[target_state].flags.valid) {
		dev_warn(&device->dev, "Power state %s not supported\n",
			 acpi_power_state_string(state));
		return -ENODEV;
	}
	// A parent whose state nobody knows (one without power management) holds nothing back.
	if (!device->power.flags.ignore_parent && device->parent &&
	    device->parent->power.state <= ACPI_STATE_D3_COLD &&
	    state < device->parent->power.state) {
		dev_warn(&device->dev, "Cannot transition to power state %s for parent in %s\n",
			 acpi_power_state_string(state),
			 acpi_power_state_string(device->parent->power.state));
		return -ENODEV;
	}
	if (state < device->power.state && state != ACPI_STATE_D0 &&
	    device->power.state >= ACPI_STATE_D3_HOT && device->power.state <= ACPI_STATE_D3_COLD) {
		dev_warn(&device->dev, "Cannot transition to non-D0 state from D3\n");
		return -ENODEV;
	}
	if (device->power.flags.power_resources) {
		result = acpi_power_transition(device, target_state);
		if (result)
			goto end;
	}
	result = acpi_dev_pm_explicit_set(device, target_state);
	if (result)
		goto end;
	if (cut_power) {
		device->power.state = target_state;
		if (device->power.flags.power_resources)
			result = acpi_power_transition(device, ACPI_STATE_D3_COLD);
	}
end:
	if (result) {
		dev_warn(&device->dev, "Failed to change power state to %s\n",
			 acpi_power_state_string(state));
	} else {
		device->power.state = state;
		pr_debug("ACPI: Device [%s] transitioned to %s\n", device->pnp.bus_id,
			 acpi_power_state_string(state));
	}
	return result;
}

int acpi_bus_set_power(acpi_handle handle, int state)
{
	struct acpi_device *device;
	int result = acpi_bus_get_device(handle, &device);

	return result ? result : acpi_device_set_power(device, state);
}

int acpi_bus_init_power(struct acpi_device *device)
{
	int state, result;

	if (!device)
		return -EINVAL;
	device->power.state = ACPI_STATE_UNKNOWN;
	if (!acpi_device_is_present(device))
		return -ENXIO;
	result = acpi_device_get_power(device, &state);
	if (result)
		return result;
	if (state < ACPI_STATE_D3_COLD && device->power.flags.power_resources) {
		// The references that match what the firmware left on.
		result = acpi_power_on_resources(device, state);
		if (result)
			return result;
		result = acpi_dev_pm_explicit_set(device, state);
		if (result)
			return result;
	} else if (state == ACPI_STATE_UNKNOWN) {
		// Nothing tells: the firmware is expected to leave devices on.
		state = ACPI_STATE_D0;
	}
	device->power.state = state;
	return 0;
}

void acpi_device_fix_up_power(struct acpi_device *device)
{
	if (!device->power.flags.power_resources && !device->power.flags.explicit_get &&
	    device->power.state == ACPI_STATE_D0 &&
	    device->power.states[ACPI_STATE_D0].flags.explicit_set)
		acpi_evaluate_object(device->handle, "_PS0", NULL, NULL);
}

int acpi_device_update_power(struct acpi_device *device, int *state_p)
{
	int state, result;

	if (device->power.state == ACPI_STATE_UNKNOWN) {
		result = acpi_bus_init_power(device);
		if (!result && state_p)
			*state_p = device->power.state;
		return result;
	}
	result = acpi_device_get_power(device, &state);
	if (result)
		return result;
	if (state == ACPI_STATE_UNKNOWN) {
		state = ACPI_STATE_D0;
		result = acpi_device_set_power(device, state);
		if (result)
			return result;
	} else {
		if (device->power.flags.power_resources) {
			result = acpi_power_transition(device, state);
			if (result)
				return result;
		}
		device->power.state = state;
	}
	if (state_p)
		*state_p = state;
	return 0;
}

int acpi_bus_update_power(acpi_handle handle, int *state_p)
{
	struct acpi_device *device;
	int result = acpi_bus_get_device(handle, &device);

	return result ? result : acpi_device_update_power(device, state_p);
}

bool acpi_bus_power_manageable(acpi_handle handle)
{
	struct acpi_device *device;

	return !acpi_bus_get_device(handle, &device) && device->flags.power_manageable;
}

bool acpi_bus_can_wakeup(acpi_handle handle)
{
	struct acpi_device *device;

	return !acpi_bus_get_device(handle, &device) && device->wakeup.flags.valid;
}

// ---- D-states allowed in a system state --------------------------------------------------------

int acpi_dev_pm_get_state(struct device *dev, struct acpi_device *adev, u32 target_state,
			  int *d_min_p, int *d_max_p)
{
	char method[5] = { '_', 'S', (char)('0' + target_state), 'D', '\0' };
	acpi_handle handle = adev->handle;
	u64 ret;
	int d_min = ACPI_STATE_D0, d_max = ACPI_STATE_D3_COLD;
	bool wakeup = false;
	acpi_status status;

	if (target_state > ACPI_STATE_S5)
		return -EINVAL;
	if (target_state > ACPI_STATE_S0) {
		status = acpi_scan_eval_integer(handle, method, &ret);
		if (status == AE_NOT_FOUND) {
			ret = (u64)d_min;
		} else if (ACPI_FAILURE(status) || ret > (u64)ACPI_STATE_D3_COLD) {
			return -ENODATA;
		} else if (!adev->power.states[ret].flags.valid) {
			// A D3 the device cannot be put in by its methods is one its power goes from.
			if (ret != ACPI_STATE_D3_HOT)
				return -ENODATA;
			ret = ACPI_STATE_D3_COLD;
		}
		d_min = (int)ret;
		wakeup = dev && device_may_wakeup(dev) && adev->wakeup.flags.valid &&
			 adev->wakeup.sleep_state >= target_state;
	} else {
		wakeup = dev && dev_pm_qos_flags(dev, PM_QOS_FLAG_REMOTE_WAKEUP) != PM_QOS_FLAGS_NONE &&
			 adev->wakeup.flags.valid;
	}
	if (wakeup) {
		method[3] = 'W';
		status = acpi_scan_eval_integer(handle, method, &ret);
		if (status == AE_NOT_FOUND) {
			if (target_state > ACPI_STATE_S0)
				d_max = d_min;
		} else if (ACPI_SUCCESS(status) && ret <= (u64)ACPI_STATE_D3_COLD) {
			if (!adev->power.states[ret].flags.valid)
				ret = ACPI_STATE_D3_COLD;
			d_max = (int)ret > d_min ? (int)ret : d_min;
		} else {
			return -ENODATA;
		}
	}
	if (d_min_p)
		*d_min_p = d_min;
	if (d_max_p)
		*d_max_p = d_max;
	return 0;
}

// ---- wake-up -------------------------------------------------------------------------------

int acpi_device_wakeup(struct acpi_device *adev, u32 target_state, bool enable)
{
	struct acpi_device_wakeup *wakeup = &adev->wakeup;

	if (enable) {
		int error = acpi_enable_wakeup_device_power(adev, (int)target_state);

		if (error)
			return error;
		if (!wakeup->flags.enabled) {
			if (ACPI_FAILURE(acpi_enable_gpe(wakeup->gpe_device, (u32)wakeup->gpe_number))) {
				acpi_disable_wakeup_device_power(adev);
				return -EIO;
			}
			wakeup->flags.enabled = 1;
		}
	} else {
		if (wakeup->flags.enabled) {
			acpi_disable_gpe(wakeup->gpe_device, (u32)wakeup->gpe_number);
			wakeup->flags.enabled = 0;
		}
		acpi_disable_wakeup_device_power(adev);
	}
	return 0;
}

// The companion's deepest allowed state for the machine's target state, within d_max_in.
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in)
{
	struct acpi_device *adev;
	int ret, d_min, d_max;

	if (d_max_in < ACPI_STATE_D0 || d_max_in > ACPI_STATE_D3_COLD)
		return -EINVAL;
	if (d_max_in > ACPI_STATE_D3_HOT &&
	    dev_pm_qos_flags(dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
		d_max_in = ACPI_STATE_D3_HOT;
	adev = ACPI_COMPANION(dev);
	if (!adev) {
		dev_dbg(dev, "ACPI companion missing in %s!\n", __func__);
		return -ENODEV;
	}
	ret = acpi_dev_pm_get_state(dev, adev, acpi_target_system_state(), &d_min, &d_max);
	if (ret)
		return ret;
	if (d_max_in < d_min)
		return -EINVAL;
	if (d_max > d_max_in) {
		for (d_max = d_max_in; d_max > d_min; d_max--)
			if (adev->power.states[d_max].flags.valid)
				break;
	}
	if (d_min_p)
		*d_min_p = d_min;
	return d_max;
}

int acpi_pm_device_run_wake(struct device *phys_dev, bool enable)
{
	struct acpi_device *adev;

	if (!phys_dev->power.run_wake)
		return -EINVAL;
	adev = ACPI_COMPANION(phys_dev);
	if (!adev) {
		dev_dbg(phys_dev, "ACPI companion missing in %s!\n", __func__);
		return -ENODEV;
	}
	return acpi_device_wakeup(adev, ACPI_STATE_S0, enable);
}

int acpi_pm_device_sleep_wake(struct device *dev, bool enable)
{
	struct acpi_device *adev;
	int error;

	if (!device_can_wakeup(dev))
		return -EINVAL;
	adev = ACPI_COMPANION(dev);
	if (!adev) {
		dev_dbg(dev, "ACPI companion missing in %s!\n", __func__);
		return -ENODEV;
	}
	error = acpi_device_wakeup(adev, acpi_target_system_state(), enable);
	if (!error)
		dev_info(dev, "System wakeup %s by ACPI\n", enable ? "enabled" : "disabled");
	return error;
}

// ---- wake notifications -------------------------------------------------------------------------

static DEFINE_MUTEX(acpi_pm_notifier_lock);

static void acpi_pm_notify_handler(acpi_handle, u32 val, void *not_used)
{
	struct acpi_device *adev = (struct acpi_device *)not_used;
	struct acpi_device_wakeup_context *ctx;

	if (val != ACPI_NOTIFY_DEVICE_WAKE)
		return;
	mutex_lock(&acpi_pm_notifier_lock);
	ctx = (struct acpi_device_wakeup_context *)adev->wakeup.context;
	if (adev->wakeup.flags.notifier_present) {
		__pm_wakeup_event((struct wakeup_source *)adev->wakeup.ws, 0);
		if (ctx && ctx->work.func && pm_wq)
			queue_work(pm_wq, &ctx->work);
	}
	mutex_unlock(&acpi_pm_notifier_lock);
}

static void acpi_pm_notify_work_func(struct work_struct *work)
{
	struct device *dev = container_of(work, struct acpi_device_wakeup_context, work)->dev;

	if (dev) {
		pm_wakeup_event(dev, 0);
		pm_runtime_resume(dev);
	}
}

acpi_status acpi_add_pm_notifier(struct acpi_device *adev, struct device *dev,
				 void (*work_func)(struct work_struct *work))
{
	struct acpi_device_wakeup_context *ctx;
	acpi_status status = AE_ALREADY_EXISTS;

	if (!dev && !work_func)
		return AE_BAD_PARAMETER;
	mutex_lock(&acpi_pm_notifier_lock);
	if (adev->wakeup.flags.notifier_present)
		goto out;
	ctx = (struct acpi_device_wakeup_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx) {
		status = AE_NO_MEMORY;
		goto out;
	}
	adev->wakeup.ws = wakeup_source_register(dev_name(&adev->dev));
	ctx->dev = dev;
	if (work_func)
		INIT_WORK(&ctx->work, work_func);
	adev->wakeup.context = ctx;
	status = acpi_install_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY,
					     acpi_pm_notify_handler, adev);
	if (ACPI_FAILURE(status)) {
		adev->wakeup.context = NULL;
		wakeup_source_unregister((struct wakeup_source *)adev->wakeup.ws);
		adev->wakeup.ws = NULL;
		kfree(ctx);
		goto out;
	}
	adev->wakeup.flags.notifier_present = true;
out:
	mutex_unlock(&acpi_pm_notifier_lock);
	return status;
}

acpi_status acpi_remove_pm_notifier(struct acpi_device *adev)
{
	struct acpi_device_wakeup_context *ctx;
	acpi_status status = AE_BAD_PARAMETER;

	mutex_lock(&acpi_pm_notifier_lock);
	if (!adev->wakeup.flags.notifier_present)
		goto out;
	status = acpi_remove_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY,
					    acpi_pm_notify_handler);
	if (ACPI_FAILURE(status))
		goto out;
	ctx = (struct acpi_device_wakeup_context *)adev->wakeup.context;
	if (ctx && ctx->work.func)
		cancel_work_sync(&ctx->work);
	adev->wakeup.context = NULL;
	kfree(ctx);
	wakeup_source_unregister((struct wakeup_source *)adev->wakeup.ws);
	adev->wakeup.ws = NULL;
	adev->wakeup.flags.notifier_present = false;
out:
	mutex_unlock(&acpi_pm_notifier_lock);
	return status;
}

// ---- the power-management domain of devices with a companion ------------------------------------

static int acpi_dev_pm_low_power(struct device *dev, struct acpi_device *adev, u32 system_state)
{
	int ret, state;

	if (!adev->flags.power_manageable)
		return 0;
	ret = acpi_dev_pm_get_state(dev, adev, system_state, NULL, &state);
	return ret ? ret : acpi_device_set_power(adev, state);
}

static int acpi_dev_pm_full_power(struct acpi_device *adev)
{
	return adev->flags.power_manageable ? acpi_device_set_power(adev, ACPI_STATE_D0) : 0;
}

int acpi_dev_runtime_suspend(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	bool remote_wakeup;
	int error;

	if (!adev)
		return 0;
	remote_wakeup = dev_pm_qos_flags(dev, PM_QOS_FLAG_REMOTE_WAKEUP) > PM_QOS_FLAGS_NONE;
	error = acpi_device_wakeup(adev, ACPI_STATE_S0, remote_wakeup);
	if (remote_wakeup && error)
		return -EAGAIN;
	error = acpi_dev_pm_low_power(dev, adev, ACPI_STATE_S0);
	if (error)
		acpi_device_wakeup(adev, ACPI_STATE_S0, false);
	return error;
}

int acpi_dev_runtime_resume(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	int error;

	if (!adev)
		return 0;
	error = acpi_dev_pm_full_power(adev);
	acpi_device_wakeup(adev, ACPI_STATE_S0, false);
	return error;
}

int acpi_dev_suspend_late(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	u32 target_state;
	bool wakeup;
	int error;

	if (!adev)
		return 0;
	target_state = acpi_target_system_state();
	wakeup = device_may_wakeup(dev) && adev->wakeup.flags.valid;
	error = acpi_device_wakeup(adev, target_state, wakeup);
	if (wakeup && error)
		return error;
	error = acpi_dev_pm_low_power(dev, adev, target_state);
	if (error)
		acpi_device_wakeup(adev, ACPI_STATE_UNKNOWN, false);
	return error;
}

int acpi_dev_resume_early(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	int error;

	if (!adev)
		return 0;
	error = acpi_dev_pm_full_power(adev);
	acpi_device_wakeup(adev, ACPI_STATE_UNKNOWN, false);
	return error;
}

static int acpi_subsys_runtime_suspend(struct device *dev)
{
	int ret = pm_generic_runtime_suspend(dev);

	return ret ? ret : acpi_dev_runtime_suspend(dev);
}

static int acpi_subsys_runtime_resume(struct device *dev)
{
	int ret = acpi_dev_runtime_resume(dev);

	return ret ? ret : pm_generic_runtime_resume(dev);
}

static int acpi_subsys_prepare(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	u32 sys_target;
	int ret, state;

	ret = pm_generic_prepare(dev);
	if (ret < 0)
		return ret;
	if (!adev || !pm_runtime_suspended(dev) ||
	    device_may_wakeup(dev) != !!adev->wakeup.prepare_count)
		return 0;
	sys_target = acpi_target_system_state();
	if (sys_target == ACPI_STATE_S0)
		return 1;
	if (adev->power.flags.dsw_present)
		return 0;
	ret = acpi_dev_pm_get_state(dev, adev, sys_target, NULL, &state);
	return !ret && state == adev->power.state;
}

static void acpi_subsys_complete(struct device *dev)
{
	pm_generic_complete(dev);
	// A device left suspended through the sleep is resumed once the machine is back.
	if (dev->power.direct_complete)
		pm_request_resume(dev);
}

static int acpi_subsys_suspend(struct device *dev)
{
	pm_runtime_resume(dev);
	return pm_generic_suspend(dev);
}

static int acpi_subsys_freeze(struct device *dev)
{
	pm_runtime_resume(dev);
	return pm_generic_freeze(dev);
}

static int acpi_subsys_suspend_late(struct device *dev)
{
	int ret = pm_generic_suspend_late(dev);

	return ret ? ret : acpi_dev_suspend_late(dev);
}

static int acpi_subsys_resume_early(struct device *dev)
{
	int ret = acpi_dev_resume_early(dev);

	return ret ? ret : pm_generic_resume_early(dev);
}

static struct dev_pm_domain acpi_general_pm_domain = {
	.ops = {
		.prepare = acpi_subsys_prepare,
		.complete = acpi_subsys_complete,
		.suspend = acpi_subsys_suspend,
		.resume = NULL,
		.freeze = acpi_subsys_freeze,
		.thaw = NULL,
		.poweroff = acpi_subsys_suspend,
		.restore = NULL,
		.suspend_late = acpi_subsys_suspend_late,
		.resume_early = acpi_subsys_resume_early,
		.freeze_late = NULL,
		.thaw_early = NULL,
		.poweroff_late = acpi_subsys_suspend_late,
		.restore_early = acpi_subsys_resume_early,
		.suspend_noirq = NULL,
		.resume_noirq = NULL,
		.freeze_noirq = NULL,
		.thaw_noirq = NULL,
		.poweroff_noirq = NULL,
		.restore_noirq = NULL,
		.runtime_suspend = acpi_subsys_runtime_suspend,
		.runtime_resume = acpi_subsys_runtime_resume,
		.runtime_idle = NULL,
	},
	.detach = NULL,
	.activate = NULL,
	.sync = NULL,
	.dismiss = NULL,
};

static void acpi_dev_pm_detach(struct device *dev, bool power_off)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);

	if (adev && dev->pm_domain == &acpi_general_pm_domain) {
		dev->pm_domain = NULL;
		acpi_remove_pm_notifier(adev);
		if (power_off) {
			// Nobody may ask for a latency or a flag the device can no longer honour.
			dev_pm_qos_hide_latency_limit(dev);
			dev_pm_qos_hide_flags(dev);
			acpi_device_wakeup(adev, ACPI_STATE_S0, false);
			acpi_dev_pm_low_power(dev, adev, ACPI_STATE_S0);
		}
	}
}

int acpi_dev_pm_attach(struct device *dev, bool power_on)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);

	if (!adev)
		return -ENODEV;
	if (dev->pm_domain)
		return -EEXIST;
	acpi_add_pm_notifier(adev, dev, acpi_pm_notify_work_func);
	dev->pm_domain = &acpi_general_pm_domain;
	if (power_on) {
		acpi_dev_pm_full_power(adev);
		acpi_device_wakeup(adev, ACPI_STATE_S0, false);
	}
	dev->pm_domain->detach = acpi_dev_pm_detach;
	return 0;
}
