// Mapped files and the page cache around them: private and shared mappings seen through read(),
// copy-on-write of a private file mapping, write-back through msync and munmap, truncation of a
// mapped file, the reverse map across fork, reclaim that unmaps through it, readahead windows,
// dirty accounting, write-back walks and limits, and fadvise.
//
// Files live on the root RAM file system. Cases that need write-back, readahead or reclaim give
// their file a fixture mapping: a device that accounts dirty pages, a readpage that fills each
// page with a pattern of its index, and a writepage that records what it wrote.
#include <norvo/ktest.h>
#include <norvo/ktest_mem.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/pagemap.h>
#include <norvo/rmap.h>
#include <norvo/swap.h>
#include <norvo/writeback.h>
#include <norvo/backing-dev.h>
#include <norvo/blkdev.h>
#include <norvo/shmem_fs.h>
#include <norvo/highmem.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/dcache.h>
#include <norvo/percpu_counter.h>
#include <norvo/errno.h>
#include <norvo/kthread.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/err.h>
#include <norvo/workingset.h>
#include <norvo/rwsem.h>
#include <norvo/slab.h>
#include <asm/pgtable.h>
#include "user_mm_fixture.h"

extern "C" {
extern struct percpu_counter vm_committed_as;
}

#define MAP_AT 0x10000000UL
#define MAP_AT2 0x20000000UL

// ---- fixtures ----------------------------------------------------------------------------------

// read() and write() of kernel buffers at pos, whatever the address limit of the caller.
static ssize_t fx_kwrite(struct file *file, const char *buf, size_t len, loff_t pos)
{
	mm_segment_t old = get_fs();
	ssize_t ret;

	set_fs(KERNEL_DS);
	ret = vfs_write(file, ktest_user_ptr(buf), len, &pos);
	set_fs(old);
	return ret;
}

static ssize_t fx_kread(struct file *file, loff_t pos, char *buf, size_t len)
{
	mm_segment_t old = get_fs();
	ssize_t ret;

	set_fs(KERNEL_DS);
	ret = vfs_read(file, ktest_user_ptr(buf), len, &pos);
	set_fs(old);
	return ret;
}

static u32 pattern(unsigned long index, unsigned word)
{
	return 0xa5000000u | (u32)(index << 10) | word;
}

static struct {
	int reads;
	int writes;
	unsigned long written[32];
} fx;

static struct backing_dev_info fx_bdi;

static int fx_readpage(struct file *, struct page *page)
{
	u32 *p = (u32 *)kmap_atomic(page);

	for (unsigned w = 0; w < PAGE_SIZE / 4; w++)
		p[w] = pattern(page->index, w);
	kunmap_atomic(p);
	SetPageUptodate(page);
	unlock_page(page);
	fx.reads++;
	return 0;
}

// Writes at once: the page is under write-back only inside the call.
static int fx_writepage(struct page *page, struct writeback_control *)
{
	if (fx.writes < (int)ARRAY_SIZE(fx.written))
		fx.written[fx.writes] = page->index;
	fx.writes++;
	set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

static const struct address_space_operations fx_aops = {
	.writepage = fx_writepage,
	.readpage = fx_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

static int fx_fsync(struct file *file, loff_t start, loff_t end, int)
{
	return filemap_write_and_wait_range(file->f_mapping, start, end);
}

static const struct file_operations fx_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.mmap = generic_file_mmap,
	.fsync = fx_fsync,
};

struct test_file {
	const char *path;
	long fd;
	struct file *file;
	struct address_space *mapping;
	const struct address_space_operations *old_aops;
	const struct file_operations *old_fops;
	struct backing_dev_info *old_bdi;
};

// A RAM file with content (NULL: empty) of size bytes; with fixture set, its mapping becomes the
// fixture's (pages read as the pattern) with ra_pages of readahead. Called in the kernel's
// address limit.
static bool file_open(struct ktest *t, struct test_file *f, const char *path, const char *content,
		      loff_t size, bool fixture, unsigned ra_pages = 0)
{
	memset(f, 0, sizeof(*f));
	f->path = path;
	f->fd = sys_open(ktest_user_ptr(path), O_CREAT | O_RDWR | O_TRUNC, 0644);
	KTEST_EXPECT_GE(t, f->fd, 0);
	if (f->fd < 0)
		return false;
	f->file = fget((unsigned)f->fd);
	f->mapping = f->file->f_mapping;
	if (content)
		KTEST_EXPECT_EQ(t, fx_kwrite(f->file, content, strlen(content), 0),
				(ssize_t)strlen(content));
	if (fixture) {
		memset(&fx, 0, sizeof(fx));
		memset(&fx_bdi, 0, sizeof(fx_bdi));
		KTEST_EXPECT_EQ(t, bdi_init(&fx_bdi), 0);
		// Dirtied inodes go on the lists of a registered device only.
		KTEST_EXPECT_EQ(t, bdi_register(&fx_bdi, NULL, "fx"), 0);
		fx_bdi.ra_pages = ra_pages;
		f->old_aops = f->mapping->a_ops;
		f->old_fops = f->file->f_op;
		f->old_bdi = f->mapping->backing_dev_info;
		f->mapping->a_ops = &fx_aops;
		f->mapping->backing_dev_info = &fx_bdi;
		f->file->f_op = &fx_fops;
		file_ra_state_init(&f->file->f_ra, f->mapping);
	}
	if (size >= 0)
		i_size_write(f->mapping->host, size);
	return true;
}

static void file_close(struct test_file *f)
{
	if (f->old_aops) {
		// The fixture's pages go before the file system's operations come back.
		truncate_inode_pages(f->mapping, 0);
		// Nor may the inode stay on the device's dirty lists once the device is gone.
		inode_wb_list_del(f->mapping->host);
		f->mapping->a_ops = f->old_aops;
		f->mapping->backing_dev_info = f->old_bdi;
		f->file->f_op = f->old_fops;
		bdi_destroy(&fx_bdi);
	}
	fput(f->file);
	sys_close((unsigned)f->fd);
	sys_unlink(ktest_user_ptr(f->path));
	// The file goes now, not during a later case.
	flush_delayed_fput();
}

static long map_file(struct test_file *f, unsigned long addr, unsigned long len,
		     unsigned long prot, unsigned long flags, unsigned long offset = 0)
{
	return (long)vm_mmap(f->file, addr, len, prot, flags | MAP_FIXED, offset);
}

// The first len bytes of the file as read() sees them.
static ssize_t read_file(struct test_file *f, loff_t pos, char *buf, size_t len)
{
	return fx_kread(f->file, pos, buf, len);
}

// What a user-space load at addr gets.
static u8 get_user_u8(unsigned long addr)
{
	u8 v;

	if (copy_from_user(&v, (const void __user *)addr, 1))
		return 0xee;
	return v;
}

static struct page *cached_page(struct test_file *f, unsigned long index)
{
	struct page *page = find_get_page(f->mapping, index);

	if (page)
		put_page(page); // the cache keeps it
	return page;
}

// The page mapped at addr in mm, or null.
static struct page *mapped_page(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	struct page *page;

	if (!vma || vma->vm_start > addr)
		return NULL;
	page = follow_page_mask(vma, addr, FOLL_GET);
	if (page)
		put_page(page);
	return page;
}

// ---- private and shared mappings ---------------------------------------------------------------

// A shared mapping writes the cached page itself: read() sees it, and so does a private mapping
// that has not written that page. A private write makes a copy that neither read() nor the
// shared mapping sees, and the cached page keeps its data.
static void private_and_shared_through_read(struct ktest *t)
{
	static const char text[] = "0123456789abcdef";
	struct test_file f;
	struct mm_struct *mm;
	char buf[16];
	struct page *cache;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_ps", text, -1, false));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, PAGE_SIZE, RW, MAP_SHARED) == (long)MAP_AT);
	KTEST_ASSERT(t, map_file(&f, MAP_AT2, PAGE_SIZE, RW, MAP_PRIVATE) == (long)MAP_AT2);

	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 3), '3');
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2 + 3), '3');
	// Beyond the size, inside the last page: zeroes.
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 100), 0);
	cache = cached_page(&f, 0);
	KTEST_ASSERT(t, cache);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT) == cache);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2) == cache);
	KTEST_EXPECT_EQ(t, page_mapcount(cache), 2);

	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT, 0x41414141), 0);
	KTEST_EXPECT_EQ(t, read_file(&f, 0, buf, 4), 4);
	KTEST_EXPECT_MEMEQ(t, buf, "AAAA", 4);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2), 'A');

	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT2 + 4, 0x42424242), 0);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2) != cache);
	KTEST_EXPECT(t, PageAnon(mapped_page(mm, MAP_AT2)));
	KTEST_EXPECT_EQ(t, page_mapcount(cache), 1);
	KTEST_EXPECT_EQ(t, read_file(&f, 0, buf, 8), 8);
	KTEST_EXPECT_MEMEQ(t, buf, "AAAA4567", 8);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 4), '4');
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2 + 4), 'B');
	// The copy was taken after the shared write: it has it.
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2), 'A');
	// A later shared write no longer reaches the copied private page.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 8, 0x43434343), 0);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2 + 8), '8');

	user_mm_leave(mm);
	KTEST_EXPECT_EQ(t, page_mapcount(cache), 0);
	file_close(&f);
}

// Writes through a file descriptor are seen by a mapping made before them, and a write to a
// page the private mapping never read still copies the file's data.
static void write_then_private_copy(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	char buf[4];

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_wp", "xyz", -1, false));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, PAGE_SIZE, RW, MAP_PRIVATE) == (long)MAP_AT);
	KTEST_EXPECT_EQ(t, fx_kwrite(f.file, "Q", 1, 1), 1);
	// The first access is a write: the copy is made from the cached page.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 8, 7), 0);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 1), 'Q');
	KTEST_EXPECT_EQ(t, read_file(&f, 0, buf, 4), 3);
	KTEST_EXPECT_MEMEQ(t, buf, "xQz", 3);
	user_mm_leave(mm);
	file_close(&f);
}

static int refusing_mmap(struct file *, struct vm_area_struct *)
{
	return -ENODEV;
}

static const struct file_operations refusing_fops = {
	.mmap = refusing_mmap,
};

// The mapping calls' refusals on files.
static void file_mapping_errors(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	struct file *ro;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_err", "data", -1, false));
	ro = filp_open("/t_fm_err", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(ro));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	// Shared and writable needs a file open for writing; read-only shared works but may not
	// become writable later.
	KTEST_EXPECT_EQ(t, (long)vm_mmap(ro, MAP_AT, PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED, 0),
			-EACCES);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(ro, MAP_AT, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0),
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, sys_mprotect(MAP_AT, PAGE_SIZE, RW), -EACCES);
	// Private writable mappings of a read-only file are fine: the writes stay private.
	KTEST_EXPECT_EQ(t, (long)vm_mmap(ro, MAP_AT2, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED, 0),
			(long)MAP_AT2);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(ro, MAP_AT2, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_PRIVATE | MAP_FIXED, 0),
			-EINVAL);
	// Unaligned offsets and offsets that wrap with the length.
	KTEST_EXPECT_EQ(t, (long)vm_mmap(f.file, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 100), -EINVAL);
	KTEST_EXPECT_EQ(t, (long)vm_mmap(f.file, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE,
					 0xfffff000UL),
			-EINVAL);
	// A descriptor that names nothing.
	KTEST_EXPECT_EQ(t, sys_mmap_pgoff(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 999, 0), -EBADF);
	// The file's mmap refuses a private writable mapping: its commit charge goes back, and the
	// range is left unmapped.
	{
		const struct file_operations *fops = f.file->f_op;
		s64 committed = percpu_counter_sum(&vm_committed_as);

		f.file->f_op = &refusing_fops;
		KTEST_EXPECT_EQ(t, map_file(&f, MAP_AT2 + 8 * PAGE_SIZE, 64 * PAGE_SIZE, RW,
					    MAP_PRIVATE),
				-ENODEV);
		f.file->f_op = fops;
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), committed);
		KTEST_EXPECT(t, find_vma_intersection(mm, MAP_AT2 + 8 * PAGE_SIZE,
						      MAP_AT2 + 72 * PAGE_SIZE) == NULL);
	}
	user_mm_leave(mm);
	fput(ro);
	file_close(&f);
}

