// The kernel's only way into the firmware's runtime services: one call at a time on the whole
// machine, interrupts off on the calling CPU, the floating-point state saved around it (firmware
// may use the vector registers), and reset and power-off through ResetSystem.
#include <norvo/efi.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/spinlock.h>
#include <asm/fpu/internal.h>
#include <asm/mc146818rtc.h>

static DEFINE_SPINLOCK(efi_runtime_lock);

// Platform code may force the reset type of every reboot; -1 leaves it to the reboot mode.
int efi_reboot_quirk_mode = -1;

// The firmware is reached through the system table each time: a test (or the switch to virtual
// mode) may replace the table.
static inline efi_runtime_services_t *rt(void)
{
	return efi.systab->runtime;
}

static bool efi_fpu_begin(void)
{
	if (!irq_fpu_usable()) {
		pr_warn_once("efi: runtime call where the FPU state cannot be saved\n");
		return false;
	}
	kernel_fpu_begin();
	return true;
}

static void efi_fpu_end(bool saved)
{
	if (saved)
		kernel_fpu_end();
}

// The services of UEFI 2.0 and later are not in older firmware's table.
static bool efi_rt_has_2_0(void)
{
	return efi.runtime_version >= 0x00020000;
}

#define efi_call_virt(f, ...)                                                               \
	({                                                                                   \
		unsigned long flags__;                                                       \
		spin_lock_irqsave(&efi_runtime_lock, flags__);                               \
		bool fpu__ = efi_fpu_begin();                                                \
		efi_status_t status__ = rt()->f(__VA_ARGS__);                                \
		efi_fpu_end(fpu__);                                                          \
		spin_unlock_irqrestore(&efi_runtime_lock, flags__);                          \
		status__;                                                                    \
	})

// The clock services share the CMOS clock's registers with the kernel's own driver.
#define efi_call_virt_rtc(f, ...)                                                           \
	({                                                                                   \
		unsigned long flags__;                                                       \
		spin_lock_irqsave(&rtc_lock, flags__);                                       \
		spin_lock(&efi_runtime_lock);                                                \
		bool fpu__ = efi_fpu_begin();                                                \
		efi_status_t status__ = rt()->f(__VA_ARGS__);                                \
		efi_fpu_end(fpu__);                                                          \
		spin_unlock(&efi_runtime_lock);                                              \
		spin_unlock_irqrestore(&rtc_lock, flags__);                                  \
		status__;                                                                    \
	})

static efi_status_t virt_efi_get_time(efi_time_t *tm, efi_time_cap_t *tc)
{
	return efi_call_virt_rtc(get_time, tm, tc);
}

static efi_status_t virt_efi_set_time(efi_time_t *tm)
{
	return efi_call_virt_rtc(set_time, tm);
}

static efi_status_t virt_efi_get_wakeup_time(efi_bool_t *enabled, efi_bool_t *pending,
					     efi_time_t *tm)
{
	return efi_call_virt_rtc(get_wakeup_time, enabled, pending, tm);
}

static efi_status_t virt_efi_set_wakeup_time(efi_bool_t enabled, efi_time_t *tm)
{
	return efi_call_virt_rtc(set_wakeup_time, enabled, tm);
}

static efi_status_t virt_efi_get_variable(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
					  unsigned long *data_size, void *data)
{
	return efi_call_virt(get_variable, name, vendor, attr, data_size, data);
}

static efi_status_t virt_efi_get_next_variable(unsigned long *name_size, efi_char16_t *name,
					       efi_guid_t *vendor)
{
	return efi_call_virt(get_next_variable, name_size, name, vendor);
}

static efi_status_t virt_efi_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
					  unsigned long data_size, void *data)
{
	return efi_call_virt(set_variable, name, vendor, attr, data_size, data);
}

