// ACPI system sleep: which S-states the firmware offers, the steps around entering one (_TTS,
// _PTS, wake-up devices, _WAK), power-off through S5, and the wake-up devices' GPEs.
//
// The suspend core calls these hooks from one task; acpi_scan_lock is held from begin to end so
// that no scan or hot-plug runs while the machine goes down or comes back.
#include "internal.h"
#include <norvo/acpi.h>
#include <norvo/dmi.h>
#include <acpi/acpiosxf.h>
#include <norvo/errno.h>
#include <norvo/irqflags.h>
#include <norvo/interrupt.h>
#include <asm/acpi.h>
#include <asm/sleep.h>
#include <norvo/kernel.h>
#include <norvo/notifier.h>
#include <norvo/printk.h>
#include <norvo/reboot.h>
#include <norvo/string.h>
#include <norvo/suspend.h>
#include <norvo/pm_wakeup.h>

// Caches written back before the firmware or the chipset takes the memory over.
static inline void acpi_flush_caches(void)
{
	// The instruction writes every dirty cache line to memory and then empties the caches. The
	// memory clobber keeps the compiler from holding a store back past this point, so state
	// written by earlier statements is in RAM before power to the caches can go.
	asm volatile("wbinvd" ::: "memory");
}

// The transition in progress, shared by all hooks: begin sets it, and prepare, enter and finish
// read the state from here. S0 means that no transition is under way, which acpi_pm_finish takes
// as the sign that preparation never succeeded.
static u32 acpi_target_sleep_state = ACPI_STATE_S0;
static bool sleep_states[ACPI_STATE_S5 + 1];
static bool nvs_nosave, nvs_nosave_s3, old_suspend_ordering, nosigcheck;
// Set in acpi_suspend_enter, where the press is found, and consumed in acpi_pm_finish, where it
// can be reported.
static bool pwr_btn_event_pending;
// Whether start took acpi_scan_lock: the sleep core calls end after a begin that failed too.
static bool acpi_sleep_scan_locked;

u32 acpi_target_system_state(void)
{
	return acpi_target_sleep_state;
}

void acpi_nvs_nosave(void)
{
	nvs_nosave = true;
}

void acpi_nvs_nosave_s3(void)
{
	nvs_nosave_s3 = true;
}

void acpi_old_suspend_ordering(void)
{
	old_suspend_ordering = true;
}

void acpi_no_s4_hw_signature(void)
{
	nosigcheck = true;
}

bool acpi_sleep_state_supported(u8 sleep_state)
{
	u8 a, b;

	// Two conditions must hold: the firmware has sleep type values for the state, and the machine
	// has registers to enter it with. Hardware-reduced machines lack the usual PM1 control
	// registers, so there both the sleep control and the sleep status register must have an
	// address.
	if (ACPI_FAILURE(acpi_get_sleep_type_data(sleep_state, &a, &b)))
		return false;
	return !(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED) ||
	       (acpi_gbl_FADT.sleep_control.address && acpi_gbl_FADT.sleep_status.address);
}

static void acpi_sleep_tts_switch(u32 acpi_state)
{
	// The _TTS method is optional, so AE_NOT_FOUND passes silently. Other failures are only
	// logged, since the transition can go on without the notice to the firmware.
	acpi_status status = acpi_scan_eval_simple(NULL, "\\_TTS", acpi_state);

	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		pr_notice("ACPI: Failure in evaluating _TTS object\n");
}

static int tts_notify_reboot(struct notifier_block *, unsigned long, void *)
{
	acpi_sleep_tts_switch(ACPI_STATE_S5);
	return NOTIFY_DONE;
}

static struct notifier_block tts_notifier = {
	.notifier_call = tts_notify_reboot,
};

// ---- wake-up devices ----------------------------------------------------------------------------

