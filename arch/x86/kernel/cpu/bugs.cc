// The boot-time CPU checks: the full identification of the boot CPU, the oldest-CPU refusal,
// code patching for the identified features, and the Pentium FDIV test.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/init.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/alternative.h>
#include <asm/fpu/internal.h>
#include "../traps_internal.h"
#include <norvo/bug.h>
#include <norvo/panic.h>
#include <norvo/utsname.h>

// The operands, as doubles, of the division the flawed Pentiums got wrong.
static const u64 fdiv_x = 0x4150017ec0000000ull; /* 4195835.0 */
static const u64 fdiv_y = 0x4147ffff80000000ull; /* 3145727.0 */

static void __init check_fpu(void)
{
	s32 fdiv_bug;

	WARN_ON_ONCE(!irq_fpu_usable());
	kernel_fpu_begin();
	// x - (x / y) * y is exactly 0 on a correct FPU.
	asm volatile("fninit\n\t"
		     "fldl %1\n\t"
		     "fdivl %2\n\t"
		     "fmull %2\n\t"
		     "fldl %1\n\t"
		     "fsubp %%st, %%st(1)\n\t"
		     "fistpl %0\n\t"
		     "fwait\n\t"
		     "fninit"
		     : "=m"(fdiv_bug)
		     : "m"(fdiv_x), "m"(fdiv_y));
	kernel_fpu_end();
	if (fdiv_bug) {
		set_cpu_bug(&boot_cpu_data, X86_BUG_FDIV);
		pr_warn("Hmm, FPU with FDIV bug\n");
	}
}

void __init check_bugs(void)
{
	identify_boot_cpu();
	if (boot_cpu_data.x86 < 4)
		panic("Kernel requires i486+ for 'invlpg' and other features");
	// The machine name tells programs the processor class: "i386" reads i486, i586 or i686.
	init_utsname()->machine[1] = (char)('0' + (boot_cpu_data.x86 > 6 ? 6 : boot_cpu_data.x86));
	alternative_instructions();
	check_fpu();
}
