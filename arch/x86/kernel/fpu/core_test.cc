// The FPU image layouts and the conversions between the FXSAVE image and the legacy view.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/switch.h>
#include <asm/fpu/signal.h>
#include <asm/fpu/xstate.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/init.h>
#include <norvo/smp.h>
#include <norvo/preempt.h>

// Write an 80-bit register: 64-bit significand, then sign and 15-bit exponent.
static void put_reg(struct i387_fxsave_struct *fx, int slot, u64 sig, u16 exp)
{
	u8 *r = (u8 *)fx->st_space + slot * 16;
	memcpy(r, &sig, 8);
	memcpy(r + 8, &exp, 2);
}

static void tag_word_rebuild(struct ktest *t)
{
	static struct i387_fxsave_struct fx;
	memset(&fx, 0, sizeof(fx));
	// top = 6: physical register i lives in stack slot (i - 6) & 7.
	fx.swd = 6 << 11;
	fx.twd = 0x7f; /* physical 7 empty */
	static const struct {
		int phys;
		u64 sig;
		u16 exp;
		unsigned int tag;
	} regs[] = {
		{ 0, 0, 0, 1 },				/* zero */
		{ 1, 1, 0, 2 },				/* denormal: special */
		{ 2, 0x8000000000000000ull, 0x7fff, 2 },	/* infinity: special */
		{ 3, 0x8000000000000000ull, 0x3fff, 0 },	/* 1.0: valid */
		{ 4, 0x4000000000000000ull, 0x3fff, 2 },	/* unnormal: special */
		{ 5, 0xc000000000000000ull, 0x4000, 0 },	/* valid */
		{ 6, 0, 0, 1 },				/* zero */
	};
	unsigned long expect = 0xffff0000ul | (3ul << 14);
	for (const auto &r : regs) {
		put_reg(&fx, (r.phys - 6) & 7, r.sig, r.exp);
		expect |= (unsigned long)r.tag << (2 * r.phys);
	}
	KTEST_EXPECT_EQ(t, twd_fxsr_to_i387(&fx), expect);
	// And back: every register but 7 is "not empty".
	KTEST_EXPECT_EQ(t, twd_i387_to_fxsr((u16)expect), 0x7f);
	KTEST_EXPECT_EQ(t, twd_i387_to_fxsr(0xffff), 0);
}

static void legacy_view_round_trip(struct ktest *t)
{
	static struct i387_fxsave_struct fx, back;
	struct user_i387_ia32_struct env;

	memset(&fx, 0, sizeof(fx));
	fx.cwd = 0x037f;
	fx.swd = 0x3800; /* top 7 */
	fx.twd = 0x80;	 /* physical 7 in use */
	fx.fop = 0x1dd;
	fx.fip = 0xc1001234;
	fx.fcs = 0x60;
	fx.foo = 0xc2000000;
	fx.fos = 0x7b;
	put_reg(&fx, 0, 0x8000000000000000ull, 0x3fff);

	fxsave_to_user_i387(&env, &fx);
	KTEST_EXPECT_EQ(t, env.cwd, 0xffff037fu);
	KTEST_EXPECT_EQ(t, env.swd, 0xffff3800u);
	KTEST_EXPECT_EQ(t, env.twd, 0xffff3fffu);
	KTEST_EXPECT_EQ(t, env.fcs, (0x1ddu << 16) | 0x60);
	KTEST_EXPECT_EQ(t, env.fip, 0xc1001234u);
	KTEST_EXPECT_EQ(t, env.foo, 0xc2000000u);
	KTEST_EXPECT_EQ(t, env.fos, 0x7bu);
	KTEST_EXPECT_MEMEQ(t, (u8 *)env.st_space, (u8 *)fx.st_space, 10);

	memset(&back, 0, sizeof(back));
	user_i387_to_fxsave(&back, &env);
	KTEST_EXPECT_EQ(t, back.cwd, fx.cwd);
	KTEST_EXPECT_EQ(t, back.swd, fx.swd);
	KTEST_EXPECT_EQ(t, back.twd, fx.twd);
	KTEST_EXPECT_EQ(t, back.fop, fx.fop);
	KTEST_EXPECT_EQ(t, back.fcs, fx.fcs);
	KTEST_EXPECT_MEMEQ(t, (u8 *)back.st_space, (u8 *)fx.st_space, 16);
}

