// Messages in page-sized parts: the header page carries the first bytes of text, a chain of
// segments the rest, so that no allocation is ever larger than a page.
#include <norvo/msg.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/mm.h>

// Allocates, fills, copies and frees kernel messages split over a header allocation and a singly
// linked chain of segments, with the bytes of a part directly behind its struct. alloc_msg sizes
// the chain from the length; load_msg, copy_msg and store_msg walk it with the same min_t split,
// so the length they work with must fit the one allocated. free_msg also cleans up after failures
// in alloc_msg and load_msg.
struct msg_msgseg {
	struct msg_msgseg *next;
};

static_assert(sizeof(struct msg_msg) == 24);
// With 4096-byte pages the header holds 4096 - 24 = 4072 bytes, so a 6000-byte text puts 4072
// there and 1928 in one segment.
#define DATALEN_MSG (PAGE_SIZE - sizeof(struct msg_msg))
#define DATALEN_SEG (PAGE_SIZE - sizeof(struct msg_msgseg))

static struct msg_msg *alloc_msg(size_t len)
{
	struct msg_msg *msg;
	struct msg_msgseg **pseg;
	size_t alen = min_t(size_t, len, DATALEN_MSG);

	msg = (struct msg_msg *)kmalloc(sizeof(*msg) + alen, GFP_KERNEL);
	if (!msg)
		return NULL;
	msg->next = NULL;
	msg->security = NULL;
	len -= alen;
	pseg = &msg->next;
	while (len > 0) {
		struct msg_msgseg *seg;

		alen = min_t(size_t, len, DATALEN_SEG);
		seg = (struct msg_msgseg *)kmalloc(sizeof(*seg) + alen, GFP_KERNEL);
		if (!seg) {
			free_msg(msg);
			return NULL;
		}
		*pseg = seg;
		// Terminated at once, so that free_msg can walk the partial chain if the next allocation
		// fails.
		seg->next = NULL;
		pseg = &seg->next;
		len -= alen;
	}
	return msg;
}

struct msg_msg *load_msg(const void __user *src, size_t len)
{
	struct msg_msg *msg = alloc_msg(len);
	size_t alen;

	if (!msg)
		return (struct msg_msg *)ERR_PTR(-ENOMEM);
	alen = min_t(size_t, len, DATALEN_MSG);
	if (copy_from_user(msg + 1, src, alen))
		goto out_err;
	for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		src = (const char __user *)src + alen;
		alen = min_t(size_t, len, DATALEN_SEG);
		if (copy_from_user(seg + 1, src, alen))
			goto out_err;
	}
	return msg;

out_err:
	free_msg(msg);
	return (struct msg_msg *)ERR_PTR(-EFAULT);
}

struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst)
{
	struct msg_msgseg *dst_pseg, *src_pseg;
	size_t len = src->m_ts;
	size_t alen;

	// The loop below follows src's chain and steps dst's along without a NULL test, so dst needs
	// at least as many segments.
	if (src->m_ts > dst->m_ts)
		return (struct msg_msg *)ERR_PTR(-EINVAL);
	alen = min_t(size_t, len, DATALEN_MSG);
	memcpy(dst + 1, src + 1, alen);
	for (dst_pseg = dst->next, src_pseg = src->next; src_pseg;
	     dst_pseg = dst_pseg->next, src_pseg = src_pseg->next) {
		len -= alen;
		alen = min_t(size_t, len, DATALEN_SEG);
		memcpy(dst_pseg + 1, src_pseg + 1, alen);
	}
	dst->m_type = src->m_type;
	dst->m_ts = src->m_ts;
	return dst;
}

int store_msg(void __user *dest, struct msg_msg *msg, size_t len)
{
	size_t alen = min_t(size_t, len, DATALEN_MSG);

	if (copy_to_user(dest, msg + 1, alen))
		return -1;
	for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		dest = (char __user *)dest + alen;
		alen = min_t(size_t, len, DATALEN_SEG);
		if (copy_to_user(dest, seg + 1, alen))
			return -1;
	}
	return 0;
}

void free_msg(struct msg_msg *msg)
{
	// Read before the header is freed, since the chain hangs from it.
	struct msg_msgseg *seg = msg->next;

	kfree(msg);
	while (seg) {
		struct msg_msgseg *tmp = seg->next;

		kfree(seg);
		seg = tmp;
	}
}
