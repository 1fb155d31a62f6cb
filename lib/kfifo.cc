// FIFO ring buffers (see kfifo.h). No lock: with one producer and one consumer, the producer
// copies its data in and only then advances in (a write barrier between), the consumer copies
// out and then advances out, so neither sees the other's cursor ahead of the data.
//
// Every copy is split at the end of the buffer: byte offset off = (index & mask) * esize, the
// first piece runs to the buffer's end, the rest continues at its start.
#include <norvo/kfifo.h>
#include <norvo/kernel.h>
#include <norvo/log2.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/scatterlist.h>
#include <norvo/mm.h>
#include <norvo/bug.h>
#include <asm/barrier.h>

static inline unsigned int kfifo_unused(const struct __kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size_t bytes;

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = NULL;
	fifo->mask = 0;

	// A capacity beyond 2^31 elements has no power of two in 32 bits, and the buffer's byte
	// count must fit as well.
	if (esize == 0 || size < 2 || size > 0x80000000u)
		return -EINVAL;
	size = roundup_pow_of_two(size);
	if (__builtin_mul_overflow((size_t)size, esize, &bytes))
		return -EINVAL;

	fifo->data = kmalloc(bytes, gfp_mask);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = NULL;
	fifo->mask = 0;
}

// A caller's buffer whose element count is not a power of two is used up to the largest power
// of two that fits: rounding up would let the ring run past the buffer's end.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = buffer;
	fifo->mask = 0;

	if (esize == 0)
		return -EINVAL;
	size /= esize;
	if (size < 2)
		return -EINVAL;
	fifo->mask = rounddown_pow_of_two(size) - 1;
	return 0;
}