// ---- truncation -----------------------------------------------------------------------------------

// Truncating a mapped file unmaps the pages beyond the new size (a later fault there is a bus
// error) and zeroes the rest of the new last page, which stays mapped.
static void truncate_mapped_file(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	struct vm_area_struct *vma;
	KTEST_BIG(char, big, 3 * PAGE_SIZE);

	memset(big, 'z', sizeof(big));
	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_tr", NULL, -1, false));
	KTEST_EXPECT_EQ(t, fx_kwrite(f.file, big, sizeof(big), 0), (ssize_t)sizeof(big));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, 3 * PAGE_SIZE, RW, MAP_SHARED) == (long)MAP_AT);
	KTEST_ASSERT(t, map_file(&f, MAP_AT2, 3 * PAGE_SIZE, RW, MAP_PRIVATE) == (long)MAP_AT2);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + i * PAGE_SIZE), 'z');
		// A private copy of the last page: truncation takes copies too.
		KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT2 + i * PAGE_SIZE, 0x61616161), 0);
	}

	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)f.fd, PAGE_SIZE + 100), 0);
	set_fs(USER_DS);

	KTEST_EXPECT(t, mapped_page(mm, MAP_AT + 2 * PAGE_SIZE) == NULL);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2 + 2 * PAGE_SIZE) == NULL);
	KTEST_EXPECT(t, cached_page(&f, 2) == NULL);
	vma = find_vma(mm, MAP_AT);
	KTEST_ASSERT(t, vma);
	KTEST_EXPECT_EQ(t, handle_mm_fault(mm, vma, MAP_AT + 2 * PAGE_SIZE, FF_USER), FR_SIGBUS);
	KTEST_EXPECT_EQ(t, handle_mm_fault(mm, vma, MAP_AT + 2 * PAGE_SIZE, FF_USER | FF_WRITE),
			FR_SIGBUS);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 2 * PAGE_SIZE), 0xdeadbeef);
	// The partial page: data up to the size, zeroes after it.
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + PAGE_SIZE + 99), 'z');
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + PAGE_SIZE + 100), 0);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + PAGE_SIZE - 1), 'z');
	// Growing the file again makes the page reachable, as a hole.
	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, sys_ftruncate((unsigned)f.fd, 3 * PAGE_SIZE), 0);
	set_fs(USER_DS);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 2 * PAGE_SIZE), 0u);
	user_mm_leave(mm);
	file_close(&f);
}

// Byte positions of page indices beyond 4 GiB: the unmap of a file range works in 64 bits.
static void unmap_range_past_4g(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	const unsigned long high = 0x100010UL; // page 1 MiB + 16: byte offset beyond 4 GiB

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_4g", NULL, ((loff_t)high + 2) << PAGE_SHIFT, false));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	// The low mapping holds the page that a 32-bit byte offset of the high one would name.
	KTEST_ASSERT(t, map_file(&f, MAP_AT, 2 * PAGE_SIZE, RW, MAP_SHARED, 16 * PAGE_SIZE) ==
			(long)MAP_AT);
	KTEST_ASSERT(t, (long)vm_mmap_pgoff(f.file, MAP_AT2, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED,
					   high) == (long)MAP_AT2);
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT, 1), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT2, 2), 0);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT) != NULL);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2) != NULL);
	// Unmapping the high page must not touch page 16 (its offset truncated to 32 bits).
	unmap_mapping_range(f.mapping, (loff_t)high << PAGE_SHIFT, PAGE_SIZE, 1);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2) == NULL);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT) != NULL);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT2), 2u);
	user_mm_leave(mm);
	file_close(&f);
}

// ---- reverse mapping -----------------------------------------------------------------------------

// Counts the visited VMAs that map the page at the address the walk names.
static int count_one(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	unsigned long *seen = (unsigned long *)arg;

	if (addr >= vma->vm_start && addr < vma->vm_end && page_mapped_in_vma(page, vma)) {
		seen[0]++;
		seen[1] = addr;
	}
	return UNMAP_AGAIN;
}

static unsigned long rmap_count(struct page *page, unsigned long *last_addr)
{
	struct rmap_walk_control rwc = {};
	unsigned long seen[2] = {0, 0};
	bool locked = trylock_page(page);

	rwc.rmap_one = count_one;
	rwc.arg = seen;
	rmap_walk(page, &rwc);
	if (locked)
		unlock_page(page);
	if (last_addr)
		*last_addr = seen[1];
	return seen[0];
}

// The walk finds every mapping of a page: an anonymous page in both processes after fork and
// only in the one that copied it after a write; a file page in every mapping of every process.
static void rmap_walk_across_fork(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	struct test_file f;
	struct mm_struct *parent, *child;
	struct page *anon, *copy, *file_page;
	unsigned long addr;
	long inodes;

	flush_delayed_fput();
	inodes = get_nr_inodes();
	ktest_mem_take(&before);
	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_rm", "rmap", -1, false));
	parent = user_mm_enter();
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(MAP_AT, 4 * PAGE_SIZE, RW, PRIV) == (long)MAP_AT);
	KTEST_ASSERT(t, map_file(&f, MAP_AT2, PAGE_SIZE, PROT_READ, MAP_SHARED) == (long)MAP_AT2);
	KTEST_ASSERT(t, map_file(&f, MAP_AT2 + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE) ==
			(long)(MAP_AT2 + 4 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 2 * PAGE_SIZE, 5), 0);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2), 'r');
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2 + 4 * PAGE_SIZE), 'r');
	anon = mapped_page(parent, MAP_AT + 2 * PAGE_SIZE);
	file_page = mapped_page(parent, MAP_AT2);
	KTEST_ASSERT(t, anon && file_page);
	KTEST_EXPECT_EQ(t, rmap_count(anon, &addr), 1u);
	KTEST_EXPECT_EQ(t, addr, MAP_AT + 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rmap_count(file_page, NULL), 2u);

	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT_EQ(t, rmap_count(anon, NULL), 2u);
	// File mappings are not copied at fork (faults refill them): the child maps nothing yet.
	KTEST_EXPECT_EQ(t, rmap_count(file_page, NULL), 2u);
	unuse_mm(parent);
	use_mm(child);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT2), 'r');
	KTEST_EXPECT_EQ(t, rmap_count(file_page, NULL), 3u);
	// The child writes: its copy is found only through the child's VMA.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 2 * PAGE_SIZE, 6), 0);
	copy = mapped_page(child, MAP_AT + 2 * PAGE_SIZE);
	KTEST_ASSERT(t, copy && copy != anon);
	KTEST_EXPECT_EQ(t, rmap_count(copy, &addr), 1u);
	KTEST_EXPECT_EQ(t, addr, MAP_AT + 2 * PAGE_SIZE);
	unuse_mm(child);
	use_mm(parent);
	KTEST_EXPECT_EQ(t, rmap_count(anon, NULL), 1u);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 2 * PAGE_SIZE), 5u);
	// A split VMA still finds its pages, at the same address.
	KTEST_EXPECT_EQ(t, sys_mprotect(MAP_AT + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
	KTEST_EXPECT_EQ(t, rmap_count(anon, &addr), 1u);
	KTEST_EXPECT_EQ(t, addr, MAP_AT + 2 * PAGE_SIZE);
	mmput(child);
	KTEST_EXPECT_EQ(t, rmap_count(file_page, NULL), 2u);
	user_mm_leave(parent);
	file_close(&f);
	// Every VMA's file reference went with it: the file and its inode are gone.
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
	// The page cache's tree nodes stay in the per-CPU reserve; the mapping records must not.
	{
		KTEST_MEM_SNAPSHOT(after);
		static const char *const records[] = {"vm_area_struct", "anon_vma", "anon_vma_chain",
						      "mm_struct"};

		ktest_mem_take(&after);
		for (const char *name : records)
			KTEST_EXPECT_EQ(t, ktest_mem_objects(t, &after, name),
					ktest_mem_objects(t, &before, name));
	}
}

// A chain of forks whose middle generations exit: each new child adopts an anon_vma that no VMA
// uses any more instead of adding one, so the family stays small; the pages stay reachable.
static void fork_chain_reuses_anon_vmas(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(m);
	struct mm_struct *cur, *child;
	unsigned long base, after;
	struct page *page;

	ktest_mem_take(&m);
	base = ktest_mem_objects(t, &m, "anon_vma");
	cur = user_mm_enter();
	KTEST_ASSERT(t, cur);
	KTEST_ASSERT(t, anon_mmap(MAP_AT, PAGE_SIZE, RW, PRIV) == (long)MAP_AT);
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT, 77), 0);
	page = mapped_page(cur, MAP_AT);
	KTEST_ASSERT(t, page);
	for (int gen = 0; gen < 12; gen++) {
		child = dup_mm(current);
		KTEST_ASSERT(t, child);
		unuse_mm(cur);
		use_mm(child);
		mmput(cur);
		cur = child;
		KTEST_EXPECT_EQ(t, rmap_count(page, NULL), 1u);
	}
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT), 77u);
	ktest_mem_take(&m);
	after = ktest_mem_objects(t, &m, "anon_vma");
	KTEST_EXPECT_LE(t, after - base, 3ul);
	user_mm_leave(cur);
}

// ---- the page lock ----

enum { LOCK_WAITERS = 3 };

struct lock_waiter {
	struct page *page;
	atomic_t *holders;
	bool overlap;
	struct completion done;
};

static int lock_waiter_fn(void *arg)
{
	struct lock_waiter *w = (struct lock_waiter *)arg;

	lock_page(w->page);
	if (atomic_inc_return(w->holders) != 1)
		w->overlap = true;
	msleep(2);
	atomic_dec(w->holders);
	unlock_page(w->page);
	complete(&w->done);
	return 0;
}

// Waiters that found the page locked each get the lock once it is released, one at a time, and
// none keeps it: a waiter that had to sleep returns holding the lock rather than waiting again.
static void contended_lock_passes_to_each_waiter(struct ktest *t)
{
	static struct lock_waiter w[LOCK_WAITERS];
	struct task_struct *tsk[LOCK_WAITERS];
	static atomic_t holders;
	struct page *page = alloc_page(GFP_KERNEL);
	int asleep = 0;

	KTEST_ASSERT(t, page);
	atomic_set(&holders, 0);
	lock_page(page);
	for (int i = 0; i < LOCK_WAITERS; i++) {
		w[i].page = page;
		w[i].holders = &holders;
		w[i].overlap = false;
		init_completion(&w[i].done);
		tsk[i] = kthread_run(lock_waiter_fn, &w[i], "pglock%d", i);
		KTEST_ASSERT(t, !IS_ERR(tsk[i]));
	}
	// Bounded: until every waiter sleeps on the held lock.
	for (int tries = 0; tries < 5000 && asleep < LOCK_WAITERS; tries++) {
		msleep(1);
		asleep = 0;
		for (int i = 0; i < LOCK_WAITERS; i++)
			asleep += READ_ONCE(tsk[i]->state) == TASK_UNINTERRUPTIBLE;
	}
	KTEST_EXPECT_EQ(t, asleep, (int)LOCK_WAITERS);
	for (int i = 0; i < LOCK_WAITERS; i++)
		KTEST_EXPECT(t, !completion_done(&w[i].done));
	unlock_page(page);
	for (int i = 0; i < LOCK_WAITERS; i++) {
		KTEST_EXPECT_GT(t, wait_for_completion_timeout(&w[i].done, 5 * HZ), 0UL);
		KTEST_EXPECT(t, !w[i].overlap);
	}
	KTEST_EXPECT(t, !PageLocked(page));
	// A waiter still stuck uses the page: it is left to it.
	for (int i = 0; i < LOCK_WAITERS; i++)
		if (!completion_done(&w[i].done))
			return;
	__free_page(page);
}