static bool acpi_wakeup_device_wanted(struct acpi_device *dev, u8 sleep_state)
{
	// wakeup.sleep_state is the deepest state the device can wake from: with 3 it is wanted for S0
	// to S3 but not for S4. A device with a nonzero prepare_count is wanted too, even if user
	// space has not enabled it, because its wake-up power is already in use.
	return dev->wakeup.flags.valid && sleep_state <= dev->wakeup.sleep_state &&
	       (device_may_wakeup(&dev->dev) || dev->wakeup.prepare_count);
}

void acpi_enable_wakeup_devices(u8 sleep_state)
{
	struct acpi_device *dev, *tmp;

	list_for_each_entry_safe(dev, tmp, &acpi_wakeup_device_list, wakeup_list) {
		if (!acpi_wakeup_device_wanted(dev, sleep_state))
			continue;
		// Power is turned on here just for devices allowed to wake the system. One that is wanted
		// merely for its prepare_count was powered by whoever raised that count, so it needs
		// nothing more than its GPE marked.
		if (device_may_wakeup(&dev->dev))
			acpi_enable_wakeup_device_power(dev, sleep_state);
		acpi_mark_gpe_for_wake(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number);
	}
}

void acpi_disable_wakeup_devices(u8 sleep_state)
{
	struct acpi_device *dev, *tmp;

	list_for_each_entry_safe(dev, tmp, &acpi_wakeup_device_list, wakeup_list) {
		if (!acpi_wakeup_device_wanted(dev, sleep_state))
			continue;
		// The same test as in acpi_enable_wakeup_devices, so that each power reference taken there
		// is dropped once. A caller must pass the same sleep state to both, or the two walks pick
		// different devices.
		if (device_may_wakeup(&dev->dev))
			acpi_disable_wakeup_device_power(dev);
	}
}

void acpi_wakeup_device_init(void)
{
	struct acpi_device *dev, *tmp;

	mutex_lock(&acpi_device_lock);
	list_for_each_entry_safe(dev, tmp, &acpi_wakeup_device_list, wakeup_list) {
		// Devices that can wake by themselves get their GPE enabled and wake-up switched on as the
		// default. Devices without a handle are passed over. acpi_device_lock keeps the list
		// stable during the walk.
		if (device_can_wakeup(&dev->dev) && dev->handle) {
			acpi_enable_gpe(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number);
			device_set_wakeup_enable(&dev->dev, true);
		}
	}
	mutex_unlock(&acpi_device_lock);
}

// ---- the common steps -----------------------------------------------------------------------------

static void acpi_sleep_start(u32 acpi_state)
{
	// The target is set before _TTS runs and before the lock is taken. The flag is written after
	// the lock is held, so acpi_pm_end releases only what was really acquired.
	acpi_target_sleep_state = acpi_state;
	acpi_sleep_tts_switch(acpi_state);
	acpi_scan_lock_acquire();
	acpi_sleep_scan_locked = true;
}

static int acpi_sleep_prepare(u32 acpi_state)
{
	if (acpi_state == ACPI_STATE_S3) {
		// From S3 the firmware jumps to this address, so it must be set before the state is
		// entered. The cast keeps the low 32 bits, hence the wake-up code has to lie below 4 GiB.
		// Zero means there is no such code, and S3 is refused before anything has been changed.
		unsigned long wakeup = acpi_get_wakeup_address();

		if (!wakeup)
			return -EFAULT;
		acpi_set_firmware_waking_vector((u32)wakeup, 0);
	}
	acpi_flush_caches();
	pr_info("ACPI: Preparing to enter system sleep state S%d\n", acpi_state);
	// Wake-up devices are armed before acpi_enter_sleep_state_prep, which runs the firmware's _PTS
	// method. After _PTS the firmware may assume that the device set-up for this state is
	// finished.
	acpi_enable_wakeup_devices((u8)acpi_state);
	if (ACPI_FAILURE(acpi_enter_sleep_state_prep((u8)acpi_state)))
		return -EFAULT;
	return 0;
}

