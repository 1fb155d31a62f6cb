// Rewriting function-tracing sites and the stubs' own call. A live site goes through the
// breakpoint protocol of text_poke_bp, so a CPU that meets it mid-change skips it as a no-op:
// one call is lost, no torn instruction is ever run. Sites that no other CPU can reach yet
// (start-up, a module not yet started) are written directly.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/mutex.h>
#include <norvo/ftrace.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <asm/alternative.h>
#include <asm/nops.h>
#include <asm/ptrace.h>

// Every traced function of a module calls it until the module's sites are converted.
EXPORT_SYMBOL(mcount);

union ftrace_code_union {
	unsigned char code[MCOUNT_INSN_SIZE];
	struct {
		unsigned char op;
		s32 offset;
	} __packed;
};
static_assert(sizeof(union ftrace_code_union) == MCOUNT_INSN_SIZE);

static union ftrace_code_union calc_code;

static s32 ftrace_calc_offset(unsigned long ip, unsigned long addr)
{
	return (s32)(addr - (ip + MCOUNT_INSN_SIZE));
}

// The returned bytes are good until the next call; callers hold ftrace_lock.
const unsigned char *ftrace_call_replace(unsigned long ip, unsigned long addr)
{
	calc_code.op = 0xe8;
	calc_code.offset = ftrace_calc_offset(ip, addr);
	return calc_code.code;
}

const unsigned char *ftrace_nop_replace(void)
{
	return ideal_nops[NOP_ATOMIC5];
}

int ftrace_dyn_arch_init(void)
{
	return 0;
}

// Set by the core while it converts sites nobody can run yet.
bool ftrace_direct_patching;

static int ftrace_modify_code(unsigned long ip, const unsigned char *old, const unsigned char *neu)
{
	unsigned char cur[MCOUNT_INSN_SIZE];

	memcpy(cur, (const void *)ip, MCOUNT_INSN_SIZE);
	if (memcmp(cur, old, MCOUNT_INSN_SIZE))
		return -EINVAL;
	if (ftrace_direct_patching) {
		text_poke_early((void *)ip, neu, MCOUNT_INSN_SIZE);
		return 0;
	}
	mutex_lock(&text_mutex);
	text_poke_bp((void *)ip, neu, MCOUNT_INSN_SIZE, (void *)(ip + MCOUNT_INSN_SIZE));
	mutex_unlock(&text_mutex);
	return 0;
}

int ftrace_make_nop(struct module *, struct dyn_ftrace *rec, unsigned long addr)
{
	unsigned char old[MCOUNT_INSN_SIZE];

	memcpy(old, ftrace_call_replace(rec->ip, addr), MCOUNT_INSN_SIZE);
	return ftrace_modify_code(rec->ip, old, ftrace_nop_replace());
}

int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr)
{
	unsigned char neu[MCOUNT_INSN_SIZE];

	memcpy(neu, ftrace_call_replace(rec->ip, addr), MCOUNT_INSN_SIZE);
	return ftrace_modify_code(rec->ip, ftrace_nop_replace(), neu);
}

int ftrace_modify_call(struct dyn_ftrace *rec, unsigned long old_addr, unsigned long addr)
{
	unsigned char old[MCOUNT_INSN_SIZE], neu[MCOUNT_INSN_SIZE];

	memcpy(old, ftrace_call_replace(rec->ip, old_addr), MCOUNT_INSN_SIZE);
	memcpy(neu, ftrace_call_replace(rec->ip, addr), MCOUNT_INSN_SIZE);
	return ftrace_modify_code(rec->ip, old, neu);
}

