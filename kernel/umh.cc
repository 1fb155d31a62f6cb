// User-mode helpers: programs the kernel starts on its own behalf.
#include <norvo/umh.h>
#include <norvo/slab.h>
#include <norvo/errno.h>

// STAND-IN: the helper code allocates a zeroed request with its work item prepared (NULL when the allocation fails)
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						  gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info,
							      struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info),
						  void *data)
{
	struct subprocess_info *info =
		(struct subprocess_info *)kzalloc(sizeof(*info), gfp_mask);

	if (!info)
		return NULL;
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

// STAND-IN: the helper code starts the program from a kernel thread (running init first) and waits as asked; until there is a helper work queue it answers -EBUSY, as while helpers are disabled
int call_usermodehelper_exec(struct subprocess_info *info, int)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
	return -EBUSY;
}
