// Memory-map files of a process: maps, smaps, pagemap and clear_refs.
//
// maps and smaps hold the address space's mmap_sem for reading across one pass of the
// sequential file and drop it between reads. The seq_file's version field carries the start of
// the last mapping shown completely, so the next read resumes at the first mapping starting
// above it: each mapping appears exactly once even when mappings change between reads.
#include <norvo/huge_mm.h>
#include <norvo/hugetlb.h>
#include "internal.h"
#include <norvo/mm.h>
#include <norvo/sched.h>
#include <norvo/seq_file.h>
#include <norvo/slab.h>
#include <norvo/highmem.h>
#include <norvo/page-flags.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/kstrtox.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/thread_info.h>
#include <asm/page.h>
#include <asm/ptrace.h>

// The start of a mapping that was shown last when the list was finished.
#define MAPS_DONE (~0ULL)

struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task;
	struct mm_struct *mm;
};

static inline struct pt_regs *task_user_regs(struct task_struct *p)
{
	return (struct pt_regs *)((unsigned long)task_stack_page(p) + THREAD_SIZE -
				  TOP_OF_KERNEL_STACK_PADDING) - 1;
}

// ---- iteration ----------------------------------------------------------------------------------

static void vma_stop(struct proc_maps_private *priv)
{
	struct mm_struct *mm = priv->mm;

	up_read(&mm->mmap_sem);
	mmput(mm);
}

static void *m_start(struct seq_file *m, loff_t *ppos)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	unsigned long last_addr = (unsigned long)m->version;
	struct mm_struct *mm;
	struct vm_area_struct *vma;
	loff_t pos = *ppos;

	if (m->version == MAPS_DONE)
		return NULL;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	mm = priv->mm;
	if (!mm || !atomic_inc_not_zero(&mm->mm_users))
		return NULL;
	down_read(&mm->mmap_sem);

	if (last_addr) {
		// The first mapping starting above the last one shown, whether or not that one
		// still exists.
		vma = find_vma(mm, last_addr);
		if (vma && vma->vm_start <= last_addr)
			vma = vma->vm_next;
		if (vma)
			return vma;
		m->version = MAPS_DONE;
		vma_stop(priv);
		return NULL;
	}
	m->version = 0;
	for (vma = mm->mmap; vma && pos > 0; vma = vma->vm_next, pos--)
		m->version = vma->vm_start;
	if (vma)
		return vma;
	vma_stop(priv);
	return NULL;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct vm_area_struct *next = ((struct vm_area_struct *)v)->vm_next;

	(*pos)++;
	if (!next)
		vma_stop(priv);
	return next;
}

static void m_stop(struct seq_file *m, void *v)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;

	if (!IS_ERR_OR_NULL(v))
		vma_stop(priv);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = NULL;
	}
}

// Shown completely: later reads resume after it.
static void m_cache_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	if (seq_has_overflowed(m))
		return;
	m->version = vma->vm_next ? vma->vm_start : MAPS_DONE;
}

static int proc_maps_open(struct inode *inode, struct file *file,
			  const struct seq_operations *ops)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)__seq_open_private(
		file, ops, sizeof(struct proc_maps_private));
	struct mm_struct *mm;

	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(mm)) {
		seq_release_private(inode, file);
		return (int)PTR_ERR(mm);
	}
	priv->mm = mm;
	return 0;
}

static int proc_map_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)seq->private_;

	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

// ---- maps lines ---------------------------------------------------------------------------------

