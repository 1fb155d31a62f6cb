// Code patching on synthetic sites (buffers with records laid out as the build lays them out),
// the no-op tables, static-key sites of this file, and the oops bracket's nesting.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/jump_label.h>
#include <asm/alternative.h>
#include <asm/nops.h>
#include <asm/cpufeature.h>
#include <asm/kdebug.h>
#include <asm/ptrace.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/vmalloc.h>
#include <norvo/uaccess.h>
#include <norvo/mutex.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

static void nop_tables(struct ktest *t)
{
	static const struct {
		const unsigned char *const *table;
		int len;
		unsigned char bytes[8];
	} rows[] = {
		{ intel_nops, 3, { 0x8d, 0x76, 0x00 } },
		{ intel_nops, 8, { 0x90, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00 } },
		{ p6_nops, 5, { 0x0f, 0x1f, 0x44, 0x00, 0x00 } },
		{ p6_nops, 7, { 0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00 } },
		{ k8_nops, 5, { 0x66, 0x66, 0x90, 0x66, 0x90 } },
		{ k8_nops, 8, { 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90 } },
		{ k7_nops, 2, { 0x8b, 0xc0 } },
		{ k7_nops, 6, { 0x8d, 0x80, 0x00, 0x00, 0x00, 0x00 } },
		{ intel_nops, NOP_ATOMIC5, { 0x3e, 0x8d, 0x74, 0x26, 0x00 } },
		{ p6_nops, NOP_ATOMIC5, { 0x0f, 0x1f, 0x44, 0x00, 0x00 } },
		{ k8_nops, NOP_ATOMIC5, { 0x66, 0x66, 0x66, 0x66, 0x90 } },
		{ k7_nops, NOP_ATOMIC5, { 0x3e, 0x8d, 0x44, 0x20, 0x00 } },
	};
	for (const auto &r : rows)
		KTEST_EXPECT_MEMEQ(t, r.table[r.len], r.bytes, r.len == NOP_ATOMIC5 ? 5 : r.len);
}

static void ideal_nop_choice(struct ktest *t)
{
	struct cpuinfo_x86 saved = boot_cpu_data;
	const unsigned char *const *saved_nops = ideal_nops;
	static const struct {
		u8 vendor, family, model;
		bool nopl;
		const unsigned char *const *expect;
	} cases[] = {
		{ 0, 6, 0x1a, false, k8_nops },
		{ 0, 6, 0x1c, true, p6_nops },
		{ 0, 6, 0x1c, false, intel_nops },
		{ 0, 6, 0x30, true, p6_nops },
		{ 0, 15, 0x1a, false, intel_nops },
		{ 2, 15, 0x01, false, intel_nops },
	};
	for (const auto &c : cases) {
		boot_cpu_data.x86_vendor = c.vendor;
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_model = c.model;
		if (c.nopl)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_NOPL);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_NOPL);
		// The running CPU's class markers must not decide the other vendors' rows.
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_K7);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_K8);
		arch_init_ideal_nops();
		KTEST_EXPECT(t, ideal_nops == c.expect);
	}
	boot_cpu_data = saved;
	// The static-key sites hold the no-ops chosen at start-up: put that choice back rather than
	// choose again from the now fully identified CPU.
	ideal_nops = saved_nops;
}

// A synthetic site: the bytes to patch, a replacement, and the record in between.
static unsigned char alt_sites[6][16];
static unsigned char alt_repl[6][8];
static struct alt_instr alt_recs[6];

static void set_record(struct alt_instr *a, unsigned char *site, unsigned char *repl, u16 feature,
		       u8 instrlen, u8 replen, u8 padlen)
{
	a->instr_offset = (s32)(site - (unsigned char *)&a->instr_offset);
	a->repl_offset = (s32)(repl - (unsigned char *)&a->repl_offset);
	a->cpuid = feature;
	a->instrlen = instrlen;
	a->replacementlen = replen;
	a->padlen = padlen;
}