static void acpi_pm_finish(void)
{
	// A local copy, because the global goes back to S0 below while later steps still depend on the
	// state being left.
	u32 acpi_state = acpi_target_sleep_state;

	acpi_ec_unblock_transactions();
	suspend_nvs_free();
	// acpi_pm_prepare resets the target to S0 when it fails. In that case just the EC and the NVS
	// buffers need cleaning up, and _WAK must not run for a sleep that was not prepared.
	if (acpi_state == ACPI_STATE_S0)
		return;
	pr_info("ACPI: Waking up from system sleep state S%d\n", acpi_state);
	// Undoes acpi_sleep_prepare: wake-up power goes off first, then acpi_leave_sleep_state runs
	// _WAK and brings the runtime GPEs back. The waking vector is cleared after S3 so that a later
	// reset cannot jump to a stale address.
	acpi_disable_wakeup_devices((u8)acpi_state);
	acpi_leave_sleep_state((u8)acpi_state);
	if (acpi_state == ACPI_STATE_S3)
		acpi_set_firmware_waking_vector(0, 0);
	acpi_target_sleep_state = ACPI_STATE_S0;
	acpi_resume_power_resources();
	if (pwr_btn_event_pending) {
		pwr_btn_event_pending = false;
		// The fixed button's object is the first of its kind on the bus.
		struct device *d = bus_find_device_by_name(&acpi_bus_type, NULL, "NVOPWRBN:00");
		// The lookup returns the device with a reference, which put_device gives back. Reporting
		// the press as a wake-up event shows the suspend core that the user woke the machine.
		if (d) {
			pm_wakeup_event(d, 0);
			put_device(d);
		}
	}
}

static void acpi_pm_end(void)
{
	// The reverse of acpi_sleep_start: the lock is dropped, then the target returns to S0 and _TTS
	// is told so. Clearing the flag before the release makes a second end call harmless to the
	// lock.
	if (acpi_sleep_scan_locked) {
		acpi_sleep_scan_locked = false;
		acpi_scan_lock_release();
	}
	acpi_target_sleep_state = ACPI_STATE_S0;
	acpi_sleep_tts_switch(acpi_target_sleep_state);
}

// ---- suspend ------------------------------------------------------------------------------------

static const u32 acpi_suspend_states[] = {
	[PM_SUSPEND_ON] = ACPI_STATE_S0,
	[PM_SUSPEND_FREEZE] = ACPI_STATE_S0,
	[PM_SUSPEND_STANDBY] = ACPI_STATE_S1,
	[PM_SUSPEND_MEM] = ACPI_STATE_S3,
	[PM_SUSPEND_MAX] = ACPI_STATE_S5,
};

static int acpi_suspend_state_valid(suspend_state_t pm_state)
{
	// Suspend to idle falls to the default case because it has its own hooks in acpi_freeze_ops.
	// For the others the answer is the table acpi_sleep_init filled: standby maps to S1 and mem to
	// S3.
	switch (pm_state) {
	case PM_SUSPEND_ON:
	case PM_SUSPEND_STANDBY:
	case PM_SUSPEND_MEM:
		return sleep_states[acpi_suspend_states[pm_state]];
	default:
		return 0;
	}
}

static int acpi_suspend_begin(suspend_state_t pm_state)
{
	u32 acpi_state;

	if (pm_state < 0 || pm_state > PM_SUSPEND_MAX)
		return -EINVAL;
	acpi_state = acpi_suspend_states[pm_state];
	// Either flag turns NVS saving off for suspend, while hibernation looks at nvs_nosave alone.
	// The buffers are allocated this early since memory is still easy to get; acpi_pm_pre_suspend
	// later fills them.
	if (!nvs_nosave && !nvs_nosave_s3) {
		int error = suspend_nvs_alloc();

		if (error)
			return error;
	}
	if (!sleep_states[acpi_state]) {
		pr_err("ACPI does not support sleep state S%u\n", acpi_state);
		suspend_nvs_free();
		return -ENOSYS;
	}
	acpi_sleep_start(acpi_state);
	return 0;
}

