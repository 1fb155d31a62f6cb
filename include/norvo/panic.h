// The last-resort reports: panic, the bracketing of an oops, the taint mask, and stack dumps.
//
// Taint bits are only ever set; every later report shows them.
#pragma once
#include <norvo/types.h>
#include <norvo/notifier.h>

// Taint flags: bit numbers, printed by print_tainted() as these letters in this order.
#define TAINT_FORCED_MODULE 1          // F
#define TAINT_CPU_OUT_OF_SPEC 2        // S
#define TAINT_FORCED_RMMOD 3           // R
#define TAINT_MACHINE_CHECK 4          // M
#define TAINT_BAD_PAGE 5               // B
#define TAINT_USER 6                   // U
#define TAINT_DIE 7                    // D
#define TAINT_OVERRIDDEN_ACPI_TABLE 8  // A
#define TAINT_WARN 9                   // W
#define TAINT_CRAP 10                  // C
#define TAINT_FIRMWARE_WORKAROUND 11   // I
#define TAINT_OOT_MODULE 12            // O
#define TAINT_UNSIGNED_MODULE 13       // E
#define TAINT_SOFTLOCKUP 14            // L
#define TAINT_LIVEPATCH 15             // K

enum lockdep_ok {
	LOCKDEP_STILL_OK = 0,
	LOCKDEP_NOW_UNRELIABLE = 1,
};

extern "C" {
void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;
void __noreturn __stack_chk_fail(void);

extern int panic_timeout;     // 0: stay halted; > 0: restart after that many seconds; < 0: at once
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;     // seconds a second oops waits for the first to be read
extern bool crash_kexec_post_notifiers;
extern long (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;

extern unsigned long tainted_mask;
void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);

extern u64 oops_id;
void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void print_oops_end_marker(void);
void bust_spinlocks(int yes);

extern char dump_stack_arch_desc_str[128];
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
asmlinkage void dump_stack(void);
}
