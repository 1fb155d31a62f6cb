// The die chain: trap handlers tell interested parties (debuggers, probes, watchdogs) about an
// exception before acting on it; a callback that returns NOTIFY_STOP consumes the event.
#pragma once
#include <norvo/notifier.h>

struct pt_regs;

#include <asm/kdebug.h>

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