static void alternatives_on_synthetic_sites(struct ktest *t)
{
	static unsigned char far_site[256];
	const u16 present = X86_FEATURE_ALWAYS;
	const u16 absent = X86_BUG(31);

	memset(alt_sites, 0xcc, sizeof(alt_sites));
	memset(far_site, 0xcc, sizeof(far_site));

	// 0: a 6-byte site, 2-byte replacement: the replacement, then a 4-byte ideal no-op.
	alt_repl[0][0] = 0x31;
	alt_repl[0][1] = 0xc0;
	set_record(&alt_recs[0], alt_sites[0], alt_repl[0], present, 6, 2, 4);
	// 1: a relative call keeps its target when it moves.
	static unsigned char call_target_buf[4];
	unsigned char *call_target = call_target_buf;
	s32 disp = (s32)(call_target - (alt_repl[1] + 5));
	alt_repl[1][0] = 0xe8;
	memcpy(&alt_repl[1][1], &disp, 4);
	set_record(&alt_recs[1], alt_sites[1], alt_repl[1], present, 5, 5, 0);
	// 2: a jump 100 bytes past the site becomes a short jump and a 3-byte no-op.
	unsigned char *jmp_site = far_site + 120;
	disp = (s32)((jmp_site + 100) - (alt_repl[2] + 5));
	alt_repl[2][0] = 0xe9;
	memcpy(&alt_repl[2][1], &disp, 4);
	set_record(&alt_recs[2], jmp_site, alt_repl[2], present, 5, 5, 0);
	// 3: a jump 100 bytes before its site stays a 5-byte jump.
	unsigned char *back_site = far_site + 110;
	disp = (s32)((back_site - 100) - (alt_repl[3] + 5));
	alt_repl[3][0] = 0xe9;
	memcpy(&alt_repl[3][1], &disp, 4);
	set_record(&alt_recs[3], back_site, alt_repl[3], present, 5, 5, 0);
	// 4: a 5-byte replacement that starts with a short jump within itself is copied unchanged.
	static const unsigned char short_jmp[] = { 0xeb, 0x03, 0x31, 0xc0, 0x40 };
	memcpy(alt_repl[4], short_jmp, 5);
	set_record(&alt_recs[4], alt_sites[4], alt_repl[4], present, 5, 5, 0);
	// 5: a feature the CPU lacks: the build's one-byte NOPs become the ideal long one.
	memset(alt_sites[5], 0x90, 3);
	set_record(&alt_recs[5], alt_sites[5], alt_repl[5], absent, 3, 3, 3);

	apply_alternatives(alt_recs, alt_recs + 6);

	KTEST_EXPECT_MEMEQ(t, alt_sites[0], alt_repl[0], 2);
	KTEST_EXPECT_MEMEQ(t, alt_sites[0] + 2, ideal_nops[4], 4);
	KTEST_EXPECT_EQ(t, alt_sites[0][6], 0xcc);

	KTEST_EXPECT_EQ(t, alt_sites[1][0], 0xe8);
	memcpy(&disp, &alt_sites[1][1], 4);
	KTEST_EXPECT_EQ(t, (unsigned long)(alt_sites[1] + 5 + disp), (unsigned long)call_target);

	KTEST_EXPECT_EQ(t, jmp_site[0], 0xeb);
	KTEST_EXPECT_EQ(t, jmp_site[1], 0x62);
	KTEST_EXPECT_MEMEQ(t, jmp_site + 2, ideal_nops[3], 3);

	KTEST_EXPECT_EQ(t, back_site[0], 0xe9);
	memcpy(&disp, &back_site[1], 4);
	KTEST_EXPECT_EQ(t, disp, -105);

	KTEST_EXPECT_MEMEQ(t, alt_sites[4], short_jmp, 5);

	KTEST_EXPECT_MEMEQ(t, alt_sites[5], ideal_nops[3], 3);
}

// Static keys with sites in this file.
static struct static_key key_false = STATIC_KEY_INIT_FALSE;
static struct static_key key_true = STATIC_KEY_INIT_TRUE;

static noinline bool test_key_false(void)
{
	return static_key_false(&key_false);
}

static noinline bool test_key_true(void)
{
	return static_key_true(&key_true);
}

static struct jump_entry *site_of(struct static_key *key)
{
	return (struct jump_entry *)((unsigned long)key->entries & ~JUMP_TYPE_MASK);
}

static bool site_is_jump(struct jump_entry *e)
{
	const unsigned char *code = (const unsigned char *)(unsigned long)e->code;
	s32 disp;
	memcpy(&disp, code + 1, 4);
	return code[0] == 0xe9 && e->code + 5 + disp == e->target;
}

static bool site_is_nop(struct jump_entry *e)
{
	return !memcmp((const void *)(unsigned long)e->code, ideal_nops[NOP_ATOMIC5], 5);
}

