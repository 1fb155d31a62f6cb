// Cursors over memory segments: the segment walk shared by every operation, the data moves for
// user, kernel-buffer and page-fragment segments, the queries, and page pinning.
//
// The trust boundary for user segments is the user-copy primitives: every access to a user
// address goes through them and a fault ends the walk with a short count. Page fragments may
// span several pages; they are mapped one page at a time. Positions inside a fragment are
// computed in 64 bits, and user ranges that would wrap the address space are refused.
#include <norvo/uio.h>
#include <norvo/bug.h>
#include <norvo/errno.h>
#include <norvo/highmem.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/fs.h>
#include <norvo/checksum.h>

// ---- the segment walk ----------------------------------------------------------------------

static inline size_t seg_len(const struct iovec *s) { return s->iov_len; }
static inline size_t seg_len(const struct bio_vec *s) { return s->bv_len; }

// Where a walk stopped: the segment (counted from the cursor's current one) and the offset in it.
struct iov_pos {
	unsigned long seg;
	size_t skip;
};

// Walks n bytes from skip in segs[0]: the first piece, then whole pieces of the following
// segments, passing over empty ones. step(seg, offset, len) returns the bytes it could not
// process; a shortfall ends the walk. Returns the bytes processed.
template <typename Seg, typename Step>
static __always_inline size_t walk_segments(const Seg *segs, size_t skip, size_t n, struct iov_pos *pos, Step step)
{
	size_t wanted = n, left = 0, len;
	unsigned long idx = 0;

	len = min(n, seg_len(&segs[0]) - skip);
	if (likely(len)) {
		left = step(&segs[0], skip, len);
		len -= left;
		skip += len;
		n -= len;
	}
	while (unlikely(!left && n)) {
		idx++;
		len = min(n, seg_len(&segs[idx]));
		if (unlikely(!len))
			continue;
		left = step(&segs[idx], 0, len);
		len -= left;
		skip = len;
		n -= len;
	}
	pos->seg = idx;
	pos->skip = skip;
	return wanted - n;
}

// The same walk over whichever kind the cursor holds. user(base, len) and kern(base, len) take
// the piece's address; page(bvec, offset, len) the fragment and the offset in it.
template <typename U, typename K, typename P>
static __always_inline size_t iterate_all_kinds(const struct iov_iter *i, size_t n, struct iov_pos *pos, U user,
				K kern, P page)
{
	if (i->type & ITER_BVEC)
		return walk_segments(i->bvec, i->iov_offset, n, pos,
				     [&](const struct bio_vec *bv, size_t off, size_t len) {
					     return page(bv, off, len);
				     });
	if (i->type & ITER_KVEC)
		return walk_segments(i->iov, i->iov_offset, n, pos,
				     [&](const struct iovec *s, size_t off, size_t len) {
					     return kern((__force char *)s->iov_base + off, len);
				     });
	return walk_segments(i->iov, i->iov_offset, n, pos,
			     [&](const struct iovec *s, size_t off, size_t len) {
				     return user((char __user *)s->iov_base + off, len);
			     });
}

// Moves the cursor behind a walk that processed `done` bytes and stopped at pos: a segment ended
// exactly is left (empty segments after it are not).
static void iov_advance_to(struct iov_iter *i, const struct iov_pos *pos, size_t done)
{
	unsigned long seg = pos->seg;
	size_t skip = pos->skip;
	size_t len = (i->type & ITER_BVEC) ? i->bvec[seg].bv_len : i->iov[seg].iov_len;

	if (skip == len) {
		seg++;
		skip = 0;
	}
	if (i->type & ITER_BVEC)
		i->bvec += seg;
	else
		i->iov += seg;
	i->nr_segs -= seg;
	i->count -= done;
	i->iov_offset = skip;
}

template <typename U, typename K, typename P>
static __always_inline size_t iterate_and_advance(struct iov_iter *i, size_t bytes, U user, K kern, P page)
{
	struct iov_pos pos;
	size_t done;

	if (unlikely(bytes > i->count))
		bytes = i->count;
	if (unlikely(!bytes))
		return 0;
	done = iterate_all_kinds(i, bytes, &pos, user, kern, page);
	iov_advance_to(i, &pos, done);
	return done;
}