static void initial_images(struct ktest *t)
{
	static union thread_xstate image;
	struct fpu fpu = { 0xffffffffu, 0, &image };
	memset(&image, 0xa5, sizeof(image));
	fpu_finit(&fpu);
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		KTEST_EXPECT_EQ(t, image.fxsave.cwd, 0x37f);
		KTEST_EXPECT_EQ(t, image.fxsave.mxcsr, 0x1f80);
		KTEST_EXPECT_EQ(t, image.fxsave.swd, 0);
		KTEST_EXPECT_EQ(t, image.fxsave.twd, 0);
		// The legacy view of a fresh image is the documented initial one.
		struct user_i387_ia32_struct env;
		fxsave_to_user_i387(&env, &image.fxsave);
		KTEST_EXPECT_EQ(t, env.cwd, 0xffff037fu);
		KTEST_EXPECT_EQ(t, env.swd, 0xffff0000u);
		KTEST_EXPECT_EQ(t, env.twd, 0xffffffffu);
	} else {
		KTEST_EXPECT_EQ(t, image.fsave.cwd, 0xffff037fu);
		KTEST_EXPECT_EQ(t, image.fsave.twd, 0xffffffffu);
	}
}

// Every enabled component lies where the processor says, inside the image the processor sizes
// for what XCR0 enables; the frame record and the area size agree with that image.
static void xstate_layout(struct ktest *t)
{
	unsigned int eax, ebx, ecx, edx;

	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		KTEST_EXPECT_EQ(t, xstate_size, boot_cpu_has(X86_FEATURE_FXSR) ? 512u : 112u);
		KTEST_EXPECT_EQ(t, fpu_has_xsave(), false);
		KTEST_EXPECT_EQ(t, fpu_sig_area_size(), boot_cpu_has(X86_FEATURE_FXSR) ? 624u : 112u);
		return;
	}
	KTEST_EXPECT_EQ(t, pcntxt_mask & 3, 3ull);
	KTEST_EXPECT_EQ(t, pcntxt_mask & ~0xffull, 0ull);
	// Every CPU, the boot one included, enables exactly the (possibly narrowed) mask.
	KTEST_EXPECT_EQ(t, xgetbv(0), pcntxt_mask);
	KTEST_EXPECT(t, read_cr4() & X86_CR4_OSXSAVE);
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	KTEST_EXPECT(t, xstate_size >= 576);
	KTEST_EXPECT_EQ(t, xstate_fx_sw_bytes[0], pcntxt_mask);
	KTEST_EXPECT(t, xstate_features >= 64u - __builtin_clzll(pcntxt_mask) && xstate_features <= 8);
	KTEST_EXPECT_EQ(t, xstate_comp_offsets[0], 0u);
	KTEST_EXPECT_EQ(t, xstate_comp_offsets[1], 160u);
	for (unsigned int n = 2; n < 8; n++) {
		cpuid_count(XSTATE_CPUID, n, &eax, &ebx, &ecx, &edx);
		if (!(pcntxt_mask & (1ull << n))) {
			KTEST_EXPECT_EQ(t, xstate_comp_offsets[n], 0u);
			KTEST_EXPECT(t, get_xsave_addr(init_xstate_buf, 1ull << n) == NULL);
			continue;
		}
		KTEST_EXPECT_EQ(t, xstate_offsets[n], ebx);
		KTEST_EXPECT_EQ(t, xstate_sizes[n], eax);
		KTEST_EXPECT_EQ(t, xstate_comp_offsets[n], ebx);
		KTEST_EXPECT(t, ebx >= 576 && ebx + eax <= xstate_size);
		// The highest bit names the component.
		KTEST_EXPECT(t, get_xsave_addr(init_xstate_buf, (1ull << n) | 1) ==
				(u8 *)init_xstate_buf + ebx);
	}
	KTEST_EXPECT(t, get_xsave_addr(init_xstate_buf, 0) == NULL);

	KTEST_EXPECT_EQ(t, fx_sw_reserved.magic1, 0x46505853u);
	KTEST_EXPECT_EQ(t, fx_sw_reserved.extended_size, xstate_size + 4 + 112);
	KTEST_EXPECT_EQ(t, fx_sw_reserved.xstate_size, xstate_size);
	KTEST_EXPECT_EQ(t, fpu_sig_area_size(), xstate_size + 4 + 112);
	for (unsigned int i = 1; i < 6; i++)
		KTEST_EXPECT_EQ(t, xstate_fx_sw_bytes[i], 0ull);

	// The initial image: the documented x87/SSE defaults, a header the processor accepts.
	KTEST_EXPECT_EQ(t, (unsigned long)init_xstate_buf & 63, 0ul);
	KTEST_EXPECT_EQ(t, init_xstate_buf->i387.cwd, 0x37f);
	KTEST_EXPECT_EQ(t, init_xstate_buf->i387.mxcsr, 0x1f80u);
	KTEST_EXPECT_EQ(t, init_xstate_buf->xsave_hdr.xcomp_bv, 0ull);
	KTEST_EXPECT_EQ(t, init_xstate_buf->xsave_hdr.xstate_bv & ~pcntxt_mask, 0ull);
}

