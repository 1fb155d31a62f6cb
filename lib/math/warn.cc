// The report printed by MATH_WARN (see warn.h).
#include "warn.h"
#include <norvo/printk.h>

void math_warn_report(const char *file, int line, const char *func, const char *fmt, ...)
{
	va_list args;

	printk(KERN_WARNING "------------[ cut here ]------------\n");
	// Only the boot CPU and the boot task (process 0) run while these reports stand in.
	printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %s()\n", 0, 0, file, line, func);
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}
