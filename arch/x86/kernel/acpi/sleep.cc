// The architecture's side of S3: the wake-up header of the real-mode image filled from the
// running CPU before the machine sleeps, the low-level entry the ACPI sleep code calls, and the
// "acpi_sleep=" option with its real-mode flags.
//
// Runs on the boot CPU with interrupts off and the other CPUs offline (the suspend core
// arranges it); the header and saved_magic belong to that one caller.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <acpi/acpixf.h>
#include <acpi/acpi_pm.h>
#include <asm/acpi.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/sleep.h>

unsigned long acpi_realmode_flags;
int (*acpi_suspend_lowlevel)(void) = x86_acpi_suspend_lowlevel;

unsigned long acpi_get_wakeup_address(void)
{
	return real_mode_header ? real_mode_header->wakeup_start : 0;
}

asmlinkage acpi_status x86_acpi_enter_sleep_state(u8 state)
{
	return acpi_enter_sleep_state(state);
}

int acpi_fill_wakeup_header(struct wakeup_header *header)
{
	struct desc_ptr gdt;
	u64 msr;

	if (header->signature != WAKEUP_HEADER_SIGNATURE) {
		pr_err("wakeup header does not match\n");
		return -EINVAL;
	}
	header->video_mode = saved_video_mode;
	header->pmode_behavior = 0;

	store_gdt(&gdt);
	header->pmode_gdt = (u64)gdt.address << 16 | gdt.size;

	// The wake-up code writes back only what this CPU let itself be written now.
	if (!rdmsrl_safe(MSR_EFER, &msr)) {
		header->pmode_efer_low = (u32)msr;
		header->pmode_efer_high = (u32)(msr >> 32);
		if (!wrmsr_safe(MSR_EFER, (u32)msr, (u32)(msr >> 32)))
			header->pmode_behavior |= 1 << WAKEUP_BEHAVIOR_RESTORE_EFER;
	}
	header->pmode_cr0 = (u32)read_cr0();
	if (boot_cpu_data.cpuid_level >= 0) {
		header->pmode_cr4 = (u32)read_cr4();
		header->pmode_behavior |= 1 << WAKEUP_BEHAVIOR_RESTORE_CR4;
	}
	if (!rdmsrl_safe(MSR_IA32_MISC_ENABLE, &msr)) {
		header->pmode_misc_en_low = (u32)msr;
		header->pmode_misc_en_high = (u32)(msr >> 32);
		if (!wrmsr_safe(MSR_IA32_MISC_ENABLE, (u32)msr, (u32)(msr >> 32)))
			header->pmode_behavior |= 1 << WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE;
	}
	header->realmode_flags = (u32)acpi_realmode_flags;
	header->real_magic = 0x12345678;
	header->pmode_entry = (u32)(unsigned long)wakeup_pmode_return;
	// Maps the real-mode area where it lies as well as the kernel: the wake-up code runs on
	// from its own address once paging is on.
	header->pmode_cr3 = (u32)__pa(initial_page_table);
	return 0;
}

int x86_acpi_suspend_lowlevel(void)
{
	int error;

	if (!real_mode_header || !real_mode_header->wakeup_header) {
		pr_err("wakeup header does not match\n");
		return -EINVAL;
	}
	error = acpi_fill_wakeup_header(
		(struct wakeup_header *)__va(real_mode_header->wakeup_header));
	if (error)
		return error;
	saved_magic = 0x12345678;
	// A sleep the firmware refused comes back through the same restore path with its status.
	return do_suspend_lowlevel() ? -EFAULT : 0;
}

// Words are compared by their beginning, as the option has always been read: "nonvs_s3" is
// also "nonvs".
void acpi_sleep_parse(const char *str, unsigned long *flags, unsigned int *calls)
{
	static const struct {
		const char *word;
		unsigned long flag;
		unsigned int call;
	} words[] = {
		{ "s3_bios", 1, 0 },
		{ "s3_mode", 2, 0 },
		{ "s3_beep", 4, 0 },
		{ "s4_nohwsig", 0, ACPI_SLEEP_NO_S4_HWSIG },
		{ "nonvs", 0, ACPI_SLEEP_NVS_NOSAVE },
		{ "nonvs_s3", 0, ACPI_SLEEP_NVS_NOSAVE_S3 },
		{ "old_ordering", 0, ACPI_SLEEP_OLD_ORDERING },
	};

	while (str && *str) {
		for (const auto &w : words) {
			if (!strncmp(str, w.word, strlen(w.word))) {
				*flags |= w.flag;
				*calls |= w.call;
			}
		}
		str = strchr(str, ',');
		if (str)
			str += 1 + strspn(str + 1, " \t");
	}
}

static int __init acpi_sleep_setup(char *str)
{
	unsigned int calls = 0;

	acpi_sleep_parse(str, &acpi_realmode_flags, &calls);
	if (calls & ACPI_SLEEP_NO_S4_HWSIG)
		acpi_no_s4_hw_signature();
	if (calls & ACPI_SLEEP_NVS_NOSAVE)
		acpi_nvs_nosave();
	if (calls & ACPI_SLEEP_NVS_NOSAVE_S3)
		acpi_nvs_nosave_s3();
	if (calls & ACPI_SLEEP_OLD_ORDERING)
		acpi_old_suspend_ordering();
	return 1;
}
__setup("acpi_sleep=", acpi_sleep_setup);
