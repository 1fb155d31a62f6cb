// Local descriptor tables: up to 8192 user-defined segments per address space, written with
// modify_ldt and inherited by fork.
//
// An installed ldt_struct is never written: a change builds a new table, publishes it with release
// ordering, makes every CPU running the address space reload it, and only then frees the old one,
// so a CPU always holds a complete table. mm->context.lock serialises writers and the readers of
// modify_ldt; the context switch reads the pointer without it.
#include <norvo/sched.h>
#include <norvo/mm.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/smp.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <asm/ldt.h>
#include <asm/desc.h>
#include <asm/segment.h>

// The system-segment type of a local descriptor table in the GDT.
#define DESC_LDT 0x2
// What func 2 reports: the default table of this system is empty, and that many bytes of it.
#define DEFAULT_LDT_BYTES 40
// What func 0 copies at most.
#define LDT_READ_MAX (LDT_ENTRIES * LDT_ENTRY_SIZE)

static inline size_t ldt_bytes(unsigned int size)
{
	return (size_t)size * LDT_ENTRY_SIZE;
}

// A table of one page or less comes from the general allocator, a larger one from the vmalloc
// space: 64 KB of physically contiguous memory is a needless burden on a fragmented machine.
static struct ldt_struct *alloc_ldt_struct(unsigned int size)
{
	struct ldt_struct *ldt = (struct ldt_struct *)kmalloc(sizeof(*ldt), GFP_KERNEL);
	size_t bytes = ldt_bytes(size);

	if (!ldt)
		return NULL;
	if (bytes <= PAGE_SIZE)
		ldt->entries = (struct desc_struct *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	else
		ldt->entries = (struct desc_struct *)vzalloc(bytes);
	if (!ldt->entries) {
		kfree(ldt);
		return NULL;
	}
	ldt->size = size;
	return ldt;
}

static void free_ldt_struct(struct ldt_struct *ldt)
{
	if (!ldt)
		return;
	if (ldt_bytes(ldt->size) <= PAGE_SIZE)
		kfree(ldt->entries);
	else
		vfree(ldt->entries);
	kfree(ldt);
}

DEFINE_PER_CPU(unsigned char, ldt_loaded);

void load_mm_ldt(struct mm_struct *mm)
{
	struct ldt_struct *ldt = mm ? smp_load_acquire(&mm->context.ldt) : NULL;

	// Set beside the table it describes, on this CPU, before this CPU next returns to user mode.
	this_cpu_write(ldt_loaded, ldt != NULL);
	if (likely(!ldt)) {
		unsigned short cur;

		asm volatile("sldt %0" : "=r"(cur));
		if (cur)
			load_LDT_null();
		return;
	}
	struct desc_struct *gdt = get_cpu_gdt_table(smp_processor_id());

	set_tssldt_descriptor(&gdt[GDT_ENTRY_LDT], (unsigned long)ldt->entries, DESC_LDT,
			      (unsigned)ldt_bytes(ldt->size) - 1);
	asm volatile("lldt %w0" : : "q"(GDT_ENTRY_LDT * 8) : "memory");
}

// Run on every CPU: only one whose loaded address space is mm reloads; the others pick the new
// table up when they next switch to it.
static void flush_ldt(void *info)
{
	struct mm_struct *mm = (struct mm_struct *)info;

	if (current->active_mm == mm)
		load_mm_ldt(mm);
}

static void install_ldt(struct mm_struct *mm, struct ldt_struct *ldt)
{
	// Pairs with the acquire in load_mm_ldt: a CPU that sees the pointer sees the entries.
	smp_store_release(&mm->context.ldt, ldt);
	on_each_cpu(flush_ldt, mm, 1);
}

static noinline int copy_ldt(struct mm_struct *mm, struct mm_struct *old_mm)
{
	struct ldt_struct *new_ldt;
	int retval = 0;

	mutex_lock(&old_mm->context.lock);
	if (old_mm->context.ldt) {
		new_ldt = alloc_ldt_struct(old_mm->context.ldt->size);
		if (!new_ldt) {
			retval = -ENOMEM;
		} else {
			memcpy(new_ldt->entries, old_mm->context.ldt->entries,
			       ldt_bytes(new_ldt->size));
			mm->context.ldt = new_ldt;
		}
	}
	mutex_unlock(&old_mm->context.lock);
	return retval;
}

// mm is a fork's copy, which mm_init gave its lock and no table. Most processes have no table
// to copy, which the test finds before any frame: a table installed meanwhile by another thread
// of the caller is one the fork came before, as it would be had the fork taken the lock first.
notrace int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	struct mm_struct *old_mm = current->mm;

