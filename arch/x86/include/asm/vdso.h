// The vDSO: the prebuilt image the kernel maps into every program, and where its entry points lie.
#pragma once
#include <norvo/types.h>

struct page;

struct vdso_image {
	const void *data;
	unsigned long size;
	const char *name;
	struct page **pages;
	long sym_vvar_start;
	long sym_vvar_page;
	long sym_hpet_page;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
};

extern "C" {
extern unsigned int vdso32_enabled;
extern const struct vdso_image *selected_vdso32;
// Offset of __kernel_vsyscall from the vDSO base in the selected image.
unsigned long vdso_sysinfo_offset(void);
}