static void static_keys_patch_their_sites(struct ktest *t)
{
	struct jump_entry *ef = site_of(&key_false), *et = site_of(&key_true);
	KTEST_ASSERT(t, ef && et);
	KTEST_EXPECT(t, static_key_initialized);
	KTEST_EXPECT_EQ(t, (unsigned long)key_true.entries & JUMP_TYPE_MASK, 1);

	KTEST_EXPECT(t, !test_key_false());
	KTEST_EXPECT(t, site_is_nop(ef));
	static_key_slow_inc(&key_false);
	static_key_slow_inc(&key_false);
	KTEST_EXPECT_EQ(t, static_key_count(&key_false), 2);
	KTEST_EXPECT(t, test_key_false());
	KTEST_EXPECT(t, site_is_jump(ef));
	static_key_slow_dec(&key_false);
	KTEST_EXPECT(t, test_key_false());
	KTEST_EXPECT(t, site_is_jump(ef));
	static_key_slow_dec(&key_false);
	KTEST_EXPECT_EQ(t, static_key_count(&key_false), 0);
	KTEST_EXPECT(t, !test_key_false());
	KTEST_EXPECT(t, site_is_nop(ef));

	// A key that starts true falls through until its last enabler goes.
	KTEST_EXPECT(t, test_key_true());
	KTEST_EXPECT(t, site_is_nop(et));
	static_key_slow_dec(&key_true);
	KTEST_EXPECT(t, !test_key_true());
	KTEST_EXPECT(t, site_is_jump(et));
	static_key_slow_inc(&key_true);
	KTEST_EXPECT(t, test_key_true());
	KTEST_EXPECT(t, site_is_nop(et));

	// Below zero: a warning, and the sites stay as they are.
	KTEST_FAULT_BEGIN(t);
	static_key_slow_dec(&key_false);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, static_key_count(&key_false), 0);
	KTEST_EXPECT(t, site_is_nop(ef));

	// The reserved-text test: a range ending on the site's first byte conflicts, one starting
	// right after its fifth does not.
	KTEST_EXPECT_EQ(t, jump_label_text_reserved((void *)(unsigned long)(ef->code - 4),
						    (void *)(unsigned long)ef->code), 1);
	KTEST_EXPECT_EQ(t, jump_label_text_reserved((void *)(unsigned long)(ef->code + 5),
						    (void *)(unsigned long)(ef->code + 9)),
			0);
}

static void text_poke_bp_redirects_only_its_int3(struct ktest *t)
{
	static unsigned char site[8] = { 0x90, 0x90, 0x90, 0x90, 0x90 };
	static const unsigned char insn[5] = { 0x3e, 0x8d, 0x74, 0x26, 0x00 };
	mutex_lock(&text_mutex);
	text_poke_bp(site, insn, 5, site + 5);
	mutex_unlock(&text_mutex);
	KTEST_EXPECT_MEMEQ(t, site, insn, 5);
	KTEST_EXPECT(t, !bp_patching_in_progress);

	// During patching, only a kernel-mode int3 at the patched byte is redirected.
	struct pt_regs regs = {};
	bp_int3_addr = site + 1;
	bp_int3_handler = site + 5;
	bp_patching_in_progress = true;
	regs.cs = 0x60;
	regs.ip = (unsigned long)(site + 1);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&regs), 1);
	KTEST_EXPECT_EQ(t, regs.ip, (unsigned long)(site + 5));
	regs.cs = 0x73;
	regs.ip = (unsigned long)(site + 1);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&regs), 0);
	KTEST_EXPECT_EQ(t, regs.ip, (unsigned long)(site + 1));
	bp_patching_in_progress = false;
	regs.cs = 0x60;
	KTEST_EXPECT_EQ(t, poke_int3_handler(&regs), 0);

	// Once the patching is over, a trap from a breakpoint that the text no longer holds (a CPU
	// ran a stale copy of the site) goes on as the site's instruction would: a static-key
	// site's no-op or jump is carried out, anything else runs again. One the text still holds,
	// or one outside the text, is a real breakpoint.
	struct jump_entry *ef = site_of(&key_false);
	KTEST_ASSERT(t, ef);
	const u8 *cc = NULL, *plain = NULL;
	for (const u8 *p = (const u8 *)_stext; p < (const u8 *)_etext && !(cc && plain); p++) {
		if (*p == 0xcc && !cc)
			cc = p;
		if (*p != 0xcc && *p != 0xe9 && memcmp(p, ideal_nops[NOP_ATOMIC5], 5) && !plain)
			plain = p;
	}
	KTEST_ASSERT(t, cc && plain);
	const u8 *key_site = (const u8 *)(unsigned long)ef->code;
	const unsigned long after_site = (unsigned long)ef->code + 5;
	const struct {
		bool key_on;
		const u8 *bp;
		unsigned long cs;
		int claimed;
		unsigned long resume;
	} cases[] = {
		{ false, key_site, 0x60, 1, after_site },
		{ true, key_site, 0x60, 1, (unsigned long)ef->target },
		{ false, key_site, 0x73, 0, (unsigned long)(key_site + 1) },
		{ false, plain, 0x60, 1, (unsigned long)plain },
		{ false, cc, 0x60, 0, (unsigned long)(cc + 1) },
		{ false, site, 0x60, 0, (unsigned long)(site + 1) },
	};
	for (const auto &c : cases) {
		if (c.key_on)
			static_key_slow_inc(&key_false);
		regs.cs = c.cs;
		regs.ip = (unsigned long)(c.bp + 1);
		KTEST_EXPECT_EQ(t, poke_int3_handler(&regs), c.claimed);
		KTEST_EXPECT_EQ(t, regs.ip, c.resume);
		if (c.key_on)
			static_key_slow_dec(&key_false);
	}
}

