// Uses testmod_lib's export: loading it needs testmod_lib first (modules.dep says so), and while
// it is loaded testmod_lib is in use.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/printk.h>
#include "testmod_lib.h"

static int __init testmod_user_init(void)
{
	return testmod_lib_greet("testmod_user") > 0 ? 0 : -1;
}

static void __exit testmod_user_exit(void)
{
	printk(KERN_INFO "testmod_user: unloaded\n");
}

module_init(testmod_user_init);
module_exit(testmod_user_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("imports from testmod_lib");
