// The die chain: trap handlers tell interested parties (debuggers, probes, watchdogs) about an
// exception before acting on it; a callback that returns NOTIFY_STOP consumes the event.
#pragma once
#include <norvo/notifier.h>

struct pt_regs;

#if __has_include(<asm/kdebug.h>)
#include <asm/kdebug.h>
#else
// The architecture's trap events; its own header takes over this list.
enum die_val {
	DIE_OOPS = 1,
	DIE_INT3 = 2,
	DIE_DEBUG = 3,
	DIE_PANIC = 4,
	DIE_NMI = 5,
	DIE_DIE = 6,
	DIE_KERNELDEBUG = 7,
	DIE_TRAP = 8,
	DIE_GPF = 9,
	DIE_CALL = 10,
	DIE_PAGE_FAULT = 11,
	DIE_NMIUNKNOWN = 12,
};
#endif

struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

extern "C" {
extern struct atomic_notifier_head die_chain;
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
}
