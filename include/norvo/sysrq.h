// The magic SysRq key: the table of emergency actions, one per key "0"-"9" and "a"-"z", and the
// ways to run them (the keyboard's Alt+SysRq, /proc/sysrq-trigger, a serial break, other
// subsystems through handle_sysrq).
#pragma once
#include <norvo/types.h>

// The groups of actions the enable mask (kernel.sysrq) can allow one by one.
enum sysrq_enable_bits : int {
	SYSRQ_ENABLE_LOG = 0x0002,
	SYSRQ_ENABLE_KEYBOARD = 0x0004,
	SYSRQ_ENABLE_DUMP = 0x0008,
	SYSRQ_ENABLE_SYNC = 0x0010,
	SYSRQ_ENABLE_REMOUNT = 0x0020,
	SYSRQ_ENABLE_SIGNAL = 0x0040,
	SYSRQ_ENABLE_BOOT = 0x0080,
	SYSRQ_ENABLE_RTNICE = 0x0100,
};
// 0 switches the keyboard facility off, 1 allows every action.
#define SYSRQ_DEFAULT_ENABLE 0x1B6

struct sysrq_key_op {
	void (*handler)(int key);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

extern "C" {
// kernel.sysrq (protected by the sysctl's own serialisation; read without a lock).
extern int sysrq_enabled;
extern bool sysrq_always_enabled;

void handle_sysrq(int key);
void __handle_sysrq(int key, bool check_mask);
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
const struct sysrq_key_op *__sysrq_get_key_op(int key);
int sysrq_toggle_support(int enable_mask);
// True when the keyboard facility is on at all.
bool sysrq_on(void);

struct ctl_table;
int sysrq_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos);
}
