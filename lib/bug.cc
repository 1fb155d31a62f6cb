// Fatal checks without a trap behind them.
#include <norvo/bug.h>
#include <norvo/printk.h>

extern "C" void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;

void __bug_no_trap(const char *file, int line)
{
	printk(KERN_DEFAULT "------------[ cut here ]------------\n");
	printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	panic("Fatal exception");
}