// page_referenced sees and clears the accessed bits of every mapping; try_to_unmap takes a clean
// file page out of all of them, and the next access faults it back in.
static void referenced_and_unmap(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	struct page *page;
	unsigned long vm_flags;

	set_fs(KERNEL_DS);
	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_ru", NULL, 4 * PAGE_SIZE, true));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, 4 * PAGE_SIZE, PROT_READ, MAP_PRIVATE) == (long)MAP_AT);
	KTEST_ASSERT(t, map_file(&f, MAP_AT2, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED) == (long)MAP_AT2);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), pattern(1, 0));
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT2 + PAGE_SIZE), pattern(1, 0));
	page = cached_page(&f, 1);
	KTEST_ASSERT(t, page);
	get_page(page);
	KTEST_EXPECT_EQ(t, page_mapcount(page), 2);
	KTEST_EXPECT_EQ(t, page_referenced(page, 0, NULL, &vm_flags), 2);
	KTEST_EXPECT(t, vm_flags & VMF_SHARED);
	KTEST_EXPECT_EQ(t, page_referenced(page, 0, NULL, &vm_flags), 0);
	lock_page(page);
	KTEST_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), UNMAP_SUCCESS);
	unlock_page(page);
	KTEST_EXPECT_EQ(t, page_mapcount(page), 0);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT + PAGE_SIZE) == NULL);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2 + PAGE_SIZE) == NULL);
	sync_mm_rss(mm);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 0ul);
	put_page(page);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT2 + PAGE_SIZE + 8), pattern(1, 2));
	// A locked VMA keeps its page.
	KTEST_EXPECT_EQ(t, sys_mlock(MAP_AT2, 4 * PAGE_SIZE), 0);
	page = cached_page(&f, 1);
	KTEST_ASSERT(t, page);
	lock_page(page);
	KTEST_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), UNMAP_MLOCK);
	unlock_page(page);
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT2 + PAGE_SIZE) == page);
	KTEST_EXPECT_EQ(t, sys_munlock(MAP_AT2, 4 * PAGE_SIZE), 0);
	user_mm_leave(mm);
	set_fs(KERNEL_DS);
	file_close(&f);
}

// Reclaim of the file lists: mapped clean pages are unmapped through the reverse map and freed;
// referenced ones survive the first pass; a dirty one is unmapped too but stays in the cache,
// unwritten, marked to rotate when the flushers' write of it ends. The data comes back on the
// next fault.
static void reclaim_unmaps_through_rmap(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	const int n = 8;
	unsigned long freed = 0;
	struct zone *zone;
	struct page *dirty;
	unsigned long scanned[MAX_NR_ZONES];

	set_fs(KERNEL_DS);
	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_rc", NULL, n * PAGE_SIZE, true));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, n * PAGE_SIZE, RW, MAP_SHARED) == (long)MAP_AT);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + i * PAGE_SIZE), pattern(i, 0));
	KTEST_EXPECT_EQ(t, fx.reads, n);
	// One page is written: it stays.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 3 * PAGE_SIZE, 0x1234), 0);
	dirty = cached_page(&f, 3);
	KTEST_EXPECT(t, dirty && PageDirty(dirty));
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, (unsigned long)n);
	const long immediate = page_state_sum(NR_VMSCAN_IMMEDIATE);

	// Several passes: the first ones age the pages (active, then referenced), later ones free.
	scanned_save(scanned);
	for (int pass = 0; pass < 16 && f.mapping->nrpages > 1; pass++)
		for_each_zone(zone)
			freed += shrink_zone_file(zone, 1024);
	scanned_restore(scanned);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 1ul);
	KTEST_EXPECT_GE(t, freed, (unsigned long)(n - 1));
	KTEST_EXPECT(t, cached_page(&f, 3) == dirty);
	KTEST_EXPECT(t, PageDirty(dirty) && PageReclaim(dirty) && !PageWriteback(dirty));
	KTEST_EXPECT_EQ(t, fx.writes, 0);
	KTEST_EXPECT_GE(t, page_state_sum(NR_VMSCAN_IMMEDIATE) - immediate, 1L);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT(t, mapped_page(mm, MAP_AT + i * PAGE_SIZE) == NULL);
	sync_mm_rss(mm);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 0ul);
	// Back by a fault, read again.
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 5 * PAGE_SIZE + 4), pattern(5, 1));
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 3 * PAGE_SIZE), 0x1234u);
	KTEST_EXPECT_GT(t, fx.reads, n);
	user_mm_leave(mm);
	set_fs(KERNEL_DS);
	file_close(&f);
}

// The zones with the flag `bit`, for a case that sets or clears it to put back as it found.
static unsigned long zones_flagged(int bit)
{
	struct zone *zone;
	unsigned long mask = 0;

	for_each_populated_zone(zone)
		if (test_bit(bit, &zone->flags))
			mask |= 1UL << zone_idx(zone);
	return mask;
}

static void zones_flag_restore(int bit, unsigned long mask)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		if (mask & (1UL << zone_idx(zone)))
			set_bit(bit, &zone->flags);
		else
			clear_bit(bit, &zone->flags);
}

struct file_passes {
	struct test_file *f;
	bool as_kswapd, zone_dirty;
	struct completion done;
};

// Reclaim passes over the file lists until page 1 leaves the cache, as the reclaim thread runs
// them or as a direct reclaimer, with the zones flagged as having an inactive tail of unqueued
// dirty pages or not.
static int run_file_passes(void *arg)
{
	struct file_passes *p = (struct file_passes *)arg;
	struct zone *zone;

	if (p->as_kswapd)
		current->flags |= PF_KSWAPD;
	for (int pass = 0; pass < 16 && cached_page(p->f, 1); pass++)
		for_each_populated_zone(zone) {
			// A batch of dirty pages alone flags the zone itself: the flag is set
			// afresh for each pass.
			if (p->zone_dirty)
				set_bit(ZONE_DIRTY, &zone->flags);
			else
				clear_bit(ZONE_DIRTY, &zone->flags);
			shrink_zone_file(zone, 1024);
		}
	current->flags &= ~PF_KSWAPD;
	complete(&p->done);
	return 0;
}

// Only the reclaim thread writes a dirty file page, and only with its zone flagged dirty; the
// page written (at once, here) is freed in the same pass. Anyone else leaves it to the flushers.
static void only_kswapd_writes_dirty_file_pages(struct ktest *t)
{
	static const struct {
		bool as_kswapd, zone_dirty, written;
	} cases[] = {
		{ false, true, false },
		{ true, false, false },
		{ true, true, true },
	};
	unsigned long scanned[MAX_NR_ZONES];
	const unsigned long was_dirty = zones_flagged(ZONE_DIRTY);

	scanned_save(scanned);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct test_file f;
		struct file_passes p = { &f, c.as_kswapd, c.zone_dirty, {} };

		set_fs(KERNEL_DS);
		KTEST_ASSERT(t, file_open(t, &f, "/t_fm_kswapd", NULL, 4 * PAGE_SIZE, true));
		struct mm_struct *mm = user_mm_enter();

		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, map_file(&f, MAP_AT, 4 * PAGE_SIZE, RW, MAP_SHARED) ==
					(long)MAP_AT);
		for (int k = 0; k < 4; k++)
			KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + k * PAGE_SIZE), pattern(k, 0));
		KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + PAGE_SIZE, 0x4321), 0);
		KTEST_EXPECT(t, cached_page(&f, 1) && PageDirty(cached_page(&f, 1)));
		// Listed, wherever the passes run: this CPU's vectors hold the pages otherwise.
		lru_add_drain_all();
		init_completion(&p.done);
		struct task_struct *tsk = kthread_run(run_file_passes, &p, "kt-passes%u", i);

		KTEST_ASSERT(t, !IS_ERR(tsk));
		wait_for_completion(&p.done);
		struct page *page = cached_page(&f, 1);

		KTEST_EXPECT_MSG(t, c.written ? !page : page && PageDirty(page),
				 "case %u: page %s", i, page ? "kept" : "gone");
		KTEST_EXPECT_MSG(t, fx.writes == (c.written ? 1 : 0), "case %u: %d writes", i,
				 fx.writes);
		if (c.written)
			KTEST_EXPECT_EQ(t, fx.written[0], 1ul);
		else
			KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), 0x4321u);
		user_mm_leave(mm);
		set_fs(KERNEL_DS);
		file_close(&f);
	}
	zones_flag_restore(ZONE_DIRTY, was_dirty);
	scanned_restore(scanned);
}

struct timed_pass {
	struct zone *zone;
	bool as_kswapd;
	unsigned long ticks;
	struct completion done;
};

static int run_timed_pass(void *arg)
{
	struct timed_pass *p = (struct timed_pass *)arg;
	const unsigned long start = jiffies;

	if (p->as_kswapd)
		current->flags |= PF_KSWAPD;
	shrink_zone_file(p->zone, 1024);
	current->flags &= ~PF_KSWAPD;
	p->ticks = jiffies - start;
	complete(&p->done);
	return 0;
}

// A direct reclaimer whose zone is flagged as having its dirty pages on congested devices waits
// a tenth of a second after its batch, while some device is congested; the reclaim thread does
// not, nor does anyone when no device is congested or the zone is not flagged. A batch whose
// dirty pages are all on a congested device flags the zone itself.
static void direct_reclaim_waits_for_congested_devices(struct ktest *t)
{
	static const struct {
		bool device_congested, zone_flagged, as_kswapd, dirty, waits;
	} cases[] = {
		{ true, true, false, false, true },
		{ false, true, false, false, false },
		{ true, false, false, false, false },
		{ true, true, true, false, false },
		{ true, false, false, true, true },
	};
	unsigned long scanned[MAX_NR_ZONES];
	const unsigned long was_flagged = zones_flagged(ZONE_CONGESTED);

	scanned_save(scanned);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct test_file f;
		char buf[4];

		set_fs(KERNEL_DS);
		KTEST_ASSERT(t, file_open(t, &f, "/t_fm_congested", NULL, 8 * PAGE_SIZE, true));
		for (int k = 0; k < 8; k++)
			KTEST_EXPECT_EQ(t, read_file(&f, k * PAGE_SIZE, buf, sizeof(buf)),
					(ssize_t)sizeof(buf));
		if (c.dirty)
			for (int k = 0; k < 8; k++)
				set_page_dirty(cached_page(&f, k));
		lru_add_drain_all();
		struct page *page = cached_page(&f, 0);

		KTEST_ASSERT(t, page);
		struct timed_pass p = { page_zone(page), c.as_kswapd, 0, {} };

		if (c.zone_flagged)
			set_bit(ZONE_CONGESTED, &p.zone->flags);
		else
			clear_bit(ZONE_CONGESTED, &p.zone->flags);
		if (c.device_congested)
			set_bdi_congested(&fx_bdi, BLK_RW_ASYNC);
		init_completion(&p.done);
		struct task_struct *tsk = kthread_run(run_timed_pass, &p, "kt-pass%u", i);

		KTEST_EXPECT(t, !IS_ERR(tsk));
		if (!IS_ERR(tsk))
			wait_for_completion(&p.done);
		clear_bdi_congested(&fx_bdi, BLK_RW_ASYNC);
		KTEST_EXPECT_MSG(t, (p.ticks >= HZ / 10) == c.waits, "case %u: %lu ticks", i,
				 p.ticks);
		if (c.dirty)
			KTEST_EXPECT_MSG(t, test_bit(ZONE_CONGESTED, &p.zone->flags),
					 "case %u: zone not flagged", i);
		file_close(&f);
	}
	zones_flag_restore(ZONE_CONGESTED, was_flagged);
	scanned_restore(scanned);
}