// The thread whose saved user stack pointer lies in the mapping (for a thread's own file only
// that thread), or 0.
static pid_t stack_owner(struct proc_maps_private *priv, struct vm_area_struct *vma, bool is_pid)
{
	struct task_struct *task = priv->task, *t;
	pid_t ret = 0;

	rcu_read_lock();
	if (!pid_alive(task))
		goto out;
	if (!is_pid) {
		unsigned long sp = task_user_regs(task)->sp;

		if (sp >= vma->vm_start && sp < vma->vm_end)
			ret = proc_task_pid_nr_ns(task, proc_ns_of(priv->inode));
		goto out;
	}
	t = task;
	do {
		unsigned long sp = task_user_regs(t)->sp;

		if (sp >= vma->vm_start && sp < vma->vm_end) {
			ret = proc_task_pid_nr_ns(t, proc_ns_of(priv->inode));
			break;
		}
	} while_each_thread(task, t);
out:
	rcu_read_unlock();
	return ret;
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, bool is_pid)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_prfile ? vma->vm_prfile : vma->vm_file;
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0, start, end;
	unsigned long long pgoff = 0;
	dev_t dev = 0;
	const char *name = NULL;

	if (file) {
		struct inode *inode = file_inode(vma->vm_file);

		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	}
	start = vma->vm_start;
	// The guard page below a stack is not part of it, unless another stack lies right below.
	if ((flags & VMF_GROWS_DOWN) &&
	    !(vma->vm_prev && vma->vm_prev->vm_end == start &&
	      (vma->vm_prev->vm_flags & VMF_GROWS_DOWN)))
		start += PAGE_SIZE;
	end = vma->vm_end;

	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end,
		   flags & VMF_READ ? 'r' : '-', flags & VMF_WRITE ? 'w' : '-',
		   flags & VMF_EXEC ? 'x' : '-', flags & VMF_MAY_SHARE ? 's' : 'p', pgoff,
		   MAJOR(dev), MINOR(dev), ino);

	if (file) {
		seq_pad(m, ' ');
		seq_path(m, &file->f_path, "\n");
		goto done;
	}
	if (vma->vm_ops && vma->vm_ops->name) {
		name = vma->vm_ops->name(vma);
		if (name)
			goto done;
	}
	if (!mm) {
		name = "[vdso]";
		goto done;
	}
	if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
		name = "[heap]";
		goto done;
	}
	{
		pid_t tid = stack_owner(priv, vma, is_pid);

		if (tid) {
			if (!is_pid || (vma->vm_start <= mm->start_stack &&
					vma->vm_end >= mm->start_stack)) {
				name = "[stack]";
			} else {
				seq_pad(m, ' ');
				seq_printf(m, "[stack:%d]", tid);
			}
		} else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) {
			// A thread's stack pointer may sit in another mapping for a moment (signal
			// stacks); the process's initial stack stays its stack.
			name = "[stack]";
		}
	}
done:
	if (name) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

static int show_map(struct seq_file *m, void *v, bool is_pid)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)v;

	show_map_vma(m, vma, is_pid);
	m_cache_vma(m, vma);
	return 0;
}

static int show_pid_map(struct seq_file *m, void *v)
{
	return show_map(m, v, true);
}

static int show_tid_map(struct seq_file *m, void *v)
{
	return show_map(m, v, false);
}

static const struct seq_operations proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_pid_map,
};

static const struct seq_operations proc_tid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_tid_map,
};

static int pid_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_maps_op);
}

static int tid_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_tid_maps_op);
}

const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_maps_open,
	.release = proc_map_release,
};

const struct file_operations proc_tid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tid_maps_open,
	.release = proc_map_release,
};

// ---- smaps --------------------------------------------------------------------------------------

#define PSS_SHIFT 12

struct mem_size_stats {
	unsigned long resident;
	unsigned long shared_clean;
	unsigned long shared_dirty;
	unsigned long private_clean;
	unsigned long private_dirty;
	unsigned long referenced;
	unsigned long anonymous;
	unsigned long anonymous_thp;
	unsigned long swap;
	u64 pss;
};

