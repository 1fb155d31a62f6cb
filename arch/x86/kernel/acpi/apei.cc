// The architecture's side of the hardware error sources: corrected machine checks that the
// firmware wants to see first, and memory errors reported by firmware.
#include <acpi/hest.h>
#include <asm/mce.h>
#include <norvo/printk.h>

int arch_apei_enable_cmcff(struct acpi_hest_header *hest_hdr, void *)
{
	struct acpi_hest_ia_corrected *cmc = (struct acpi_hest_ia_corrected *)hest_hdr;
	struct acpi_hest_ia_error_bank *mc_bank;

	if (hest_hdr->type != ACPI_HEST_TYPE_IA32_CORRECTED_CHECK)
		return 0;
	if (!cmc->enabled)
		return 0;
	// Only the first enabled entry counts; without the flag or banks the system keeps them.
	if (!(cmc->flags & ACPI_HEST_FIRMWARE_FIRST) || !cmc->num_hardware_banks)
		return 1;
	pr_info("HEST: Enabling Firmware First mode for corrected errors.\n");
	mc_bank = (struct acpi_hest_ia_error_bank *)(cmc + 1);
	for (int i = 0; i < cmc->num_hardware_banks; i++, mc_bank++)
		mce_disable_bank(mc_bank->bank_number);
	return 1;
}

// The machine-check code keeps its own view of the section's start (mce-internal.h).
extern "C" void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err);

void arch_apei_report_mem_error(int sev, struct cper_sec_mem_err *mem_err)
{
	apei_mce_report_mem_error(sev, mem_err);
}