	(void)tsk;
	if (!old_mm || old_mm == mm || !READ_ONCE(old_mm->context.ldt))
		return 0;
	return copy_ldt(mm, old_mm);
}

// The last user is gone: no CPU runs the address space any more.
void destroy_context(struct mm_struct *mm)
{
	free_ldt_struct(mm->context.ldt);
	mm->context.ldt = NULL;
}

static int read_ldt(void __user *ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	unsigned long copied = 0;
	int retval;

	mutex_lock(&mm->context.lock);
	if (!mm->context.ldt) {
		retval = 0;
		goto out_unlock;
	}
	if (bytecount > LDT_READ_MAX)
		bytecount = LDT_READ_MAX;
	copied = min_t(unsigned long, ldt_bytes(mm->context.ldt->size), bytecount);
	if (copy_to_user(ptr, mm->context.ldt->entries, copied)) {
		retval = -EFAULT;
		goto out_unlock;
	}
	// The rest of the caller's buffer reads as empty descriptors.
	if (copied < bytecount && clear_user((char __user *)ptr + copied, bytecount - copied)) {
		retval = -EFAULT;
		goto out_unlock;
	}
	retval = (int)bytecount;
out_unlock:
	mutex_unlock(&mm->context.lock);
	return retval;
}

static int read_default_ldt(void __user *ptr, unsigned long bytecount)
{
	if (bytecount > DEFAULT_LDT_BYTES)
		bytecount = DEFAULT_LDT_BYTES;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return (int)bytecount;
}

static int write_ldt(void __user *ptr, unsigned long bytecount, int oldmode)
{
	struct mm_struct *mm = current->mm;
	struct ldt_struct *new_ldt, *old_ldt;
	struct desc_struct ldt;
	struct user_desc info;
	unsigned int old_size, new_size;

	if (bytecount != sizeof(info))
		return -EINVAL;
	if (copy_from_user(&info, ptr, sizeof(info)))
		return -EFAULT;
	if (info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	// Conforming code would run at the caller's privilege from any level.
	if (info.contents == 3 && (oldmode || !info.seg_not_present))
		return -EINVAL;

	if ((oldmode && !info.base_addr && !info.limit) || LDT_empty(&info)) {
		ldt.a = ldt.b = 0;
	} else {
		fill_ldt(&ldt, &info);
		if (oldmode)
			ldt.b &= ~(1U << 20);
	}

	mutex_lock(&mm->context.lock);
	old_ldt = mm->context.ldt;
	old_size = old_ldt ? old_ldt->size : 0;
	new_size = max(info.entry_number + 1, old_size);
	new_ldt = alloc_ldt_struct(new_size);
	if (!new_ldt) {
		mutex_unlock(&mm->context.lock);
		return -ENOMEM;
	}
	if (old_ldt)
		memcpy(new_ldt->entries, old_ldt->entries, ldt_bytes(old_size));
	new_ldt->entries[info.entry_number] = ldt;
	install_ldt(mm, new_ldt);
	free_ldt_struct(old_ldt);
	mutex_unlock(&mm->context.lock);
	return 0;
}

SYSCALL_DEFINE3(modify_ldt, int, func, void __user *, ptr, unsigned long, bytecount)
{
	// A task without an address space has no table to read or write.
	if (!current->mm && (func == 0 || func == 1 || func == 0x11))
		return -EINVAL;
	switch (func) {
	case 0:
		return read_ldt(ptr, bytecount);
	case 1:
		return write_ldt(ptr, bytecount, 1);
	case 2:
		return read_default_ldt(ptr, bytecount);
	case 0x11:
		return write_ldt(ptr, bytecount, 0);
	}
	return -ENOSYS;
}
