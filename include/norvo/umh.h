// User-mode helpers: programs the kernel starts on its own behalf.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/workqueue_types.h>

struct cred;
struct completion;

#define HELPER_NO_WAIT 0
#define HELPER_WAIT_EXEC 1
#define HELPER_WAIT_EXIT 2
#define HELPER_KILLABLE 4

struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

extern "C" {
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						  gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info,
							      struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info),
						  void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
}
