// Non-maskable interrupts: the handler chains, unknown-NMI reports and the NMI nesting rules.
#include <norvo/kernel.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

// STAND-IN: the NMI handler runs the registered handlers and reports unknown NMIs; until then NMIs are ignored
void do_nmi(struct pt_regs *, long) {}
