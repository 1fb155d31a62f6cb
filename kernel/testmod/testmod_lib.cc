// A library module: it exports one function, so that testmod_user depends on it and modprobe
// must load it first (and rmmod must refuse to take it away while testmod_user is loaded).
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include "testmod_lib.h"

static int testmod_lib_calls;

int testmod_lib_greet(const char *from)
{
	testmod_lib_calls++;
	printk(KERN_INFO "testmod_lib: greeted by %s (%d)\n", from, testmod_lib_calls);
	return testmod_lib_calls;
}
EXPORT_SYMBOL(testmod_lib_greet);

static int __init testmod_lib_init(void)
{
	return 0;
}

static void __exit testmod_lib_exit(void)
{
}

module_init(testmod_lib_init);
module_exit(testmod_lib_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("exports a function for testmod_user");
