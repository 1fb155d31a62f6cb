// Until the panic, taint and bug-table machinery exists: the few of its operations the oops path
// calls, as weak definitions (dumpstack_32.cc) that the owner's replace. Goes when the shared
// headers arrive.
#pragma once
#include <norvo/types.h>

#define TAINT_DIE 7
#define LOCKDEP_NOW_UNRELIABLE 1

struct pt_regs;

extern "C" {
void oops_enter(void);
void oops_exit(void);
void bust_spinlocks(int yes);
void add_taint(unsigned flag, int lockdep_ok);
void console_verbose(void);
void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;
void __noreturn do_exit(long code);
int report_bug(unsigned long bugaddr, struct pt_regs *regs);
void show_regs_print_info(const char *log_lvl);
extern int panic_on_oops;
}