// ---- write-back from mappings --------------------------------------------------------------

// A device that accounts dirty pages sees the first write to each shared page: msync writes the
// page once, cleans and write-protects it, and the next write dirties it again. Private and
// read-only mappings write nothing back; munmap leaves the dirty page to write-back.
static void msync_and_munmap_write_back(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	struct page *page;
	long dirty_before = page_state_sum(NR_FILE_DIRTY);

	set_fs(KERNEL_DS);
	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_ms", NULL, 4 * PAGE_SIZE, true));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, 4 * PAGE_SIZE, RW, MAP_SHARED) == (long)MAP_AT);
	KTEST_ASSERT(t, map_file(&f, MAP_AT2, 4 * PAGE_SIZE, RW, MAP_PRIVATE) == (long)MAP_AT2);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), pattern(1, 0));
	page = cached_page(&f, 1);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, !PageDirty(page));

	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + PAGE_SIZE, 0xabcd), 0);
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, radix_tree_tag_get(&f.mapping->page_tree, 1, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before + 1);
	KTEST_EXPECT_EQ(t, bdi_stat_sum(&fx_bdi, BDI_RECLAIMABLE), 1);
	// A private write dirties nothing of the file.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT2 + 2 * PAGE_SIZE, 1), 0);
	KTEST_EXPECT_EQ(t, bdi_stat_sum(&fx_bdi, BDI_RECLAIMABLE), 1);

	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT, 4 * PAGE_SIZE, MS_ASYNC), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 0);
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT2, 4 * PAGE_SIZE, MS_SYNC), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 0);
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT, 4 * PAGE_SIZE, MS_SYNC), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 1);
	KTEST_EXPECT_EQ(t, fx.written[0], 1ul);
	KTEST_EXPECT(t, !PageDirty(page));
	KTEST_EXPECT(t, !radix_tree_tag_get(&f.mapping->page_tree, 1, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before);
	KTEST_EXPECT_EQ(t, bdi_stat_sum(&fx_bdi, BDI_WRITTEN), 1);
	// Cleaned for I/O: the entry is read-only again, and the next write dirties the page.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + PAGE_SIZE + 4, 0xef), 0);
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT + PAGE_SIZE, 1, MS_SYNC), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 2);

	// Written through the mapping, then unmapped: the cache keeps the data.
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 2 * PAGE_SIZE, 0x5a5a), 0);
	KTEST_EXPECT_EQ(t, sys_munmap(MAP_AT, 4 * PAGE_SIZE), 0);
	page = cached_page(&f, 2);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT_EQ(t, page_mapcount(page), 0);
	{
		u32 v = 0;
		set_fs(KERNEL_DS);
		KTEST_EXPECT_EQ(t, read_file(&f, 2 * PAGE_SIZE, (char *)&v, 4), 4);
		set_fs(USER_DS);
		KTEST_EXPECT_EQ(t, v, 0x5a5au);
	}
	// msync over a hole syncs the mapped part and reports the hole.
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT, 8 * PAGE_SIZE, MS_SYNC), -ENOMEM);
	user_mm_leave(mm);
	set_fs(KERNEL_DS);
	file_close(&f);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before);
}

// msync, mlock and munlock refuse lengths that round up past the end of the address space.
static void sync_lock_length_wraps(struct ktest *t)
{
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT, 0xfffffff0UL, MS_SYNC), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT, 0, MS_SYNC), 0);
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT + 1, PAGE_SIZE, MS_SYNC), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_msync(MAP_AT, PAGE_SIZE, MS_SYNC | MS_ASYNC), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_mlock(MAP_AT, 0xfffffff0UL), -ENOMEM);
	KTEST_EXPECT_EQ(t, sys_munlock(MAP_AT, 0xfffffff0UL), -ENOMEM);
	user_mm_leave(mm);
}

// ---- dirty state and the write-back walk -------------------------------------------------------

static struct page *fx_page(struct test_file *f, unsigned long index)
{
	struct page *page = read_mapping_page(f->mapping, index, f->file);

	if (IS_ERR(page))
		return NULL;
	put_page(page);
	return page;
}

static void dirty(struct test_file *f, unsigned long index)
{
	struct page *page = fx_page(f, index);

	if (page)
		set_page_dirty_lock(page);
}

static int run_walk(struct test_file *f, enum writeback_sync_modes mode, long nr, bool cyclic,
		    loff_t start = 0, loff_t end = LLONG_MAX)
{
	struct writeback_control wbc = {};

	wbc.sync_mode = mode;
	wbc.nr_to_write = nr;
	wbc.range_cyclic = cyclic;
	wbc.range_start = start;
	wbc.range_end = end;
	fx.writes = 0;
	return do_writepages(f->mapping, &wbc);
}

// set_page_dirty counts a page once; the walk writes dirty pages in order, a cyclic walk
// resumes where it stopped and wraps, a bounded one writes as many as asked.
static void dirty_accounting_and_walks(struct ktest *t)
{
	struct test_file f;
	struct page *page;
	long dirty_before = page_state_sum(NR_FILE_DIRTY);

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_wb", NULL, 32 * PAGE_SIZE, true));
	page = fx_page(&f, 5);
	KTEST_ASSERT(t, page);
	lock_page(page);
	KTEST_EXPECT_EQ(t, set_page_dirty(page), 1);
	KTEST_EXPECT_EQ(t, set_page_dirty(page), 0);
	unlock_page(page);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before + 1);
	KTEST_EXPECT_EQ(t, bdi_stat_sum(&fx_bdi, BDI_DIRTIED), 1);
	KTEST_EXPECT(t, mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
	lock_page(page);
	KTEST_EXPECT_EQ(t, clear_page_dirty_for_io(page), 1);
	KTEST_EXPECT_EQ(t, clear_page_dirty_for_io(page), 0);
	unlock_page(page);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before);
	// Cleaned for I/O but not yet written: the tag stays until write-back starts.
	KTEST_EXPECT(t, mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
	lock_page(page);
	set_page_writeback(page);
	KTEST_EXPECT(t, !mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT(t, mapping_tagged(f.mapping, PAGECACHE_TAG_WRITEBACK));
	end_page_writeback(page);
	unlock_page(page);
	KTEST_EXPECT(t, !mapping_tagged(f.mapping, PAGECACHE_TAG_WRITEBACK));

	// Cyclic from index 10 with pages 2 and 20 dirty: 20 first, then the wrap to 2.
	dirty(&f, 2);
	dirty(&f, 20);
	f.mapping->writeback_index = 10;
	KTEST_EXPECT_EQ(t, run_walk(&f, WB_SYNC_NONE, 100, true), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 2);
	KTEST_EXPECT_EQ(t, fx.written[0], 20ul);
	KTEST_EXPECT_EQ(t, fx.written[1], 2ul);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before);

	// One page at a time: exactly one written, and the next cyclic walk resumes after it.
	dirty(&f, 3);
	dirty(&f, 7);
	dirty(&f, 9);
	f.mapping->writeback_index = 0;
	KTEST_EXPECT_EQ(t, run_walk(&f, WB_SYNC_NONE, 1, true), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 1);
	KTEST_EXPECT_EQ(t, fx.written[0], 3ul);
	KTEST_EXPECT_EQ(t, f.mapping->writeback_index, 3ul);
	KTEST_EXPECT_EQ(t, run_walk(&f, WB_SYNC_NONE, 1, true), 0);
	KTEST_EXPECT_EQ(t, fx.written[0], 7ul);
	// A byte range: only the pages inside it, the end inclusive.
	dirty(&f, 12);
	KTEST_EXPECT_EQ(t, run_walk(&f, WB_SYNC_ALL, LONG_MAX, false, 9 * PAGE_SIZE,
				    10 * PAGE_SIZE - 1),
			0);
	KTEST_EXPECT_EQ(t, fx.writes, 1);
	KTEST_EXPECT_EQ(t, fx.written[0], 9ul);
	KTEST_EXPECT_EQ(t, run_walk(&f, WB_SYNC_ALL, LONG_MAX, false), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 1);
	KTEST_EXPECT_EQ(t, fx.written[0], 12ul);
	KTEST_EXPECT(t, !mapping_tagged(f.mapping, PAGECACHE_TAG_TOWRITE));
	// A dirty page truncated away takes its count with it.
	dirty(&f, 30);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before + 1);
	truncate_inode_pages(f.mapping, 16 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, page_state_sum(NR_FILE_DIRTY), dirty_before);
	KTEST_EXPECT_EQ(t, bdi_stat_sum(&fx_bdi, BDI_RECLAIMABLE), 0);
	file_close(&f);
}

// ---- invalidation and holes ----------------------------------------------------------------------

static struct {
	int calls;
	int result;
} launder;

// Writes the page out (as the fixture's write-back does) unless told to fail.
static int fx_launder_page(struct page *page)
{
	launder.calls++;
	if (launder.result)
		return launder.result;
	if (clear_page_dirty_for_io(page)) {
		set_page_writeback(page);
		end_page_writeback(page);
	}
	return 0;
}

static const struct address_space_operations fx_launder_aops = {
	.writepage = fx_writepage,
	.readpage = fx_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.launder_page = fx_launder_page,
};

// Invalidation removes every page of the range, mapped ones after leaving their mappings; a
// dirty page goes only once its file system has laundered it: without a way to, or when that
// fails, it stays and the call reports it.
static void invalidate_pages2(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_inv", NULL, 8 * PAGE_SIZE, true));
	for (unsigned long i = 0; i < 8; i++)
		KTEST_ASSERT(t, fx_page(&f, i));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, 8 * PAGE_SIZE, RW, MAP_SHARED) == (long)MAP_AT);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 4 * PAGE_SIZE), pattern(4, 0));
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 5 * PAGE_SIZE), pattern(5, 0));

	// Clean pages.
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(f.mapping, 1, 2), 0);
	KTEST_EXPECT(t, cached_page(&f, 0) && !cached_page(&f, 1) && !cached_page(&f, 2) &&
				cached_page(&f, 3));
	// Mapped pages leave the mapping first; a later fault reads them in again.
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(f.mapping, 4, 5), 0);
	KTEST_EXPECT(t, !mapped_page(mm, MAP_AT + 4 * PAGE_SIZE));
	KTEST_EXPECT(t, !mapped_page(mm, MAP_AT + 5 * PAGE_SIZE));
	KTEST_EXPECT(t, !cached_page(&f, 4) && !cached_page(&f, 5) && cached_page(&f, 6));
	int reads = fx.reads;
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 4 * PAGE_SIZE + 8), pattern(4, 2));
	KTEST_EXPECT_EQ(t, fx.reads, reads + 1);

	// A dirty page without laundering stays.
	dirty(&f, 3);
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(f.mapping, 3, 3), -EBUSY);
	KTEST_EXPECT(t, cached_page(&f, 3) && PageDirty(cached_page(&f, 3)));
	// Laundering that fails: its error, and the page stays.
	f.mapping->a_ops = &fx_launder_aops;
	launder = { 0, -EIO };
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(f.mapping, 3, 3), -EIO);
	KTEST_EXPECT_EQ(t, launder.calls, 1);
	KTEST_EXPECT(t, cached_page(&f, 3));
	// Laundered: written out, then removed; clean pages are not laundered.
	launder = { 0, 0 };
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2_range(f.mapping, 0, 3), 0);
	KTEST_EXPECT_EQ(t, launder.calls, 1);
	KTEST_EXPECT(t, !cached_page(&f, 0) && !cached_page(&f, 3));
	// The whole file.
	KTEST_EXPECT_EQ(t, invalidate_inode_pages2(f.mapping), 0);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 0ul);
	KTEST_EXPECT(t, !mapped_page(mm, MAP_AT + 4 * PAGE_SIZE));
	f.mapping->a_ops = &fx_aops;
	user_mm_leave(mm);
	file_close(&f);
}

