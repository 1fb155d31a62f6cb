// The smallest useful module: it greets on load and on unload, naming its parameter's value, so
// that a test sees both the load arguments and the command line's module.param= reach it.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>

static int count = 1;
module_param(count, int, 0644);
MODULE_PARM_DESC(count, "how many greetings to print");
MODULE_PARM_TYPE(count, "int");

static char *who = nullptr;
module_param(who, charp, 0444);
MODULE_PARM_DESC(who, "whom to greet");
MODULE_PARM_TYPE(who, "charp");

static int __init hello_init(void)
{
	for (int i = 0; i < count; i++)
		printk(KERN_INFO "hello: hello, %s\n", who ? who : "world");
	return 0;
}

static void __exit hello_exit(void)
{
	printk(KERN_INFO "hello: goodbye (count=%d)\n", count);
}

module_init(hello_init);
module_exit(hello_exit);
MODULE_LICENSE("GPL");
MODULE_AUTHOR("Norvo developers");
MODULE_DESCRIPTION("greets on load and unload");
