// Non-maskable interrupts: the handler lists by NMI type and their registration.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

struct pt_regs;

// Handler lists: processor-local sources, last resort before an NMI is unknown, PCI system
// errors, I/O channel checks.
enum {
	NMI_LOCAL = 0,
	NMI_UNKNOWN = 1,
	NMI_SERR = 2,
	NMI_IO_CHECK = 3,
	NMI_MAX = 4,
};

// A handler put before the handlers registered earlier.
#define NMI_FLAG_FIRST 1

#define NMI_DONE 0
#define NMI_HANDLED 1

typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

// One registered handler; the registering code owns it. The list is walked under RCU.
struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	// The longest run of this handler that reached the report threshold (ns).
	u64 max_duration;
	unsigned long flags;
	const char *name;
};

extern "C" {
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);

// Backtraces of all CPUs through NMIs.
void arch_trigger_all_cpu_backtrace(bool include_self);
// Registers the backtrace handler; called early in boot.
int register_trigger_all_cpu_backtrace(void);
}

#define register_nmi_handler(t, fn, fg, n)                                      \
	({                                                                      \
		static struct nmiaction fn##_na = {                             \
			.handler = (fn),                                        \
			.flags = (fg),                                          \
			.name = (n),                                            \
		};                                                              \
		__register_nmi_handler((t), &fn##_na);                          \
	})
