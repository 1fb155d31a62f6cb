// Provisional fatal-error path: prints and halts. Replaced by the real panic machinery.
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

extern "C" void __noreturn panic(const char *fmt, ...) __printf(1, 2) __cold;
extern "C" void __noreturn __stack_chk_fail(void);

void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;

	local_irq_disable();
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s\n", buf);
	for (;;)
		native_halt();
}

void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}