static void smaps_account(struct mem_size_stats *mss, struct page *page, unsigned long size,
			  bool young, bool dirty)
{
	int mapcount;

	if (PageAnon(page))
		mss->anonymous += size;
	mss->resident += size;
	if (young || PageReferenced(page))
		mss->referenced += size;
	mapcount = page_mapcount(page);
	if (mapcount >= 2) {
		if (dirty || PageDirty(page))
			mss->shared_dirty += size;
		else
			mss->shared_clean += size;
		mss->pss += ((u64)size << PSS_SHIFT) / (u64)mapcount;
	} else {
		if (dirty || PageDirty(page))
			mss->private_dirty += size;
		else
			mss->private_clean += size;
		mss->pss += (u64)size << PSS_SHIFT;
	}
}

static int smaps_pte_entry(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	struct mem_size_stats *mss = (struct mem_size_stats *)walk->priv;
	pte_t ptent = *pte;
	struct page *page;

	if (pte_present(ptent)) {
		page = vm_normal_page(walk->vma, addr, ptent);
		if (page)
			smaps_account(mss, page, PAGE_SIZE, pte_young(ptent), pte_dirty(ptent));
	} else if (!pte_none(ptent)) {
		mss->swap += PAGE_SIZE;
	}
	return 0;
}

// A huge entry counts whole, and as huge anonymous memory (the zero page is no one's).
static int smaps_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct mem_size_stats *mss = (struct mem_size_stats *)walk->priv;
	spinlock_t *ptl = &walk->mm->page_table_lock;
	pmd_t entry;

	if (!pmd_trans_huge(*pmd) || end - addr != HPAGE_PMD_SIZE)
		return 0;
	spin_lock(ptl);
	entry = *pmd;
	if (pmd_trans_huge(entry) && !is_huge_zero_pmd(entry)) {
		smaps_account(mss, pfn_to_page(pmd_pfn(entry)), HPAGE_PMD_SIZE,
			      pmd_val(entry) & _PAGE_ACCESSED, pmd_val(entry) & _PAGE_DIRTY);
		mss->anonymous_thp += HPAGE_PMD_SIZE;
	}
	spin_unlock(ptl);
	return 0;
}

static const char vm_flag_names[32][3] = {
	"rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "??", "pf", "dw", "??", "lo", "io", "sr",
	"rr", "dc", "de", "??", "ac", "nr", "ht", "??", "ar", "??", "dd", "??", "mm", "hg", "nh", "mg",
};

static int show_smap(struct seq_file *m, void *v, bool is_pid)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)v;
	struct mem_size_stats mss;
	struct mm_walk walk = {};

	memset(&mss, 0, sizeof(mss));
	walk.pte_entry = smaps_pte_entry;
	walk.pmd_entry = smaps_pmd_entry;
	walk.mm = vma->vm_mm;
	walk.priv = &mss;
	if (vma->vm_mm)
		walk_page_vma(vma, &walk);

	show_map_vma(m, vma, is_pid);
	seq_printf(m,
		   "Size:           %8lu kB\n"
		   "Rss:            %8lu kB\n"
		   "Pss:            %8lu kB\n"
		   "Shared_Clean:   %8lu kB\n"
		   "Shared_Dirty:   %8lu kB\n"
		   "Private_Clean:  %8lu kB\n"
		   "Private_Dirty:  %8lu kB\n"
		   "Referenced:     %8lu kB\n"
		   "Anonymous:      %8lu kB\n"
		   "AnonHugePages:  %8lu kB\n"
		   "Swap:           %8lu kB\n"
		   "KernelPageSize: %8lu kB\n"
		   "MMUPageSize:    %8lu kB\n"
		   "Locked:         %8lu kB\n",
		   (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10,
		   (unsigned long)(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
		   mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
		   mss.referenced >> 10, mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.swap >> 10,
		   PAGE_SIZE >> 10, PAGE_SIZE >> 10,
		   (vma->vm_flags & VMF_LOCKED) ? (unsigned long)(mss.pss >> (10 + PSS_SHIFT)) : 0UL);
	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 32; i++)
		if (vma->vm_flags & (1UL << i))
			seq_printf(m, "%c%c ", vm_flag_names[i][0], vm_flag_names[i][1]);
	seq_putc(m, '\n');
	m_cache_vma(m, vma);
	return 0;
}

