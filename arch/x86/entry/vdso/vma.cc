// The vDSO in every program: the image chosen at start-up for the processor's system-call gate,
// mapped with the read-only timekeeping page before it, and that page's refresh by the
// timekeeping core.
#include <norvo/mm.h>
#include <norvo/binfmts.h>
#include <norvo/sched.h>
#include <norvo/init.h>
#include <norvo/bug.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/time.h>
#include <norvo/kstrtox.h>
#include <norvo/timekeeper_internal.h>
#include <norvo/clocksource.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/elf.h>
#include <asm/vdso.h>
#include <asm/page.h>

extern "C" {
extern const char vdso32_int80_data[], vdso32_sysenter_data[];
}

static struct page *vdso32_int80_pages[3];
static struct page *vdso32_sysenter_pages[3];

// The gate and trampoline offsets are fixed by the image's linker script, which refuses to link
// an image where they moved.
static constinit struct vdso_image vdso_image_32_int80 = {
	.data = vdso32_int80_data,
	.size = 8192,
	.name = "[vdso]",
	.pages = vdso32_int80_pages,
	.sym_vvar_start = -8192,
	.sym_vvar_page = -8192,
	.sym_hpet_page = -4096,
	.sym___kernel_sigreturn = 0xcac,
	.sym___kernel_rt_sigreturn = 0xcb8,
	.sym___kernel_vsyscall = 0xcc0,
	.sym_VDSO32_SYSENTER_RETURN = 0,
};

static constinit struct vdso_image vdso_image_32_sysenter = {
	.data = vdso32_sysenter_data,
	.size = 8192,
	.name = "[vdso]",
	.pages = vdso32_sysenter_pages,
	.sym_vvar_start = -8192,
	.sym_vvar_page = -8192,
	.sym_hpet_page = -4096,
	.sym___kernel_sigreturn = 0xcac,
	.sym___kernel_rt_sigreturn = 0xcb8,
	.sym___kernel_vsyscall = 0xcc0,
	.sym_VDSO32_SYSENTER_RETURN = 0xcd0,
};

unsigned int vdso32_enabled = 1;
const struct vdso_image *selected_vdso32;

// The timekeeping data user space reads, at offset 0x80 of a page of its own.
static union {
	u8 bytes[PAGE_SIZE];
	struct {
		u8 pad[0x80];
		struct vsyscall_gtod_data gtod;
	} s;
} vvar_page __aligned(PAGE_SIZE);

struct vsyscall_gtod_data *vsyscall_gtod(void)
{
	return &vvar_page.s.gtod;
}

static struct vm_special_mapping vvar_mapping = { .name = "[vvar]", .pages = NULL };
static struct vm_special_mapping text_mappings[2] = {
	{ .name = "[vdso]", .pages = vdso32_int80_pages },
	{ .name = "[vdso]", .pages = vdso32_sysenter_pages },
};

static int __init vdso32_setup(char *s)
{
	unsigned long v;

	if (kstrtoul(s, 0, &v))
		return 1;
	vdso32_enabled = (unsigned int)v;
	if (vdso32_enabled > 1)
		pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
	return 1;
}
__setup("vdso32=", vdso32_setup);

static int __init vdso_setup(char *s)
{
	return vdso32_setup(s);
}
__setup("vdso=", vdso_setup);

void init_vdso_image(const struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);
	for (unsigned long i = 0; i < image->size / PAGE_SIZE; i++)
		image->pages[i] = virt_to_page((const char *)image->data + i * PAGE_SIZE);
}

int sysenter_setup(void)
{
	selected_vdso32 = boot_cpu_has(X86_FEATURE_SEP) ? &vdso_image_32_sysenter
							: &vdso_image_32_int80;
	init_vdso_image(selected_vdso32);
	return 0;
}

// The processor is identified long before the first program: the image is chosen once, here.
static int __init vdso_init(void)
{
	return sysenter_setup();
}
arch_initcall(vdso_init);

unsigned long vdso_sysinfo_offset(void)
{
	return selected_vdso32 ? (unsigned long)selected_vdso32->sym___kernel_vsyscall : 0;
}

