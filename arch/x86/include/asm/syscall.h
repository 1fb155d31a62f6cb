// The system-call table: 359 numbers, 358 (execveat) the last. The socket calls have no numbers
// of their own: they go through socketcall (102), which the C library falls back to when a
// direct number answers ENOSYS. Each slot is a handler that takes its arguments from the stack.
#pragma once

#define NR_syscalls 359

#ifndef __ASSEMBLER__
#include <norvo/types.h>
#include <norvo/syscalls.h>

typedef asmlinkage long (*sys_call_ptr_t)(unsigned long, unsigned long, unsigned long,
					  unsigned long, unsigned long, unsigned long);

extern "C" {
extern const sys_call_ptr_t sys_call_table[NR_syscalls];
// The same handlers as the sysenter road calls them (six-argument calls fetch their last one).
extern const sys_call_ptr_t sysenter_call_table[NR_syscalls];
}
#endif
