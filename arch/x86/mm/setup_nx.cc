// The no-execute bit: whether entries may carry it, chosen once at boot.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/pgtable.h>
#include <asm/processor.h>

// Everything but no-execute and global until the processor has been asked.
pteval_t __supported_pte_mask = 0x7FFFFFFFFFFFFEFFULL;
int disable_nx;

// Whether the processor has NX. The boot entry enabled EFER.NXE on the same answer, so an entry
// carrying the bit never faults as reserved.
static bool cpu_has_nx(void)
{
	unsigned int a = 0x80000000, b, c = 0, d;

	if (boot_cpu_data.cpuid_level < 0)
		return false;
	native_cpuid(&a, &b, &c, &d);
	if (a < 0x80000001 || a > 0x8000ffff)
		return false;
	a = 0x80000001;
	c = 0;
	native_cpuid(&a, &b, &c, &d);
	return (d >> 20) & 1;
}

static int __init noexec_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		disable_nx = 0;
	} else if (!strncmp(str, "off", 3)) {
		disable_nx = 1;
	}
	x86_configure_nx();
	return 0;
}
early_param("noexec", noexec_setup);

void x86_configure_nx(void)
{
	if (cpu_has_nx() && !disable_nx)
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

void __init x86_report_nx(void)
{
	if (!cpu_has_nx()) {
		printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
	} else if (disable_nx) {
		printk(KERN_INFO "NX (Execute Disable) protection: disabled by kernel command line option\n");
	} else {
		printk(KERN_INFO "NX (Execute Disable) protection: active\n");
	}
}