// Calls fn(page, offset in page, len) for each page a fragment's piece [off, off + len) covers.
template <typename F>
static __always_inline void bvec_for_each_page(const struct bio_vec *bv, size_t off, size_t len, F fn)
{
	u64 o = (u64)bv->bv_offset + off;
	struct page *page = bv->bv_page + (unsigned long)(o >> PAGE_SHIFT);
	size_t in_page = (size_t)(o & ~PAGE_MASK);

	while (len) {
		size_t chunk = min(len, (size_t)PAGE_SIZE - in_page);

		fn(page, in_page, chunk);
		page++;
		in_page = 0;
		len -= chunk;
	}
}

static void memcpy_from_bvec(char *to, const struct bio_vec *bv, size_t off, size_t len)
{
	bvec_for_each_page(bv, off, len, [&](struct page *page, size_t o, size_t n) {
		char *from = (char *)kmap_atomic(page);
		memcpy(to, from + o, n);
		kunmap_atomic(from);
		to += n;
	});
}

static void memcpy_to_bvec(const struct bio_vec *bv, size_t off, const char *from, size_t len)
{
	bvec_for_each_page(bv, off, len, [&](struct page *page, size_t o, size_t n) {
		char *to = (char *)kmap_atomic(page);
		memcpy(to + o, from, n);
		kunmap_atomic(to);
		from += n;
	});
}

static void memzero_bvec(const struct bio_vec *bv, size_t off, size_t len)
{
	bvec_for_each_page(bv, off, len, [&](struct page *page, size_t o, size_t n) {
		char *to = (char *)kmap_atomic(page);
		memset(to + o, 0, n);
		kunmap_atomic(to);
	});
}

// ---- initialisation ------------------------------------------------------------------------

// A thread running with the kernel limit passes kernel buffers through user-buffer interfaces:
// the same array is then walked as kernel buffers.
void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	BUG_ON(!(direction & ITER_KVEC));
	i->type = direction;
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	BUG_ON(!(direction & ITER_BVEC));
	i->type = direction;
	i->bvec = bvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

// Trust boundary: buf and len come from user space. The range must neither wrap nor end beyond
// the thread's limit.
int import_single_range(int rw, void __user *buf, size_t len, struct iovec *iov,
			struct iov_iter *i)
{
	return __import_single_range(rw, buf, len, iov, i);
}

// Trust boundary: the vector and its segments come from user space; rw_copy_check_uvector
// copies and checks them. *iov comes in as the caller's fast array and goes out as what the
// caller frees after the I/O: NULL when the fast array held the vector.
ssize_t import_iovec(int type, const struct iovec __user *uvector, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iov, struct iov_iter *i)
{
	ssize_t n;
	struct iovec *p;

	n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
	if (n < 0) {
		if (p != *iov)
			kfree(p);
		*iov = NULL;
		return n;
	}
	iov_iter_init(i, type, p, nr_segs, (size_t)n);
	*iov = p == *iov ? NULL : p;
	return 0;
}

const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	size_t size = (old->type & ITER_BVEC) ? sizeof(struct bio_vec) : sizeof(struct iovec);
	void *copy;

	*new_iter = *old;
	copy = kmalloc_array(new_iter->nr_segs, size, flags);
	if (copy)
		memcpy(copy, (old->type & ITER_BVEC) ? (const void *)old->bvec : (const void *)old->iov,
		       new_iter->nr_segs * size);
	if (new_iter->type & ITER_BVEC)
		new_iter->bvec = (const struct bio_vec *)copy;
	else
		new_iter->iov = (const struct iovec *)copy;
	return copy;
}

// ---- queries -------------------------------------------------------------------------------

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs == 1)
		return i->count;
	if (i->type & ITER_BVEC)
		return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
	return min(i->count, i->iov->iov_len - i->iov_offset);
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	unsigned long res = 0;
	struct iov_pos pos;

	if (!i->count)
		return 0;
	iterate_all_kinds(
		i, i->count, &pos,
		[&](char __user *base, size_t len) -> size_t {
			res |= (unsigned long)base | len;
			return 0;
		},
		[&](char *base, size_t len) -> size_t {
			res |= (unsigned long)base | len;
			return 0;
		},
		[&](const struct bio_vec *bv, size_t off, size_t len) -> size_t {
			res |= (unsigned long)((u64)bv->bv_offset + off) | len;
			return 0;
		});
	return res;
}