// A component the header marks as untouched is brought to its initial state; one it marks as
// live is left alone.
static void sanitize_untouched_components(struct ktest *t)
{
	// Processors without AVX state have nothing past SSE to bring up to date.
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !(pcntxt_mask & XSTATE_YMM))
		return;
	struct task_struct *tsk = current;
	union thread_xstate *saved = tsk->thread.fpu.state;
	union thread_xstate *img = (union thread_xstate *)kmalloc(xstate_size + 64, GFP_KERNEL);
	KTEST_ASSERT(t, img);
	union thread_xstate *st = (union thread_xstate *)(((unsigned long)img + 63) & ~63ul);
	unsigned int ymm = xstate_offsets[2];

	static const struct {
		u64 bv;
		bool x87_reset, sse_reset, ymm_reset;
	} cases[] = {
		{ 0, true, true, true },
		{ XSTATE_FP, false, true, true },
		{ XSTATE_FPSSE, false, false, true },
		{ XSTATE_FPSSE | XSTATE_YMM, false, false, false },
	};
	for (const auto &c : cases) {
		memset(st, 0xa5, xstate_size);
		st->xsave.xsave_hdr.xstate_bv = c.bv;
		tsk->thread.fpu.state = st;
		__sanitize_i387_state(tsk);
		tsk->thread.fpu.state = saved;
		KTEST_EXPECT_EQ(t, st->fxsave.cwd == 0x37f, c.x87_reset);
		KTEST_EXPECT_EQ(t, st->fxsave.st_space[5] == 0, c.x87_reset);
		KTEST_EXPECT_EQ(t, st->fxsave.xmm_space[17] == 0, c.sse_reset);
		KTEST_EXPECT_EQ(t, memcmp((u8 *)st + ymm, (u8 *)init_xstate_buf + ymm, xstate_sizes[2]) == 0,
				c.ymm_reset);
	}
	kfree(img);
}

// The switching mode the command line asks for: the last "eagerfpu=" word that names one.
static int eagerfpu_option(void)
{
	int opt = 0;
	static const struct {
		const char *word;
		int mode;
	} modes[] = { { "eagerfpu=auto", 0 }, { "eagerfpu=on", 1 }, { "eagerfpu=off", 2 } };

	for (const char *p = saved_command_line; (p = strstr(p, "eagerfpu=")); p++) {
		if (p != saved_command_line && p[-1] != ' ')
			continue;
		for (const auto &m : modes) {
			size_t n = strlen(m.word);
			if (!strncmp(p, m.word, n) && (p[n] == ' ' || p[n] == 0))
				opt = m.mode;
		}
	}
	return opt;
}

static void cr0_ts_bit(void *info)
{
	u8 *ts = (u8 *)info;
	ts[smp_processor_id()] = (read_cr0() & X86_CR0_TS) != 0;
}

// Eager switching is in force exactly when the option forces it, or when it is left automatic on
// a processor with XSAVEOPT or bound registers; only then are the bound registers kept. Eager
// switching never sets CR0.TS on any CPU; lazy switching keeps it set while the running thread
// does not own the registers.
static void switching_mode(struct ktest *t)
{
	unsigned int eax, ebx, ecx, edx;
	int opt = eagerfpu_option();
	bool xsave = boot_cpu_has(X86_FEATURE_XSAVE);
	u64 hw = 0;

	if (xsave) {
		cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
		hw = (eax | ((u64)edx << 32)) & XSTATE_SUPPORTED;
	}
	bool bounds = hw & (XSTATE_BNDREGS | XSTATE_BNDCSR);
	bool eager = opt == 1 || (opt == 0 && xsave && (boot_cpu_has(X86_FEATURE_XSAVEOPT) || bounds));
	KTEST_EXPECT_EQ(t, use_eager_fpu(), eager);
	// The switch's own copy of its steps for eager XSAVE switching runs in that mode only.
	KTEST_EXPECT_EQ(t, static_key_enabled(&fpu_eager_xsave), eager && xsave);
	if (xsave)
		KTEST_EXPECT_EQ(t, pcntxt_mask & (XSTATE_BNDREGS | XSTATE_BNDCSR),
				eager ? hw & (XSTATE_BNDREGS | XSTATE_BNDCSR) : 0);

	if (eager) {
		static u8 ts[NR_CPUS];
		memset(ts, 0xff, sizeof(ts));
		on_each_cpu(cr0_ts_bit, ts, 1);
		for (unsigned int cpu = 0; cpu < (unsigned int)nr_cpu_ids; cpu++)
			if (cpu_online(cpu))
				KTEST_EXPECT_EQ(t, ts[cpu], 0);
	} else {
		preempt_disable();
		KTEST_EXPECT(t, !current->thread.fpu.has_fpu);
		KTEST_EXPECT(t, read_cr0() & X86_CR0_TS);
		preempt_enable();
	}
}