// No GPE, no pending event and no EC transaction from here until the machine is back.
static int acpi_pm_freeze(void)
{
	// The order matters: with the GPEs off no new work is queued, the wait then drains what was
	// queued before, and only then are EC transactions blocked, as handlers still running may need
	// the EC.
	acpi_disable_all_gpes();
	acpi_os_wait_events_complete();
	acpi_ec_block_transactions();
	return 0;
}

static int acpi_pm_pre_suspend(void)
{
	acpi_pm_freeze();
	return suspend_nvs_save();
}

static int acpi_pm_prepare(void)
{
	int error = acpi_sleep_prepare(acpi_target_sleep_state);

	// Going back to S0 tells acpi_pm_finish to skip the wake-up half. The GPEs have not been
	// touched yet on this path.
	if (error) {
		acpi_target_sleep_state = ACPI_STATE_S0;
		return error;
	}
	return acpi_pm_pre_suspend();
}

static int acpi_suspend_enter(suspend_state_t pm_state)
{
	u32 acpi_state = acpi_target_sleep_state;
	acpi_status status = AE_OK;

	acpi_flush_caches();
	switch (acpi_state) {
	case ACPI_STATE_S1:
		status = acpi_enter_sleep_state((u8)acpi_state);
		break;
	case ACPI_STATE_S3: {
		int error;

		// The pointer is filled in by architecture code and may be unset. On success the call
		// returns only after the machine has slept and woken, so the lines below already run on
		// the resume side.
		if (!acpi_suspend_lowlevel)
			return -ENOSYS;
		error = acpi_suspend_lowlevel();
		if (error)
			return error;
		pr_info("ACPI: Low-level resume complete\n");
		break;
	}
	default:
		return -ENOSYS;
	}
	// The SCI enable bit is written back by the interpreter's leave preparation.
	acpi_leave_sleep_state_prep((u8)acpi_state);
	if (acpi_state == ACPI_STATE_S3) {
		acpi_event_status pwr_btn_status = 0;

		// The press that woke the machine is for the button's device, once it can take it.
		if (ACPI_SUCCESS(acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &pwr_btn_status)) &&
		    (pwr_btn_status & ACPI_EVENT_FLAG_STATUS_SET)) {
			acpi_clear_event(ACPI_EVENT_POWER_BUTTON);
			pwr_btn_event_pending = true;
		}
	}
	// GPEs stay off until acpi_pm_finish, whatever the firmware left enabled. The EC is opened
	// early, and the NVS contents are put back before _WAK and the drivers can look at them.
	acpi_disable_all_gpes();
	acpi_ec_unblock_transactions_early();
	suspend_nvs_restore();
	(void)pm_state;
	return ACPI_SUCCESS(status) ? 0 : -EFAULT;
}

static const struct platform_suspend_ops acpi_suspend_ops = {
	.valid = acpi_suspend_state_valid,
	.begin = acpi_suspend_begin,
	.prepare_late = acpi_pm_prepare,
	.enter = acpi_suspend_enter,
	.wake = acpi_pm_finish,
	.end = acpi_pm_end,
};

// ---- hibernation --------------------------------------------------------------------------------

// The head of the FACS: the firmware changes the hardware signature when the machine's
// configuration changed across a power cycle.
struct acpi_facs_head {
	char signature[4];
	u32 length;
	u32 hardware_signature;
};

static const struct acpi_facs_head *facs;
static u32 s4_hardware_signature;

static void acpi_sleep_map_facs(void)
{
	// The 64-bit address wins when the firmware gives both. With no address, a failed mapping or a
	// wrong signature, facs stays NULL and acpi_hibernation_leave skips its comparison.
	u64 phys = acpi_gbl_FADT.Xfacs ? acpi_gbl_FADT.Xfacs : acpi_gbl_FADT.facs;
	const struct acpi_facs_head *f;

	if (!phys)
		return;
	f = (const struct acpi_facs_head *)acpi_os_map_memory(phys, sizeof(*f));
	if (!f)
		return;
	if (memcmp(f->signature, "FACS", 4)) {
		acpi_os_unmap_memory((void *)f, sizeof(*f));
		return;
	}
	facs = f;
	// This copy is ordinary kernel memory and so comes back with the image, while the mapping,
	// kept for good, shows what the firmware holds after the power cycle. Comparing the two
	// reveals a changed configuration.
	s4_hardware_signature = f->hardware_signature;
}