// Pages a piece [addr, addr + len) touches, counted in 64 bits so that a piece ending at the top
// of the address space is counted right.
static u64 pages_spanned(u64 addr, size_t len)
{
	return ((addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT);
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	u64 npages = 0;
	struct iov_pos pos;

	if (!i->count || maxpages <= 0)
		return 0;

	// A step that reaches maxpages reports a shortfall, which ends the walk.
	auto count_piece = [&](u64 pages, size_t len) -> size_t {
		npages += pages;
		return npages >= (u64)maxpages ? len : 0;
	};
	iterate_all_kinds(
		i, i->count, &pos,
		[&](char __user *base, size_t len) { return count_piece(pages_spanned((unsigned long)base, len), len); },
		[&](char *base, size_t len) { return count_piece(pages_spanned((unsigned long)base, len), len); },
		[&](const struct bio_vec *bv, size_t off, size_t len) {
			return count_piece(pages_spanned((u64)bv->bv_offset + off, len), len);
		});
	return (int)min(npages, (u64)maxpages);
}

static int fault_in_pages_readable(const char __user *uaddr, size_t size)
{
	volatile char c;
	int ret;

	if (unlikely(size == 0))
		return 0;
	ret = __get_user(c, uaddr);
	if (ret == 0) {
		unsigned long end = (unsigned long)uaddr + size - 1;

		if (((unsigned long)uaddr & PAGE_MASK) != (end & PAGE_MASK))
			ret = __get_user(c, (const char __user *)end);
	}
	(void)c;
	return ret;
}

// One byte of every page of [uaddr, uaddr + size), in 64 bits so that a range reaching the top
// of the address space ends instead of wrapping back to address 0.
static int fault_in_multipages_readable(const char __user *uaddr, size_t size)
{
	volatile char c;
	u64 addr = (unsigned long)uaddr, end = addr + size - 1;
	int ret = 0;

	if (unlikely(size == 0))
		return 0;
	if (end > 0xffffffffULL)
		return -EFAULT;
	for (; addr <= end; addr += PAGE_SIZE) {
		ret = __get_user(c, (const char __user *)(unsigned long)addr);
		if (ret)
			return ret;
	}
	// The last byte lies in the page the last probe stepped into.
	if ((addr & PAGE_MASK) == (end & PAGE_MASK))
		ret = __get_user(c, (const char __user *)(unsigned long)end);
	(void)c;
	return ret;
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	if (!iter_is_iovec(i))
		return 0;
	bytes = min(bytes, i->iov->iov_len - i->iov_offset);
	return fault_in_pages_readable((const char __user *)i->iov->iov_base + i->iov_offset, bytes);
}

int iov_iter_fault_in_multipages_readable(struct iov_iter *i, size_t bytes)
{
	struct iov_pos pos;
	int err = 0;

	if (!iter_is_iovec(i))
		return 0;
	if (bytes > i->count)
		bytes = i->count;
	if (!bytes)
		return 0;
	iterate_all_kinds(
		i, bytes, &pos,
		[&](char __user *base, size_t len) -> size_t {
			err = fault_in_multipages_readable(base, len);
			return err ? len : 0;
		},
		[](char *, size_t) -> size_t { return 0; },
		[](const struct bio_vec *, size_t, size_t) -> size_t { return 0; });
	return err;
}

// ---- page pinning ----------------------------------------------------------------------------

// A large array may not be physically contiguous anywhere: vmalloc takes over when kmalloc fails.
static struct page **iov_alloc_page_array(size_t n)
{
	struct page **p;

	if (n > (size_t)-1 / sizeof(struct page *))
		return NULL;
	p = (struct page **)kmalloc_array(n, sizeof(struct page *), GFP_KERNEL | __GFP_NOWARN);
	if (!p)
		p = (struct page **)vmalloc(n * sizeof(struct page *));
	return p;
}

static void iov_free_page_array(struct page **p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

// The first non-empty piece of the cursor, at most maxsize bytes: segment and offset in it.
static size_t iov_first_piece(const struct iov_iter *i, size_t maxsize, unsigned long *seg,
			      size_t *off)
{
	size_t skip = i->iov_offset;
	unsigned long idx = 0;

	for (;;) {
		size_t len = (i->type & ITER_BVEC) ? i->bvec[idx].bv_len : i->iov[idx].iov_len;

		len = min(maxsize, len - skip);
		if (len) {
			*seg = idx;
			*off = skip;
			return len;
		}
		idx++;
		skip = 0;
	}
}

// The page of a fragment's piece and the piece's length within that page.
static size_t bvec_piece_page(const struct bio_vec *bv, size_t off, size_t len,
			      struct page **page, size_t *start)
{
	u64 o = (u64)bv->bv_offset + off;

	*page = bv->bv_page + (unsigned long)(o >> PAGE_SHIFT);
	*start = (size_t)(o & ~PAGE_MASK);
	return min(len, (size_t)PAGE_SIZE - *start);
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
			   unsigned maxpages, size_t *start)
{
	unsigned long seg;
	size_t off, len;

	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (i->type & ITER_KVEC)
		return -EFAULT;

	len = iov_first_piece(i, maxsize, &seg, &off);
	if (i->type & ITER_BVEC) {
		len = bvec_piece_page(&i->bvec[seg], off, len, &pages[0], start);
		get_page(pages[0]);
		return len;
	}

	unsigned long addr = (unsigned long)i->iov[seg].iov_base + off;
	u64 span, limit = (u64)maxpages << PAGE_SHIFT;
	int n, res;

	*start = addr & ~PAGE_MASK;
	span = (u64)len + *start;
	if (span > limit)
		span = limit;
	if ((u64)(addr & PAGE_MASK) + span > 0x100000000ULL)
		return -EFAULT;
	n = (int)DIV_ROUND_UP(span, PAGE_SIZE);
	// Data read into the pages is written to user memory: the pin asks for write access.
	res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) == READ, pages);
	if (unlikely(res < 0))
		return res;
	return (res == n ? (ssize_t)span : (ssize_t)res * PAGE_SIZE) - *start;
}

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				 size_t *start)
{
	unsigned long seg;
	size_t off, len;
	struct page **p;

	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (i->type & ITER_KVEC)
		return -EFAULT;

	len = iov_first_piece(i, maxsize, &seg, &off);
	if (i->type & ITER_BVEC) {
		struct page *page;

		p = iov_alloc_page_array(1);
		if (!p)
			return -ENOMEM;
		len = bvec_piece_page(&i->bvec[seg], off, len, &page, start);
		get_page(page);
		p[0] = page;
		*pages = p;
		return len;
	}

	unsigned long addr = (unsigned long)i->iov[seg].iov_base + off;
	u64 span;
	int n, res;

	*start = addr & ~PAGE_MASK;
	span = (u64)len + *start;
	if ((u64)(addr & PAGE_MASK) + span > 0x100000000ULL)
		return -EFAULT;
	n = (int)DIV_ROUND_UP(span, PAGE_SIZE);
	p = iov_alloc_page_array(n);
	if (!p)
		return -ENOMEM;
	res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) == READ, p);
	if (unlikely(res < 0)) {
		iov_free_page_array(p);
		return res;
	}
	*pages = p;
	return (res == n ? (ssize_t)span : (ssize_t)res * PAGE_SIZE) - *start;
}