static int show_pid_smap(struct seq_file *m, void *v)
{
	return show_smap(m, v, true);
}

static int show_tid_smap(struct seq_file *m, void *v)
{
	return show_smap(m, v, false);
}

static const struct seq_operations proc_pid_smaps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_pid_smap,
};

static const struct seq_operations proc_tid_smaps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_tid_smap,
};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_smaps_op);
}

static int tid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_tid_smaps_op);
}

const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_smaps_open,
	.release = proc_map_release,
};

const struct file_operations proc_tid_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tid_smaps_open,
	.release = proc_map_release,
};

// ---- clear_refs ---------------------------------------------------------------------------------

enum clear_refs_types {
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_MM_HIWATER_RSS,
	CLEAR_REFS_LAST,
};

// Once anybody asked for soft-dirty clearing, pagemap entries use the second format.
static bool soft_dirty_cleared;

static int clear_refs_pte_entry(pte_t *pte, unsigned long addr, unsigned long,
				struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	struct page *page;

	if (!pte_present(*pte))
		return 0;
	page = vm_normal_page(vma, addr, *pte);
	if (!page)
		return 0;
	ptep_test_and_clear_young(vma, addr, pte);
	ClearPageReferenced(page);
	return 0;
}

static int clear_refs_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long end,
				struct mm_walk *walk)
{
	if (pmd_trans_huge(*pmd) && end - addr == HPAGE_PMD_SIZE)
		clear_refs_huge_pmd(walk->vma, addr, pmd);
	return 0;
}

static int clear_refs_test_walk(unsigned long, unsigned long, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	long type = (long)walk->priv;

	if (vma->vm_flags & VMF_PFN_MAP)
		return 1;
	if (type == CLEAR_REFS_ANON && vma->vm_file)
		return 1;
	if (type == CLEAR_REFS_MAPPED && !vma->vm_file)
		return 1;
	return 0;
}

extern "C" void clear_refs_mm(struct mm_struct *mm, int type)
{
	struct mm_walk walk = {};

	walk.pmd_entry = clear_refs_pmd_entry;
	walk.pte_entry = clear_refs_pte_entry;
	walk.test_walk = clear_refs_test_walk;
	walk.mm = mm;
	walk.priv = (void *)(long)type;
	down_read(&mm->mmap_sem);
	// Soft-dirty tracking does not exist here: the switch of format is all.
	if (type != CLEAR_REFS_SOFT_DIRTY && mm->mmap)
		walk_page_range(0, TASK_SIZE, &walk);
	flush_tlb_mm(mm);
	up_read(&mm->mmap_sem);
}

