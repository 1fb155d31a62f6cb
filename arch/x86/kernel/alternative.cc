// Rewriting kernel text in place: alternative instructions chosen by the boot CPU's features,
// lock prefixes that are useless on one CPU, and the writers of live text (early, general, and
// breakpoint-protected). Early writes happen while only the boot CPU runs. Kernel text is mapped
// writable until page attributes are enforced, so the general writer writes through the text's
// own mapping and verifies the result.
#include <norvo/smp.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <asm/alternative.h>
#include <asm/nops.h>
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <norvo/kallsyms.h>
#include <asm/fixmap.h>
#include <asm/tlbflush.h>
#include <norvo/cpu.h>

#define MAX_PATCH_LEN 254

int debug_alternative;
int noreplace_smp;
int noreplace_paravirt;
bool uniproc_patched;
bool bp_patching_in_progress;
void *bp_int3_addr;
void *bp_int3_handler;
// The sites of the batch being patched, for the breakpoint handler.
static struct text_poke_loc *bp_batch;
static unsigned int bp_batch_nr;

static int __init debug_alt(char *)
{
	debug_alternative = 1;
	return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

static int __init setup_noreplace_paravirt(char *)
{
	noreplace_paravirt = 1;
	return 1;
}
__setup("noreplace-paravirt", setup_noreplace_paravirt);

#define DPRINTK(fmt, ...)                                                          \
	do {                                                                       \
		if (debug_alternative)                                             \
			printk(KERN_DEBUG "%s: " fmt "\n", __func__, ##__VA_ARGS__); \
	} while (0)

static const unsigned char intelnops[] = {
	0x90,
	0x89, 0xf6,
	0x8d, 0x76, 0x00,
	0x8d, 0x74, 0x26, 0x00,
	0x90, 0x8d, 0x74, 0x26, 0x00,
	0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00,
	0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00,
	0x90, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00,
	0x3e, 0x8d, 0x74, 0x26, 0x00,
};
static const unsigned char k8nops[] = {
	0x90,
	0x66, 0x90,
	0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x66, 0x90,
};
static const unsigned char k7nops[] = {
	0x90,
	0x8b, 0xc0,
	0x8d, 0x04, 0x20,
	0x8d, 0x44, 0x20, 0x00,
	0x8d, 0x44, 0x20, 0x00, 0x90,
	0x8d, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00,
	0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x90,
	0x3e, 0x8d, 0x44, 0x20, 0x00,
};
static const unsigned char p6nops[] = {
	0x90,
	0x66, 0x90,
	0x0f, 0x1f, 0x00,
	0x0f, 0x1f, 0x40, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
};

// Entry n of a table points at the n-byte no-op; lengths 1..8 follow each other, then the
// atomic 5-byte one.
#define NOP_TABLE(bytes)                                                                   \
	{ NULL, bytes, bytes + 1, bytes + 1 + 2, bytes + 1 + 2 + 3, bytes + 1 + 2 + 3 + 4,       \
	  bytes + 1 + 2 + 3 + 4 + 5, bytes + 1 + 2 + 3 + 4 + 5 + 6,                             \
	  bytes + 1 + 2 + 3 + 4 + 5 + 6 + 7, bytes + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 }

const unsigned char *const intel_nops[ASM_NOP_MAX + 2] = NOP_TABLE(intelnops);
const unsigned char *const k8_nops[ASM_NOP_MAX + 2] = NOP_TABLE(k8nops);
const unsigned char *const k7_nops[ASM_NOP_MAX + 2] = NOP_TABLE(k7nops);
const unsigned char *const p6_nops[ASM_NOP_MAX + 2] = NOP_TABLE(p6nops);
const unsigned char *const *ideal_nops = intel_nops;

void __init arch_init_ideal_nops(void)
{
	switch (boot_cpu_data.x86_vendor) {
	case 0: /* Intel */
		// These models decode the P6 no-ops slowly.
		if (boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model >= 0x0f &&
		    boot_cpu_data.x86_model != 0x1c && boot_cpu_data.x86_model != 0x26 &&
		    boot_cpu_data.x86_model != 0x27 && boot_cpu_data.x86_model < 0x30) {
			ideal_nops = k8_nops;
		} else if (boot_cpu_has(X86_FEATURE_NOPL)) {
			ideal_nops = p6_nops;
		} else {
			ideal_nops = intel_nops;
		}
		break;
	default:
		if (boot_cpu_has(X86_FEATURE_K8))
			ideal_nops = k8_nops;
		else if (boot_cpu_has(X86_FEATURE_K7))
			ideal_nops = k7_nops;
		else
			ideal_nops = intel_nops;
	}
}

void add_nops(void *insns, unsigned int len)
{
	unsigned char *p = (unsigned char *)insns;
	while (len > 0) {
		unsigned int noplen = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;
		memcpy(p, ideal_nops[noplen], noplen);
		p += noplen;
		len -= noplen;
	}
}

void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags = arch_local_irq_save();
	memcpy(addr, opcode, len);
	sync_core();
	arch_local_irq_restore(flags);
	return addr;
}

static void print_bytes(const char *what, const void *addr, const u8 *bytes, int len)
{
	if (!debug_alternative || len <= 0)
		return;
	if (what)
		printk(KERN_DEBUG "%p: %s: ", addr, what);
	for (int j = 0; j < len - 1; j++)
		printk(KERN_CONT "%02x ", bytes[j]);
	printk(KERN_CONT "%02x\n", bytes[len - 1]);
}

// Relocate a 5-byte jump of the replacement to the site. A short jump (EB) carries a byte
// displacement: read as a 32-bit one it would take three following bytes for the target. A short
// jump that stays inside its own replacement needs no change at all.
static void recompute_jump(struct alt_instr *a, u8 *orig_insn, u8 *repl_insn, u8 *insnbuf)
{
	u8 *next_rip = repl_insn + a->replacementlen;
	u8 *tgt_rip;
	s32 n_dspl, o_dspl;

	if (a->replacementlen != 5)
		return;
	if (insnbuf[0] == 0xeb) {
		tgt_rip = repl_insn + 2 + (s8)insnbuf[1];
		if (tgt_rip >= repl_insn && tgt_rip <= next_rip)
			return;
	} else {
		memcpy(&o_dspl, &insnbuf[1], 4);
		tgt_rip = next_rip + o_dspl;
	}
	n_dspl = (s32)(tgt_rip - orig_insn);
	DPRINTK("target RIP: %p, new_displ: 0x%x", tgt_rip, n_dspl);

	if (n_dspl >= 0 && n_dspl - 2 <= 127) {
		insnbuf[0] = 0xeb;
		insnbuf[1] = (s8)(n_dspl - 2);
		add_nops(insnbuf + 2, 3);
	} else {
		n_dspl -= 5;
		insnbuf[0] = 0xe9;
		memcpy(&insnbuf[1], &n_dspl, 4);
	}
	DPRINTK("final displ: 0x%08x, JMP 0x%lx", n_dspl, (unsigned long)orig_insn + n_dspl + 5);
}

// The build pads a site with one-byte NOPs; replace them with the ideal long ones.
static void optimize_nops(struct alt_instr *a, u8 *instr)
{
	unsigned long flags;

	if (instr[0] != 0x90)
		return;
	flags = arch_local_irq_save();
	add_nops(instr + (a->instrlen - a->padlen), a->padlen);
	sync_core();
	arch_local_irq_restore(flags);
	if (debug_alternative)
		printk(KERN_DEBUG "%p: [%d:%d) optimized NOPs: ", instr, a->instrlen - a->padlen,
		       a->instrlen);
	print_bytes(NULL, instr, instr, a->instrlen);
}

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	u8 insnbuf[MAX_PATCH_LEN];

	DPRINTK("alt table %p -> %p", start, end);
	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
		u8 *replacement = (u8 *)&a->repl_offset + a->repl_offset;
		int insnbuf_sz = 0;

		BUG_ON(a->instrlen > sizeof(insnbuf));
		BUG_ON(a->cpuid >= (NCAPINTS + NBUGINTS) * 32);
		if (!boot_cpu_has(a->cpuid)) {
			if (a->padlen > 1)
				optimize_nops(a, instr);
			continue;
		}

		DPRINTK("feat: %d*32+%d, old: (%p, len: %d), repl: (%p, len: %d), pad: %d",
			a->cpuid >> 5, a->cpuid & 0x1f, instr, a->instrlen, replacement,
			a->replacementlen, a->padlen);
		print_bytes("old_insn", instr, instr, a->instrlen);
		print_bytes("rpl_insn", replacement, replacement, a->replacementlen);

		memcpy(insnbuf, replacement, a->replacementlen);
		insnbuf_sz = a->replacementlen;

		// A relative call moves with the bytes: correct its displacement for the site.
		if (a->replacementlen == 5 && insnbuf[0] == 0xe8) {
			s32 disp;
			memcpy(&disp, insnbuf + 1, 4);
			disp += (s32)(replacement - instr);
			memcpy(insnbuf + 1, &disp, 4);
			DPRINTK("Fix CALL offset: 0x%x, CALL 0x%lx", disp,
				(unsigned long)instr + disp + 5);
		}
		if (a->replacementlen && (insnbuf[0] == 0xe9 || insnbuf[0] == 0xeb))
			recompute_jump(a, instr, replacement, insnbuf);

		if (a->instrlen > a->replacementlen) {
			add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
			insnbuf_sz += a->instrlen - a->replacementlen;
		}
		print_bytes("final_insn", instr, insnbuf, insnbuf_sz);
		text_poke_early(instr, insnbuf, insnbuf_sz);
	}
}

