// Rewriting one static-key site: 5 bytes, either the ideal atomic no-op or a jump to the target.
// The site must hold exactly what the other state leaves there; anything else means the table
// and the text disagree, and patching on would corrupt code. The spin release's sites hold their
// own instruction instead of the no-op (asm/spinlock.h): its copy follows the jump at the target.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/jump_label.h>
#include <asm/alternative.h>
#include <asm/nops.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>
#include <asm/spinlock.h>

union jump_code_union {
	char code[JUMP_LABEL_NOP_SIZE];
	struct {
		char jump;
		int offset;
	} __packed;
};
static_assert(sizeof(union jump_code_union) == 5);

static const unsigned char default_nop[] = { STATIC_KEY_INIT_NOP };

static void bug_at(const unsigned char *ip, int line)
{
	printk(KERN_WARNING "Unexpected op at %p [%p] (%02x %02x %02x %02x %02x) %s:%d\n", ip, ip,
	       ip[0], ip[1], ip[2], ip[3], ip[4], "arch/x86/kernel/jump_label", line);
	BUG();
}

// A site whose off state is its own instruction, kept after the 5-byte jump at its target.
static const unsigned char *jump_entry_own_code(const struct jump_entry *entry)
{
	if (entry->key != (u32)(unsigned long)&paravirt_ticketlocks_enabled)
		return NULL;
	const unsigned char *tramp = (const unsigned char *)(unsigned long)entry->target;
	if (tramp[0] != 0xe9)
		bug_at(tramp, __LINE__);
	return tramp + JUMP_LABEL_NOP_SIZE;
}

// Where a CPU that meets the breakpoint mid-change goes on: behind a no-op site, or for a site
// that holds its own instruction, to the target, whose way is right in either state.
static unsigned long jump_label_handler(const struct jump_entry *entry)
{
	return jump_entry_own_code(entry) ? entry->target : entry->code + JUMP_LABEL_NOP_SIZE;
}

enum jump_label_init_state { JL_STATE_START, JL_STATE_NO_UPDATE, JL_STATE_UPDATE };

// The code the site gets for type. With init the site holds what the build wrote; with either the
// site must hold what the other state leaves there, or with settled_ok the code already.
static bool jump_label_code(struct jump_entry *entry, enum jump_label_type type, int init,
			    bool settled_ok, union jump_code_union *code)
{
	const unsigned char *own = jump_entry_own_code(entry);
	const unsigned char *off = own ? own : ideal_nops[NOP_ATOMIC5];
	const unsigned char *site = (const unsigned char *)(unsigned long)entry->code;
	union jump_code_union jump;

	jump.jump = (char)0xe9;
	jump.offset = (int)(entry->target - (entry->code + JUMP_LABEL_NOP_SIZE));
	if (type == JUMP_LABEL_ENABLE)
		*code = jump;
	else
		memcpy(code, off, JUMP_LABEL_NOP_SIZE);
	const void *other = init ? (own ? (const void *)own : (const void *)default_nop)
			  : type == JUMP_LABEL_ENABLE ? (const void *)off : (const void *)jump.code;
	if (settled_ok && !memcmp(site, code, JUMP_LABEL_NOP_SIZE))
		return false;
	if (memcmp(site, other, JUMP_LABEL_NOP_SIZE) != 0)
		bug_at(site, __LINE__);
	return true;
}

static void __jump_label_transform(struct jump_entry *entry, enum jump_label_type type,
				   void *(*poker)(void *, const void *, size_t), int init)
{
	union jump_code_union code;
	void *site = (void *)(unsigned long)entry->code;

	jump_label_code(entry, type, init, false, &code);
	if (poker)
		poker(site, &code, JUMP_LABEL_NOP_SIZE);
	else
		text_poke_bp(site, &code, JUMP_LABEL_NOP_SIZE,
			     (void *)jump_label_handler(entry));
}

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	mutex_lock(&text_mutex);
	__jump_label_transform(entry, type, NULL, 0);
	mutex_unlock(&text_mutex);
}

// Sites queued for one breakpoint round; the caller holds the key lock. A CPU that meets one
// of the breakpoints meanwhile goes on behind the site, as if it were the no-op.
static struct text_poke_loc jump_label_queue[128];
static unsigned int jump_label_queued;

bool arch_jump_label_transform_queue(struct jump_entry *entry, enum jump_label_type type)
{
	union jump_code_union code;

	if (jump_label_queued == ARRAY_SIZE(jump_label_queue))
		return false;
	// A key switched and switched back within one batch leaves its sites as they were.
	if (!jump_label_code(entry, type, 0, true, &code))
		return true;
	struct text_poke_loc *tp = &jump_label_queue[jump_label_queued++];
	tp->addr = (void *)(unsigned long)entry->code;
	tp->handler = (void *)jump_label_handler(entry);
	tp->len = JUMP_LABEL_NOP_SIZE;
	memcpy(tp->opcode, &code, JUMP_LABEL_NOP_SIZE);
	return true;
}

void arch_jump_label_transform_apply(void)
{
	mutex_lock(&text_mutex);
	text_poke_bp_batch(jump_label_queue, jump_label_queued);
	mutex_unlock(&text_mutex);
	jump_label_queued = 0;
}

static enum jump_label_init_state jlstate;

void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
	// The build's no-op is the ideal one on many CPUs: then sites are only ever rewritten
	// when a key changes.
	if (jlstate == JL_STATE_START) {
		if (!memcmp(ideal_nops[NOP_ATOMIC5], default_nop, 5))
			jlstate = JL_STATE_NO_UPDATE;
		else
			jlstate = JL_STATE_UPDATE;
	}
	if (jlstate == JL_STATE_UPDATE)
		__jump_label_transform(entry, type, text_poke_early, 1);
}
