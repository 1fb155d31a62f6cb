// Signal generation and queueing: sending, forcing and dequeuing signals.
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <asm/traps.h>

// No thread can be in user mode before the process layer exists, so no trap can come from there.
// STAND-IN: the signal code builds the siginfo (code and address when with_info) and force_sig_info()s it on the current task
void force_trap_signal(int signr, int code, unsigned long addr, bool with_info)
{
	(void)signr;
	(void)code;
	(void)addr;
	(void)with_info;
	BUG();
}
