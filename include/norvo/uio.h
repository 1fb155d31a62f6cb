// Cursors over lists of memory segments (iov_iter): user buffers (iovec), kernel buffers (kvec) or
// page fragments (bio_vec), moving data between them and a kernel buffer or a page. Every data
// operation consumes the segments from the front.
//
// Invariant after each operation: iov_offset lies strictly inside the current segment, or the
// cursor moved to the next segment with iov_offset 0; count never exceeds what the remaining
// segments hold (the caller guarantees it, and nothing checks the array's end). A cursor and its
// segment array belong to their user; nothing here locks.
#pragma once
#include <norvo/types.h>
#include <norvo/bvec.h>
#include <norvo/gfp.h>
#include <norvo/kernel.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <asm/checksum.h>

// Transfer directions, bit 0 of an iterator's type: the segments receive data (READ) or are its
// source (WRITE).
#define READ 0
#define WRITE 1
// For rw_copy_check_uvector: the segments are another process's, checked as addresses only.
#define CHECK_IOVEC_ONLY -1

// A user's segment as the readv/writev family passes it.
struct iovec {
	void __user *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8);

// Same layout as iovec, so one array can be walked as either.
struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct kvec) == sizeof(struct iovec));
static_assert(__builtin_offsetof(struct kvec, iov_len) == __builtin_offsetof(struct iovec, iov_len));

enum {
	ITER_IOVEC = 0,
	ITER_KVEC = 2,
	ITER_BVEC = 4,
};

struct iov_iter {
	int type; // direction | ITER_KVEC or ITER_BVEC (neither: user segments)
	size_t iov_offset;
	size_t count;
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
	};
	unsigned long nr_segs;
};

// The most one transfer moves: the largest int rounded down to a page.
#define MAX_RW_COUNT (INT_MAX & PAGE_MASK)
// The most segments a user's vector may hold.
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return !(i->type & (ITER_BVEC | ITER_KVEC)); }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & (READ | WRITE); }

struct page;

// Inline: every plain read and write sets one up. Kernel callers that raised the address limit
// pass kernel buffers through the same interface.
// `limit` is the caller's address limit, which a caller that already read it hands in: each read
// is a per-CPU load the compiler cannot merge with another.
static __always_inline void __iov_iter_init(struct iov_iter *i, int direction,
					    const struct iovec *iov, unsigned long nr_segs,
					    size_t count, unsigned long limit)
{
	if (limit == KERNEL_DS.seg)
		direction |= ITER_KVEC;
	i->type = direction;
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

static __always_inline void iov_iter_init(struct iov_iter *i, int direction,
					  const struct iovec *iov, unsigned long nr_segs,
					  size_t count)
{
	__iov_iter_init(i, direction, iov, nr_segs, count, get_fs().seg);
}

// import_single_range's steps, inline for the socket calls that build a cursor at every
// datagram (sendto, recvfrom), which pass the address limit they read once; import_single_range
// is the call for the rest.
static __always_inline int __import_single_range(int rw, void __user *buf, size_t len,
						 struct iovec *iov, struct iov_iter *i,
						 unsigned long limit)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!__range_ok((unsigned long)buf, len, limit)))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	__iov_iter_init(i, rw, iov, 1, len, limit);
	return 0;
}

static __always_inline int __import_single_range(int rw, void __user *buf, size_t len,
						 struct iovec *iov, struct iov_iter *i)
{
	return __import_single_range(rw, buf, len, iov, i, user_addr_max());
}

extern "C" {
void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
int import_single_range(int rw, void __user *buf, size_t len, struct iovec *iov,
			struct iov_iter *i);
// A user's vector into i (type READ or WRITE): 0, or the error of copying and checking it.
// *iov is the caller's array of fast_segs entries on entry, and on return what the caller must
// free after the I/O (NULL when the fast array sufficed, and after an error).
ssize_t import_iovec(int type, const struct iovec __user *uvector, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iov, struct iov_iter *i);
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
int iov_iter_fault_in_multipages_readable(struct iov_iter *i, size_t bytes);

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
			   unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				 size_t *start);

// The whole transfer, any kind of cursor; copy_to_iter and copy_from_iter below first try the
// one-piece case inline.
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
void iov_iter_advance(struct iov_iter *i, size_t size);
// Copies as copy_from_iter / copy_to_iter and adds the Internet checksum's partial sum of the
// bytes counted to *csum.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
}

// Most transfers are one user buffer that the current segment holds entirely: the piece is
// copied in place, with no walk. A request beyond the cursor's count is cut to it first, as the
// walk would (a pipe offers a whole page to a one-byte write). copy(base, len) returns the bytes
// it could not move; a fault leaves the cursor inside the segment behind what was moved, as the
// walk would. Returns false when the request needs the walk; otherwise *moved is the bytes moved.
template <typename U>
static __always_inline bool iov_iter_one_piece(struct iov_iter *i, size_t bytes, size_t *moved,
					       U copy)
{
	const struct iovec *iov = i->iov;
	size_t skip = i->iov_offset, room, done;

	if (!iter_is_iovec(i))
		return false;
	if (bytes > i->count)
		bytes = i->count;
	// Nothing left: the segment array may already be used up, so it is not looked at.
	if (unlikely(!bytes)) {
		*moved = 0;
		return true;
	}
	room = iov->iov_len - skip;
	if (unlikely(bytes > room))
		return false;
	done = bytes - copy((char __user *)iov->iov_base + skip, bytes);
	i->count -= done;
	// The copy ends the segment exactly when it filled the room left in it; the length need
	// not be read again after the call.
	if (done == room) {
		i->iov = iov + 1;
		i->nr_segs--;
		i->iov_offset = 0;
	} else {
		i->iov_offset = skip + done;
	}
	*moved = done;
	return true;
}

static __always_inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	size_t moved;

	if (likely(iov_iter_one_piece(i, bytes, &moved,
				      [&](char __user *base, size_t len) -> size_t {
					      return __copy_to_user_small(base, addr, len);
				      })))
		return moved;
	return _copy_to_iter(addr, bytes, i);
}

static __always_inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	size_t moved;

	if (likely(iov_iter_one_piece(i, bytes, &moved,
				      [&](char __user *base, size_t len) -> size_t {
					      return __copy_from_user_small(addr, base, len);
				      })))
		return moved;
	return _copy_from_iter(addr, bytes, i);
}