// ---- data movement -------------------------------------------------------------------------

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = (const char *)addr;

	return iterate_and_advance(
		i, bytes,
		[&](char __user *base, size_t len) -> size_t {
			size_t left = __copy_to_user(base, from, len);
			from += len - left;
			return left;
		},
		[&](char *base, size_t len) -> size_t {
			memcpy(base, from, len);
			from += len;
			return 0;
		},
		[&](const struct bio_vec *bv, size_t off, size_t len) -> size_t {
			memcpy_to_bvec(bv, off, from, len);
			from += len;
			return 0;
		});
}

template <bool nocache>
static size_t __copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;
	size_t moved;

	if (likely(iov_iter_one_piece(i, bytes, &moved, [&](char __user *base, size_t len) -> size_t {
		    return nocache ? __copy_from_user_nocache(to, base, len)
				   : __copy_from_user(to, base, len);
	    })))
		return moved;
	return iterate_and_advance(
		i, bytes,
		[&](char __user *base, size_t len) -> size_t {
			// Zero-filling: the uncopied tail of the piece is cleared.
			size_t left = nocache ? __copy_from_user_nocache(to, base, len)
					      : __copy_from_user(to, base, len);
			to += len - left;
			return left;
		},
		[&](char *base, size_t len) -> size_t {
			memcpy(to, base, len);
			to += len;
			return 0;
		},
		[&](const struct bio_vec *bv, size_t off, size_t len) -> size_t {
			memcpy_from_bvec(to, bv, off, len);
			to += len;
			return 0;
		});
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return __copy_from_iter<false>(addr, bytes, i);
}

