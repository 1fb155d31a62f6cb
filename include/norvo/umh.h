// User-mode helpers: running a program in user space on the kernel's behalf, and module requests.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/workqueue_types.h>
#include <norvo/capability.h>

struct cred;
struct ctl_table;
struct completion;

// Wait modes of a request; HELPER_KILLABLE is added to one of the others.
#define HELPER_NO_WAIT 0
#define HELPER_WAIT_EXEC 1
#define HELPER_WAIT_EXIT 2
#define HELPER_KILLABLE 4

// The states of usermodehelper_disabled.
enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

struct subprocess_info {
	struct work_struct work;
	// The waiter's completion, or NULL: whoever finds it NULL owns the request and frees it.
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
extern char modprobe_path[256];
extern kernel_cap_t usermodehelper_bset, usermodehelper_inheritable;

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						  gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info,
							      struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *),
						  void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
void call_usermodehelper_freeinfo(struct subprocess_info *info);

int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int __usermodehelper_disable(enum umh_disable_depth depth);
void usermodehelper_init(void);
// The sysctl handler of the two capability masks, and their table.
int proc_cap_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		     loff_t *ppos);
extern struct ctl_table usermodehelper_table[];

int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

static inline void usermodehelper_enable(void)
{
	__usermodehelper_set_disable_depth(UMH_ENABLED);
}

static inline int usermodehelper_disable(void)
{
	return __usermodehelper_disable(UMH_DISABLED);
}

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)
