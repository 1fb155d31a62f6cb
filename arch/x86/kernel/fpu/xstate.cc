// Extended processor state: found and enabled once on the boot CPU, then only programmed into
// CR4 and XCR0 on every other CPU. The image keeps the standard (uncompacted) layout, so each
// component sits at the offset the processor reports for it and xcomp_bv stays 0.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/bootmem.h>
#include <norvo/sched.h>
#include <norvo/uaccess.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/xstate.h>
#include <norvo/ptrace.h>
#include <norvo/bug.h>
#include <norvo/panic.h>

u64 pcntxt_mask;
unsigned int xstate_features;
unsigned int *xstate_offsets, *xstate_sizes;
unsigned int xstate_comp_offsets[8];
struct xsave_struct *init_xstate_buf;
struct _fpx_sw_bytes fx_sw_reserved;
u64 xstate_fx_sw_bytes[6];

static bool xstate_boot_done;

void xstate_enable(void)
{
	cr4_set_bits(X86_CR4_OSXSAVE);
	xsetbv(0, pcntxt_mask);
}

static void __init prepare_fx_sw_frame(void)
{
	memset(&fx_sw_reserved, 0, sizeof(fx_sw_reserved));
	fx_sw_reserved.magic1 = FP_XSTATE_MAGIC1;
	fx_sw_reserved.extended_size = xstate_size + FP_XSTATE_MAGIC2_SIZE + FP_LEGACY_HEADER_SIZE;
	fx_sw_reserved.xstate_bv = pcntxt_mask;
	fx_sw_reserved.xstate_size = xstate_size;
}

static void __init setup_xstate_features(void)
{
	xstate_features = pcntxt_mask ? 64 - __builtin_clzll(pcntxt_mask) : 0;
	xstate_offsets = (unsigned int *)__alloc_bootmem(xstate_features * sizeof(unsigned int),
							 sizeof(unsigned int), 0);
	xstate_sizes = (unsigned int *)__alloc_bootmem(xstate_features * sizeof(unsigned int),
						       sizeof(unsigned int), 0);
	memset(xstate_offsets, 0, xstate_features * sizeof(unsigned int));
	memset(xstate_sizes, 0, xstate_features * sizeof(unsigned int));
	// The legacy area's two components have fixed places inside the first 512 bytes.
	xstate_offsets[0] = 0;
	xstate_sizes[0] = 160;
	if (xstate_features > 1) {
		xstate_offsets[1] = 160;
		xstate_sizes[1] = 256;
	}
	for (unsigned int n = 2; n < xstate_features; n++) {
		unsigned int eax, ebx, ecx, edx;

		cpuid_count(XSTATE_CPUID, n, &eax, &ebx, &ecx, &edx);
		if (eax == 0)
			break;
		xstate_offsets[n] = ebx;
		xstate_sizes[n] = eax;
	}
}

struct xstate_span xstate_fresh_clear[XSTATE_FRESH_SPANS];
unsigned int xstate_nr_fresh_clear;
struct xstate_span xstate_fresh_comp[4];
unsigned int xstate_fresh_comp_mask;

// A fork saves the parent's registers into an image fresh from the allocator, and the result
// must be that of clearing the image whole and saving. A save writes whole registers, so the
// words of XMM0-7, of the upper halves of YMM0-7 and of the four bound registers (all that
// exist outside 64-bit mode) need no clearing when it saves them; and when the saved header
// shows one of these components in its initial state, whether the save wrote it or not, it
// reads as zero, which is what clearing it after gives. Everything else is cleared first: the
// x87 area (the save may leave the opcode and the padding of each register slot alone, and its
// initial state is not zero), the reserved legacy bytes, the header, the gaps between
// components and the components not named.
static void add_fresh_span(unsigned int start, unsigned int end)
{
	unsigned int *nr = &xstate_nr_fresh_clear;

	if (start >= end)
		return;
	BUG_ON(*nr >= XSTATE_FRESH_SPANS);
	xstate_fresh_clear[*nr].start = (unsigned short)start;
	xstate_fresh_clear[*nr].end = (unsigned short)end;
	(*nr)++;
}