static ssize_t clear_refs_write(struct file *file, const char __user *buf, size_t count,
				loff_t *)
{
	static bool warned;
	struct task_struct *task;
	char buffer[PROC_NUMBUF];
	struct mm_struct *mm;
	int itype, rv;

	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	rv = kstrtoint(strim(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST)
		return -EINVAL;
	if (itype == CLEAR_REFS_SOFT_DIRTY) {
		soft_dirty_cleared = true;
		if (!warned) {
			warned = true;
			pr_warn("The pagemap bits 55-60 has changed their meaning! See the norvo/Documentation/vm/pagemap.txt for details.\n");
		}
	}
	task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	mm = get_task_mm(task);
	if (mm) {
		if (itype == CLEAR_REFS_MM_HIWATER_RSS) {
			down_write(&mm->mmap_sem);
			mm->hiwater_rss = get_mm_rss(mm);
			up_write(&mm->mmap_sem);
		} else {
			clear_refs_mm(mm, itype);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return (ssize_t)count;
}

const struct file_operations proc_clear_refs_operations = {
	.llseek = noop_llseek,
	.write = clear_refs_write,
};

// ---- pagemap ------------------------------------------------------------------------------------

#define PM_ENTRY_BYTES 8
#define PM_STATUS_BITS 3
#define PM_STATUS_OFFSET (64 - PM_STATUS_BITS)
#define PM_PSHIFT_BITS 6
#define PM_PSHIFT_OFFSET (PM_STATUS_OFFSET - PM_PSHIFT_BITS)
#define PM_PFRAME_MASK ((1ULL << PM_PSHIFT_OFFSET) - 1)
#define PM_PRESENT (1ULL << 63)
#define PM_SWAP (1ULL << 62)
#define PM_FILE (1ULL << 61)
#define PM_PSHIFT(x) ((u64)(x) << PM_PSHIFT_OFFSET)
#define PAGEMAP_WALK_SIZE (PMD_SIZE)
#define PAGEMAP_WALK_MASK (PMD_MASK)
#define PM_END_OF_BUFFER 1
#define PAGEMAP_ENTRIES (PAGE_SIZE / PM_ENTRY_BYTES)

struct pagemapread {
	unsigned int pos, len;
	u64 *buffer;
	bool v2;
};

static u64 pm_not_present(struct pagemapread *pm)
{
	return pm->v2 ? 0 : PM_PSHIFT(PAGE_SHIFT);
}

static int add_to_pagemap(u64 entry, struct pagemapread *pm)
{
	pm->buffer[pm->pos++] = entry;
	return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

static int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct pagemapread *pm = (struct pagemapread *)walk->priv;
	int err = 0;

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		err = add_to_pagemap(pm_not_present(pm), pm);
		if (err)
			break;
	}
	return err;
}

static int pagemap_pte_entry(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	struct pagemapread *pm = (struct pagemapread *)walk->priv;
	pte_t ptent = *pte;
	u64 entry;

	if (pte_present(ptent)) {
		struct page *page = vm_normal_page(walk->vma, addr, ptent);

		entry = ((u64)pte_pfn(ptent) & PM_PFRAME_MASK) | PM_PRESENT;
		if (page && !PageAnon(page))
			entry |= PM_FILE;
	} else if (pte_none(ptent)) {
		return add_to_pagemap(pm_not_present(pm), pm);
	} else {
		entry = PM_SWAP;
	}
	if (!pm->v2)
		entry |= PM_PSHIFT(PAGE_SHIFT);
	return add_to_pagemap(entry, pm);
}

// A huge entry stands for 512 present pages in a row: the walk reads no table below it.
static int pagemap_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long end,
			     struct mm_walk *walk)
{
	struct pagemapread *pm = (struct pagemapread *)walk->priv;
	const pmd_t huge = *pmd;
	int err = 0;

	if (!pmd_trans_huge(huge))
		return 0;
	for (; addr < end && !err; addr += PAGE_SIZE) {
		u64 entry = (((u64)pmd_pfn(huge) + ((addr & ~PMD_MASK) >> PAGE_SHIFT)) & PM_PFRAME_MASK) |
			    PM_PRESENT;

		if (!pm->v2)
			entry |= PM_PSHIFT(PAGE_SHIFT);
		err = add_to_pagemap(entry, pm);
	}
	return err;
}

// A huge-page mapping has no tables for the walker: each of its 4 KiB pages is told here from
// its huge entry (present: the huge page's frame plus the page's index in it), and the walker
// then skips the mapping. Without this its entries would be missing, and every later entry of
// the read would sit at the wrong page. Raw frame mappings are holes, as the walker has them.
static int pagemap_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct pagemapread *pm = (struct pagemapread *)walk->priv;
	struct vm_area_struct *vma = walk->vma;
	unsigned long hmask;
	int err = 0;

	if (vma->vm_flags & VMF_PFN_MAP) {
		err = pagemap_pte_hole(start, end, walk);
		return err ? err : 1;
	}
	if (!(vma->vm_flags & VMF_HUGETLB))
		return 0;
	hmask = huge_page_mask(hstate_vma(vma));
	for (unsigned long addr = start; addr < end && !err; addr += PAGE_SIZE) {
		pte_t *ptep = huge_pte_offset(walk->mm, addr & hmask);
		pte_t pte = ptep ? *ptep : __pte(0);
		u64 entry = pm_not_present(pm);

		if (pte_present(pte)) {
			entry = (((u64)pte_pfn(pte) + ((addr & ~hmask) >> PAGE_SHIFT)) & PM_PFRAME_MASK) |
				PM_PRESENT;
			if (!pm->v2)
				entry |= PM_PSHIFT(PAGE_SHIFT);
		}
		err = add_to_pagemap(entry, pm);
	}
	return err ? err : 1;
}

