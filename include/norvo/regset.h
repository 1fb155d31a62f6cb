// Register sets: the architecture's table of the register blocks of a thread that a tracer or
// the core-dump writer reads and writes (arch/x86/kernel/ptrace.cc). The thread is stopped or
// is the caller while its sets are touched.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct task_struct;
struct user_regset;

// pos and count in bytes; exactly one of kbuf and ubuf is used.
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset,
			       unsigned int pos, unsigned int count, void *kbuf, void __user *ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset,
			       unsigned int pos, unsigned int count, const void *kbuf,
			       const void __user *ubuf);
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset,
				     int immediate);

struct user_regset {
	user_regset_get_fn *get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	user_regset_writeback_fn *writeback;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

extern "C" {
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
// Whole-set copies through the set's own operation; -EOPNOTSUPP when it has none.
int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view,
			unsigned int setno, unsigned int offset, unsigned int size, void __user *data);
int copy_regset_from_user(struct task_struct *target, const struct user_regset_view *view,
			  unsigned int setno, unsigned int offset, unsigned int size,
			  const void __user *data);
}
