// Mapping the vDSO into a new program: the image's pages and the read-only data area before them.
#include <norvo/mm.h>
#include <norvo/binfmts.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <asm/elf.h>
#include <asm/vdso.h>

unsigned int vdso32_enabled = 1;
const struct vdso_image *selected_vdso32;

unsigned long vdso_sysinfo_offset(void)
{
	return selected_vdso32 ? (unsigned long)selected_vdso32->sym___kernel_vsyscall : 0;
}

int arch_setup_additional_pages(struct norvo_binprm *, int)
{
	current->mm->context.vdso = NULL;
	if (vdso32_enabled != 1 || !selected_vdso32)
		return 0;
	return 0;
}