// A hole punched in a mapped file: the bytes of [lstart, lend] read as zeroes afterwards and
// nothing else changes; the whole pages inside it leave the cache and the shared mapping, the
// others stay mapped; private copies keep what the process wrote.
static void punch_hole_in_mapped_file(struct ktest *t)
{
	static const struct {
		loff_t lstart, lend; // -1: to the end
	} holes[] = {
		{ 100, 200 },			       // inside one page: nothing removed
		{ PAGE_SIZE, 2 * PAGE_SIZE - 1 },	       // exactly page 1
		{ PAGE_SIZE + 100, 3 * PAGE_SIZE - 1 },   // the rest of page 1 and page 2
		{ PAGE_SIZE - 1, 3 * PAGE_SIZE },	       // pages 1 and 2, edges of 0 and 3
		{ 2 * PAGE_SIZE + 5, -1 },		       // to the end
	};
	KTEST_BIG(char, buf, 4 * PAGE_SIZE);

	memset(buf, 'z', sizeof(buf));
	for (const auto &h : holes) {
		struct test_file f;
		struct mm_struct *mm;
		const loff_t last = h.lend == -1 ? (loff_t)sizeof(buf) - 1 : h.lend;

		KTEST_ASSERT(t, file_open(t, &f, "/t_fm_hole", NULL, -1, false));
		KTEST_EXPECT_EQ(t, fx_kwrite(f.file, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, map_file(&f, MAP_AT, sizeof(buf), RW, MAP_SHARED) == (long)MAP_AT);
		KTEST_ASSERT(t, map_file(&f, MAP_AT2, sizeof(buf), RW, MAP_PRIVATE) == (long)MAP_AT2);
		for (unsigned long i = 0; i < 4; i++) {
			KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + i * PAGE_SIZE), 'z');
			KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT2 + i * PAGE_SIZE + 1000, 0x70707070), 0);
		}

		truncate_pagecache_range(f.mapping->host, h.lstart, h.lend);

		for (unsigned long i = 0; i < 4; i++) {
			const loff_t first = (loff_t)(i * PAGE_SIZE);
			const bool gone = h.lstart <= first && first + (loff_t)PAGE_SIZE - 1 <= last;

			KTEST_EXPECT_MSG(t, !cached_page(&f, i) == gone, "hole %lld-%lld: page %lu %s",
					 h.lstart, h.lend, i, gone ? "cached" : "removed");
			KTEST_EXPECT_MSG(t, !mapped_page(mm, MAP_AT + i * PAGE_SIZE) == gone,
					 "hole %lld-%lld: page %lu %s", h.lstart, h.lend, i,
					 gone ? "still mapped" : "unmapped");
			KTEST_EXPECT_MSG(t, get_user_u32(MAP_AT2 + i * PAGE_SIZE + 1000) == 0x70707070,
					 "hole %lld-%lld: private copy of page %lu", h.lstart, h.lend, i);
		}
		KTEST_BIG(char, got, 4 * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, read_file(&f, 0, got, sizeof(got)), (ssize_t)sizeof(got));
		long bad = -1;
		for (loff_t b = 0; b < (loff_t)sizeof(got) && bad < 0; b++)
			if (got[b] != (b >= h.lstart && b <= last ? 0 : 'z'))
				bad = (long)b;
		KTEST_EXPECT_MSG(t, bad < 0, "hole %lld-%lld: byte %ld is %#x", h.lstart, h.lend, bad,
				 bad < 0 ? 0 : (u8)got[bad]);
		user_mm_leave(mm);
		file_close(&f);
	}
}

// ---- dirty limits --------------------------------------------------------------------------------

struct limit_case {
	unsigned long bytes; // vm_dirty_bytes (0: the ratio)
	int ratio;
	unsigned long bg_bytes;
	int bg_ratio;
	unsigned long want_dirty;	  // 0: ratio × dirtyable / 100
	unsigned long want_background; // ~0: half of the dirty limit
};

// The thresholds: bytes round up to pages (also the largest byte count, whose rounding must not
// wrap to 0), ratios take 64-bit products, and a background threshold at or above the dirty one
// becomes half of it.
static void dirty_limits(struct ktest *t)
{
	static const struct limit_case cases[] = {
		{8192, 0, 4096, 0, 2, 1},
		{8193, 0, 1, 0, 3, 1},
		{~0UL, 0, ~0UL, 0, 1UL << 20, 1UL << 19},
		{~0UL - 4095, 0, 4096 * 10, 0, (1UL << 20) - 1, 10},
		{1UL << 30, 0, 0, 10, 1UL << 18, 0},
		{0, 20, 0, 10, 0, 0},
		{0, 10, 0, 30, 0, ~0UL},
		{0, 100, 0, 100, 0, ~0UL},
	};
	int saved_ratio = vm_dirty_ratio, saved_bg_ratio = dirty_background_ratio;
	unsigned long saved_bytes = vm_dirty_bytes, saved_bg_bytes = dirty_background_bytes;

	for (const struct limit_case &c : cases) {
		unsigned long bg, dirty, avail, want_dirty, want_bg;

		if (c.bytes)
			KTEST_EXPECT_EQ(t, dirty_bytes_set(c.bytes), 0);
		else
			KTEST_EXPECT_EQ(t, dirty_ratio_set(c.ratio), 0);
		if (c.bg_bytes)
			KTEST_EXPECT_EQ(t, dirty_background_bytes_set(c.bg_bytes), 0);
		else
			KTEST_EXPECT_EQ(t, dirty_background_ratio_set(c.bg_ratio), 0);
		// The last write of a pair wins and zeroes the other.
		KTEST_EXPECT(t, c.bytes ? vm_dirty_ratio == 0 : vm_dirty_bytes == 0);
		avail = global_dirtyable_memory();
		global_dirty_limits(&bg, &dirty);
		want_dirty = c.want_dirty ? c.want_dirty : (unsigned long)((u64)c.ratio * avail / 100);
		want_bg = c.want_background;
		if (!c.bg_bytes && want_bg == 0)
			want_bg = (unsigned long)((u64)c.bg_ratio * avail / 100);
		if (want_bg == ~0UL)
			want_bg = want_dirty / 2;
		// The dirtyable count moves with the free pages between the two reads.
		if (c.want_dirty)
			KTEST_EXPECT_EQ(t, dirty, want_dirty);
		else
			KTEST_EXPECT_LE(t, dirty > want_dirty ? dirty - want_dirty : want_dirty - dirty,
					(unsigned long)c.ratio);
		if (c.want_dirty && (c.bg_bytes || c.want_background == ~0UL))
			KTEST_EXPECT_EQ(t, bg, want_bg);
		else
			KTEST_EXPECT_LE(t, bg > want_bg ? bg - want_bg : want_bg - bg,
					(unsigned long)max(c.ratio, c.bg_ratio));
		KTEST_EXPECT_LT(t, bg, dirty);
	}
	KTEST_EXPECT_EQ(t, dirty_bytes_set(8191), -EINVAL);
	KTEST_EXPECT_EQ(t, dirty_ratio_set(101), -EINVAL);
	// The zone limit with the largest byte count: nothing wraps, every zone is within it.
	KTEST_EXPECT_EQ(t, dirty_bytes_set(~0UL), 0);
	{
		struct zone *zone;
		for_each_zone(zone)
			if (zone->managed_pages)
				KTEST_EXPECT(t, zone_dirty_ok(zone));
	}
	vm_dirty_ratio = saved_ratio;
	vm_dirty_bytes = saved_bytes;
	dirty_background_ratio = saved_bg_ratio;
	dirty_background_bytes = saved_bg_bytes;
	writeback_set_ratelimit();
}

// The controller's position ratio: 2.0 far below the set point, 1.0 at it, 0 at the hard
// limit; a device's share bounds and the ratio setters' refusals.
static void position_ratio_and_shares(struct ktest *t)
{
	static struct backing_dev_info bdi;
	unsigned long limit_saved = global_dirty_limit;
	const unsigned long thresh = 1000, bg = 500;
	unsigned long setpoint = ((thresh + bg) / 2 + thresh) / 2;

	memset(&bdi, 0, sizeof(bdi));
	KTEST_ASSERT(t, bdi_init(&bdi) == 0);
	bdi.capabilities = BDIC_STRICTLIMIT;
	global_dirty_limit = thresh;
	// A strict device judged by its own count: below 8 pages twice the global ratio.
	KTEST_EXPECT_EQ(t, bdi_position_ratio(&bdi, thresh, bg, 0, 100, 4), 2048ul);
	KTEST_EXPECT_EQ(t, bdi_position_ratio(&bdi, thresh, bg, setpoint, 100, 50), 1024ul);
	KTEST_EXPECT_EQ(t, bdi_position_ratio(&bdi, thresh, bg, setpoint, 100, 100), 0ul);
	KTEST_EXPECT_EQ(t, bdi_position_ratio(&bdi, thresh, bg, thresh, 100, 10), 0ul);
	bdi.capabilities = 0;
	KTEST_EXPECT_EQ(t, bdi_position_ratio(&bdi, thresh, bg, thresh + 5, 100, 10), 0ul);
	KTEST_EXPECT_GT(t, bdi_position_ratio(&bdi, thresh, bg, 100, 500, 10), 1024ul);

	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&bdi, 101), -EINVAL);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&bdi, 30), 0);
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&bdi, 20), -EINVAL);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&bdi, 100), -EINVAL);
	KTEST_EXPECT_EQ(t, bdi.min_ratio, 30u);
	// With no completions yet the device's share is its minimum.
	KTEST_EXPECT_EQ(t, bdi_dirty_limit(&bdi, 1000), 300ul);
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&bdi, 50), 0);
	KTEST_EXPECT_EQ(t, bdi.max_prop_frac, 512u);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&bdi, 0), 0);
	global_dirty_limit = limit_saved;
	bdi_destroy(&bdi);
}

// A writer of a device that accounts nothing is never throttled; one of an accounting device
// is checked only every nr_dirtied_pause pages.
static void throttle_entry(struct ktest *t)
{
	struct test_file f;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_th", NULL, PAGE_SIZE, false));
	current->nr_dirtied = 1000;
	balance_dirty_pages_ratelimited(f.mapping);
	KTEST_EXPECT_EQ(t, current->nr_dirtied, 1000);
	file_close(&f);

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_th", NULL, PAGE_SIZE, true));
	// Pages the earlier cases dirtied count on this CPU until a check runs: one runs first.
	current->nr_dirtied = 0;
	balance_dirty_pages_ratelimited(f.mapping);
	current->nr_dirtied = 3;
	current->nr_dirtied_pause = 32;
	balance_dirty_pages_ratelimited(f.mapping);
	KTEST_EXPECT_EQ(t, current->nr_dirtied, 3);
	// Far below the limits: the check runs, resets the count and sets the next interval.
	current->nr_dirtied = 40;
	balance_dirty_pages_ratelimited(f.mapping);
	KTEST_EXPECT_EQ(t, current->nr_dirtied, 0);
	KTEST_EXPECT_GE(t, current->nr_dirtied_pause, 1);
	file_close(&f);
}

// ---- readahead and fadvise -------------------------------------------------------------------

struct ra_window {
	unsigned long start, size, async_size;
};