// The stub's call may be met by any CPU at any time; a CPU that meets the breakpoint skips the
// call, as the stub's stack is balanced around it.
int ftrace_update_ftrace_func(ftrace_func_t func)
{
	unsigned long ip = (unsigned long)&ftrace_call;
	unsigned char neu[MCOUNT_INSN_SIZE];

	if (!memcmp((const void *)ip, ftrace_call_replace(ip, (unsigned long)func), MCOUNT_INSN_SIZE))
		return 0;
	memcpy(neu, ftrace_call_replace(ip, (unsigned long)func), MCOUNT_INSN_SIZE);
	if (*(const unsigned char *)ip != 0xe8)
		return -EINVAL;
	mutex_lock(&text_mutex);
	text_poke_bp((void *)ip, neu, MCOUNT_INSN_SIZE, (void *)(ip + MCOUNT_INSN_SIZE));
	mutex_unlock(&text_mutex);
	return 0;
}

// ---- many sites at once: one breakpoint protocol for all of them, four syncs in all rather
// than four per site. A CPU that meets one of the breakpoints meanwhile skips the site, which
// is right whichever way the site is going: the call is a no-op to the function it is in.
static bool ftrace_update_in_progress;

int ftrace_int3_handler(struct pt_regs *regs)
{
	unsigned long ip = regs->ip - 1;

	if (user_mode(regs) || !READ_ONCE(ftrace_update_in_progress) || ftrace_location(ip) != ip)
		return 0;
	regs->ip = ip + MCOUNT_INSN_SIZE;
	return 1;
}

static const unsigned char *ftrace_new_code(struct dyn_ftrace *rec)
{
	return (rec->flags & FTRACE_FL_ENABLED) ? ftrace_call_replace(rec->ip, (unsigned long)ftrace_caller)
						: ftrace_nop_replace();
}

// A step's pieces on their way out; under text_mutex, like the text they describe. The more a
// call to text_poke_pieces takes, the fewer runs on one page pair it has to cut.
static struct text_poke_piece ftrace_pieces[256];

// The records marked FTRACE_FL_MODIFIED get the code their FTRACE_FL_ENABLED asks for; the core
// has checked what they hold. Called under ftrace_lock. The records of a block are in address
// order, so a step's pieces go out in runs that share their text pages.
void ftrace_replace_modified(void)
{
	static const unsigned char int3 = 0xcc;
	struct text_poke_piece *pieces = ftrace_pieces;
	struct ftrace_rec_iter *it;
	struct dyn_ftrace *rec;

	mutex_lock(&text_mutex);
	__atomic_store_n(&ftrace_update_in_progress, true, __ATOMIC_SEQ_CST);
	for (int step = 0; step < 4; step++) {
		unsigned int nr = 0;

		for (it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
			rec = ftrace_rec_iter_record(it);
			if (!(rec->flags & FTRACE_FL_MODIFIED))
				continue;
			const unsigned char *neu = ftrace_new_code(rec);
			struct text_poke_piece *p = &pieces[nr++];
			switch (step) {
			case 0:
				p->addr = (void *)rec->ip;
				p->len = 1;
				p->bytes[0] = int3;
				break;
			case 1:
				p->addr = (void *)(rec->ip + 1);
				p->len = MCOUNT_INSN_SIZE - 1;
				memcpy(p->bytes, neu + 1, MCOUNT_INSN_SIZE - 1);
				break;
			case 2:
				p->addr = (void *)rec->ip;
				p->len = 1;
				p->bytes[0] = neu[0];
				break;
			default:
				// An emulator may keep a copy of the site translated while it held the
				// breakpoint; writing the bytes again drops it (as text_poke_bp does).
				p->addr = (void *)rec->ip;
				p->len = MCOUNT_INSN_SIZE;
				memcpy(p->bytes, neu, MCOUNT_INSN_SIZE);
			}
			if (nr == ARRAY_SIZE(ftrace_pieces)) {
				text_poke_pieces(pieces, nr);
				nr = 0;
			}
		}
		text_poke_pieces(pieces, nr);
		text_poke_sync();
	}
	__atomic_store_n(&ftrace_update_in_progress, false, __ATOMIC_SEQ_CST);
	mutex_unlock(&text_mutex);
}
