// Module requests: running the module loader program for a module that is missing.
//
// kmod_concurrent bounds the requests in flight, so that a loader that itself asks for modules
// cannot multiply without end.
#include <trace/events/module.h>
#include <norvo/umh.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/atomic.h>
#include <norvo/sched.h>
#include <norvo/async.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/security.h>

#define MODULE_NAME_LEN 60
// Requests in flight at most, whatever the thread limit allows.
#define MAX_KMOD_CONCURRENT 50

char modprobe_path[256] = "/sbin/modprobe";

static atomic_t kmod_concurrent = ATOMIC_INIT(0);

static void free_modprobe_argv(struct subprocess_info *info)
{
	kfree(info->argv[3]); // the module's name
	kfree(info->argv);
}

static int call_modprobe(char *module_name, int wait)
{
	static const char *const envp[] = { "HOME=/", "TERM=norvo",
					     "PATH=/sbin:/usr/sbin:/bin:/usr/bin", NULL };
	struct subprocess_info *info;
	char **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL);

	if (!argv)
		goto out;
	module_name = kstrdup(module_name, GFP_KERNEL);
	if (!module_name)
		goto free_argv;
	argv[0] = modprobe_path;
	argv[1] = (char *)"-q";
	argv[2] = (char *)"--";
	argv[3] = module_name;
	argv[4] = NULL;
	info = call_usermodehelper_setup(modprobe_path, argv, (char **)envp, GFP_KERNEL, NULL,
					 free_modprobe_argv, NULL);
	if (!info)
		goto free_module_name;
	return call_usermodehelper_exec(info, wait | HELPER_KILLABLE);

free_module_name:
	kfree(module_name);
free_argv:
	kfree(argv);
out:
	return -ENOMEM;
}

int __request_module(bool wait, const char *fmt, ...)
{
	static int kmod_loop_msg;
	char module_name[MODULE_NAME_LEN];
	unsigned int max_modprobes;
	va_list args;
	int ret;

	// A start-up function run asynchronously that waits here could wait on itself.
	WARN_ON_ONCE(wait && current_is_async());
	if (!modprobe_path[0])
		return 0;

	va_start(args, fmt);
	ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
	va_end(args);
	if (ret >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;

	ret = security_kernel_module_request(module_name);
	if (ret)
		return ret;

	max_modprobes = min(max_threads / 2, MAX_KMOD_CONCURRENT);
	atomic_inc(&kmod_concurrent);
	if ((unsigned int)atomic_read(&kmod_concurrent) > max_modprobes) {
		if (kmod_loop_msg < 5) {
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
			kmod_loop_msg++;
		}
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}

	trace_module_request(module_name, wait, (unsigned long)__builtin_return_address(0));
	ret = call_modprobe(module_name, wait ? HELPER_WAIT_EXIT : HELPER_WAIT_EXEC);
	atomic_dec(&kmod_concurrent);
	return ret;
}
