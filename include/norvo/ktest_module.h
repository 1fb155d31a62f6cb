// Delivered modules under their in-kernel suites (test image only). A suite loads the signed
// module the build made (carried in the image, see modules/modules.cmake) rather than a copy
// compiled into the image, and reaches its exports by name, as an importing module would:
// the loader's checks of signature, versions and imports run on what ships.
//
// A case that needs the module calls ktest_module_load first: the first such case of a run
// loads it, later ones find it loaded. A case that unloads it loads it again before it ends.
#pragma once
#include <norvo/module.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/preempt.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/fcntl.h>
#include <norvo/ktest_mem.h>

// The image of module NAME, as the build's assembly names it.
#define KTEST_MODULE_IMAGE(name) \
	extern "C" const char ktest_module_##name[], ktest_module_##name##_end[]
#define KTEST_MODULE(name) #name, ktest_module_##name, ktest_module_##name##_end

// 0 once module `name` is live: loaded from its image now (with the parameters in `args`), or
// by an earlier case. Else the loader's error.
static inline int ktest_module_load(const char *name, const char *start, const char *end,
				    const char *args = nullptr)
{
	unsigned long len = (unsigned long)(end - start);
	void *copy;

	if (find_module(name))
		return 0;
	// The loader consumes its image in every case; the carried one stays for the next load.
	copy = vmalloc(len);
	if (!copy)
		return -ENOMEM;
	memcpy(copy, start, len);
	return load_module_image(copy, len, args ? ktest_user_str(args) : nullptr, 0);
}

// What delete_module answers for `name` (O_NONBLOCK: a module in use is refused, not waited for).
static inline long ktest_module_unload(const char *name)
{
	mm_segment_t old = get_fs();
	long ret;

	set_fs(KERNEL_DS);
	ret = sys_delete_module(ktest_user_str(name), O_NONBLOCK);
	set_fs(old);
	return ret;
}

// The address a module's export `name` has now, as type T; null when nothing exports it.
template <typename T> static inline T *ktest_module_symbol(const char *name)
{
	const struct kernel_symbol *sym;
	T *p;

	preempt_disable();
	sym = find_symbol(name, nullptr, nullptr, false);
	p = sym ? (T *)sym->value : nullptr;
	preempt_enable();
	return p;
}