DEFINE_MUTEX(text_mutex);

// Lock prefixes: 0xF0 on SMP, the harmless DS prefix 0x3E while one CPU runs.
static const u8 lock_prefix = 0xf0, ds_prefix = 0x3e;

static void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;
		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == 0x3e)
			text_poke(ptr, &lock_prefix, 1);
	}
}

static void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;
		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == 0xf0)
			text_poke(ptr, &ds_prefix, 1);
	}
}

struct smp_alt_module {
	struct module *mod;
	const char *name;
	const s32 *locks, *locks_end;
	u8 *text, *text_end;
	struct smp_alt_module *next;
};

// One CPU can be brought up at a time and modules come later: the kernel's own entry is the
// only one for now, so it needs no allocation.
static struct smp_alt_module core_kernel_locks;
static struct smp_alt_module *smp_alt_modules;

// The lock prefixes may go only when no second CPU can ever run kernel code.
static int num_possible_cpus_boot(void)
{
	return setup_max_cpus <= 1 ? 1 : (int)num_possible_cpus();
}

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks,
				 void *locks_end, void *text, void *text_end)
{
	if (!uniproc_patched)
		return;
	if (num_possible_cpus_boot() == 1 || mod) {
		mutex_lock(&text_mutex);
		alternatives_smp_unlock((const s32 *)locks, (const s32 *)locks_end, (u8 *)text,
					(u8 *)text_end);
		mutex_unlock(&text_mutex);
		if (num_possible_cpus_boot() == 1)
			return;
	}
	struct smp_alt_module *smp = &core_kernel_locks;
	smp->mod = mod;
	smp->name = name;
	smp->locks = (const s32 *)locks;
	smp->locks_end = (const s32 *)locks_end;
	smp->text = (u8 *)text;
	smp->text_end = (u8 *)text_end;
	DPRINTK("locks %p -> %p, text %p -> %p, name %s\n", smp->locks, smp->locks_end, smp->text,
		smp->text_end, smp->name);
	smp->next = smp_alt_modules;
	smp_alt_modules = smp;
	mutex_lock(&text_mutex);
	alternatives_smp_unlock(smp->locks, smp->locks_end, smp->text, smp->text_end);
	mutex_unlock(&text_mutex);
}

