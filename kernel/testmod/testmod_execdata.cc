// Calls into its own writable data on load: everything after a module's code is mapped
// no-execute, so the call must fault (an oops naming this module) instead of running the bytes.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/printk.h>

// "mov $1, %eax; ret": harmless if it ever ran, which the test then reports.
static unsigned char testmod_execdata_code[] = { 0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3 };

static int __init testmod_execdata_init(void)
{
	int (*fn)(void) = (int (*)(void))(void *)testmod_execdata_code;

	printk(KERN_INFO "testmod_execdata: calling data at %p\n", (void *)testmod_execdata_code);
	int r = fn();
	printk(KERN_ERR "testmod_execdata: data ran and returned %d\n", r);
	return 0;
}

module_init(testmod_execdata_init);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("faults by running its own data");