static int acpi_hibernation_begin(void)
{
	if (!nvs_nosave) {
		int error = suspend_nvs_alloc();

		if (error)
			return error;
	}
	acpi_sleep_start(ACPI_STATE_S4);
	return 0;
}

// Interrupts are off; on success the machine is off and this does not return.
static int acpi_hibernation_enter(void)
{
	acpi_status status;

	acpi_flush_caches();
	status = acpi_enter_sleep_state(ACPI_STATE_S4);
	acpi_leave_sleep_state_prep(ACPI_STATE_S4);
	return ACPI_SUCCESS(status) ? 0 : -EFAULT;
}

// First thing in a kernel restored from the image: the boot kernel that loaded it may have left
// the hardware in another mode.
static void acpi_hibernation_leave(void)
{
	// ACPI mode has to be on before the registers are reprogrammed. A differing signature is only
	// reported, because at this point the old kernel has already been replaced by the restored
	// one.
	acpi_enable();
	acpi_leave_sleep_state_prep(ACPI_STATE_S4);
	if (facs && s4_hardware_signature != READ_ONCE(facs->hardware_signature))
		pr_crit("ACPI: Hardware changed while hibernated, success doubtful!\n");
	suspend_nvs_restore();
	acpi_ec_unblock_transactions_early();
}

static void acpi_pm_thaw(void)
{
	// Undoes acpi_pm_freeze when a restore is given up: EC transactions are allowed first, since
	// the GPE handlers that can run next may use them.
	acpi_ec_unblock_transactions();
	acpi_enable_all_runtime_gpes();
}

const struct platform_hibernation_ops acpi_hibernation_ops = {
	.begin = acpi_hibernation_begin,
	.end = acpi_pm_end,
	.pre_snapshot = acpi_pm_prepare,
	.finish = acpi_pm_finish,
	.prepare = acpi_pm_prepare,
	.enter = acpi_hibernation_enter,
	.leave = acpi_hibernation_leave,
	.pre_restore = acpi_pm_freeze,
	.restore_cleanup = acpi_pm_thaw,
};

// Firmware that wants _PTS before the devices are suspended: the preparation moves into begin.
static int acpi_hibernation_begin_old(void)
{
	int error;

	// The lock and the target come last here, so a failed preparation leaves both untouched. As
	// _PTS has run by the time begin returns, pre_snapshot and prepare in the table below merely
	// freeze, and recover points to acpi_pm_finish to undo the preparation.
	acpi_sleep_tts_switch(ACPI_STATE_S4);
	error = acpi_sleep_prepare(ACPI_STATE_S4);
	if (error)
		return error;
	if (!nvs_nosave) {
		error = suspend_nvs_alloc();
		if (error)
			return error;
	}
	acpi_target_sleep_state = ACPI_STATE_S4;
	acpi_scan_lock_acquire();
	acpi_sleep_scan_locked = true;
	return 0;
}

const struct platform_hibernation_ops acpi_hibernation_ops_old = {
	.begin = acpi_hibernation_begin_old,
	.end = acpi_pm_end,
	.pre_snapshot = acpi_pm_pre_suspend,
	.finish = acpi_pm_finish,
	.prepare = acpi_pm_freeze,
	.enter = acpi_hibernation_enter,
	.leave = acpi_hibernation_leave,
	.pre_restore = acpi_pm_freeze,
	.restore_cleanup = acpi_pm_thaw,
	.recover = acpi_pm_finish,
};