void alternatives_smp_module_del(struct module *mod)
{
	for (struct smp_alt_module **p = &smp_alt_modules; *p; p = &(*p)->next) {
		if ((*p)->mod == mod) {
			*p = (*p)->next;
			break;
		}
	}
}

void alternatives_enable_smp(void)
{
	BUG_ON(num_possible_cpus_boot() == 1);
	if (!uniproc_patched)
		return;
	pr_info("SMP alternatives: switching to SMP code\n");
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	mutex_lock(&text_mutex);
	for (struct smp_alt_module *m = smp_alt_modules; m; m = m->next)
		alternatives_smp_lock(m->locks, m->locks_end, m->text, m->text_end);
	mutex_unlock(&text_mutex);
	uniproc_patched = false;
}

int alternatives_text_reserved(void *start, void *end)
{
	u8 *text_start = (u8 *)start, *text_end = (u8 *)end;

	for (struct smp_alt_module *m = smp_alt_modules; m; m = m->next) {
		if (m->text > text_end || m->text_end < text_start)
			continue;
		for (const s32 *poff = m->locks; poff < m->locks_end; poff++) {
			const u8 *ptr = (const u8 *)poff + *poff;
			if (text_start <= ptr && text_end > ptr)
				return 1;
		}
	}
	return 0;
}

void __init alternative_instructions(void)
{
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	if (!noreplace_smp && num_possible_cpus_boot() == 1) {
		uniproc_patched = true;
		alternatives_smp_module_add(NULL, "core kernel", __smp_locks, __smp_locks_end, _text,
					    _etext);
	}
}

