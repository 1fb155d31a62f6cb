// The ACPI power-management interfaces: power resources (drivers/acpi/power.cc), device power
// states and wake-up (device_pm.cc), system sleep and NVS (sleep.cc, nvs.cc), the reset register
// (reboot.cc) and the embedded controller (ec.cc). Included by acpi_bus.h.
#pragma once

struct acpi_device;
struct device;
struct work_struct;

// System sleep states beside the two acpi_bus.h names for _PRW.
#define ACPI_STATE_S0 0
#define ACPI_STATE_S1 1
#define ACPI_STATE_S2 2
#define ACPI_STATE_S3 3

extern "C" {
// ---- power resources ------------------------------------------------------------------------
int acpi_add_power_resource(acpi_handle handle);
int acpi_extract_power_resources(const union acpi_object *package, unsigned int start,
				 struct list_head *list);
void acpi_power_resources_list_free(struct list_head *list);
int acpi_power_get_inferred_state(struct acpi_device *adev, int *state);
int acpi_power_on_resources(struct acpi_device *adev, int state);
int acpi_power_transition(struct acpi_device *adev, int state);
int acpi_power_wakeup_list_init(struct list_head *list, int *system_level);
int acpi_device_sleep_wake(struct acpi_device *adev, int enable, int sleep_state, int dev_state);
int acpi_enable_wakeup_device_power(struct acpi_device *adev, int sleep_state);
int acpi_disable_wakeup_device_power(struct acpi_device *adev);
void acpi_power_add_remove_device(struct acpi_device *adev, bool add);
void acpi_resume_power_resources(void);

// ---- device power states ----------------------------------------------------------------------
const char *acpi_power_state_string(int state);
int acpi_device_set_power(struct acpi_device *adev, int state);
int acpi_bus_set_power(acpi_handle handle, int state);
int acpi_device_get_power(struct acpi_device *adev, int *state);
int acpi_bus_init_power(struct acpi_device *adev);
int acpi_device_update_power(struct acpi_device *adev, int *state_p);
int acpi_bus_update_power(acpi_handle handle, int *state_p);
void acpi_device_fix_up_power(struct acpi_device *adev);
bool acpi_bus_power_manageable(acpi_handle handle);
bool acpi_bus_can_wakeup(acpi_handle handle);
// The D-states adev may be in while the machine is in system state S (d_min..d_max).
int acpi_dev_pm_get_state(struct device *dev, struct acpi_device *adev, u32 target_state,
			  int *d_min_p, int *d_max_p);
int acpi_device_wakeup(struct acpi_device *adev, u32 target_state, bool enable);
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in);
int acpi_pm_device_run_wake(struct device *phys_dev, bool enable);
int acpi_pm_device_sleep_wake(struct device *dev, bool enable);
// What a wake notification's work runs on: `dev` is the device the notifier was added for.
struct acpi_device_wakeup_context {
	struct work_struct work;
	struct device *dev;
};

acpi_status acpi_add_pm_notifier(struct acpi_device *adev, struct device *dev,
				 void (*work_func)(struct work_struct *work));
acpi_status acpi_remove_pm_notifier(struct acpi_device *adev);
int acpi_dev_pm_attach(struct device *dev, bool power_on);
int acpi_dev_runtime_suspend(struct device *dev);
int acpi_dev_runtime_resume(struct device *dev);
int acpi_dev_suspend_late(struct device *dev);
int acpi_dev_resume_early(struct device *dev);

// ---- system sleep -------------------------------------------------------------------------------
u32 acpi_target_system_state(void);
bool acpi_sleep_state_supported(u8 sleep_state);
int acpi_sleep_init(void);
void acpi_wakeup_device_init(void);
void acpi_enable_wakeup_devices(u8 sleep_state);
void acpi_disable_wakeup_devices(u8 sleep_state);
void acpi_nvs_nosave(void);
void acpi_nvs_nosave_s3(void);
void acpi_old_suspend_ordering(void);
void acpi_no_s4_hw_signature(void);
int acpi_nvs_register(u64 start, u64 size);
int acpi_nvs_for_each_region(int (*func)(u64, u64, void *), void *data);
int suspend_nvs_alloc(void);
void suspend_nvs_free(void);
int suspend_nvs_save(void);
void suspend_nvs_restore(void);
void acpi_reboot(void);
// The bus-0 function and register of a PCI-space reset register; -EINVAL when it names none.
int acpi_reset_pci_target(u64 address, unsigned int *devfn, int *reg);

// ---- embedded controller ------------------------------------------------------------------------
int ec_read(u8 addr, u8 *val);
int ec_write(u8 addr, u8 val);
int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata,
		   unsigned rdata_len);
acpi_handle ec_get_handle(void);
int acpi_ec_ecdt_probe(void);
int acpi_boot_ec_enable(void);
int acpi_ec_init(void);
void acpi_ec_block_transactions(void);
void acpi_ec_unblock_transactions(void);
void acpi_ec_unblock_transactions_early(void);
}