static void acpi_sleep_hibernate_setup(void)
{
	if (!acpi_sleep_state_supported(ACPI_STATE_S4))
		return;
	// The choice is made once, so old_suspend_ordering must be set before this call;
	// acpi_sleep_init therefore checks the DMI table first.
	hibernation_set_ops(old_suspend_ordering ? &acpi_hibernation_ops_old
						 : &acpi_hibernation_ops);
	sleep_states[ACPI_STATE_S4] = true;
	if (!nosigcheck)
		acpi_sleep_map_facs();
}

// ---- suspend to idle -------------------------------------------------------------------------------

static unsigned int acpi_sci_wake_irq = ~0u;

static int acpi_freeze_begin(void)
{
	acpi_scan_lock_acquire();
	return 0;
}

static int acpi_freeze_prepare(void)
{
	unsigned int irq;

	// S0 is below or equal to any device's wakeup.sleep_state, so depth excludes no device here.
	// Switching to the wake-up GPEs then silences the runtime ones, and the wait lets work already
	// queued finish.
	acpi_enable_wakeup_devices(ACPI_STATE_S0);
	acpi_enable_all_wakeup_gpes();
	acpi_os_wait_events_complete();
	// ACPI events arrive through the SCI, so its interrupt must be able to wake the machine. The
	// number is remembered only if enable_irq_wake succeeded, which keeps the disable call in
	// acpi_freeze_restore balanced; ~0u stands for none.
	if (acpi_gsi_to_irq(acpi_gbl_FADT.sci_interrupt, &irq) >= 0 && !enable_irq_wake(irq))
		acpi_sci_wake_irq = irq;
	return 0;
}

static void acpi_freeze_restore(void)
{
	acpi_disable_wakeup_devices(ACPI_STATE_S0);
	if (acpi_sci_wake_irq != ~0u) {
		disable_irq_wake(acpi_sci_wake_irq);
		acpi_sci_wake_irq = ~0u;
	}
	acpi_enable_all_runtime_gpes();
}

static void acpi_freeze_end(void)
{
	acpi_scan_lock_release();
}

static const struct platform_freeze_ops acpi_freeze_ops = {
	.begin = acpi_freeze_begin,
	.prepare = acpi_freeze_prepare,
	.restore = acpi_freeze_restore,
	.end = acpi_freeze_end,
};

// ---- power-off ----------------------------------------------------------------------------------

static void acpi_power_off_prepare(void)
{
	// The result is ignored because power-off goes on regardless. Disabling the GPEs afterwards
	// keeps firmware events from running handlers during the shutdown.
	acpi_sleep_prepare(ACPI_STATE_S5);
	acpi_disable_all_gpes();
}

static void acpi_power_off(void)
{
	pr_debug("%s called\n", __func__);
	// Entering S5 must not be interrupted between its register writes. If the entry fails, the
	// function simply returns to its caller with interrupts still off.
	local_irq_disable();
	acpi_enter_sleep_state(ACPI_STATE_S5);
}

static int init_old_suspend_ordering(const struct dmi_system_id *)
{
	old_suspend_ordering = true;
	return 0;
}

static int init_nvs_nosave(const struct dmi_system_id *)
{
	nvs_nosave = true;
	return 0;
}

// The identifier is made by joining adjacent string literals, so v1 and v2 must be literals and
// not pointers. An entry applies when both fields match.
#define SLEEP_QUIRK(fn, f1, v1, f2, v2) { fn, v1 " " v2, { DMI_MATCH(f1, v1), DMI_MATCH(f2, v2) } }
#define SONY_NVS(product) SLEEP_QUIRK(init_nvs_nosave, DMI_SYS_VENDOR, "Sony Corporation", \
				      DMI_PRODUCT_NAME, product)