// Kernel use of the unit inside a thread that owns the registers: its state is back afterwards,
// whatever the kernel left in them.
static void kernel_use_keeps_the_owners_state(struct ktest *t)
{
	struct task_struct *me = current;
	bool had_math = fpu_used_math(me);
	static const u32 pattern[4] = { 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210 };
	static u32 xmm[4];
	u16 cw = 0x027f, got_cw = 0;
	s32 value = 123456789, got = 0;
	bool sse = boot_cpu_has(X86_FEATURE_XMM);

	KTEST_ASSERT(t, !had_math);
	KTEST_ASSERT(t, init_fpu(me) == 0);
	preempt_disable();
	// Ownership as the first-use trap gives it.
	math_state_restore();
	KTEST_EXPECT(t, me->thread.fpu.has_fpu);
	asm volatile("fldcw %0\n\tfildl %1" : : "m"(cw), "m"(value));
	if (sse)
		asm volatile("movdqu %0, %%xmm3" : : "m"(pattern));

	kernel_fpu_begin();
	KTEST_EXPECT_EQ(t, this_cpu_read(in_kernel_fpu), 1);
	asm volatile("fninit\n\tfldz\n\tfldz");
	if (sse)
		asm volatile("pxor %xmm3, %xmm3");
	kernel_fpu_end();
	KTEST_EXPECT_EQ(t, this_cpu_read(in_kernel_fpu), 0);

	asm volatile("fnstcw %0\n\tfistpl %1" : "=m"(got_cw), "=m"(got));
	if (sse)
		asm volatile("movdqu %%xmm3, %0" : "=m"(xmm));
	KTEST_EXPECT_EQ(t, got_cw, cw);
	KTEST_EXPECT_EQ(t, got, value);
	if (sse)
		KTEST_EXPECT_MEMEQ(t, (u8 *)xmm, (const u8 *)pattern, sizeof(pattern));
	drop_fpu(me);
	KTEST_EXPECT(t, !me->thread.fpu.has_fpu && !fpu_used_math(me));
	if (!use_eager_fpu())
		KTEST_EXPECT(t, read_cr0() & X86_CR0_TS);
	preempt_enable();
}

// A fork child's image is saved into memory that held anything: it must come out as a save into
// a cleared image does, byte for byte, whatever the garbage and whether the registers are in
// their initial state or in use.
static void fresh_image_reads_as_a_cleared_save(struct ktest *t)
{
	if (!use_eager_fpu() || !boot_cpu_has(X86_FEATURE_FXSR))
		return;
	struct task_struct *me = current;
	static const u32 pattern[4] = { 0x0badcafe, 0xdeadbeef, 0x13579bdf, 0x2468ace0 };
	u16 cw = 0x027f;
	s32 value = 987654321;
	u8 *mem = (u8 *)kmalloc(2 * xstate_size + 64, GFP_KERNEL);
	KTEST_ASSERT(t, mem);
	union thread_xstate *want = (union thread_xstate *)(((unsigned long)mem + 63) & ~63ul);
	union thread_xstate *got = (union thread_xstate *)((u8 *)want + xstate_size);
	static const struct {
		bool touch;
		u8 garbage;
	} cases[] = { { false, 0xa5 }, { false, 0xff }, { true, 0xa5 }, { true, 0xff } };

	KTEST_ASSERT(t, !fpu_used_math(me));
	KTEST_ASSERT(t, init_fpu(me) == 0);
	preempt_disable();
	math_state_restore();
	for (const auto &c : cases) {
		if (c.touch) {
			asm volatile("fldcw %0\n\tfildl %1" : : "m"(cw), "m"(value));
			asm volatile("movdqu %0, %%xmm5" : : "m"(pattern));
		}
		memset(want, 0, xstate_size);
		if (boot_cpu_has(X86_FEATURE_XSAVE))
			xsave_state(&want->xsave);
		else
			asm volatile("fxsave %0" : "=m"(want->fxsave));
		memset(got, c.garbage, xstate_size);
		fpu_save_fresh(got);
		for (unsigned int i = 0; i < xstate_size; i++)
			if (((u8 *)got)[i] != ((u8 *)want)[i]) {
				KTEST_EXPECT_MSG(t, false, "byte %u: %#x, a cleared save has %#x", i,
						 ((u8 *)got)[i], ((u8 *)want)[i]);
				break;
			}
		if (c.touch)
			KTEST_EXPECT_MEMEQ(t, (const u8 *)got->fxsave.xmm_space + 5 * 16,
					   (const u8 *)pattern, sizeof(pattern));
	}
	drop_fpu(me);
	preempt_enable();
	kfree(mem);
}