size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return __copy_from_iter<true>(addr, bytes, i);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate_and_advance(
		i, bytes, [](char __user *base, size_t len) -> size_t { return __clear_user(base, len); },
		[](char *base, size_t len) -> size_t {
			memset(base, 0, len);
			return 0;
		},
		[](const struct bio_vec *bv, size_t off, size_t len) -> size_t {
			memzero_bvec(bv, off, len);
			return 0;
		});
}

// The checksumming copies: each piece's partial sum is added to the running one, byte-swapped
// when the piece starts at an odd offset of the bytes summed so far. A user piece that faults
// counts as not copied at all, so that *csum covers exactly the bytes reported.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	char *to = (char *)addr;
	__wsum sum = *csum;
	size_t off = 0, done;

	done = iterate_and_advance(
		i, bytes,
		[&](char __user *base, size_t len) -> size_t {
			int err = 0;
			__wsum next = csum_and_copy_from_user(base, to, (int)len, 0, &err);

			if (err)
				return len;
			sum = csum_block_add(sum, next, (int)off);
			off += len;
			to += len;
			return 0;
		},
		[&](char *base, size_t len) -> size_t {
			sum = csum_block_add(sum, csum_partial_copy_nocheck(base, to, (int)len, 0),
					     (int)off);
			off += len;
			to += len;
			return 0;
		},
		[&](const struct bio_vec *bv, size_t boff, size_t len) -> size_t {
			bvec_for_each_page(bv, boff, len, [&](struct page *page, size_t poff, size_t n) {
				char *p = (char *)kmap_atomic(page);

				sum = csum_block_add(sum, csum_partial_copy_nocheck(p + poff, to,
										    (int)n, 0),
						     (int)off);
				kunmap_atomic(p);
				off += n;
				to += n;
			});
			return 0;
		});
	*csum = sum;
	return done;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	const char *from = (const char *)addr;
	__wsum sum = *csum;
	size_t off = 0, done;

	done = iterate_and_advance(
		i, bytes,
		[&](char __user *base, size_t len) -> size_t {
			int err = 0;
			__wsum next = csum_and_copy_to_user(from, base, (int)len, 0, &err);

			if (err)
				return len;
			sum = csum_block_add(sum, next, (int)off);
			off += len;
			from += len;
			return 0;
		},
		[&](char *base, size_t len) -> size_t {
			sum = csum_block_add(sum, csum_partial_copy_nocheck(from, base, (int)len, 0),
					     (int)off);
			off += len;
			from += len;
			return 0;
		},
		[&](const struct bio_vec *bv, size_t boff, size_t len) -> size_t {
			bvec_for_each_page(bv, boff, len, [&](struct page *page, size_t poff, size_t n) {
				char *p = (char *)kmap_atomic(page);

				sum = csum_block_add(sum, csum_partial_copy_nocheck(from, p + poff,
										    (int)n, 0),
						     (int)off);
				kunmap_atomic(p);
				off += n;
				from += n;
			});
			return 0;
		});
	*csum = sum;
	return done;
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	struct iov_pos pos;
	size_t done;

	if (!size)
		return;
	done = iterate_all_kinds(
		i, size, &pos, [](char __user *, size_t) -> size_t { return 0; },
		[](char *, size_t) -> size_t { return 0; },
		[](const struct bio_vec *, size_t, size_t) -> size_t { return 0; });
	iov_advance_to(i, &pos, done);
}

// A copy between a cursor and a page must stay inside it: inside the page, or, for a page of a
// compound allocation outside high memory (mapped in one piece, as the network's page
// fragments are), inside the whole allocation from this page on. A caller asking for more gets
// a warning and nothing is copied.
static __always_inline bool copy_room_ok(size_t room, size_t offset, size_t bytes)
{
	return !WARN_ON_ONCE(offset > room || bytes > room - offset);
}

