// The floating-point state across a signal handler: the interrupted code's x87, SSE and (where
// enabled) AVX registers come back after a handler that changed them all; the frame's FP area is
// laid out as documented; and what a handler writes into that area is taken back at sigreturn,
// within what the area's record and header allow.
#include "utest.h"

#define SIGUSR1 10
#define UC_FP_XSTATE 0x1
#define FP_XSTATE_MAGIC1 0x46505853u
#define FP_XSTATE_MAGIC2 0x46505845u

static void cpuid(unsigned int leaf, unsigned int sub, unsigned int r[4])
{
	asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

// What the processor and the kernel have enabled, as a program finds it out.
static struct {
	bool xsave;
	bool avx;
	unsigned int size_min, size_max; /* for what XCR0 enables; for everything there is */
	unsigned int ymm_off;
	unsigned long long xcr0;
} cpu;

static void probe_cpu(void)
{
	unsigned int r[4];

	cpuid(1, 0, r);
	cpu.xsave = (r[2] >> 27) & 1; /* OSXSAVE: the kernel set CR4.OSXSAVE */
	if (!cpu.xsave)
		return;
	unsigned int lo, hi;
	asm volatile(".byte 0x0f,0x01,0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
	cpu.xcr0 = lo | ((unsigned long long)hi << 32);
	cpuid(0xd, 0, r);
	cpu.size_min = r[1];
	cpu.size_max = r[2];
	cpu.avx = cpu.xcr0 & 4;
	if (cpu.avx) {
		cpuid(0xd, 2, r);
		cpu.ymm_off = r[1];
	}
}

struct fpregs {
	unsigned int cw;
	unsigned int mxcsr;
	double st0;
	unsigned int xmm0[4];
	unsigned int ymm0h[4];
};

// Sets the registers, raises the signal with a direct system call (no code of ours runs between
// the load and the handler) and reads them back after sigreturn.
static void run_with_signal(const struct fpregs *in, struct fpregs *out)
{
	unsigned int ymm[8];
	unsigned int pid = (unsigned int)getpid();

	for (int i = 0; i < 4; i++) {
		ymm[i] = in->xmm0[i];
		ymm[4 + i] = in->ymm0h[i];
	}
	if (cpu.avx)
		asm volatile("vmovdqu %0, %%ymm0" : : "m"(ymm));
	else
		asm volatile("movdqu %0, %%xmm0" : : "m"(in->xmm0));
	unsigned int scratch;
	asm volatile("fldcw %[cw]\n\t"
		     "ldmxcsr %[mx]\n\t"
		     "fldl %[st]\n\t"
		     "int $0x80\n\t"
		     "fstpl %[ost]\n\t"
		     "fnstcw %[ocw]\n\t"
		     "stmxcsr %[omx]"
		     : "=a"(scratch), [ost] "=m"(out->st0), [ocw] "=m"(out->cw), [omx] "=m"(out->mxcsr)
		     : "0"(__NR_kill), "b"(pid), "c"(SIGUSR1), [cw] "m"(in->cw), [mx] "m"(in->mxcsr),
		       [st] "m"(in->st0)
		     : "memory");
	out->cw &= 0xffff;
	if (cpu.avx) {
		asm volatile("vmovdqu %%ymm0, %0" : "=m"(ymm));
		for (int i = 0; i < 4; i++) {
			out->xmm0[i] = ymm[i];
			out->ymm0h[i] = ymm[4 + i];
		}
		asm volatile("vzeroupper");
	} else {
		asm volatile("movdqu %%xmm0, %0" : "=m"(out->xmm0));
	}
}

// The handler's own use of every register, so that nothing of the interrupted code's state
// survives in them by chance.
static void clobber_fpu(void)
{
	static const unsigned int junk[8] = { 0xdead0001, 0xdead0002, 0xdead0003, 0xdead0004,
					      0xdead0005, 0xdead0006, 0xdead0007, 0xdead0008 };
	static const unsigned int mx = 0x9f80;
	static const unsigned short cw = 0x0c7f;
	asm volatile("fninit\n\tfldcw %0\n\tfldpi\n\tfldpi\n\tfaddp\n\tfstp %%st(0)\n\tldmxcsr %1"
		     : : "m"(cw), "m"(mx));
	if (cpu.avx)
		asm volatile("vmovdqu %0, %%ymm0" : : "m"(junk));
	else
		asm volatile("movdqu %0, %%xmm0" : : "m"(junk));
}

enum edit {
	EDIT_NONE,
	EDIT_LEGACY_CW,		/* only the 108-byte legacy header's control word */
	EDIT_REGS,		/* new XMM0 and upper YMM0 in the image */
	EDIT_REGS_BAD_MAGIC2,
	EDIT_REGS_SIZE_575,
	EDIT_REGS_RECORD_NO_AVX,
	EDIT_REGS_HEADER_NO_AVX,
	EDIT_BAD_MXCSR,
	EDIT_BAD_HEADER,	/* nonzero compaction and reserved header words */
	EDIT_NO_FPSTATE,
};

static const unsigned int new_xmm[4] = { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };
static const unsigned int new_ymmh[4] = { 0x55555555, 0x66666666, 0x77777777, 0x88888888 };

// What the handler saw in its frame.
static volatile struct {
	int hits;
	unsigned int uc_flags;
	unsigned long fpstate;
	unsigned int legacy_cw, fx_cw, fx_mxcsr, mxcsr_mask;
	unsigned short legacy_magic;
	unsigned int xmm0[4], ymm0h[4];
	unsigned int sw[12];
	unsigned int magic2;
	unsigned long long hdr_bv;
} seen;
static enum edit cur_edit;

static void edit_area(unsigned char *fp, unsigned int *fpstate_slot)
{
	unsigned char *fx = fp + 112;
	unsigned int *sw = (unsigned int *)(fx + 464);

	seen.fpstate = (unsigned long)fp;
	if (!fp)
		return;
	seen.legacy_cw = *(unsigned int *)fp;
	seen.legacy_magic = *(unsigned short *)(fp + 110);
	seen.fx_cw = *(unsigned short *)fx;
	seen.fx_mxcsr = *(unsigned int *)(fx + 24);
	seen.mxcsr_mask = *(unsigned int *)(fx + 28);
	for (int i = 0; i < 4; i++) {
		seen.xmm0[i] = ((unsigned int *)(fx + 160))[i];
		seen.ymm0h[i] = cpu.avx ? ((unsigned int *)(fx + cpu.ymm_off))[i] : 0;
	}
	for (int i = 0; i < 12; i++)
		seen.sw[i] = sw[i];
	// The image's size is the kernel's choice, within the processor's bounds; the record says it.
	unsigned int size = sw[4];
	if (cpu.xsave && size >= cpu.size_min && size <= cpu.size_max) {
		seen.magic2 = *(unsigned int *)(fx + size);
		seen.hdr_bv = *(unsigned long long *)(fx + 512);
	}

	switch (cur_edit) {
	case EDIT_NONE:
		break;
	case EDIT_LEGACY_CW:
		*(unsigned int *)fp = 0xffff007f;
		break;
	case EDIT_REGS:
	case EDIT_REGS_BAD_MAGIC2:
	case EDIT_REGS_SIZE_575:
	case EDIT_REGS_RECORD_NO_AVX:
	case EDIT_REGS_HEADER_NO_AVX:
		for (int i = 0; i < 4; i++) {
			((unsigned int *)(fx + 160))[i] = new_xmm[i];
			if (cpu.avx)
				((unsigned int *)(fx + cpu.ymm_off))[i] = new_ymmh[i];
		}
		if (cur_edit == EDIT_REGS_BAD_MAGIC2)
			*(unsigned int *)(fx + size) = 0;
		else if (cur_edit == EDIT_REGS_SIZE_575)
			sw[4] = 575;
		else if (cur_edit == EDIT_REGS_RECORD_NO_AVX)
			sw[2] &= ~4u;
		else if (cur_edit == EDIT_REGS_HEADER_NO_AVX)
			*(unsigned int *)(fx + 512) &= ~4u;
		break;
	case EDIT_BAD_MXCSR:
		*(unsigned int *)(fx + 24) = 0xffffffff;
		break;
	case EDIT_BAD_HEADER:
		*(unsigned int *)(fx + 512 + 12) = 0x80000000; /* xcomp_bv bit 63 */
		*(unsigned int *)(fx + 512 + 20) = 1;
		*(unsigned int *)(fx + 512 + 60) = 0xffffffff;
		break;
	case EDIT_NO_FPSTATE:
		*fpstate_slot = 0;
		break;
	}
}

static void info_handler(int, struct ksiginfo *, void *ucp)
{
	unsigned char *uc = (unsigned char *)ucp;
	unsigned int *fpstate_slot = (unsigned int *)(uc + 20 + 76);

	seen.hits = seen.hits + 1;
	seen.uc_flags = *(unsigned int *)uc;
	clobber_fpu();
	edit_area((unsigned char *)(unsigned long)*fpstate_slot, fpstate_slot);
}

// The old frame: the signal number, then the sigcontext.
static void plain_handler(int)
{
	unsigned int *sc = (unsigned int *)((unsigned char *)__builtin_frame_address(0) + 12);

	seen.hits = seen.hits + 1;
	seen.uc_flags = 0;
	clobber_fpu();
	edit_area((unsigned char *)(unsigned long)sc[19], &sc[19]);
}

static const struct fpregs start = {
	0x027f, /* 53-bit precision */
	0x3f80, /* round toward zero */
	1.25,
	{ 0xa1a1a1a1, 0xb2b2b2b2, 0xc3c3c3c3, 0xd4d4d4d4 },
	{ 0xe5e5e5e5, 0xf6f6f6f6, 0x07070707, 0x18181818 },
};

static void install(int siginfo)
{
	probe_cpu();
	seen.hits = 0;
	if (siginfo)
		rt_sigaction(SIGUSR1, (void (*)(int))(void *)info_handler, KSA_SIGINFO);
	else
		rt_sigaction(SIGUSR1, plain_handler, 0);
}

UTEST(fpu_state_survives_a_handler_that_uses_it)
{
	for (int siginfo = 1; siginfo >= 0; siginfo--) {
		struct fpregs out = {};

		install(siginfo);
		cur_edit = EDIT_NONE;
		run_with_signal(&start, &out);
		UEXPECT_EQ(seen.hits, 1);
		UEXPECT_EQ(out.cw, start.cw);
		UEXPECT_EQ(out.mxcsr, start.mxcsr);
		UEXPECT(out.st0 == start.st0);
		for (int i = 0; i < 4; i++) {
			UEXPECT_EQ(out.xmm0[i], start.xmm0[i]);
			if (cpu.avx)
				UEXPECT_EQ(out.ymm0h[i], start.ymm0h[i]);
		}
		// The handler saw the interrupted code's state in its frame, not its own.
		UEXPECT_EQ(seen.legacy_cw, 0xffff0000u | start.cw);
		UEXPECT_EQ(seen.fx_cw, start.cw);
		UEXPECT_EQ(seen.fx_mxcsr, start.mxcsr);
		UEXPECT_EQ(seen.xmm0[0], start.xmm0[0]);
		if (cpu.avx)
			UEXPECT_EQ(seen.ymm0h[3], start.ymm0h[3]);
	}
	rt_sigaction(SIGUSR1, KSIG_DFL, 0);
}

UTEST(frame_area_layout)
{
	struct fpregs out;

	install(true);
	cur_edit = EDIT_NONE;
	run_with_signal(&start, &out);
	UASSERT(seen.fpstate != 0);
	// The FXSAVE image after the 112-byte legacy header is 64-byte aligned.
	UEXPECT_EQ((seen.fpstate + 112) % 64, 0);
	UEXPECT_EQ(seen.legacy_magic, 0);
	if (cpu.xsave) {
		UEXPECT_EQ(seen.uc_flags & UC_FP_XSTATE, UC_FP_XSTATE);
		UEXPECT_EQ(seen.sw[0], FP_XSTATE_MAGIC1);
		UEXPECT(seen.sw[4] >= cpu.size_min && seen.sw[4] <= cpu.size_max);
		UEXPECT_EQ(seen.sw[1], seen.sw[4] + 4 + 112);
		UEXPECT_EQ(seen.sw[2] | ((unsigned long long)seen.sw[3] << 32), cpu.xcr0);
		for (int i = 5; i < 12; i++)
			UEXPECT_EQ(seen.sw[i], 0);
		UEXPECT_EQ(seen.magic2, FP_XSTATE_MAGIC2);
		// x87 and SSE are always marked present in the frame's header.
		UEXPECT_EQ(seen.hdr_bv & 3, 3);
		UEXPECT_EQ(seen.hdr_bv & ~cpu.xcr0, 0);
	} else {
		UEXPECT_EQ(seen.uc_flags & UC_FP_XSTATE, 0);
		for (int i = 0; i < 12; i++)
			UEXPECT_EQ(seen.sw[i], 0);
	}
	rt_sigaction(SIGUSR1, KSIG_DFL, 0);
}

// What the handler writes into the area comes back, as far as the record and the header allow;
// a damaged record still gives back x87 and SSE, with the other components in their initial
// state.
UTEST(handler_edits_to_the_area)
{
	static const struct {
		enum edit edit;
		bool needs_xsave;
		bool new_xmm;	/* XMM0 comes back as written into the frame */
		int ymmh;	/* upper YMM0: 0 initial, 1 the frame's new value, 2 the original */
	} cases[] = {
		{ EDIT_REGS, false, true, 1 },
		{ EDIT_REGS_BAD_MAGIC2, true, true, 0 },
		{ EDIT_REGS_SIZE_575, true, true, 0 },
		{ EDIT_REGS_RECORD_NO_AVX, true, true, 0 },
		{ EDIT_REGS_HEADER_NO_AVX, true, true, 0 },
		{ EDIT_BAD_HEADER, true, false, 2 },
	};
	for (auto &c : cases) {
		struct fpregs out = {};

		if (c.needs_xsave && !cpu.xsave)
			continue;
		install(true);
		cur_edit = c.edit;
		run_with_signal(&start, &out);
		UEXPECT_EQ(seen.hits, 1);
		for (int i = 0; i < 4; i++) {
			UEXPECT_EQ(out.xmm0[i], c.new_xmm ? new_xmm[i] : start.xmm0[i]);
			if (cpu.avx)
				UEXPECT_EQ(out.ymm0h[i], c.ymmh == 0 ? 0 : c.ymmh == 1 ? new_ymmh[i] : start.ymm0h[i]);
		}
		// The x87 state is the interrupted code's in every case.
		UEXPECT_EQ(out.cw, start.cw);
		UEXPECT(out.st0 == start.st0);
	}
	rt_sigaction(SIGUSR1, KSIG_DFL, 0);
}

UTEST(legacy_header_and_control_fields)
{
	struct fpregs out = {};

	// A handler that knows only the legacy header edits the control word there.
	install(true);
	cur_edit = EDIT_LEGACY_CW;
	run_with_signal(&start, &out);
	UEXPECT_EQ(out.cw, 0x007f);
	UEXPECT(out.st0 == start.st0);

	// MXCSR bits the processor does not accept are dropped, not loaded (which would fault).
	install(true);
	cur_edit = EDIT_BAD_MXCSR;
	run_with_signal(&start, &out);
	UEXPECT_EQ(seen.hits, 1);
	UEXPECT_EQ(out.mxcsr, seen.mxcsr_mask ? seen.mxcsr_mask : 0xffbfu);
	UEXPECT_EQ(out.xmm0[0], start.xmm0[0]);
	asm volatile("fninit; ldmxcsr %0" : : "m"(start.mxcsr));
	rt_sigaction(SIGUSR1, KSIG_DFL, 0);
}

// A frame without an FP area: the program goes on with a fresh FPU state.
UTEST(sigreturn_without_fp_area_resets_the_fpu)
{
	struct fpregs out = {};

	for (int siginfo = 1; siginfo >= 0; siginfo--) {
		install(siginfo);
		cur_edit = EDIT_NO_FPSTATE;
		// The value loaded before the signal is gone (an empty register: a NaN, or 0 where the
		// emulator does not check the tags).
		run_with_signal(&start, &out);
		UEXPECT_EQ(seen.hits, 1);
		UEXPECT_EQ(out.cw, 0x037f);
		UEXPECT_EQ(out.mxcsr, 0x1f80);
		UEXPECT(!(out.st0 == start.st0));
		for (int i = 0; i < 4; i++) {
			UEXPECT_EQ(out.xmm0[i], 0);
			if (cpu.avx)
				UEXPECT_EQ(out.ymm0h[i], 0);
		}
	}
	asm volatile("fninit");
	rt_sigaction(SIGUSR1, KSIG_DFL, 0);
}

int main(int argc, char **argv, char **)
{
	probe_cpu();
	return utest_main(argc, argv);
}
