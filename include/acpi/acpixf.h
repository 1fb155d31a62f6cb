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

const char *acpi_format_exception(acpi_status exception);
// Prints "ACPI Exception: <status name>, <message>" at error level.
void acpi_exception(const char *module_name, u32 line_number, acpi_status status,
		    const char *format, ...) __attribute__((format(printf, 4, 5)));

// Option flags the kernel sets before loading tables.
extern u8 acpi_gbl_create_osi_method;
extern u8 acpi_gbl_permanent_mmap;
}