static bool marked(struct test_file *f, unsigned long index)
{
	struct page *page = cached_page(f, index);

	return page && PageReadahead(page);
}

// A sequential stream from the start: windows of 4 (3 ahead), 8, 16, 32 and then 32 pages, each
// with its mark where the next one starts; the pages arrive in the cache.
static void readahead_windows(struct ktest *t)
{
	static const struct ra_window want[] = {
		{0, 4, 3}, {4, 8, 8}, {12, 16, 16}, {28, 32, 32}, {60, 32, 32}, {92, 32, 32},
	};
	struct test_file f;
	struct file_ra_state *ra;
	unsigned long mark;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_ra", NULL, 200 * PAGE_SIZE, true, 32));
	ra = &f.file->f_ra;
	KTEST_EXPECT_EQ(t, ra->ra_pages, 32u);
	KTEST_EXPECT_EQ(t, ra->prev_pos, -1);
	page_cache_sync_readahead(f.mapping, ra, f.file, 0, 1);
	for (unsigned i = 0; i < ARRAY_SIZE(want); i++) {
		KTEST_EXPECT_EQ(t, (unsigned long)ra->start, want[i].start);
		KTEST_EXPECT_EQ(t, (unsigned long)ra->size, want[i].size);
		KTEST_EXPECT_EQ(t, (unsigned long)ra->async_size, want[i].async_size);
		mark = ra->start + ra->size - ra->async_size;
		KTEST_EXPECT(t, marked(&f, mark));
		KTEST_EXPECT(t, cached_page(&f, ra->start + ra->size - 1) != NULL);
		KTEST_EXPECT(t, cached_page(&f, ra->start + ra->size) == NULL);
		// The reader reaches the mark.
		page_cache_async_readahead(f.mapping, ra, f.file, cached_page(&f, mark), mark, 1);
		KTEST_EXPECT(t, !marked(&f, mark));
	}
	KTEST_EXPECT_EQ(t, (int)f.mapping->nrpages, fx.reads);
	file_close(&f);
}

// Buffered reads drive the same windows: the first read of page 0 reads 4 pages, reaching the
// mark reads the next 8. A read that continues where the last one stopped does not mark the page
// used again; one that starts elsewhere in it does.
static void buffered_reads_read_ahead(struct ktest *t)
{
	struct test_file f;
	struct page *page;
	char buf[16];

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_br", NULL, 64 * PAGE_SIZE, true, 32));
	KTEST_EXPECT_EQ(t, read_file(&f, 0, buf, 10), 10);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 4ul);
	KTEST_EXPECT_EQ(t, f.file->f_ra.prev_pos, 10);
	page = cached_page(&f, 0);
	KTEST_ASSERT(t, page);
	ClearPageReferenced(page);
	KTEST_EXPECT_EQ(t, read_file(&f, 10, buf, 6), 6);
	KTEST_EXPECT(t, !PageReferenced(page));
	KTEST_EXPECT_EQ(t, read_file(&f, 100, buf, 4), 4);
	KTEST_EXPECT(t, PageReferenced(page));
	KTEST_EXPECT_EQ(t, *(u32 *)buf, pattern(0, 25));
	KTEST_EXPECT_EQ(t, read_file(&f, PAGE_SIZE, buf, 4), 4);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 12ul);
	KTEST_EXPECT_EQ(t, *(u32 *)buf, pattern(1, 0));
	KTEST_EXPECT_EQ(t, fx.reads, 12);
	file_close(&f);
}

// Faults on a mapped file read around the missing page (a window of ra_pages centred on it) until
// 100 misses in a row; from the 101st on they read only the page. A mapping with random-access
// advice reads only the page from the start.
static void mmap_fault_read_around(struct ktest *t)
{
	const unsigned long stride = 64;
	struct test_file f;
	struct mm_struct *mm;
	int before;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_mm", NULL, (loff_t)(110 * stride) * PAGE_SIZE, true,
				  8));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, 110 * stride * PAGE_SIZE, PROT_READ, MAP_PRIVATE) ==
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 10 * PAGE_SIZE), pattern(10, 0));
	KTEST_EXPECT_EQ(t, fx.reads, 8);
	KTEST_EXPECT(t, cached_page(&f, 6) && cached_page(&f, 13) && !cached_page(&f, 14));
	for (unsigned long i = 1; i < 100; i++)
		KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + (i * stride + 10) * PAGE_SIZE),
				pattern(i * stride + 10, 0));
	KTEST_EXPECT_EQ(t, fx.reads, 800);
	KTEST_EXPECT_EQ(t, f.file->f_ra.mmap_miss, 100u);
	before = fx.reads;
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + (100 * stride + 10) * PAGE_SIZE),
			pattern(100 * stride + 10, 0));
	KTEST_EXPECT_EQ(t, fx.reads, before + 1);

	KTEST_EXPECT_EQ(t, sys_madvise(MAP_AT, 110 * stride * PAGE_SIZE, MEMADV_RANDOM), 0);
	f.file->f_ra.mmap_miss = 0;
	before = fx.reads;
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + (105 * stride + 10) * PAGE_SIZE),
			pattern(105 * stride + 10, 0));
	KTEST_EXPECT_EQ(t, fx.reads, before + 1);
	user_mm_leave(mm);
	file_close(&f);
}

// A file of `pages` pages, each full of `fill`, written through the cache.
static bool file_of_pages(struct ktest *t, struct test_file *f, const char *path,
			  unsigned long pages, char fill)
{
	KTEST_BIG(char, page_data, PAGE_SIZE);
	bool ok = true;

	memset(page_data, fill, sizeof(page_data));
	if (!file_open(t, f, path, NULL, -1, false))
		return false;
	for (unsigned long i = 0; i < pages; i++)
		ok &= fx_kwrite(f->file, page_data, PAGE_SIZE, (loff_t)(i * PAGE_SIZE)) ==
		      (ssize_t)PAGE_SIZE;
	KTEST_EXPECT(t, ok);
	return true;
}

// A read fault maps the cached pages around it that need nothing more: not one marked for
// read-ahead, not one past the end of the file (here left in the cache by shrinking the size
// alone), and the file-page count rises by the pages mapped; the miss count stops at zero.
static void fault_around_maps_ready_pages(struct ktest *t)
{
	constexpr unsigned long pages = 16, readahead = 4, end = 13;
	struct test_file f;
	struct mm_struct *mm;
	struct page *marked;
	unsigned long before;

	KTEST_ASSERT(t, file_of_pages(t, &f, "/t_fm_fa", pages, 'f'));
	i_size_write(f.mapping->host, (loff_t)(end - 1) * PAGE_SIZE + 1);
	marked = cached_page(&f, readahead);
	KTEST_ASSERT(t, marked);
	SetPageReadahead(marked);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, pages * PAGE_SIZE, PROT_READ, MAP_PRIVATE) ==
			(long)MAP_AT);
	sync_mm_rss(mm);
	before = get_mm_counter(mm, MM_FILEPAGES);
	f.file->f_ra.mmap_miss = 5;
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 2 * PAGE_SIZE), 'f');
	// Each page mapped took one off the miss count, which stops at zero.
	KTEST_EXPECT_EQ(t, f.file->f_ra.mmap_miss, 0u);
	for (unsigned long i = 0; i < pages; i++) {
		const bool want = i < end && i != readahead;

		KTEST_EXPECT_EQ(t, mapped_page(mm, MAP_AT + i * PAGE_SIZE) == cached_page(&f, i),
				want);
	}
	sync_mm_rss(mm);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), before + end - 1);
	user_mm_leave(mm);
	ClearPageReadahead(marked);
	file_close(&f);
}

// The fault-around takes the cached pages of its window only: a hole in the cache stays
// unmapped, and the cached pages past the end of the mapping are neither mapped nor left with a
// reference of the walk's; each page mapped takes one off the file's miss count. The window lies
// in one leaf of the page tree, or across two (a tree of two levels).
static void fault_around_stops_at_window(struct ktest *t)
{
	constexpr unsigned long pages = 16, mapped = 10, hole = 5;
	static const struct {
		const char *name;
		unsigned long base; // the file index mapped first
	} cases[] = {
		{ "/t_fm_fw0", 0 },
		{ "/t_fm_fw60", 60 },
	};
	KTEST_BIG(char, page_data, PAGE_SIZE);

	memset(page_data, 'w', sizeof(page_data));
	for (const auto &c : cases) {
		int counts[pages];
		struct test_file f;
		struct mm_struct *mm;
		unsigned long before;

		KTEST_ASSERT(t, file_open(t, &f, c.name, NULL, -1, false));
		// The hole is the one page never written.
		for (unsigned long i = 0; i < pages; i++)
			if (i != hole)
				KTEST_EXPECT_EQ(t, fx_kwrite(f.file, page_data, PAGE_SIZE,
							     (loff_t)((c.base + i) * PAGE_SIZE)),
						(ssize_t)PAGE_SIZE);
		KTEST_EXPECT(t, cached_page(&f, c.base + hole) == NULL);
		for (unsigned long i = 0; i < pages; i++)
			counts[i] = i == hole ? 0 : page_count(cached_page(&f, c.base + i));
		mm = user_mm_enter();
		KTEST_ASSERT(t, mm);
		KTEST_ASSERT(t, map_file(&f, MAP_AT, mapped * PAGE_SIZE, PROT_READ, MAP_PRIVATE,
					 c.base * PAGE_SIZE) == (long)MAP_AT);
		sync_mm_rss(mm);
		before = get_mm_counter(mm, MM_FILEPAGES);
		f.file->f_ra.mmap_miss = 20;
		KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 2 * PAGE_SIZE), 'w');
		KTEST_EXPECT_EQ(t, f.file->f_ra.mmap_miss, 20u - (mapped - 1));
		KTEST_EXPECT(t, cached_page(&f, c.base + hole) == NULL);
		for (unsigned long i = 0; i < mapped; i++) {
			struct page *page = mapped_page(mm, MAP_AT + i * PAGE_SIZE);

			KTEST_EXPECT_EQ(t, page && page == cached_page(&f, c.base + i), i != hole);
		}
		for (unsigned long i = mapped; i < pages; i++)
			KTEST_EXPECT_EQ(t, page_count(cached_page(&f, c.base + i)), counts[i]);
		sync_mm_rss(mm);
		KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), before + mapped - 1);
		user_mm_leave(mm);
		file_close(&f);
	}
}

