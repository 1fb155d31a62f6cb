// Thread-local storage: three per-thread segment descriptors in the GDT, set and read by user
// programs. A thread's slots are loaded into its CPU's GDT when it is switched to (__switch_to),
// unless both the slots there and the thread's own are known to be empty.
#include <norvo/sched.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <asm/ldt.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/processor.h>

#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)

// The first slot not in use, or -ESRCH.
static int get_free_idx(void)
{
	struct thread_struct *t = &current->thread;

	for (int idx = 0; idx < GDT_ENTRY_TLS_ENTRIES; idx++)
		if (t->tls_array[idx].a == 0 && t->tls_array[idx].b == 0)
			return idx + GDT_ENTRY_TLS_MIN;
	return -ESRCH;
}

// Only data segments of 32 bits that are present can be thread-local storage.
static bool tls_desc_okay(const struct user_desc *info)
{
	if (LDT_empty(info) || LDT_zero(info))
		return true;
	if (!info->seg_32bit)
		return false;
	if (info->contents > 1)
		return false;
	if (info->seg_not_present)
		return false;
	return true;
}

static void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
	struct thread_struct *t = &p->thread;
	struct desc_struct *desc = &t->tls_array[idx - GDT_ENTRY_TLS_MIN];
	int cpu;

	// The slots of the running thread are reloaded at once: it may use them before its next
	// switch.
	cpu = get_cpu();
	while (n-- > 0) {
		if (LDT_empty(info) || LDT_zero(info))
			desc->a = desc->b = 0;
		else
			fill_ldt(desc, info);
		++info;
		++desc;
	}
	t->tls_used = false;
	for (const struct desc_struct &d : t->tls_array)
		if (d.a || d.b)
			t->tls_used = true;
	if (t == &current->thread) {
		struct desc_struct *gdt = get_cpu_gdt_table((unsigned int)cpu);

		for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
			gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
		// The switch skips the copy while both this flag and the next thread's are clear.
		this_cpu_write(gdt_tls_used, t->tls_used);
	}
	put_cpu();
}

int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info,
		       int can_allocate)
{
	struct user_desc info;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(&info))
		return -EINVAL;
	if (idx == -1)
		idx = (int)info.entry_number;
	if (idx == -1 && can_allocate) {
		idx = get_free_idx();
		if (idx < 0)
			return idx;
		if (put_user((unsigned int)idx, &u_info->entry_number))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	set_tls_desc(p, idx, &info, 1);
	return 0;
}

SYSCALL_DEFINE1(set_thread_area, struct user_desc __user *, u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}

static void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	memset(info, 0, sizeof(*info));
	info->entry_number = (unsigned int)idx;
	info->base_addr = (unsigned int)get_desc_base(desc);
	info->limit = (unsigned int)get_desc_limit(desc);
	info->seg_32bit = (desc->b >> 22) & 1;
	info->contents = (desc->b >> 10) & 3;
	info->read_exec_only = !((desc->b >> 9) & 1);
	info->limit_in_pages = (desc->b >> 23) & 1;
	info->seg_not_present = !((desc->b >> 15) & 1);
	info->useable = (desc->b >> 20) & 1;
}

int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info)
{
	struct user_desc info;

	if (idx == -1 && get_user(idx, &u_info->entry_number))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	fill_user_desc(&info, idx, &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE1(get_thread_area, struct user_desc __user *, u_info)
{
	return do_get_thread_area(current, -1, u_info);
}