// The write goes through a second, writable and non-executable mapping of the text's frames at
// two fixed-map slots, so that the text itself may stay read-only; the slots are shared, which
// is one reason the caller holds text_mutex. A write that crosses into the
// next page needs that page too; module text is in the vmalloc space, where it may be absent.
struct poke_window {
	u8 *base;		// the text page mapped at FIX_TEXT_POKE0
	unsigned long size;	// one page, or two when the next page exists
};

static void poke_window_open(struct poke_window *w, void *addr)
{
	struct page *pages[2];

	if (is_vmalloc_or_module_addr(addr)) {
		pages[0] = vmalloc_to_page(addr);
		pages[1] = vmalloc_to_page((u8 *)addr + PAGE_SIZE);
	} else {
		pages[0] = virt_to_page(addr);
		WARN_ON(core_kernel_text((unsigned long)addr) && !PageReserved(pages[0]));
		pages[1] = virt_to_page((u8 *)addr + PAGE_SIZE);
	}
	BUG_ON(!pages[0]);

	set_fixmap(FIX_TEXT_POKE0, page_to_phys(pages[0]));
	if (pages[1])
		set_fixmap(FIX_TEXT_POKE1, page_to_phys(pages[1]));
	w->base = (u8 *)((unsigned long)addr & PAGE_MASK);
	w->size = pages[1] ? 2 * PAGE_SIZE : PAGE_SIZE;
}

static bool poke_window_holds(const struct poke_window *w, const void *addr, size_t len)
{
	return (const u8 *)addr >= w->base && (const u8 *)addr + len <= w->base + w->size;
}

static void poke_window_write(const struct poke_window *w, void *addr, const void *opcode, size_t len)
{
	u8 *vaddr = (u8 *)fix_to_virt(FIX_TEXT_POKE0);

	memcpy(&vaddr[(u8 *)addr - w->base], opcode, len);
}

static void poke_window_close(const struct poke_window *w)
{
	clear_fixmap(FIX_TEXT_POKE0);
	if (w->size > PAGE_SIZE)
		clear_fixmap(FIX_TEXT_POKE1);
	__flush_tlb();
	sync_core();
}

// The text must read back as written through its own mapping.
static void poke_verify(const void *addr, const void *opcode, size_t len)
{
	for (size_t i = 0; i < len; i++)
		BUG_ON(((const u8 *)addr)[i] != ((const u8 *)opcode)[i]);
}

void *text_poke(void *addr, const void *opcode, size_t len)
{
	struct poke_window w;
	unsigned long flags;

	flags = arch_local_irq_save();
	poke_window_open(&w, addr);
	poke_window_write(&w, addr, opcode, len);
	poke_window_close(&w);
	poke_verify(addr, opcode, len);
	arch_local_irq_restore(flags);
	return addr;
}

// Mapping a page, flushing and serialising cost far more than the few bytes of a site: pieces
// that follow each other on the same pages share them. With interrupts off for a window only,
// and a window's run bounded, a long list holds no CPU for long.
#define POKE_WINDOW_MAX_PIECES 64

void text_poke_pieces(const struct text_poke_piece *pieces, unsigned int nr)
{
	unsigned int i = 0;

	while (i < nr) {
		const unsigned int first = i;
		struct poke_window w;
		unsigned long flags;

		flags = arch_local_irq_save();
		poke_window_open(&w, pieces[i].addr);
		do {
			poke_window_write(&w, pieces[i].addr, pieces[i].bytes, pieces[i].len);
			i++;
		} while (i < nr && i - first < POKE_WINDOW_MAX_PIECES &&
			 poke_window_holds(&w, pieces[i].addr, pieces[i].len));
		poke_window_close(&w);
		for (unsigned int j = first; j < i; j++)
			poke_verify(pieces[j].addr, pieces[j].bytes, pieces[j].len);
		arch_local_irq_restore(flags);
	}
}