// An oops inside an oops report on the same CPU must neither wait for the lock it holds nor give
// it up before the outermost report ends.
static void nested_oops_bracket(struct ktest *t)
{
	KTEST_FAULT_BEGIN(t);
	unsigned long f1 = oops_begin();
	unsigned long f2 = oops_begin();
	KTEST_EXPECT_EQ(t, die_nest_count, 2);
	oops_end(f2, NULL, 0);
	KTEST_EXPECT_EQ(t, die_nest_count, 1);
	KTEST_EXPECT_EQ(t, die_owner, 0);
	// A second nested report after the first ended: returns only if the owner is still known.
	unsigned long f3 = oops_begin();
	KTEST_EXPECT_EQ(t, die_nest_count, 2);
	oops_end(f3, NULL, 0);
	oops_end(f1, NULL, 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, die_nest_count, 0);
	KTEST_EXPECT_EQ(t, die_owner, -1);
	// The lock is free again: a fresh report takes it at once.
	unsigned long f4 = oops_begin();
	KTEST_EXPECT_EQ(t, die_nest_count, 1);
	KTEST_FAULT_BEGIN(t);
	oops_end(f4, NULL, 0);
	KTEST_FAULT_END(t);
}

// A store that faults comes back as -EFAULT through the exception table.
static int probe_store(void *addr, u8 v)
{
	mm_segment_t old = get_fs();
	int err;

	set_fs(KERNEL_DS);
	err = put_user(v, (__force u8 __user *)addr);
	set_fs(old);
	return err;
}

// Text of this kernel's own: "movl $1, %eax; ret", whose immediate the case below rewrites.
asm(".pushsection .text\n"
    ".globl ktest_poke_target\n"
    "ktest_poke_target:\n"
    "\tmovl $1, %eax\n"
    "\tret\n"
    ".popsection");
extern "C" int ktest_poke_target(void);