// A fault-around over a window partly mapped already fills only the empty entries: the mapped
// ones keep their pages, and no page gains or loses a reference or a mapping it should not. A
// page locked by someone else is passed over, without a reference left behind, and mapped by a
// later fault once it is free.
static void fault_around_fills_only_empty_entries(struct ktest *t)
{
	constexpr unsigned long pages = 16, gone = 4, gone_len = 4, locked = 10;
	int counts[pages], mapcounts[pages];
	struct test_file f;
	struct mm_struct *mm;
	unsigned long full;

	KTEST_ASSERT(t, file_of_pages(t, &f, "/t_fm_fe", pages, 'e'));
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, map_file(&f, MAP_AT, pages * PAGE_SIZE, PROT_READ, MAP_PRIVATE) ==
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + 2 * PAGE_SIZE), 'e');
	sync_mm_rss(mm);
	full = get_mm_counter(mm, MM_FILEPAGES);
	// The counts are taken without the per-CPU vectors' references, which come and go.
	lru_add_drain();
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = cached_page(&f, i);

		KTEST_ASSERT(t, page && mapped_page(mm, MAP_AT + i * PAGE_SIZE) == page);
		counts[i] = page_count(page);
		mapcounts[i] = page_mapcount(page);
	}

	// A hole in the middle of the window, and a page of it locked meanwhile.
	KTEST_EXPECT_EQ(t, sys_madvise(MAP_AT + gone * PAGE_SIZE, gone_len * PAGE_SIZE,
				       MEMADV_DONT_NEED), 0);
	KTEST_EXPECT_EQ(t, sys_madvise(MAP_AT + locked * PAGE_SIZE, PAGE_SIZE, MEMADV_DONT_NEED),
			0);
	lock_page(cached_page(&f, locked));
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + (gone + 1) * PAGE_SIZE), 'e');
	KTEST_EXPECT(t, mapped_page(mm, MAP_AT + locked * PAGE_SIZE) == NULL);
	KTEST_EXPECT_EQ(t, page_count(cached_page(&f, locked)), counts[locked] - 1);
	KTEST_EXPECT_EQ(t, page_mapcount(cached_page(&f, locked)), mapcounts[locked] - 1);
	unlock_page(cached_page(&f, locked));
	KTEST_EXPECT_EQ(t, get_user_u8(MAP_AT + locked * PAGE_SIZE), 'e');

	// Everything is back as after the first fault, each page mapped once.
	lru_add_drain();
	sync_mm_rss(mm);
	KTEST_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), full);
	for (unsigned long i = 0; i < pages; i++) {
		struct page *page = cached_page(&f, i);

		KTEST_EXPECT_MSG(t, mapped_page(mm, MAP_AT + i * PAGE_SIZE) == page,
				 "page %lu mapped", i);
		KTEST_EXPECT_MSG(t, page_count(page) == counts[i], "page %lu: count %d, want %d", i,
				 page_count(page), counts[i]);
		KTEST_EXPECT_MSG(t, page_mapcount(page) == mapcounts[i],
				 "page %lu: map count %d, want %d", i, page_mapcount(page),
				 mapcounts[i]);
	}
	user_mm_leave(mm);
	file_close(&f);
}

// A read whose history is no longer than the request reads just the request and leaves the
// window; a read after a long cached run starts a window sized by the run; a file in random
// mode reads only what is asked; a window never reads past the end of the file.
static void readahead_random_and_context(struct ktest *t)
{
	struct test_file f;
	struct file_ra_state *ra;

	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_rr", NULL, 100 * PAGE_SIZE, true, 32));
	ra = &f.file->f_ra;
	ra->prev_pos = 50 * PAGE_SIZE;
	page_cache_sync_readahead(f.mapping, ra, f.file, 80, 2);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 2ul);
	KTEST_EXPECT_EQ(t, ra->size, 0u);
	// Pages 30..39 cached: a miss at 40 has a history of 10 pages.
	KTEST_EXPECT_EQ(t, force_page_cache_readahead(f.mapping, f.file, 30, 10), 0);
	page_cache_sync_readahead(f.mapping, ra, f.file, 40, 1);
	KTEST_EXPECT_EQ(t, ra->start, 40ul);
	KTEST_EXPECT_EQ(t, ra->size, 11u);
	KTEST_EXPECT_EQ(t, ra->async_size, 1u);
	KTEST_EXPECT(t, marked(&f, 50));
	KTEST_EXPECT(t, cached_page(&f, 51) == NULL);

	spin_lock(&f.file->f_lock);
	f.file->f_mode |= FM_RANDOM;
	spin_unlock(&f.file->f_lock);
	page_cache_sync_readahead(f.mapping, ra, f.file, 0, 1);
	KTEST_EXPECT(t, cached_page(&f, 0) != NULL);
	KTEST_EXPECT(t, cached_page(&f, 1) == NULL);
	f.file->f_mode &= ~FM_RANDOM;
	// A sequential miss at the end of the file: the window stops there.
	ra->prev_pos = 97 * PAGE_SIZE;
	page_cache_sync_readahead(f.mapping, ra, f.file, 98, 1);
	KTEST_EXPECT(t, cached_page(&f, 99) != NULL);
	KTEST_EXPECT(t, cached_page(&f, 100) == NULL);
	file_close(&f);
}

// readahead(2) and fadvise: WILLNEED reads ahead (to the end with length 0, at most 512 pages),
// DONTNEED drops the clean, unmapped whole pages of the range, and the errors.
static void fadvise_and_readahead_calls(struct ktest *t)
{
	struct test_file f;
	struct mm_struct *mm;
	long wo;

	// Read-ahead on advice is for files with a backing store: the root is tmpfs, whose
	// mappings are left alone, so the file lives on the RAM file system.
	sys_mkdir(ktest_user_ptr("/t_fm_fa_ramfs"), 0755);
	KTEST_ASSERT(t, sys_mount((char __user *)ktest_user_ptr("none"),
				  (char __user *)ktest_user_ptr("/t_fm_fa_ramfs"),
				  (char __user *)ktest_user_ptr("ramfs"), 0, NULL) == 0);
	KTEST_ASSERT(t, file_open(t, &f, "/t_fm_fa_ramfs/f", NULL, 600 * PAGE_SIZE, true, 32));
	KTEST_EXPECT_EQ(t, sys_readahead((int)f.fd, 4 * PAGE_SIZE, 0, 3 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 3ul);
	KTEST_EXPECT(t, cached_page(&f, 4) && cached_page(&f, 6) && !cached_page(&f, 7));
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 10 * PAGE_SIZE, 0, 0, 0, 3), 0);
	KTEST_EXPECT_EQ(t, f.mapping->nrpages, 3ul + 512);
	KTEST_EXPECT(t, cached_page(&f, 521) && !cached_page(&f, 522));

	// Page 12 mapped, page 13 dirty, 14 dirty and written back: 11..15 go but 12.
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	// Advice on a mapping of the file reads its pages ahead, from the mapping's offset.
	KTEST_ASSERT(t, map_file(&f, MAP_AT2, 4 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, 540 * PAGE_SIZE) ==
			(long)MAP_AT2);
	KTEST_EXPECT_EQ(t, sys_madvise(MAP_AT2 + PAGE_SIZE, 2 * PAGE_SIZE, MEMADV_WILL_NEED), 0);
	KTEST_EXPECT(t, !cached_page(&f, 540) && cached_page(&f, 541) && cached_page(&f, 542));
	KTEST_EXPECT(t, !cached_page(&f, 543));
	KTEST_ASSERT(t, map_file(&f, MAP_AT, PAGE_SIZE, PROT_READ, MAP_SHARED, 12 * PAGE_SIZE) ==
			(long)MAP_AT);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT), pattern(12, 0));
	set_fs(KERNEL_DS);
	dirty(&f, 13);
	fx.writes = 0;
	// Less than a whole page inside the range: nothing goes.
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 11 * PAGE_SIZE + 1, 0, PAGE_SIZE, 0, 4), 0);
	KTEST_EXPECT(t, cached_page(&f, 11) && cached_page(&f, 12));
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 11 * PAGE_SIZE, 0, 5 * PAGE_SIZE, 0, 4), 0);
	KTEST_EXPECT_EQ(t, fx.writes, 1);
	KTEST_EXPECT(t, !cached_page(&f, 11) && cached_page(&f, 12) && !cached_page(&f, 13));
	KTEST_EXPECT(t, !cached_page(&f, 15) && cached_page(&f, 16) && cached_page(&f, 10));
	user_mm_leave(mm);
	set_fs(KERNEL_DS);

	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 0, 0, (unsigned long)-1, ~0UL, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 0, 0, 0, 0, 6), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_fadvise64_64(999, 0, 0, 0, 0, 0), -EBADF);
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 0, 0, 0, 0, 1), 0);
	KTEST_EXPECT(t, f.file->f_mode & FM_RANDOM);
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 0, 0, 0, 0, 2), 0);
	KTEST_EXPECT(t, !(f.file->f_mode & FM_RANDOM));
	KTEST_EXPECT_EQ(t, f.file->f_ra.ra_pages, 64u);
	KTEST_EXPECT_EQ(t, sys_fadvise64_64((int)f.fd, 0, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, f.file->f_ra.ra_pages, 32u);
	wo = sys_open(ktest_user_ptr("/t_fm_fa_ramfs/f"), O_WRONLY, 0);
	KTEST_ASSERT(t, wo >= 0);
	KTEST_EXPECT_EQ(t, sys_readahead((int)wo, 0, 0, PAGE_SIZE), -EBADF);
	sys_close((unsigned)wo);
	file_close(&f);
}

// A shared anonymous mapping is a mapping of an unlinked shared-memory file: fork shares its
// pages (one page, found in both processes through the file's tree), a split keeps the file
// for both parts, and growing the mapping past the file's size gives bus errors there.
static void shared_anonymous_through_shmem(struct ktest *t)
{
	struct mm_struct *parent, *child;
	struct vm_area_struct *vma;
	struct page *page;

	flush_delayed_fput();
	parent = user_mm_enter();
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, anon_mmap(MAP_AT, 4 * PAGE_SIZE, RW, MAP_SHARED | MAP_FIXED) == (long)MAP_AT);
	vma = find_vma(parent, MAP_AT);
	KTEST_ASSERT(t, vma && vma->vm_file);
	KTEST_EXPECT(t, shmem_mapping(vma->vm_file->f_mapping));
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(vma->vm_file)), (loff_t)(4 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + PAGE_SIZE, 11), 0);
	page = mapped_page(parent, MAP_AT + PAGE_SIZE);
	KTEST_ASSERT(t, page && !PageAnon(page));

	child = dup_mm(current);
	KTEST_ASSERT(t, child);
	unuse_mm(parent);
	use_mm(child);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), 11u);
	KTEST_EXPECT_EQ(t, put_user_u32(MAP_AT + 3 * PAGE_SIZE, 33), 0);
	KTEST_EXPECT(t, mapped_page(child, MAP_AT + PAGE_SIZE) == page);
	unuse_mm(child);
	use_mm(parent);
	KTEST_EXPECT_EQ(t, rmap_count(page, NULL), 2u);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 3 * PAGE_SIZE), 33u);
	mmput(child);
	KTEST_EXPECT_EQ(t, rmap_count(page, NULL), 1u);

	KTEST_EXPECT_EQ(t, sys_mprotect(MAP_AT + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
	vma = find_vma(parent, MAP_AT + 3 * PAGE_SIZE);
	KTEST_ASSERT(t, vma && vma->vm_file && vma->vm_pgoff == 3);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + 3 * PAGE_SIZE), 33u);
	KTEST_EXPECT_EQ(t, sys_munmap(MAP_AT, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, get_user_u32(MAP_AT + PAGE_SIZE), 11u);
	KTEST_EXPECT_EQ(t, sys_mremap(MAP_AT + 3 * PAGE_SIZE, PAGE_SIZE, 3 * PAGE_SIZE, 0, 0),
			(long)(MAP_AT + 3 * PAGE_SIZE));
	vma = find_vma(parent, MAP_AT + 4 * PAGE_SIZE);
	KTEST_ASSERT(t, vma);
	KTEST_EXPECT_EQ(t, handle_mm_fault(parent, vma, MAP_AT + 4 * PAGE_SIZE, FF_USER), FR_SIGBUS);
	user_mm_leave(parent);
}

// ---- lookups on a mapping of its own ----

// Pages at 0, 1, 3 and 5 of a mapping without a file system; a shadow entry at 4 (a page
// evicted by reclaim); 2 and 6 on are holes.
static struct {
	struct address_space mapping;
	struct backing_dev_info bdi;
} lk;