static __always_inline bool copy_in_one_frame(size_t offset, size_t bytes)
{
	return offset <= PAGE_SIZE && bytes <= PAGE_SIZE - offset;
}

// The room from this page on, for a page known to be outside high memory: a compound head's
// comes from its flags word and order alone.
static __always_inline size_t lowmem_copy_room(struct page *page)
{
	unsigned long flags = page->flags;

	if (likely(flags & (1UL << PG_head)))
		return PAGE_SIZE << page[1].compound_order;
	if (unlikely(flags & (1UL << PG_tail))) {
		struct page *head = page->first_page;

		return (PAGE_SIZE << compound_order(head)) - (size_t)(page - head) * PAGE_SIZE;
	}
	return PAGE_SIZE;
}

// Two orders of the same test for a page outside high memory. Most pages copied out (the page
// cache's) are single frames: the one-frame test first. Most copied into are a sender's
// compound fragments at offsets past the first frame: the room first, from the flags alone.
static __always_inline bool lowmem_page_copy_sane(struct page *page, size_t offset, size_t bytes)
{
	if (likely(copy_in_one_frame(offset, bytes)))
		return true;
	return copy_room_ok(lowmem_copy_room(page), offset, bytes);
}

static __always_inline bool lowmem_page_fill_sane(struct page *page, size_t offset, size_t bytes)
{
	return copy_room_ok(lowmem_copy_room(page), offset, bytes);
}

static __always_inline bool page_copy_sane(struct page *page, size_t offset, size_t bytes)
{
	size_t room = PAGE_SIZE;

	if (likely(copy_in_one_frame(offset, bytes)))
		return true;
	if (PageCompound(page) && !PageHighMem(page)) {
		struct page *head = compound_head(page);

		room = (PAGE_SIZE << compound_order(head)) - (size_t)(page - head) * PAGE_SIZE;
	}
	return copy_room_ok(room, offset, bytes);
}

// Copies from user segments into the page without sleeping and without zeroing: a user page that
// is not resident ends the copy short. The cursor does not move; the caller advances it.
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes)
{
	struct iov_pos pos;
	char *kaddr, *p;

	if (unlikely(bytes > i->count))
		bytes = i->count;
	if (unlikely(!bytes) || !page_copy_sane(page, offset, bytes))
		return 0;

	kaddr = (char *)kmap_atomic(page);
	p = kaddr + offset;
	pagefault_disable();
	bytes = iterate_all_kinds(
		i, bytes, &pos,
		[&](char __user *base, size_t len) -> size_t {
			size_t left = __copy_from_user_inatomic(p, base, len);
			p += len - left;
			return left;
		},
		[&](char *base, size_t len) -> size_t {
			memcpy(p, base, len);
			p += len;
			return 0;
		},
		[&](const struct bio_vec *bv, size_t off, size_t len) -> size_t {
			memcpy_from_bvec(p, bv, off, len);
			p += len;
			return 0;
		});
	pagefault_enable();
	kunmap_atomic(kaddr);
	return bytes;
}

// Writes a zero byte at the start of [buf, buf + size) and at its end when that lies in another
// page, so that the copy after it finds the pages present. 0 or -EFAULT.
static int fault_in_pages_writeable(char __user *uaddr, size_t size)
{
	int ret;

	if (unlikely(size == 0))
		return 0;
	ret = __put_user_fn<char>(0, uaddr);
	if (ret == 0) {
		unsigned long end = (unsigned long)uaddr + size - 1;

		if (((unsigned long)uaddr & PAGE_MASK) != (end & PAGE_MASK))
			ret = __put_user_fn<char>(0, (char __user *)end);
	}
	return ret;
}

