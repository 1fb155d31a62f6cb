// Physical-page files: kpagecount and kpageflags, one 64-bit word per page frame at offset
// frame × 8. Offsets come from user space: they are range-checked in 64 bits before they become
// page-frame numbers.
#include "internal.h"
#include <norvo/mm.h>
#include <norvo/bootmem.h>
#include <norvo/page-flags.h>
#include <norvo/uaccess.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <asm/pgtable.h>

// Exports two arrays of 64-bit words, one telling how often a page frame is mapped and one holding
// its state bits. Both read functions let kpage_range check and trim the request, then walk frame
// by frame, copying one word at a time and advancing the file position by the bytes written out.
// Frame numbers without a struct page still get a word, so that offsets keep matching frames.
#define KPMSIZE sizeof(u64)

// Bit positions in the exported word, and so part of the user interface. They are independent of
// the kernel's PG_ numbers; stable_page_flags translates between the two.
enum kpf_bit {
	KPF_LOCKED = 0,
	KPF_ERROR = 1,
	KPF_REFERENCED = 2,
	KPF_UPTODATE = 3,
	KPF_DIRTY = 4,
	KPF_LRU = 5,
	KPF_ACTIVE = 6,
	KPF_SLAB = 7,
	KPF_WRITEBACK = 8,
	KPF_RECLAIM = 9,
	KPF_BUDDY = 10,
	KPF_MMAP = 11,
	KPF_ANON = 12,
	KPF_SWAPCACHE = 13,
	KPF_SWAPBACKED = 14,
	KPF_COMPOUND_HEAD = 15,
	KPF_COMPOUND_TAIL = 16,
	KPF_HUGE = 17,
	KPF_UNEVICTABLE = 18,
	KPF_HWPOISON = 19,
	KPF_NOPAGE = 20,
	KPF_KSM = 21,
	KPF_THP = 22,
	KPF_BALLOON = 23,
	KPF_ZERO_PAGE = 24,
	KPF_RESERVED = 32,
	KPF_MLOCKED = 33,
	KPF_MAPPEDTODISK = 34,
	KPF_PRIVATE = 35,
	KPF_PRIVATE_2 = 36,
	KPF_OWNER_PRIVATE = 37,
	KPF_ARCH = 38,
	KPF_UNCACHED = 39,
};

// The map-count field of a free buddy page and of a balloon page hold these markers.
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)
#define PAGE_BALLOON_MAPCOUNT_VALUE (-256)

static inline u64 kpf_copy_bit(u64 kflags, int ubit, int kbit)
{
	// The shift is done in u64 because target positions go above 31: kflags 0x10 with kbit 4 and
	// ubit 33 gives 1 << 33.
	return ((kflags >> kbit) & 1) << ubit;
}

static unsigned long kpage_frames(void)
{
	return max_pfn;
}

// Trims [*ppos, *ppos + *count) to the frame range; -EINVAL for misaligned requests, 1 when
// nothing is left to read.
static int kpage_range(loff_t *ppos, size_t *count, unsigned long *pfn)
{
	u64 end = (u64)kpage_frames() * KPMSIZE;
	u64 pos = (u64)*ppos;

	// mem_lseek lets negative positions through, so they are caught here. The end test precedes
	// the alignment test, hence a misaligned offset past the end reads as end of file.
	if (*ppos < 0 || pos >= end)
		return 1;
	// With 1000 frames end is 8000, and 4096 bytes at 7992 are cut to 8, for frame 999. As
	// trimming comes before the alignment check, a length of 100 passes there but gets -EINVAL at
	// offset 0.
	if ((u64)*count > end - pos)
		*count = (size_t)(end - pos);
	if ((pos & (KPMSIZE - 1)) || (*count & (KPMSIZE - 1)))
		return -EINVAL;
	*pfn = (unsigned long)(pos / KPMSIZE);
	return 0;
}