static void setup_fresh_spans(void)
{
	unsigned int at = 0;
	auto keep = [&](unsigned int n, unsigned int start, unsigned int end) {
		add_fresh_span(at, start);
		at = end;
		xstate_fresh_comp[n].start = (unsigned short)start;
		xstate_fresh_comp[n].end = (unsigned short)end;
		xstate_fresh_comp_mask |= 1u << n;
	};

	xstate_nr_fresh_clear = 0;
	xstate_fresh_comp_mask = 0;
	memset(xstate_fresh_comp, 0, sizeof(xstate_fresh_comp));
	// The components kept, in the order of their offsets.
	keep(1, 160, 288);
	if (boot_cpu_has(X86_FEATURE_XSAVE)) {
		if ((pcntxt_mask & XSTATE_YMM) && xstate_features > 2)
			keep(2, xstate_offsets[2], xstate_offsets[2] + xstate_sizes[2] / 2);
		if ((pcntxt_mask & XSTATE_BNDREGS) && xstate_features > 3)
			keep(3, xstate_offsets[3], xstate_offsets[3] + xstate_sizes[3]);
	} else {
		// The FXSAVE image has no header to tell an untouched component by.
		xstate_fresh_comp_mask = 0;
	}
	add_fresh_span(at, xstate_size);
	for (unsigned int i = 0; i < xstate_nr_fresh_clear; i++)
		BUG_ON(xstate_fresh_clear[i].start % 4 || xstate_fresh_clear[i].end % 4);
}

void setup_xstate_comp(void)
{
	memset(xstate_comp_offsets, 0, sizeof(xstate_comp_offsets));
	xstate_comp_offsets[0] = 0;
	xstate_comp_offsets[1] = 160;
	if (boot_cpu_has(X86_FEATURE_FXSR))
		setup_fresh_spans();
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return;
	for (unsigned int n = 2; n < xstate_features && n < 8; n++)
		if (pcntxt_mask & (1ull << n))
			xstate_comp_offsets[n] = xstate_offsets[n];
}

void __init setup_init_fpu_buf(void)
{
	WARN_ON_ONCE(system_state != SYSTEM_BOOTING);
	if (!init_xstate_buf) {
		init_xstate_buf = (struct xsave_struct *)__alloc_bootmem(xstate_size, 64, 0);
		memset(init_xstate_buf, 0, xstate_size);
	}
	init_xstate_buf->i387.cwd = 0x037f;
	init_xstate_buf->i387.mxcsr = MXCSR_DEFAULT;
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return;
	setup_xstate_features();
	// The header is zero, so the load puts every component in its initial state; saving it
	// back records that state the way this processor stores it.
	xrstor_all(init_xstate_buf);
	xsave_all(init_xstate_buf);
}

