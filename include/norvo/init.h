// Start-up-only code and data, boot parameters of the __setup table, and initcall levels.
#pragma once
#include <norvo/compiler.h>

// Init code has no tracing hook: its text is freed after start-up, and a record of a site there
// would name freed memory.
#define __init __section(".init.text") __cold notrace
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit
#define __ref
#define __refdata

// One entry of the __setup table: a name (ending in '=' when it takes a value), its handler, and
// whether it belongs to the early pass.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                                            \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;           \
	static const struct obs_kernel_param __setup_##unique_id __used                        \
		__section(".init.setup") __aligned(sizeof(long)) = { __setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

typedef int (*initcall_t)(void);

#define __define_initcall(fn, id) \
	static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
// After every subsys_initcall, before the fs level.
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
#ifdef MODULE
// A loadable module's entry points have these fixed names, which the module's record (made by
// the module build) points at; a wrapper rather than an alias, since fn has C++ linkage.
#define module_init(fn)                                                                         \
	extern "C" __init int init_module(void) { return fn(); } static_assert(true, "")
#define module_exit(fn)                                                                         \
	extern "C" __exit void cleanup_module(void) { fn(); } static_assert(true, "")
#else
#define module_init(fn) device_initcall(fn)
#define module_exit(fn)
#endif

// Console drivers that must print before the ordinary initcalls run; console_init() calls them.
#define console_initcall(fn) \
	static initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn

#define COMMAND_LINE_SIZE 2048

extern "C" {
extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;
// The flags the root file system is mounted with: "ro" and "rw", and the boot loader's word.
extern unsigned long root_mountflags;
extern const struct obs_kernel_param __setup_start[], __setup_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
void parse_early_param(void);
void parse_early_options(char *cmdline);
void __noreturn start_kernel(void);
// Runs one start-up function (unless blacklisted): its result, or -EPERM.
int do_one_initcall(initcall_t fn);
}
