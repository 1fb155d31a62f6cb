// The OS services the interpreter layer calls back (platform/acpica/osl.cc): hardware access,
// synchronisation, time and deferred work. Only the services the interpreter uses exist yet.
#pragma once
#include <acpi/actypes.h>

extern "C" {
acpi_status acpi_os_read_port(acpi_io_address port, u32 *value, u32 width);
acpi_status acpi_os_write_port(acpi_io_address port, u32 value, u32 width);
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value,
					   u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value,
					    u32 width);

acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, acpi_semaphore *out_handle);
acpi_status acpi_os_delete_semaphore(acpi_semaphore handle);
acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout);
acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units);
acpi_status acpi_os_create_lock(acpi_spinlock *out_handle);
void acpi_os_delete_lock(acpi_spinlock handle);
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock lockp);
void acpi_os_release_lock(acpi_spinlock lockp, acpi_cpu_flags flags);

void acpi_os_sleep(u64 ms);
void acpi_os_stall(u32 us);
u64 acpi_os_get_timer(void);

acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function, void *context);
// Waits until the notify and general deferred work queued so far has run.
void acpi_os_wait_events_complete(void);
acpi_status acpi_os_initialize1(void);

void acpi_os_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
acpi_status acpi_os_signal(u32 function, void *info);
#define ACPI_SIGNAL_FATAL 0

acpi_status acpi_os_predefined_override(const char *init_val, const char **new_val);
acpi_status acpi_os_table_override(struct acpi_table_header *existing,
				   struct acpi_table_header **new_table);
}

extern "C" {
// The SCI: only the FADT's interrupt can be installed, once.
acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler handler);
// The mapping cache: one counted mapping per range once the permanent phase has begun, the
// boot-time mapper before.
void __iomem *acpi_os_map_iomem(u64 phys, size_t size);
void acpi_os_unmap_iomem(void __iomem *virt, size_t size);
// An existing mapping covering the range, with a reference taken; NULL when there is none.
void __iomem *acpi_os_get_iomem(u64 phys, size_t size);
// The same without a reference or the mutex: for readers inside an RCU read section.
void __iomem *acpi_os_map_vaddr_lookup(u64 phys, size_t size);
struct acpi_generic_address;
int acpi_os_map_generic_address(struct acpi_generic_address *gas);
void acpi_os_unmap_generic_address(struct acpi_generic_address *gas);
acpi_status acpi_os_initialize(void);
// The platform's hooks before the sleep registers are written.
void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl));
void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b));
acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
acpi_status acpi_os_terminate(void);
// Counted by the SCI's own handler.
extern u32 acpi_irq_handled;
extern u32 acpi_irq_not_handled;
}