static ssize_t kpagecount_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	u64 __user *out = (u64 __user *)buf;
	unsigned long pfn;
	ssize_t ret = 0;
	int err = kpage_range(ppos, &count, &pfn);

	if (err)
		return err < 0 ? err : 0;
	while (count > 0) {
		struct page *ppage = pfn_valid(pfn) ? pfn_to_page(pfn) : NULL;
		u64 pcount = 0;

		// Free and balloon pages keep markers, not counts, in the map-count field.
		if (ppage && !PageSlab(ppage) && !PageBuddy(ppage) &&
		    atomic_read(&ppage->_mapcount) != PAGE_BALLOON_MAPCOUNT_VALUE) {
			int mapcount = page_mapcount(ppage);

			// Without the clamp a negative count would turn into a huge unsigned one.
			pcount = mapcount > 0 ? (u64)mapcount : 0;
		}
		if (copy_to_user(out, &pcount, KPMSIZE)) {
			// A fault is returned even if earlier words went out, though the position still moves
			// past those words.
			ret = -EFAULT;
			break;
		}
		pfn++;
		out++;
		count -= KPMSIZE;
	}
	*ppos += (char __user *)out - buf;
	if (!ret)
		ret = (char __user *)out - buf;
	return ret;
}

static const struct file_operations proc_kpagecount_operations = {
	.llseek = mem_lseek,
	.read = kpagecount_read,
};

extern "C" u64 stable_page_flags(struct page *page);

u64 stable_page_flags(struct page *page)
{
	u64 k, u = 0;

	if (!page)
		return 1ULL << KPF_NOPAGE;
	// One snapshot serves all the copied bits, while the Page tests look at the live page and may
	// see a later state.
	k = page->flags;
	if (PageAnon(page))
		u |= 1ULL << KPF_ANON;
	if (PageKsm(page))
		u |= 1ULL << KPF_KSM;
	// The counter rests at -1, so 0 already means one mapping. The buddy and balloon markers are
	// negative and fail the test by themselves.
	if (!PageSlab(page) && atomic_read(&page->_mapcount) >= 0)
		u |= 1ULL << KPF_MMAP;
	if (PageHead(page))
		u |= 1ULL << KPF_COMPOUND_HEAD;
	if (PageTail(page))
		u |= 1ULL << KPF_COMPOUND_TAIL;
	if (PageBuddy(page))
		u |= 1ULL << KPF_BUDDY;
	if (atomic_read(&page->_mapcount) == PAGE_BALLOON_MAPCOUNT_VALUE)
		u |= 1ULL << KPF_BALLOON;
	if (page == virt_to_page(empty_zero_page))
		u |= 1ULL << KPF_ZERO_PAGE;
	u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
	u |= kpf_copy_bit(k, KPF_SLAB, PG_slab);
	u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
	u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
	u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
	u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
	u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
	u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
	u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
	u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
	u |= kpf_copy_bit(k, KPF_SWAPCACHE, PG_swapcache);
	u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
	u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
	u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
	u |= kpf_copy_bit(k, KPF_HWPOISON, PG_hwpoison);
	u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
	u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
	u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
	return u;
}

static ssize_t kpageflags_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	u64 __user *out = (u64 __user *)buf;
	unsigned long pfn;
	ssize_t ret = 0;
	int err = kpage_range(ppos, &count, &pfn);

	if (err)
		return err < 0 ? err : 0;
	while (count > 0) {
		struct page *ppage = pfn_valid(pfn) ? pfn_to_page(pfn) : NULL;

		// A hole passes NULL and yields only the KPF_NOPAGE bit, 0x100000.
		u64 flags = stable_page_flags(ppage);

		if (copy_to_user(out, &flags, KPMSIZE)) {
			ret = -EFAULT;
			break;
		}
		pfn++;
		out++;
		count -= KPMSIZE;
	}
	*ppos += (char __user *)out - buf;
	if (!ret)
		ret = (char __user *)out - buf;
	return ret;
}

static const struct file_operations proc_kpageflags_operations = {
	.llseek = mem_lseek,
	.read = kpageflags_read,
};

static int __init proc_page_init(void)
{
	proc_create("kpagecount", S_IRUSR, NULL, &proc_kpagecount_operations);
	proc_create("kpageflags", S_IRUSR, NULL, &proc_kpageflags_operations);
	return 0;
}
fs_initcall(proc_page_init);