// For writers that must not spin (a store written during a crash): a busy firmware is an answer.
static efi_status_t virt_efi_set_variable_nonblocking(efi_char16_t *name, efi_guid_t *vendor,
						      u32 attr, unsigned long data_size,
						      void *data)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!spin_trylock(&efi_runtime_lock)) {
		local_irq_restore(flags);
		return EFI_NOT_READY;
	}
	bool fpu = efi_fpu_begin();
	efi_status_t status = rt()->set_variable(name, vendor, attr, data_size, data);
	efi_fpu_end(fpu);
	spin_unlock_irqrestore(&efi_runtime_lock, flags);
	return status;
}

static efi_status_t virt_efi_get_next_high_mono_count(u32 *count)
{
	return efi_call_virt(get_next_high_mono_count, count);
}

static void virt_efi_reset_system(int reset_type, efi_status_t status, unsigned long data_size,
				  efi_char16_t *data)
{
	unsigned long flags;

	spin_lock_irqsave(&efi_runtime_lock, flags);
	bool fpu = efi_fpu_begin();
	rt()->reset_system(reset_type, status, data_size, data);
	efi_fpu_end(fpu);
	spin_unlock_irqrestore(&efi_runtime_lock, flags);
}

static efi_status_t virt_efi_query_variable_info(u32 attr, u64 *storage_space,
						 u64 *remaining_space, u64 *max_variable_size)
{
	if (!efi_rt_has_2_0())
		return EFI_UNSUPPORTED;
	return efi_call_virt(query_variable_info, attr, storage_space, remaining_space,
			     max_variable_size);
}

static efi_status_t virt_efi_update_capsule(efi_capsule_header_t **capsules, unsigned long count,
					    unsigned long sg_list)
{
	if (!efi_rt_has_2_0())
		return EFI_UNSUPPORTED;
	return efi_call_virt(update_capsule, capsules, count, sg_list);
}

static efi_status_t virt_efi_query_capsule_caps(efi_capsule_header_t **capsules,
						unsigned long count, u64 *max_size,
						int *reset_type)
{
	if (!efi_rt_has_2_0())
		return EFI_UNSUPPORTED;
	return efi_call_virt(query_capsule_caps, capsules, count, max_size, reset_type);
}

void efi_native_runtime_setup(void)
{
	efi.get_time = virt_efi_get_time;
	efi.set_time = virt_efi_set_time;
	efi.get_wakeup_time = virt_efi_get_wakeup_time;
	efi.set_wakeup_time = virt_efi_set_wakeup_time;
	efi.get_variable = virt_efi_get_variable;
	efi.get_next_variable = virt_efi_get_next_variable;
	efi.set_variable = virt_efi_set_variable;
	efi.set_variable_nonblocking = virt_efi_set_variable_nonblocking;
	efi.get_next_high_mono_count = virt_efi_get_next_high_mono_count;
	efi.reset_system = virt_efi_reset_system;
	efi.query_variable_info = virt_efi_query_variable_info;
	efi.update_capsule = virt_efi_update_capsule;
	efi.query_capsule_caps = virt_efi_query_capsule_caps;
}

// Returns only when the firmware did not reset: the caller's next method runs then.
void efi_reboot(enum reboot_mode reboot_mode, const char *)
{
	int efi_mode;

	if (!efi_enabled(EFI_RUNTIME_SERVICES))
		return;
	switch (reboot_mode) {
	case REBOOT_WARM:
	case REBOOT_SOFT:
		efi_mode = EFI_RESET_WARM;
		break;
	default:
		efi_mode = EFI_RESET_COLD;
		break;
	}
	if (efi_reboot_quirk_mode != -1)
		efi_mode = efi_reboot_quirk_mode;
	efi.reset_system(efi_mode, EFI_SUCCESS, 0, nullptr);
}

void efi_power_off(void)
{
	efi.reset_system(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
}

static int __init efi_shutdown_init(void)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES))
		return -ENODEV;
	if (efi_poweroff_required())
		pm_power_off = efi_power_off;
	return 0;
}
late_initcall(efi_shutdown_init);