static const struct dmi_system_id acpisleep_dmi_table[] = {
	SLEEP_QUIRK(init_old_suspend_ordering, DMI_BOARD_VENDOR, "http://www.abit.com.tw/",
		    DMI_BOARD_NAME, "KN9 Series(NF-CK804)"),
	SLEEP_QUIRK(init_old_suspend_ordering, DMI_SYS_VENDOR, "Hewlett-Packard",
		    DMI_PRODUCT_NAME, "HP xw4600 Workstation"),
	SLEEP_QUIRK(init_old_suspend_ordering, DMI_BOARD_VENDOR, "ASUSTek Computer INC.",
		    DMI_BOARD_NAME, "M2N8L"),
	SLEEP_QUIRK(init_old_suspend_ordering, DMI_BOARD_VENDOR,
		    "Matsushita Electric Industrial Co.,Ltd.", DMI_BOARD_NAME, "CF51-2L"),
	SLEEP_QUIRK(init_old_suspend_ordering, DMI_BOARD_VENDOR, "ASUSTeK Computer INC.",
		    DMI_BOARD_NAME, "A8N-SLI DELUXE"),
	SLEEP_QUIRK(init_old_suspend_ordering, DMI_BOARD_VENDOR, "ASUSTeK Computer INC.",
		    DMI_BOARD_NAME, "A8N-SLI Premium"),
	SONY_NVS("VGN-FW41E_H"), SONY_NVS("VGN-FW21E"), SONY_NVS("VGN-FW21M"),
	SONY_NVS("VPCEB17FX"), SONY_NVS("VGN-SR11M"), SONY_NVS("VPCEB1Z1E"),
	SONY_NVS("VGN-NW130D"), SONY_NVS("VPCCW29FX"), SONY_NVS("VGN-SR26GN_P"),
	SONY_NVS("VPCEB1S1E"), SONY_NVS("VGN-FW520F"),
	SLEEP_QUIRK(init_nvs_nosave, DMI_SYS_VENDOR, "Everex Systems, Inc.", DMI_PRODUCT_NAME,
		    "Everex StepNote Series"),
	SLEEP_QUIRK(init_nvs_nosave, DMI_SYS_VENDOR, "AVERATEC", DMI_PRODUCT_NAME, "1000 Series"),
	SLEEP_QUIRK(init_nvs_nosave, DMI_SYS_VENDOR, "ASUSTeK Computer Inc.", DMI_PRODUCT_NAME,
		    "K54C"),
	SLEEP_QUIRK(init_nvs_nosave, DMI_SYS_VENDOR, "ASUSTeK Computer Inc.", DMI_PRODUCT_NAME,
		    "K54HR"),
	{}
};

int acpi_sleep_init(void)
{
	char supported[ACPI_STATE_S5 * 3 + 1] = "";
	char *p = supported;

	int year = 0, month = 0, day = 0;

	// Newer firmware keeps its NVS memory across S3 itself.
	if (dmi_get_date(DMI_BIOS_DATE, &year, &month, &day) && year > 2011)
		nvs_nosave_s3 = true;
	// The callbacks set old_suspend_ordering and nvs_nosave, which the hook set-up below and the
	// begin hooks rely on. The spellings of a vendor differ between entries since they must match
	// what the firmware reports.
	dmi_check_system(acpisleep_dmi_table);
	sleep_states[ACPI_STATE_S0] = true;
	for (u8 i = ACPI_STATE_S1; i <= ACPI_STATE_S3; i++)
		if (acpi_sleep_state_supported(i))
			sleep_states[i] = true;
	suspend_set_ops(&acpi_suspend_ops);
	freeze_set_ops(&acpi_freeze_ops);
	acpi_sleep_hibernate_setup();
	// The power-off hooks are installed only when S5 can be entered; otherwise whatever
	// pm_power_off held before stays in place.
	if (acpi_sleep_state_supported(ACPI_STATE_S5)) {
		sleep_states[ACPI_STATE_S5] = true;
		pm_power_off_prepare = acpi_power_off_prepare;
		pm_power_off = acpi_power_off;
	}
	for (int i = ACPI_STATE_S0; i <= ACPI_STATE_S5; i++)
		if (sleep_states[i])
			p += sprintf(p, " S%d", i);
	pr_info("ACPI: (supports%s)\n", supported);
	register_reboot_notifier(&tts_notifier);
	return 0;
}