int poke_int3_handler(struct pt_regs *regs)
{
	const unsigned long bp = regs->ip - 1;

	if (user_mode(regs))
		return 0;
	if (READ_ONCE(bp_patching_in_progress) && regs->ip == (unsigned long)bp_int3_addr) {
		regs->ip = (unsigned long)bp_int3_handler;
		return 1;
	}
	if (READ_ONCE(bp_patching_in_progress)) {
		// One look at the count and the array: the patching CPU may end the batch meanwhile.
		const unsigned int nr = READ_ONCE(bp_batch_nr);
		const struct text_poke_loc *batch = READ_ONCE(bp_batch);

		for (unsigned int i = 0; batch && i < nr; i++) {
			if ((unsigned long)batch[i].addr == bp) {
				regs->ip = (unsigned long)batch[i].handler;
				return 1;
			}
		}
	}
	// A breakpoint in the text that is gone by the time its trap is looked at was put there by
	// a patching that has finished since: the CPU ran a copy of the site fetched before the last
	// sync (an emulator may keep such a stale copy of translated code past the sync). What the
	// site holds now is the instruction to run. A static-key site's jump or no-op is carried out
	// here rather than run again: a stale copy that begins at the site would trap once more.
	if (!kernel_text_address(bp))
		return 0;
	const u8 *site = (const u8 *)bp;
	if (READ_ONCE(site[0]) == 0xcc)
		return 0;
	if (site[0] == 0xe9) {
		s32 rel;

		memcpy(&rel, site + 1, sizeof(rel));
		regs->ip = bp + 5 + (unsigned long)(long)rel;
	} else if (!memcmp(site, ideal_nops[NOP_ATOMIC5], 5)) {
		regs->ip = bp + 5;
	} else {
		regs->ip = bp;
	}
	return 1;
}

static void do_sync_core(void *)
{
	sync_core();
}

// Every CPU must see each step before the next one. The cross-CPU call also means that a CPU
// which hit the breakpoint has left its handler before the patching is declared over (the
// handler runs with interrupts off, the call waits for every CPU to take it).
void text_poke_sync(void)
{
	bool irqs_were_off = irqs_disabled();

	if (irqs_were_off)
		local_irq_enable();
	on_each_cpu(do_sync_core, NULL, 1);
	if (irqs_were_off)
		local_irq_disable();
}

void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
	const unsigned char int3 = 0xcc;

	bp_int3_handler = handler;
	bp_int3_addr = (u8 *)addr + sizeof(int3);
	__atomic_store_n(&bp_patching_in_progress, true, __ATOMIC_SEQ_CST);

	text_poke(addr, &int3, sizeof(int3));
	text_poke_sync();
	if (len > 1) {
		text_poke((u8 *)addr + 1, (const u8 *)opcode + 1, len - 1);
		text_poke_sync();
	}
	text_poke(addr, opcode, 1);
	text_poke_sync();
	// A CPU may have fetched the site while it still held the breakpoint and keep that copy
	// past the sync: an emulator that translates code keeps what it translated until the
	// bytes are written again. Everybody now reads the final bytes; writing them once more
	// drops any such copy while the breakpoint is still claimed.
	text_poke(addr, opcode, len);
	text_poke_sync();
	__atomic_store_n(&bp_patching_in_progress, false, __ATOMIC_SEQ_CST);
	return addr;
}

// Each step is written at every site before the one sync that all of them share: a batch of
// sites costs what one site costs in cross-CPU calls, and these calls are what patching spends
// most of its time on (each waits for every CPU).
void text_poke_bp_batch(struct text_poke_loc *locs, unsigned int nr)
{
	const unsigned char int3 = 0xcc;

	if (!nr)
		return;
	bp_batch = locs;
	__atomic_store_n(&bp_batch_nr, nr, __ATOMIC_SEQ_CST);
	__atomic_store_n(&bp_patching_in_progress, true, __ATOMIC_SEQ_CST);
	for (unsigned int i = 0; i < nr; i++)
		text_poke(locs[i].addr, &int3, sizeof(int3));
	text_poke_sync();
	for (unsigned int i = 0; i < nr; i++) {
		if (locs[i].len > 1)
			text_poke((u8 *)locs[i].addr + 1, locs[i].opcode + 1, locs[i].len - 1u);
	}
	text_poke_sync();
	for (unsigned int i = 0; i < nr; i++)
		text_poke(locs[i].addr, locs[i].opcode, 1);
	text_poke_sync();
	// As in text_poke_bp: the bytes once more, for a CPU that kept a copy with the breakpoint.
	for (unsigned int i = 0; i < nr; i++)
		text_poke(locs[i].addr, locs[i].opcode, locs[i].len);
	text_poke_sync();
	__atomic_store_n(&bp_patching_in_progress, false, __ATOMIC_SEQ_CST);
	__atomic_store_n(&bp_batch_nr, 0u, __ATOMIC_SEQ_CST);
	WRITE_ONCE(bp_batch, nullptr);
}
