// What the kernel calls in the interpreter layer (platform/acpica/): the namespace, evaluation,
// notify and address-space handlers, table loading and the _OSI interface list. Every call may
// sleep; none may be made from interrupt context.
#pragma once
#include <acpi/actypes.h>

extern "C" {
#define ACPI_CA_VERSION 0x20150410

// Creates the root namespace; idempotent.
acpi_status acpi_initialize_subsystem(void);

// Loads a definition block (DSDT or SSDT bytes, header included). The bytes are copied: the
// caller may free its table afterwards.
acpi_status acpi_load_table(const struct acpi_table_header *table);
// Unloads the definition block that created `object` together with everything it defined. The
// caller guarantees that no evaluation of its objects is in flight and drops its handles.
acpi_status acpi_unload_parent_table(acpi_handle object);

acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle);
acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out_handle);
acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type);
acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret_path_ptr);
acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
				 acpi_handle *out_handle);
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
				acpi_walk_callback descending_callback,
				acpi_walk_callback ascending_callback, void *context,
				void **return_value);
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
			     void **return_value);
acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data);
acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler);
acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data);
acpi_status acpi_get_data_full(acpi_handle object, acpi_object_handler handler, void **data,
			       void (*callback)(void *));

acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname,
				 struct acpi_object_list *parameter_objects,
				 struct acpi_buffer *return_object_buffer);
acpi_status acpi_evaluate_object_typed(acpi_handle object, const char *pathname,
				       struct acpi_object_list *external_params,
				       struct acpi_buffer *return_buffer,
				       acpi_object_type return_type);
acpi_status acpi_get_object_info(acpi_handle object, struct acpi_device_info **return_buffer);

acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type,
					acpi_notify_handler handler, void *context);
acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type,
				       acpi_notify_handler handler);
acpi_status acpi_install_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
					       acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle device, acpi_adr_space_type space_id,
					      acpi_adr_space_handler handler);

acpi_status acpi_install_interface(const char *interface_name);
acpi_status acpi_remove_interface(const char *interface_name);
acpi_status acpi_update_interfaces(u8 action);
acpi_status acpi_install_interface_handler(acpi_interface_handler handler);

// How many operation regions of the space overlap [address, address + length); each one is
// reported when warn is set.
u32 acpi_check_address_range(acpi_adr_space_type space_id, acpi_physical_address address,
			     acpi_size length, u8 warn);

// Decodes a _PLD buffer of at least 16 bytes into a record the caller kfrees.
acpi_status acpi_decode_pld_buffer(const u8 *in_buffer, acpi_size length,
				   struct acpi_pld_info **return_buffer);

const char *acpi_format_exception(acpi_status exception);
// Prints "ACPI Exception: <status name>, <message>" at error level.
void acpi_exception(const char *module_name, u32 line_number, acpi_status status,
		    const char *format, ...) __attribute__((format(printf, 4, 5)));

// ---- start-up ----
// Loads the DSDT and the secondary tables the table manager listed, each one into the namespace.
// A secondary table that fails is reported and left out; a DSDT that fails fails the whole.
acpi_status acpi_load_tables(void);
// Puts the machine into ACPI mode and sets up events and the SCI; `flags` leaves steps out.
acpi_status acpi_enable_subsystem(u32 flags);
// Puts the machine into ACPI mode (again, after an image was restored); a no-op when it is.
acpi_status acpi_enable(void);
// Runs the devices' _INI methods where their _STA says they are there.
acpi_status acpi_initialize_objects(u32 flags);
// Removes the SCI handler and forgets the event set-up.
acpi_status acpi_terminate(void);

// The firmware's global lock, shared with AML's \_GL_; timeout in ms (0xFFFF: for ever).
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);

// ---- fixed events and GPEs ----
// GPEs of the FADT's blocks take a NULL gpe_device.
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status);
acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler);
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number,
				acpi_event_status *event_status);
acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type,
				     acpi_gpe_handler address, void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number,
				    acpi_gpe_handler address);
acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 gpe_number);
// Enables every GPE that has a method and is not for wake-up only; once, after the scan.
acpi_status acpi_update_all_gpes(void);
// The number of GPEs the FADT's blocks hold.
u32 acpi_current_gpe_count(void);
// The SCI's handler: fixed events first, then the GPE blocks. Interrupt context.
u32 acpi_ev_sci_handler(void *context);

// ---- sleep states and reset ----
// The sleep types of \_Sx_ (each 0-7).
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *typ_a, u8 *typ_b);
// _PTS (and _SST) before entering; entering (interrupts off); S5 does not return.
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
acpi_status acpi_enter_sleep_state(u8 sleep_state);
acpi_status acpi_set_firmware_waking_vector(u32 physical_address, u64 physical_address64);
// After waking: S0 types back, then _WAK.
acpi_status acpi_leave_sleep_state_prep(u8 sleep_state);
acpi_status acpi_leave_sleep_state(u8 sleep_state);
// Every GPE off in the hardware, with its status cleared; the references stay.
acpi_status acpi_disable_all_gpes(void);
// Only the GPEs marked for wake on in the hardware; the runtime ones back afterwards.
acpi_status acpi_enable_all_wakeup_gpes(void);
acpi_status acpi_enable_all_runtime_gpes(void);
// Writes the FADT reset value to its register in I/O or memory space.
acpi_status acpi_reset(void);

// Option flags the kernel sets before loading tables.
extern u8 acpi_gbl_create_osi_method;
extern u8 acpi_gbl_permanent_mmap;
extern u8 acpi_gbl_disable_ssdt_table_install;
extern u8 acpi_gbl_enable_interpreter_slack;
extern u8 acpi_gbl_disable_auto_repair;
extern u8 acpi_gbl_auto_serialize_methods;
// The interpreter's start-up state: namespace loaded, ACPI mode entered, SCI installed.
extern u8 acpi_gbl_namespace_loaded;
extern u8 acpi_gbl_events_initialized;
}
