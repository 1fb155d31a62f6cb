// The system-call table: 374 numbers (the socket calls of their own, 359 to 373, close it); each
// slot is a handler that takes its arguments from the stack.
#pragma once

#define NR_syscalls 374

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