static int lk_readpage(struct file *, struct page *page)
{
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

static const struct address_space_operations lk_aops = {
	.readpage = lk_readpage,
};

static bool lk_open(struct ktest *t)
{
	memset(&lk, 0, sizeof(lk));
	address_space_init_once(&lk.mapping);
	lk.mapping.a_ops = &lk_aops;
	mapping_set_gfp_mask(&lk.mapping, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, bdi_init(&lk.bdi), 0);
	lk.mapping.backing_dev_info = &lk.bdi;
	static const unsigned long filled[] = { 0, 1, 3, 4, 5 };

	for (unsigned long index : filled) {
		struct page *page = read_mapping_page(&lk.mapping, index, NULL);

		KTEST_EXPECT(t, !IS_ERR(page));
		if (IS_ERR(page))
			return false;
		put_page(page);
	}
	struct page *page = find_lock_page(&lk.mapping, 4);

	KTEST_EXPECT(t, page);
	if (!page)
		return false;
	spin_lock_irq(&lk.mapping.tree_lock);
	__delete_from_page_cache(page, workingset_eviction(&lk.mapping, page));
	spin_unlock_irq(&lk.mapping.tree_lock);
	unlock_page(page);
	put_page(page); // the cache's
	put_page(page);
	return lk.mapping.nrpages == 4 && lk.mapping.nrshadows == 1;
}

static void lk_close(struct ktest *t)
{
	truncate_inode_pages_final(&lk.mapping);
	KTEST_EXPECT_EQ(t, lk.mapping.nrpages, 0ul);
	KTEST_EXPECT_EQ(t, lk.mapping.nrshadows, 0ul);
	bdi_destroy(&lk.bdi);
}

static void release_all(struct page **pages, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		put_page(pages[i]);
}

// Contiguous runs stop at a hole or a shadow; the gang lookup into a vector keeps shadows with
// their offsets until they are taken out, the pages' order kept.
static void lookups_see_pages_holes_and_shadows(struct ktest *t)
{
	static const struct {
		unsigned long start;
		unsigned nr;
		unsigned want;
	} runs[] = {
		{ 0, 8, 2 }, { 0, 1, 1 }, { 1, 8, 1 }, { 2, 8, 0 }, { 3, 8, 1 }, { 4, 8, 0 },
		{ 5, 8, 1 }, { 6, 8, 0 }, { 0, 0, 0 },
	};
	struct page *pages[8];
	unsigned long indices[PAGEVEC_SIZE];
	struct pagevec pvec;

	KTEST_ASSERT(t, lk_open(t));
	for (const auto &r : runs) {
		const unsigned n = find_get_pages_contig(&lk.mapping, r.start, r.nr, pages);

		KTEST_EXPECT_MSG(t, n == r.want, "from %lu: %u pages", r.start, n);
		for (unsigned i = 0; i < n; i++)
			KTEST_EXPECT_EQ(t, pages[i]->index, r.start + i);
		release_all(pages, n);
	}
	KTEST_EXPECT(t, !find_get_page(&lk.mapping, 4));
	void *shadow = find_get_entry(&lk.mapping, 4);

	KTEST_EXPECT(t, shadow && radix_tree_exceptional_entry(shadow));
	KTEST_EXPECT(t, find_lock_entry(&lk.mapping, 4) == shadow);
	KTEST_EXPECT(t, !find_lock_entry(&lk.mapping, 2));
	struct page *page = (struct page *)find_lock_entry(&lk.mapping, 3);

	KTEST_ASSERT(t, page && !radix_tree_exceptional_entry(page));
	KTEST_EXPECT(t, PageLocked(page) && page->mapping == &lk.mapping && page->index == 3);
	unlock_page(page);
	put_page(page);

	pagevec_init(&pvec, 0);
	KTEST_EXPECT_EQ(t, pagevec_lookup_entries(&pvec, &lk.mapping, 0, 16, indices), 5U);
	static const unsigned long all[] = { 0, 1, 3, 4, 5 };
	for (unsigned i = 0; i < pvec.nr && i < 5; i++)
		KTEST_EXPECT_EQ(t, indices[i], all[i]);
	KTEST_EXPECT(t, pvec.pages[3] == shadow);
	pagevec_remove_exceptionals(&pvec);
	KTEST_EXPECT_EQ(t, pagevec_count(&pvec), 4U);
	static const unsigned long kept[] = { 0, 1, 3, 5 };
	for (unsigned i = 0; i < pvec.nr && i < 4; i++)
		KTEST_EXPECT_EQ(t, pvec.pages[i]->index, kept[i]);
	release_all(pvec.pages, pagevec_count(&pvec));
	// The count asked for bounds the lookup.
	KTEST_EXPECT_EQ(t, pagevec_lookup_entries(&pvec, &lk.mapping, 1, 2, indices), 2U);
	pagevec_remove_exceptionals(&pvec);
	release_all(pvec.pages, pagevec_count(&pvec));
	lk_close(t);
}

// What each flag adds to the lookup: the lock (or none, without waiting for it), the accessed
// mark, a new page in a hole or over a shadow; without PGC_CREATE a hole stays one.
static void pagecache_get_page_follows_its_flags(struct ktest *t)
{
	KTEST_ASSERT(t, lk_open(t));
	const unsigned long pages0 = lk.mapping.nrpages;

	// Present: plain, locked, accessed.
	struct page *page = pagecache_get_page(&lk.mapping, 1, 0, (gfp_t)0);

	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, !PageLocked(page) && !PageReferenced(page));
	const int count = page_count(page);

	lock_page(page);
	KTEST_EXPECT(t, !pagecache_get_page(&lk.mapping, 1, PGC_LOCK | PGC_NOWAIT, (gfp_t)0));
	KTEST_EXPECT_EQ(t, page_count(page), count);
	unlock_page(page);
	struct page *again = pagecache_get_page(&lk.mapping, 1, PGC_LOCK | PGC_ACCESSED, (gfp_t)0);

	KTEST_EXPECT(t, again == page);
	KTEST_EXPECT(t, PageLocked(page) && PageReferenced(page));
	unlock_page(page);
	put_page(again);
	put_page(page);

	// Absent: nothing without PGC_CREATE, at a hole or a shadow alike.
	static const unsigned long absent[] = { 2, 4 };

	for (unsigned long index : absent)
		KTEST_EXPECT_MSG(t, !pagecache_get_page(&lk.mapping, index, PGC_LOCK, GFP_KERNEL),
				 "index %lu", index);
	KTEST_EXPECT_EQ(t, lk.mapping.nrpages, pages0);
	static const struct {
		unsigned long index;
		int flags;
		unsigned long shadows; // left after the creation
	} creates[] = {
		{ 2, PGC_LOCK | PGC_CREATE, 1 },
		{ 4, PGC_LOCK | PGC_CREATE | PGC_ACCESSED | PGC_WRITE | PGC_NOFS, 0 },
	};
	for (const auto &c : creates) {
		page = pagecache_get_page(&lk.mapping, c.index, c.flags, GFP_KERNEL);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, PageLocked(page) && page->mapping == &lk.mapping);
		KTEST_EXPECT_EQ(t, page->index, c.index);
		KTEST_EXPECT_EQ(t, !!PageReferenced(page), !!(c.flags & PGC_ACCESSED));
		KTEST_EXPECT(t, find_get_entry(&lk.mapping, c.index) == page);
		put_page(page); // find_get_entry's
		KTEST_EXPECT_EQ(t, lk.mapping.nrshadows, c.shadows);
		unlock_page(page);
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, lk.mapping.nrpages, pages0 + 2);
	// Present now: found, not created again.
	page = find_or_create_page(&lk.mapping, 2, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, lk.mapping.nrpages, pages0 + 2);
	unlock_page(page);
	put_page(page);
	lk_close(t);
}

// The fault's flags decide: without retry the lock is waited for with mmap_sem held; with retry
// mmap_sem is released and only the unlock waited for; with retry and no waiting nothing is
// given up.
static void lock_page_or_retry_follows_the_fault_flags(struct ktest *t)
{
	static const struct {
		unsigned int flags;
		int want;
		bool sem_held, locked; // afterwards
	} cases[] = {
		{ 0, 1, true, true },
		{ FF_KILLABLE, 1, true, true },
		{ FF_ALLOW_RETRY, 0, false, false },
		{ FF_ALLOW_RETRY | FF_KILLABLE, 0, false, false },
		{ FF_ALLOW_RETRY | FF_RETRY_NOWAIT, 0, true, true },
	};
	struct mm_struct *mm = (struct mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, mm && page);
	init_rwsem(&mm->mmap_sem);
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto lock = [&] { return lock_page_or_retry(page, mm, cases[i].flags); };
		const bool waits = !(cases[i].flags & FF_RETRY_NOWAIT);
		const int got = call_on_locked_page(t, i, mm, page, waits, cases[i].sem_held,
						    cases[i].locked, lock);

		KTEST_EXPECT_MSG(t, got == cases[i].want, "case %u: %d", i, got);
	}
	__free_page(page);
	kfree(mm);
}

struct page_waiter {
	wait_queue_t wait;
	struct page *page;
	int woken;
};

static int page_waiter_wake(wait_queue_t *wait, unsigned, int, void *arg)
{
	struct page_waiter *w = container_of(wait, struct page_waiter, wait);
	struct wait_bit_key *key = (struct wait_bit_key *)arg;

	if (key && key->flags == &w->page->flags && key->bit_nr == PG_locked)
		w->woken++;
	return 0;
}

// A waiter of its own on a page's queue hears each unlock of that page until it is removed.
static void page_wait_queue_hears_unlocks(struct ktest *t)
{
	struct page_waiter w = {};

	w.page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, w.page);
	init_waitqueue_func_entry(&w.wait, page_waiter_wake);
	lock_page(w.page);
	add_page_wait_queue(w.page, &w.wait);
	unlock_page(w.page);
	KTEST_EXPECT_EQ(t, w.woken, 1);
	lock_page(w.page);
	unlock_page(w.page);
	KTEST_EXPECT_EQ(t, w.woken, 2);
	remove_page_wait_queue(w.page, &w.wait);
	lock_page(w.page);
	unlock_page(w.page);
	KTEST_EXPECT_EQ(t, w.woken, 2);
	__free_page(w.page);
}

KTEST_SUITE(filemap, KTEST_CASE(private_and_shared_through_read), KTEST_CASE(write_then_private_copy),
	    KTEST_CASE(file_mapping_errors), KTEST_CASE(truncate_mapped_file),
	    KTEST_CASE(unmap_range_past_4g), KTEST_CASE(contended_lock_passes_to_each_waiter),
	    KTEST_CASE(rmap_walk_across_fork), KTEST_CASE(fork_chain_reuses_anon_vmas),
	    KTEST_CASE(referenced_and_unmap), KTEST_CASE(reclaim_unmaps_through_rmap),
	    KTEST_CASE(only_kswapd_writes_dirty_file_pages),
	    KTEST_CASE(direct_reclaim_waits_for_congested_devices),
	    KTEST_CASE(msync_and_munmap_write_back), KTEST_CASE(sync_lock_length_wraps),
	    KTEST_CASE(dirty_accounting_and_walks), KTEST_CASE(dirty_limits),
	    KTEST_CASE(position_ratio_and_shares), KTEST_CASE(throttle_entry),
	    KTEST_CASE(readahead_windows), KTEST_CASE(readahead_random_and_context), KTEST_CASE(buffered_reads_read_ahead),
	    KTEST_CASE(mmap_fault_read_around), KTEST_CASE(fault_around_maps_ready_pages),
	    KTEST_CASE(fault_around_stops_at_window), KTEST_CASE(fault_around_fills_only_empty_entries),
	    KTEST_CASE(fadvise_and_readahead_calls), KTEST_CASE(shared_anonymous_through_shmem),
	    KTEST_CASE(invalidate_pages2), KTEST_CASE(punch_hole_in_mapped_file),
	    KTEST_CASE(lookups_see_pages_holes_and_shadows),
	    KTEST_CASE(pagecache_get_page_follows_its_flags),
	    KTEST_CASE(lock_page_or_retry_follows_the_fault_flags),
	    KTEST_CASE(page_wait_queue_hears_unlocks));
