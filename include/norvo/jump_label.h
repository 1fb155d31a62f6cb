// Static keys: booleans whose test is a patched 5-byte jump or no-op at every test site. The key
// counts its enablers; the sites of a key jump exactly when its truth differs from its default.
#pragma once
#include <norvo/types.h>
#include <norvo/workqueue_types.h>

struct jump_entry {
	u32 code;
	u32 target;
	u32 key;
};
static_assert(sizeof(struct jump_entry) == 12);

struct static_key_mod;

struct static_key {
	atomic_t enabled;
	// First entry of the key in its table; bit 0 is the key's default (1: starts true).
	struct jump_entry *entries;
	struct static_key_mod *next;
};

struct static_key_deferred {
	struct static_key key;
	unsigned long timeout;
	struct delayed_work work;
};

enum jump_label_type {
	JUMP_LABEL_DISABLE = 0,
	JUMP_LABEL_ENABLE = 1,
};

#define JUMP_TYPE_FALSE 0ul
#define JUMP_TYPE_TRUE 1ul
#define JUMP_TYPE_MASK 1ul

#define STATIC_KEY_INIT_TRUE { { 1 }, (struct jump_entry *)JUMP_TYPE_TRUE, nullptr }
#define STATIC_KEY_INIT_FALSE { { 0 }, (struct jump_entry *)JUMP_TYPE_FALSE, nullptr }
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE

extern "C" {
extern struct jump_entry __start___jump_table[], __stop___jump_table[];
extern bool static_key_initialized;
void jump_label_init(void);
void jump_label_lock(void);
void jump_label_unlock(void);
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_dec_deferred(struct static_key_deferred *key);
void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
int jump_label_text_reserved(void *start, void *end);
struct module;
void jump_label_apply_nops(struct module *mod);
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);
// Sites patched together in one round: queue says false when the round is full.
bool arch_jump_label_transform_queue(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_apply(void);
// Between these the caller's own key changes patch no site: the sites of every key it changed
// are patched together at the end, where they match the keys' counts. Meanwhile a test of such
// a key may still take the old way, so the caller must be one whose code is right either way
// (a tracepoint's call with no probes does nothing); any other task's change to a key waits
// for the batch's sites first. For switching many keys at once (all trace events).
void jump_label_batch_begin(void);
void jump_label_batch_end(void);
}

#include <asm/jump_label.h>

static inline int static_key_count(struct static_key *key)
{
	return __atomic_load_n(&key->enabled.counter, __ATOMIC_RELAXED);
}
static inline bool static_key_enabled(struct static_key *key)
{
	return static_key_count(key) > 0;
}

// Tests: the common side falls through the no-op; the other is reached by the patched jump.
static __always_inline bool static_key_false(struct static_key *key)
{
	return arch_static_branch(key);
}
static __always_inline bool static_key_true(struct static_key *key)
{
	return !arch_static_branch(key);
}