// The two-stage copy between a high page and user segments: first with an atomic mapping and
// copies that do not sleep, after probing the first piece; whatever is left, with a sleeping
// mapping and copies that may fault pages in. to_user selects the direction. A page outside high
// memory needs none of this: it is mapped for good (a compound one in one piece), and the copy
// runs straight from its address, faulting user pages in as the sleeping stage here would.
template <bool to_user>
static size_t copy_page_iovec(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t skip, copy, left, wanted;
	const struct iovec *iov;
	char __user *buf;
	char *kaddr, *mem;

	if (unlikely(bytes > i->count))
		bytes = i->count;
	if (unlikely(!bytes))
		return 0;

	wanted = bytes;
	iov = i->iov;
	skip = i->iov_offset;
	buf = (char __user *)iov->iov_base + skip;
	copy = min(bytes, iov->iov_len - skip);

	auto copy_atomic = [&](char __user *ubuf, char *kbuf, size_t n) -> size_t {
		return to_user ? __copy_to_user_inatomic(ubuf, kbuf, n)
			       : __copy_from_user_inatomic(kbuf, ubuf, n);
	};
	auto copy_sleeping = [&](char __user *ubuf, char *kbuf, size_t n) -> size_t {
		return to_user ? __copy_to_user(ubuf, kbuf, n) : __copy_from_user(kbuf, ubuf, n);
	};
	int probe = to_user ? fault_in_pages_writeable(buf, copy) : fault_in_pages_readable(buf, copy);

	if (!probe) {
		kaddr = (char *)kmap_atomic(page);
		mem = kaddr + offset;
		pagefault_disable();

		// The first piece, usually the only one.
		left = copy_atomic(buf, mem, copy);
		copy -= left;
		skip += copy;
		mem += copy;
		bytes -= copy;

		while (unlikely(!left && bytes)) {
			iov++;
			buf = (char __user *)iov->iov_base;
			copy = min(bytes, iov->iov_len);
			left = copy_atomic(buf, mem, copy);
			copy -= left;
			skip = copy;
			mem += copy;
			bytes -= copy;
		}
		pagefault_enable();
		if (likely(!bytes)) {
			kunmap_atomic(kaddr);
			goto done;
		}
		offset = mem - kaddr;
		buf += copy;
		kunmap_atomic(kaddr);
		copy = min(bytes, iov->iov_len - skip);
	}

	// What is left goes through a mapping that may sleep, with copies that may fault pages in.
	kaddr = (char *)kmap(page);
	mem = kaddr + offset;
	left = copy_sleeping(buf, mem, copy);
	copy -= left;
	skip += copy;
	mem += copy;
	bytes -= copy;
	while (unlikely(!left && bytes)) {
		iov++;
		buf = (char __user *)iov->iov_base;
		copy = min(bytes, iov->iov_len);
		left = copy_sleeping(buf, mem, copy);
		copy -= left;
		skip = copy;
		mem += copy;
		bytes -= copy;
	}
	kunmap(page);
done:
	if (skip == iov->iov_len) {
		iov++;
		skip = 0;
	}
	i->count -= wanted - bytes;
	i->nr_segs -= iov - i->iov;
	i->iov = iov;
	i->iov_offset = skip;
	return wanted - bytes;
}

// A page outside high memory is tested once: its sanity check and its address both know it.
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t wanted;
	char *kaddr;

	if (likely(!PageHighMem(page))) {
		if (unlikely(!lowmem_page_copy_sane(page, offset, min(bytes, i->count))))
			return 0;
		return copy_to_iter((char *)lowmem_page_address(page) + offset, bytes, i);
	}
	if (!page_copy_sane(page, offset, min(bytes, i->count)))
		return 0;
	if (iter_is_iovec(i))
		return copy_page_iovec<true>(page, offset, bytes, i);
	kaddr = (char *)kmap_atomic(page);
	wanted = copy_to_iter(kaddr + offset, bytes, i);
	kunmap_atomic(kaddr);
	return wanted;
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t wanted;
	char *kaddr;

	if (likely(!PageHighMem(page))) {
		if (unlikely(!lowmem_page_fill_sane(page, offset, min(bytes, i->count))))
			return 0;
		return copy_from_iter((char *)lowmem_page_address(page) + offset, bytes, i);
	}
	if (!page_copy_sane(page, offset, min(bytes, i->count)))
		return 0;
	if (iter_is_iovec(i))
		return copy_page_iovec<false>(page, offset, bytes, i);
	kaddr = (char *)kmap_atomic(page);
	wanted = copy_from_iter(kaddr + offset, bytes, i);
	kunmap_atomic(kaddr);
	return wanted;
}