// The switch's restore answers a corrupt image through its fix-up and a sound one with 0, in
// either copy of its steps, and a fault leaves the registers to the next sound restore: a fix-up
// that jumped anywhere else would oops here or answer 0 for the corrupt image.
static void restore_answers_a_corrupt_image(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_FXSR))
		return;
	bool xsave = boot_cpu_has(X86_FEATURE_XSAVE);
	u16 cw = 0x027f, got_cw = 0;
	u8 *mem = (u8 *)kmalloc(2 * xstate_size + 128, GFP_KERNEL);
	KTEST_ASSERT(t, mem);
	union thread_xstate *good = (union thread_xstate *)(((unsigned long)mem + 63) & ~63ul);
	union thread_xstate *bad = (union thread_xstate *)((u8 *)good + xstate_size + 64);
	struct fpu sound = { 0, 0, good }, corrupt = { 0, 0, bad };
	static const struct {
		bool corrupt, eager_copy;
	} cases[] = { { false, false }, { true, false }, { false, true }, { true, true } };

	kernel_fpu_begin();
	// A control word of its own in the sound image, to tell its restore from what went before.
	asm volatile("fninit\n\tfldcw %0" : : "m"(cw));
	memset(good, 0, xstate_size);
	if (xsave)
		xsave_state(&good->xsave);
	else
		asm volatile("fxsave %0" : "=m"(good->fxsave));
	// An image that names a component the processor has not enabled; FXRSTOR has no such bits
	// that this machine checks, but faults as surely on an image off its 16-byte alignment.
	if (xsave) {
		memcpy(bad, good, xstate_size);
		bad->xsave.xsave_hdr.xstate_bv |= 1ull << 63;
	} else {
		corrupt.state = (union thread_xstate *)((u8 *)bad + 8);
		memcpy(corrupt.state, good, xstate_size);
	}

	for (const auto &c : cases) {
		if (c.eager_copy && !static_key_enabled(&fpu_eager_xsave))
			continue;
		struct fpu *f = c.corrupt ? &corrupt : &sound;
		int err = c.eager_copy ? restore_fpu_checking<true>(f) : restore_fpu_checking<false>(f);

		KTEST_EXPECT_MSG(t, err == (c.corrupt ? -1 : 0), "%s image, %s copy: %d",
				 c.corrupt ? "corrupt" : "sound", c.eager_copy ? "eager" : "generic", err);
	}
	asm volatile("fninit");
	KTEST_EXPECT_EQ(t, restore_fpu_checking(&corrupt), -1);
	KTEST_EXPECT_EQ(t, restore_fpu_checking(&sound), 0);
	asm volatile("fnstcw %0" : "=m"(got_cw));
	KTEST_EXPECT_EQ(t, got_cw, cw);
	kernel_fpu_end();
	kfree(mem);
}

KTEST_SUITE(fpu_state, KTEST_CASE(tag_word_rebuild), KTEST_CASE(legacy_view_round_trip),
	    KTEST_CASE(initial_images), KTEST_CASE(xstate_layout),
	    KTEST_CASE(sanitize_untouched_components), KTEST_CASE(switching_mode),
	    KTEST_CASE(kernel_use_keeps_the_owners_state),
	    KTEST_CASE(fresh_image_reads_as_a_cleared_save),
	    KTEST_CASE(restore_answers_a_corrupt_image));