static void __init xstate_enable_boot_cpu(void)
{
	unsigned int eax, ebx, ecx, edx;

	if (boot_cpu_data.cpuid_level < (int)XSTATE_CPUID) {
		WARN(1, "XSTATE_CPUID missing\n");
		return;
	}
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	pcntxt_mask = eax + ((u64)edx << 32);
	if ((pcntxt_mask & XSTATE_FPSSE) != XSTATE_FPSSE) {
		pr_err("xsave: FP/SSE not shown under xsave features 0x%llx\n", pcntxt_mask);
		panic("xsave: FP/SSE not shown under xsave features 0x%llx\n", pcntxt_mask);
	}
	pcntxt_mask &= XSTATE_SUPPORTED;
	xstate_enable();

	// The size the processor needs for what XCR0 now enables.
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	xstate_size = ebx;
	update_regset_xstate_info(xstate_size, pcntxt_mask);
	xstate_fx_sw_bytes[0] = pcntxt_mask;
	prepare_fx_sw_frame();
	setup_init_fpu_buf();

	// XSAVEOPT only pays with eager switching. The bound registers need it: a lazy switch
	// would let one thread's bounds check another's pointers until the first FPU instruction.
	if (boot_cpu_has(X86_FEATURE_XSAVEOPT) && eagerfpu != 2)
		eagerfpu = 1;
	if (pcntxt_mask & (XSTATE_BNDREGS | XSTATE_BNDCSR)) {
		if (eagerfpu == 2) {
			pr_err("xsave: eagerfpu not present, disabling some xstate features: 0x%llx\n",
			       pcntxt_mask & (XSTATE_BNDREGS | XSTATE_BNDCSR));
			pcntxt_mask &= ~(u64)(XSTATE_BNDREGS | XSTATE_BNDCSR);
			// Every CPU must enable the same components: an image saved here with a
			// component the others lack would fault when loaded there.
			xstate_enable();
			init_xstate_buf->xsave_hdr.xstate_bv &= pcntxt_mask;
			xstate_fx_sw_bytes[0] = pcntxt_mask;
			fx_sw_reserved.xstate_bv = pcntxt_mask;
			update_regset_xstate_info(xstate_size, pcntxt_mask);
		} else {
			eagerfpu = 1;
		}
	}
	pr_info("xsave: enabled xstate_bv 0x%llx, cntxt size 0x%x using %s\n", pcntxt_mask,
		xstate_size, boot_cpu_has(X86_FEATURE_XSAVES) ? "compacted form" : "standard form");
}

void xsave_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return;
	if (xstate_boot_done) {
		xstate_enable();
		return;
	}
	xstate_boot_done = true;
	xstate_enable_boot_cpu();
}

void *get_xsave_addr(struct xsave_struct *xsave, u64 xstate)
{
	if (!xstate)
		return NULL;
	unsigned int n = 63 - __builtin_clzll(xstate);
	if (n >= 8 || !(pcntxt_mask & (1ull << n)))
		return NULL;
	return (u8 *)xsave + xstate_comp_offsets[n];
}

// XSAVEOPT leaves components that are in their initial state untouched in memory: whatever the
// image held before stays there unless it is replaced here.
void __sanitize_i387_state(struct task_struct *tsk)
{
	union thread_xstate *st = tsk->thread.fpu.state;

	if (!st)
		return;
	struct i387_fxsave_struct *fx = &st->fxsave;
	u64 bv = st->xsave.xsave_hdr.xstate_bv;
	if ((bv & pcntxt_mask) == pcntxt_mask)
		return;
	if (!(bv & XSTATE_FP)) {
		fx->cwd = 0x037f;
		fx->swd = fx->twd = fx->fop = 0;
		fx->fip = fx->fcs = fx->foo = fx->fos = 0;
		memset(fx->st_space, 0, sizeof(fx->st_space));
	}
	if (!(bv & XSTATE_SSE))
		memset(fx->xmm_space, 0, sizeof(fx->xmm_space));
	for (unsigned int n = 2; n < xstate_features; n++) {
		if (!(pcntxt_mask & (1ull << n)) || (bv & (1ull << n)))
			continue;
		memcpy((u8 *)st + xstate_offsets[n], (u8 *)init_xstate_buf + xstate_offsets[n],
		       xstate_sizes[n]);
	}
}

bool check_for_xstate(const struct i387_fxsave_struct __user *buf_fx, struct _fpx_sw_bytes *sw)
{
	u32 magic2;

	if (__copy_from_user(sw, (const u8 __user *)buf_fx + offsetof(struct i387_fxsave_struct,
								       sw_reserved),
			     sizeof(*sw)))
		return false;
	if (sw->magic1 != FP_XSTATE_MAGIC1 ||
	    sw->xstate_size < sizeof(struct i387_fxsave_struct) + sizeof(struct xsave_hdr_struct) ||
	    sw->xstate_size > xstate_size || sw->xstate_size > sw->extended_size)
		return false;
	if (__get_user(magic2, (const u32 __user *)((const u8 __user *)buf_fx + sw->xstate_size)) ||
	    magic2 != FP_XSTATE_MAGIC2)
		return false;
	return true;
}
