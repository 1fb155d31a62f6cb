// The FPU image layouts and the conversions between the FXSAVE image and the legacy view.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>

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

KTEST_SUITE(fpu_state, KTEST_CASE(tag_word_rebuild), KTEST_CASE(legacy_view_round_trip),
	    KTEST_CASE(initial_images));
