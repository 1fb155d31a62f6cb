// Firmware weaknesses the EFI platform code works around: a variable store that fails (and may
// brick the machine) once nearly full, and platforms whose only reset and power-off are EFI's.
#include <norvo/efi.h>
#include <norvo/slab.h>
#include <norvo/acpi.h>
#include <norvo/init.h>
#include <norvo/kernel.h>

// Below this much free space some firmware stops collecting garbage and refuses to boot.
#define EFI_MIN_RESERVE 5120

static const efi_char16_t efi_dummy_name[6] = { 'D', 'U', 'M', 'M', 'Y', 0 };

bool efi_no_storage_paranoia;

static int __init setup_storage_paranoia(char *)
{
	efi_no_storage_paranoia = true;
	return 0;
}
early_param("efi_no_storage_paranoia", setup_storage_paranoia);

#define DUMMY_ATTRS (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | \
		     EFI_VARIABLE_RUNTIME_ACCESS)

void efi_delete_dummy_variable(void)
{
	efi_guid_t guid = EFI_DUMMY_GUID;

	efi.set_variable((efi_char16_t *)efi_dummy_name, &guid, DUMMY_ATTRS, 0, nullptr);
}

// Whether a non-volatile write of `size` bytes may go ahead. The free space is compared in 64
// bits: a write larger than what is left must not wrap into a large remainder.
efi_status_t efi_query_variable_store(u32 attributes, unsigned long size)
{
	efi_status_t status;
	u64 storage_size, remaining_size, max_size;

	if (!(attributes & EFI_VARIABLE_NON_VOLATILE))
		return EFI_SUCCESS;
	status = efi.query_variable_info(attributes, &storage_size, &remaining_size, &max_size);
	if (status != EFI_SUCCESS)
		return status;
	if (remaining_size < size + (u64)EFI_MIN_RESERVE && !efi_no_storage_paranoia) {
		// A write larger than the free space fails, and makes the firmware collect garbage.
		unsigned long dummy_size = (unsigned long)remaining_size + 1024;
		void *dummy = kzalloc(dummy_size, GFP_ATOMIC);
		efi_guid_t guid = EFI_DUMMY_GUID;

		if (!dummy)
			return EFI_OUT_OF_RESOURCES;
		status = efi.set_variable((efi_char16_t *)efi_dummy_name, &guid, DUMMY_ATTRS,
					  dummy_size, dummy);
		if (status == EFI_SUCCESS)
			efi_delete_dummy_variable();
		kfree(dummy);
		status = efi.query_variable_info(attributes, &storage_size, &remaining_size,
						 &max_size);
		if (status != EFI_SUCCESS)
			return status;
		if (remaining_size < size + (u64)EFI_MIN_RESERVE)
			return EFI_OUT_OF_RESOURCES;
	}
	return EFI_SUCCESS;
}

static bool acpi_gbl_reduced_hardware(void)
{
	return !acpi_disabled && (acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED);
}

// Hardware-reduced ACPI platforms have no reset register or keyboard controller to fall back on.
bool efi_reboot_required(void)
{
	if (!acpi_gbl_reduced_hardware())
		return false;
	efi_reboot_quirk_mode = EFI_RESET_WARM;
	return true;
}

bool efi_poweroff_required(void)
{
	return acpi_gbl_reduced_hardware();
}