static void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	unsigned int size = (fifo->mask + 1) * fifo->esize;
	unsigned int l;

	off = (off & fifo->mask) * fifo->esize;
	len *= fifo->esize;
	l = min(len, size - off);

	memcpy((char *)fifo->data + off, src, l);
	memcpy(fifo->data, (const char *)src + l, len - l);
	// The data must be in place before the producer's cursor says so.
	smp_wmb();
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	len = min(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

static void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	unsigned int size = (fifo->mask + 1) * fifo->esize;
	unsigned int l;

	off = (off & fifo->mask) * fifo->esize;
	len *= fifo->esize;
	l = min(len, size - off);

	memcpy(dst, (const char *)fifo->data + off, l);
	memcpy((char *)dst + l, fifo->data, len - l);
	// The data must be read before the consumer's cursor frees the space.
	smp_wmb();
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = min(len, fifo->in - fifo->out);
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

// Copies len elements from user memory to index off; returns the elements not copied (a
// partly copied element counts as not copied) and stores the bytes of whole elements copied.
static unsigned int kfifo_copy_from_user(struct __kfifo *fifo, const void __user *from,
					 unsigned int len, unsigned int off, unsigned int *copied)
{
	unsigned int size = (fifo->mask + 1) * fifo->esize;
	unsigned int esize = fifo->esize;
	unsigned long ret;
	unsigned int l;

	off = (off & fifo->mask) * esize;
	len *= esize;
	l = min(len, size - off);

	ret = _copy_from_user((char *)fifo->data + off, from, l);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + len - l, esize);
	else {
		ret = _copy_from_user(fifo->data, (const char __user *)from + l, len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = len - ret * esize;
	return ret;
}

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
		      unsigned int *copied)
{
	unsigned int n = min_t(unsigned long, len / fifo->esize, kfifo_unused(fifo));
	unsigned int missed = kfifo_copy_from_user(fifo, from, n, fifo->in, copied);

	fifo->in += n - missed;
	return missed ? -EFAULT : 0;
}

static unsigned int kfifo_copy_to_user(struct __kfifo *fifo, void __user *to, unsigned int len,
				       unsigned int off, unsigned int *copied)
{
	unsigned int size = (fifo->mask + 1) * fifo->esize;
	unsigned int esize = fifo->esize;
	unsigned long ret;
	unsigned int l;

	off = (off & fifo->mask) * esize;
	len *= esize;
	l = min(len, size - off);

	ret = _copy_to_user(to, (const char *)fifo->data + off, l);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + len - l, esize);
	else {
		ret = _copy_to_user((char __user *)to + l, fifo->data, len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = len - ret * esize;
	return ret;
}

int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
		    unsigned int *copied)
{
	unsigned int n = min_t(unsigned long, len / fifo->esize, fifo->in - fifo->out);
	unsigned int missed = kfifo_copy_to_user(fifo, to, n, fifo->out, copied);

	fifo->out += n - missed;
	return missed ? -EFAULT : 0;
}

// ---- records ----------------------------------------------------------------------------------

// ---- scatterlists for DMA ----

// Describes len bytes at buf from sgl on, one entry per run of physically consecutive pages, in at
// most nents entries; the entries used.
static unsigned int setup_sgl_buf(struct scatterlist *sgl, int nents, char *buf, unsigned int len)
{
	struct page *start;
	unsigned int start_off, run = 0;
	phys_addr_t next_phys = 0;
	int n = 0;

	if (nents <= 0 || !len)
		return 0;
	start = virt_to_page(buf);
	start_off = (unsigned int)offset_in_page(buf);
	while (len) {
		struct page *page = virt_to_page(buf);
		unsigned int chunk = min(len, (unsigned int)(PAGE_SIZE - offset_in_page(buf)));

		if (run && page_to_phys(page) != next_phys) {
			sg_set_page(sgl, start, run, start_off);
			if (++n == nents)
				return (unsigned int)n;
			sgl = sg_next(sgl);
			if (!sgl)
				return (unsigned int)n;
			start = page;
			start_off = (unsigned int)offset_in_page(buf);
			run = 0;
		}
		run += chunk;
		len -= chunk;
		buf += chunk;
		next_phys = page_to_phys(page) + PAGE_SIZE;
	}
	sg_set_page(sgl, start, run, start_off);
	return (unsigned int)n + 1;
}

// len elements from index off: the piece up to the buffer's end, then the rest at its start, in
// the entries that remain.
static unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
			      unsigned int len, unsigned int off)
{
	unsigned int size = (fifo->mask + 1) * fifo->esize;
	unsigned int l, n;

	off = (off & fifo->mask) * fifo->esize;
	len *= fifo->esize;
	l = min(len, size - off);
	n = setup_sgl_buf(sgl, nents, (char *)fifo->data + off, l);
	n += setup_sgl_buf(sgl + n, nents - (int)n, (char *)fifo->data, len - l);
	return n;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len)
{
	len = min(len, kfifo_unused(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len)
{
	len = min(len, fifo->in - fifo->out);
	return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

// ---- records ----

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = recsize >= sizeof(unsigned int) ? UINT_MAX : (1u << (recsize << 3)) - 1;

	return min(len, max);
}

// The length prefix at index off; each byte's index is masked on its own, so a prefix may wrap.
static unsigned int kfifo_peek_n(const struct __kfifo *fifo, unsigned int off, size_t recsize)
{
	const unsigned char *data = (const unsigned char *)fifo->data;
	unsigned int len = data[off & fifo->mask];

	if (recsize > 1)
		len |= data[(off + 1) & fifo->mask] << 8;
	return len;
}

static void kfifo_poke_n(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	unsigned char *data = (unsigned char *)fifo->data;

	data[fifo->in & fifo->mask] = (unsigned char)len;
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = (unsigned char)(len >> 8);
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, fifo->out, recsize);
}

// A length the prefix cannot hold would be stored cut to its low bytes while the full data went
// in, and the reader would take the rest of the data for the next record. The record is clamped
// to the largest length instead, and that is the length returned.
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;

	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
	fifo->in += len + recsize;
	return len;
}

// Copies up to len bytes of the next record; stores the record's full length in *n.
static unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len,
				     size_t recsize, unsigned int *n)
{
	*n = kfifo_peek_n(fifo, fifo->out, recsize);
	len = min(len, *n);
	kfifo_copy_out(fifo, buf, len, fifo->out + recsize);
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len,
				size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + recsize;
	return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, fifo->out, recsize);

	fifo->out += n + recsize;
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned int n = __kfifo_max_r(min_t(unsigned long, len, UINT_MAX), recsize);

	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, n, recsize);
	if (kfifo_copy_from_user(fifo, from, n, fifo->in + recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += n + recsize;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
		      unsigned int *copied, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	n = kfifo_peek_n(fifo, fifo->out, recsize);
	if (len > n)
		len = n;
	if (kfifo_copy_to_user(fifo, to, len, fifo->out + recsize, copied)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + recsize;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + recsize;
}

void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
	__kfifo_skip_r(fifo, recsize);
}
