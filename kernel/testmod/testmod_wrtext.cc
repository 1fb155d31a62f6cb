// Writes into its own code on load: module text is mapped read-only, so the write must fault
// (an oops naming this module) instead of changing the code.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/printk.h>
#include <norvo/compiler.h>

static noinline int testmod_wrtext_target(void)
{
	return 1;
}

static int __init testmod_wrtext_init(void)
{
	volatile unsigned char *code = (volatile unsigned char *)&testmod_wrtext_target;

	printk(KERN_INFO "testmod_wrtext: writing to text at %p\n", (void *)code);
	*code = 0xc3;
	printk(KERN_ERR "testmod_wrtext: text write went through\n");
	return testmod_wrtext_target() ? 0 : -1;
}

module_init(testmod_wrtext_init);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("faults by writing its own text");