int arch_setup_additional_pages(struct norvo_binprm *, int)
{
	const struct vdso_image *image = selected_vdso32;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long addr, text_start;
	int ret = 0;

	mm->context.vdso = NULL;
	if (vdso32_enabled != 1 || !image)
		return 0;

	down_write(&mm->mmap_sem);
	addr = get_unmapped_area(NULL, 0, image->size - image->sym_vvar_start, 0, 0);
	if (IS_ERR_VALUE(addr)) {
		ret = (int)addr;
		goto up_fail;
	}
	text_start = addr - image->sym_vvar_start;

	vma = _install_special_mapping(mm, text_start, image->size,
				       VMF_READ | VMF_EXEC | VMF_MAY_READ | VMF_MAY_WRITE |
					       VMF_MAY_EXEC,
				       &text_mappings[image == &vdso_image_32_sysenter]);
	if (IS_ERR(vma)) {
		ret = (int)PTR_ERR(vma);
		goto up_fail;
	}
	vma = _install_special_mapping(mm, addr, (unsigned long)-image->sym_vvar_start,
				       VMF_READ | VMF_MAY_READ, &vvar_mapping);
	if (IS_ERR(vma)) {
		ret = (int)PTR_ERR(vma);
		goto up_fail;
	}
	if (image->sym_vvar_page) {
		ret = remap_pfn_range(vma, text_start + image->sym_vvar_page,
				      __pa(&vvar_page) >> PAGE_SHIFT, PAGE_SIZE,
				      __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX));
		if (ret)
			goto up_fail;
	}
	// No HPET page: the data page never selects the HPET mode (update_vsyscall), so nothing in
	// the image reads it.
	mm->context.vdso = (void *)text_start;
	up_write(&mm->mmap_sem);

	if (image->sym_VDSO32_SYSENTER_RETURN)
		current_thread_info()->sysenter_return =
			(void *)(text_start + image->sym_VDSO32_SYSENTER_RETURN);
	return 0;

up_fail:
	mm->context.vdso = NULL;
	up_write(&mm->mmap_sem);
	return ret;
}

// The mode user space may read the clock source in: the TSC needs the fence before its read.
static int vdso_clock_mode(const struct clocksource *cs)
{
	int mode = cs ? cs->archdata.vclock_mode : VCLOCK_NONE;

	if (mode == VCLOCK_TSC && boot_cpu_has(X86_FEATURE_XMM2))
		return VCLOCK_TSC;
	return VCLOCK_NONE;
}

void update_vsyscall(struct timekeeper *tk)
{
	struct vsyscall_gtod_data *g = &vvar_page.s.gtod;
	u64 nsec_limit;

	WRITE_ONCE(g->seq, g->seq + 1);
	smp_wmb();

	g->vclock_mode = vdso_clock_mode(tk->tkr_mono.clock);
	g->cycle_last = tk->tkr_mono.cycle_last;
	g->mask = tk->tkr_mono.mask;
	g->mult = tk->tkr_mono.mult;
	g->shift = tk->tkr_mono.shift;

	g->wall_time_sec = (u32)tk->xtime_sec;
	g->wall_time_snsec = tk->tkr_mono.xtime_nsec;

	nsec_limit = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	g->monotonic_time_sec = g->wall_time_sec + (u32)tk->wall_to_monotonic.tv_sec;
	g->monotonic_time_snsec = g->wall_time_snsec +
				  ((u64)tk->wall_to_monotonic.tv_nsec << tk->tkr_mono.shift);
	while (g->monotonic_time_snsec >= nsec_limit) {
		g->monotonic_time_snsec -= nsec_limit;
		g->monotonic_time_sec++;
	}

	g->wall_time_coarse_sec = (u32)tk->xtime_sec;
	g->wall_time_coarse_nsec = (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	g->monotonic_time_coarse_sec = g->wall_time_coarse_sec + (u32)tk->wall_to_monotonic.tv_sec;
	g->monotonic_time_coarse_nsec = g->wall_time_coarse_nsec + (u32)tk->wall_to_monotonic.tv_nsec;
	while (g->monotonic_time_coarse_nsec >= NSEC_PER_SEC) {
		g->monotonic_time_coarse_nsec -= NSEC_PER_SEC;
		g->monotonic_time_coarse_sec++;
	}

	smp_wmb();
	WRITE_ONCE(g->seq, g->seq + 1);
}

void update_vsyscall_tz(void)
{
	vvar_page.s.gtod.tz_minuteswest = sys_tz.tz_minuteswest;
	vvar_page.s.gtod.tz_dsttime = sys_tz.tz_dsttime;
}
