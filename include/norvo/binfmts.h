// Program execution: the exec request that carries one execve from start to end, the registry of
// executable formats, and the services the format loaders call back into.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

#define BINPRM_BUF_SIZE 128
// Format loaders may nest (script, interpreter, ...) this deep.
#define BINPRM_MAX_RECURSION 5
// The longest argument or environment string, with its NUL.
#define MAX_ARG_STRLEN (PAGE_SIZE * 32)
#define MAX_ARG_STRINGS 0x7FFFFFFF

// interp_flags
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_EXECFD 0x2
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4

// unsafe: why the new image may not gain privileges.
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4
#define LSM_UNSAFE_NO_NEW_PRIVS 8

// Stack modes for setup_arg_pages.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

// Dumpability, the two low bits of an address space's flag word.
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMPABLE_MASK ((1UL << MMF_DUMPABLE_BITS) - 1)

// Personality bits cleared when a program runs with changed identity.
#define PER_CLEAR_ON_SETID 0x740000
#define READ_IMPLIES_EXEC 0x0400000
#define MMAP_PAGE_ZERO 0x0100000

struct file;
struct mm_struct;
struct vm_area_struct;
struct cred;
struct module;
struct coredump_params;
struct filename;
struct task_struct;

struct norvo_binprm {
	char buf[BINPRM_BUF_SIZE];
	struct vm_area_struct *vma;
	unsigned long vma_pages;
	struct mm_struct *mm;
	unsigned long p;
	unsigned int cred_prepared : 1;
	unsigned int cap_effective : 1;
	unsigned int recursion_depth;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	int argc, envc;
	const char *filename;
	const char *interp;
	unsigned interp_flags;
	unsigned interp_data;
	unsigned long loader, exec;
	// The stack's final top when it was drawn at random with the arguments' area, 0 if not:
	// the arguments are then copied where the stack stays, and nothing has to move.
	unsigned long stack_top;
};

struct norvo_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct norvo_binprm *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

extern "C" {
void __register_binfmt(struct norvo_binfmt *fmt, int insert);
void unregister_binfmt(struct norvo_binfmt *fmt);

int prepare_binprm(struct norvo_binprm *bprm);
int search_binary_handler(struct norvo_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct norvo_binprm *bprm);
int remove_arg_zero(struct norvo_binprm *bprm);
int bprm_change_interp(const char *interp, struct norvo_binprm *bprm);
struct file *open_exec(const char *name);
void would_dump(struct norvo_binprm *bprm, struct file *file);
int flush_old_exec(struct norvo_binprm *bprm);
void setup_new_exec(struct norvo_binprm *bprm);
int setup_arg_pages(struct norvo_binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct norvo_binprm *bprm);
void set_binfmt(struct norvo_binfmt *fmt);
ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);

int do_execve(struct filename *filename, const char __user *const __user *argv,
	      const char __user *const __user *envp);
int do_execveat(int fd, struct filename *filename, const char __user *const __user *argv,
		const char __user *const __user *envp, int flags);
// For the kernel's own callers (process 1, user-mode helpers): kernel strings and arrays. On
// success the calling kernel thread has become a user process that starts the program when it
// returns to user mode.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

extern int suid_dumpable;
}

static inline void register_binfmt(struct norvo_binfmt *fmt)
{
	__register_binfmt(fmt, 0);
}
static inline void insert_binfmt(struct norvo_binfmt *fmt)
{
	__register_binfmt(fmt, 1);
}