// text_poke writes through its own mapping: text mapped read-only (here two pages mapped in the
// vmalloc space as module text is, where a plain store faults) changes, across a page end too,
// and the kernel's own text changes and runs as changed.
static void text_poke_writes_read_only_text(struct ktest *t)
{
	struct page *pages[2];
	static const u8 bytes[4] = { 0x0f, 0x0b, 0xcc, 0x90 };

	for (struct page *&p : pages) {
		p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KTEST_ASSERT(t, p);
	}
	u8 *ro = (u8 *)vmap(pages, 2, VMAREA_MAP, PAGE_KERNEL_RO);
	KTEST_ASSERT(t, ro);
	KTEST_EXPECT_EQ(t, probe_store(ro + 10, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, ro[10], 0);

	mutex_lock(&text_mutex);
	void *ret = text_poke(ro + PAGE_SIZE - 2, bytes, 4);
	mutex_unlock(&text_mutex);
	KTEST_EXPECT_EQ(t, ret, (void *)(ro + PAGE_SIZE - 2));
	KTEST_EXPECT_MEMEQ(t, ro + PAGE_SIZE - 2, bytes, 4);
	KTEST_EXPECT_MEMEQ(t, (u8 *)page_address(pages[0]) + PAGE_SIZE - 2, bytes, 2);
	KTEST_EXPECT_MEMEQ(t, (u8 *)page_address(pages[1]), bytes + 2, 2);
	// The text stays read-only, and the temporary mapping is gone.
	KTEST_EXPECT_EQ(t, probe_store(ro + PAGE_SIZE, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, probe_store((void *)fix_to_virt(FIX_TEXT_POKE0), 1), -EFAULT);
	vunmap(ro);
	for (struct page *p : pages)
		__free_page(p);

	KTEST_EXPECT_EQ(t, ktest_poke_target(), 1);
	const u8 answer = 42, one = 1;
	mutex_lock(&text_mutex);
	text_poke((u8 *)ktest_poke_target + 1, &answer, 1);
	mutex_unlock(&text_mutex);
	KTEST_EXPECT_EQ(t, ktest_poke_target(), 42);
	mutex_lock(&text_mutex);
	text_poke((u8 *)ktest_poke_target + 1, &one, 1);
	mutex_unlock(&text_mutex);
	KTEST_EXPECT_EQ(t, ktest_poke_target(), 1);
}

// A list of pieces lands byte for byte wherever its neighbours fall: several on one page, one
// across a page end, one on a page the open mapping does not hold, one back on the first page,
// one at the very end of text with no page after it, and a run longer than one mapping takes.
static void text_poke_pieces_land_where_they_belong(struct ktest *t)
{
	struct page *pages[3];
	static struct text_poke_piece pieces[8 + 100];
	unsigned int nr = 0, bytes = 0;

	for (struct page *&p : pages) {
		p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KTEST_ASSERT(t, p);
	}
	u8 *ro = (u8 *)vmap(pages, 3, VMAREA_MAP, PAGE_KERNEL_RO);
	KTEST_ASSERT(t, ro);
	static const struct {
		unsigned long off;
		unsigned char len;
	} cases[] = {
		{ 16, 1 }, { 40, 5 }, { PAGE_SIZE - 3, 5 }, { 2 * PAGE_SIZE + 100, 4 },
		{ 8, 2 }, { 3 * PAGE_SIZE - 5, 5 }, { PAGE_SIZE + 7, 1 }, { 2 * PAGE_SIZE, 3 },
	};
	for (const auto &c : cases) {
		struct text_poke_piece *p = &pieces[nr++];
		p->addr = ro + c.off;
		p->len = c.len;
		for (unsigned int i = 0; i < c.len; i++)
			p->bytes[i] = (u8)(0x10 * nr + i + 1);
		bytes += c.len;
	}
	for (unsigned int i = 0; i < 100; i++) {
		struct text_poke_piece *p = &pieces[nr++];
		p->addr = ro + 1024 + 2 * i;
		p->len = 1;
		p->bytes[0] = (u8)(i + 1);
		bytes++;
	}

	mutex_lock(&text_mutex);
	text_poke_pieces(pieces, nr);
	mutex_unlock(&text_mutex);
	for (unsigned int i = 0; i < nr; i++)
		KTEST_EXPECT_MEMEQ(t, pieces[i].addr, pieces[i].bytes, pieces[i].len);
	unsigned int written = 0;
	for (struct page *p : pages)
		for (unsigned long i = 0; i < PAGE_SIZE; i++)
			written += ((const u8 *)page_address(p))[i] != 0;
	KTEST_EXPECT_EQ(t, written, bytes);
	KTEST_EXPECT_EQ(t, probe_store(ro + 16, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, probe_store((void *)fix_to_virt(FIX_TEXT_POKE0), 1), -EFAULT);
	KTEST_EXPECT_EQ(t, probe_store((void *)fix_to_virt(FIX_TEXT_POKE1), 1), -EFAULT);
	vunmap(ro);
	for (struct page *p : pages)
		__free_page(p);
}

KTEST_SUITE(code_patching, KTEST_CASE(nop_tables), KTEST_CASE(ideal_nop_choice),
	    KTEST_CASE(alternatives_on_synthetic_sites), KTEST_CASE(static_keys_patch_their_sites),
	    KTEST_CASE(text_poke_bp_redirects_only_its_int3),
	    KTEST_CASE(text_poke_writes_read_only_text),
	    KTEST_CASE(text_poke_pieces_land_where_they_belong));
KTEST_SUITE(oops_bracket, KTEST_CASE(nested_oops_bracket));
