// Rewriting one static-key site: 5 bytes, either the ideal atomic no-op or a jump to the target.
// The site must hold exactly what the other state leaves there; anything else means the table
// and the text disagree, and patching on would corrupt code.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/jump_label.h>
#include <asm/alternative.h>
#include <asm/nops.h>
#include <norvo/bug.h>
#include <norvo/mutex.h>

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

enum jump_label_init_state { JL_STATE_START, JL_STATE_NO_UPDATE, JL_STATE_UPDATE };

static void __jump_label_transform(struct jump_entry *entry, enum jump_label_type type,
				   void *(*poker)(void *, const void *, size_t), int init)
{
	union jump_code_union code;
	const unsigned char *ideal_nop = ideal_nops[NOP_ATOMIC5];
	void *site = (void *)(unsigned long)entry->code;

	if (type == JUMP_LABEL_ENABLE) {
		if (init) {
			if (memcmp(site, default_nop, 5) != 0)
				bug_at((const unsigned char *)site, __LINE__);
		} else if (memcmp(site, ideal_nop, 5) != 0) {
			bug_at((const unsigned char *)site, __LINE__);
		}
		code.jump = (char)0xe9;
		code.offset = (int)(entry->target - (entry->code + JUMP_LABEL_NOP_SIZE));
	} else {
		if (init) {
			if (memcmp(site, default_nop, 5) != 0)
				bug_at((const unsigned char *)site, __LINE__);
		} else {
			code.jump = (char)0xe9;
			code.offset = (int)(entry->target - (entry->code + JUMP_LABEL_NOP_SIZE));
			if (memcmp(site, &code, 5) != 0)
				bug_at((const unsigned char *)site, __LINE__);
		}
		memcpy(&code, ideal_nop, JUMP_LABEL_NOP_SIZE);
	}

	if (poker)
		poker(site, &code, JUMP_LABEL_NOP_SIZE);
	else
		text_poke_bp(site, &code, JUMP_LABEL_NOP_SIZE,
			     (void *)(unsigned long)(entry->code + JUMP_LABEL_NOP_SIZE));
}

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	mutex_lock(&text_mutex);
	__jump_label_transform(entry, type, NULL, 0);
	mutex_unlock(&text_mutex);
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
