// User-defined segments: the descriptor record user space exchanges for its thread-local storage
// slots (and local descriptor tables), and the conversions to and from hardware descriptors.
#pragma once
#include <norvo/types.h>
#include <asm/segment.h>
#include <asm/percpu.h>

#define LDT_ENTRIES 8192
#define LDT_ENTRY_SIZE 8

struct user_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
};
static_assert(sizeof(struct user_desc) == 16);

#define MODIFY_LDT_CONTENTS_DATA 0
#define MODIFY_LDT_CONTENTS_STACK 1
#define MODIFY_LDT_CONTENTS_CODE 2

// No segment wanted: an empty request (only read_exec_only and seg_not_present) or a zero one.
static inline bool LDT_empty(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 &&
	       info->read_exec_only == 1 && info->seg_32bit == 0 && info->limit_in_pages == 0 &&
	       info->seg_not_present == 1 && info->useable == 0;
}
static inline bool LDT_zero(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 &&
	       info->read_exec_only == 0 && info->seg_32bit == 0 && info->limit_in_pages == 0 &&
	       info->seg_not_present == 0 && info->useable == 0;
}

// A user segment: present unless asked otherwise, privilege 3, never 64-bit.
static inline void fill_ldt(struct desc_struct *desc, const struct user_desc *info)
{
	desc->a = ((info->base_addr & 0xffff) << 16) | (info->limit & 0x0ffff);
	desc->b = (info->base_addr & 0xff000000) | ((info->base_addr & 0x00ff0000) >> 16) |
		  (info->limit & 0xf0000) | ((info->read_exec_only ^ 1) << 9) |
		  (info->contents << 10) | ((info->seg_not_present ^ 1) << 15) |
		  (info->seg_32bit << 22) | (info->limit_in_pages << 23) | (info->useable << 20) |
		  0x7000;
}

// A local descriptor table: `size` descriptors (at most LDT_ENTRIES) at `entries`, which spans at
// least one page. Never written once installed.
struct ldt_struct {
	struct desc_struct *entries;
	unsigned int size;
};

struct task_struct;
struct mm_struct;

extern "C" {
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);
// Loads mm's table on this CPU (none for NULL or an address space without one); with
// preemption off, at every switch of address space.
void load_mm_ldt(struct mm_struct *mm);
// Per-CPU: nonzero while the table loaded on this CPU has entries. Only then can a user stack
// segment be one of its (possibly 16-bit) segments, so only then does the return to user mode
// look at the stack segment it returns to.
DECLARE_PER_CPU(unsigned char, ldt_loaded);
int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info,
		       int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info);
}