static int pagemap_open(struct inode *, struct file *)
{
	static bool warned;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!warned) {
		warned = true;
		pr_warn("Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift some time soon. See the norvo/Documentation/vm/pagemap.txt for details.\n");
	}
	return 0;
}

static ssize_t pagemap_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	struct mm_struct *mm;
	struct pagemapread pm;
	struct mm_walk walk = {};
	unsigned long start_vaddr, end_vaddr;
	u64 svpfn;
	int ret = -ESRCH, copied = 0;

	if (!task)
		goto out;
	ret = -EINVAL;
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
		goto out_task;
	ret = 0;
	if (!count)
		goto out_task;
	pm.v2 = soft_dirty_cleared;
	pm.len = PAGEMAP_ENTRIES;
	pm.buffer = (u64 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	ret = -ENOMEM;
	if (!pm.buffer)
		goto out_task;
	mm = proc_mem_open(file_inode(file), PTRACE_MODE_READ);
	ret = (int)PTR_ERR(mm);
	if (IS_ERR(mm))
		goto out_free;
	ret = 0;
	if (!mm || !atomic_inc_not_zero(&mm->mm_users))
		goto out_mmdrop;

	walk.pte_hole = pagemap_pte_hole;
	walk.pte_entry = pagemap_pte_entry;
	walk.pmd_entry = pagemap_pmd_entry;
	walk.test_walk = pagemap_test_walk;
	walk.mm = mm;
	walk.priv = &pm;

	// The page number is checked in 64 bits before it becomes an address.
	svpfn = (u64)*ppos / PM_ENTRY_BYTES;
	if (svpfn >= (u64)(TASK_SIZE >> PAGE_SHIFT))
		goto out_mm;
	start_vaddr = (unsigned long)svpfn << PAGE_SHIFT;
	end_vaddr = TASK_SIZE;

	while (count && start_vaddr < end_vaddr) {
		unsigned long end;
		size_t len;

		pm.pos = 0;
		end = (start_vaddr + PAGEMAP_WALK_SIZE) & PAGEMAP_WALK_MASK;
		if (end < start_vaddr || end > end_vaddr)
			end = end_vaddr;
		down_read(&mm->mmap_sem);
		ret = walk_page_range(start_vaddr, end, &walk);
		up_read(&mm->mmap_sem);
		start_vaddr = end;
		len = pm.pos * PM_ENTRY_BYTES;
		if (len > count)
			len = count;
		if (copy_to_user(buf, pm.buffer, len)) {
			ret = -EFAULT;
			goto out_mm;
		}
		copied += (int)len;
		buf += len;
		count -= len;
	}
	*ppos += copied;
	if (!ret || ret == PM_END_OF_BUFFER)
		ret = copied;
out_mm:
	mmput(mm);
out_mmdrop:
	if (!IS_ERR_OR_NULL(mm))
		mmdrop(mm);
out_free:
	kfree(pm.buffer);
out_task:
	put_task_struct(task);
out:
	return ret;
}

const struct file_operations proc_pagemap_operations = {
	.llseek = mem_lseek,
	.read = pagemap_read,
	.open = pagemap_open,
};
