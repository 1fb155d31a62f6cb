// Sequential files: a text file produced record by record by its owner's iterator into one
// buffer per open file, handed out to reads of any size. A read continues at `index` where the
// last one stopped; a read at another offset or a seek replays the iterator from the start.
// The buffer starts at a page and doubles whenever a single record does not fit.
//
// The output primitives keep one byte of the buffer free and mark an overflow by count = size.
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/cred.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <norvo/uaccess.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/bug.h>
#include <norvo/rcupdate.h>
#include <norvo/cpumask.h>
#include <asm/percpu.h>

// Runs an owner's start, show, next and stop callbacks to fill a buffer and copies it to user
// space, with output helpers for show and list walkers for start and next. An open function sets
// up the state in private_data, seq_read and seq_lseek work on it under its lock, and the matching
// release frees it. Between calls, index names the record to resume at, while from and count
// describe the bytes of it not yet delivered. A helper that runs out of room sets count to size;
// the reader then drops the text, and in most cases grows the buffer and shows the record again.
// Show callbacks must therefore be repeatable.
static void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

// Beyond a page, a failed kmalloc falls back to vmalloc, so the result may come from either and
// must be freed with kvfree.
static void *seq_buf_alloc(unsigned long size)
{
	void *buf = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);

	if (!buf && size > PAGE_SIZE)
		buf = vmalloc(size);
	return buf;
}

// An owner may set private_data beforehand to supply the seq_file; it is then wiped here, so its
// fields can be filled in only after this call. seq_release passes it to kfree, so it must be the
// start of a kmalloc allocation.
int seq_open(struct file *file, const struct seq_operations *op)
{
	struct seq_file *p = (struct seq_file *)file->private_data;

	if (!p) {
		p = (struct seq_file *)kmalloc(sizeof(*p), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		file->private_data = p;
	}
	memset(p, 0, sizeof(*p));
	mutex_init(&p->lock);
	p->op = op;
	p->user_ns = file->f_cred->user_ns;
	// Positioned writes make no sense on a generated text.
	file->f_version = 0;
	file->f_mode &= ~FM_PWRITE;
	return 0;
}

// Replays the iterator up to offset: count and from then describe the rest of the record that
// contains it. -EAGAIN after growing the buffer for a record that did not fit.
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0, index;
	int error = 0;
	void *p;

	m->version = 0;
	index = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf) {
		m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &index);
	while (p) {
		error = (int)PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		// A positive result from show means skip: whatever it wrote is dropped and adds nothing to
		// the position.
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m))
			goto Eoverflow;
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	m->op->stop(m, p);
	m->index = index;
	return error;

Eoverflow:
	// The iterator is stopped before the buffer is swapped, so the allocation, which may sleep,
	// runs outside whatever start took. The caller calls again on -EAGAIN and the walk restarts
	// from record 0.
	m->op->stop(m, p);
	kvfree(m->buf);
	m->count = 0;
	m->buf = (char *)seq_buf_alloc(m->size <<= 1);
	return !m->buf ? -ENOMEM : -EAGAIN;
}

// Delivers the rest of a part-read record first, then shows at least one record that fits, then
// adds more until the request is met. The iterator is stopped before the copy to user space, which
// may fault and sleep.
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	size_t copied = 0;
	loff_t pos;
	size_t n;
	void *p;
	int err = 0;

	mutex_lock(&m->lock);
	m->version = file->f_version;

	// Not where the last read stopped: replay to there.
	if (unlikely(*ppos != m->read_pos)) {
		// Each -EAGAIN means the buffer has doubled, so the loop ends once the largest record on
		// the way fits, or with -ENOMEM.
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
			goto Done;
		}
		m->read_pos = *ppos;
	}

	if (!m->buf) {
		m->buf = (char *)seq_buf_alloc(m->size = PAGE_SIZE);
		if (!m->buf)
			goto Enomem;
	}
	// What the last read left of its record.
	if (m->count) {
		n = min(m->count, size);
		err = (int)copy_to_user(buf, m->buf + m->from, n);
		if (err)
			goto Efault;
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!m->count) {
			m->from = 0;
			// The record is used up, so the walk below must start at the one after it.
			m->index++;
		}
		if (!size)
			goto Done;
	}
	// At least one record, growing the buffer until it fits.
	pos = m->index;
	p = m->op->start(m, &pos);
	while (1) {
		err = (int)PTR_ERR(p);
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			// A skipped or empty record gives no bytes, so the walk moves on instead of returning
			// 0, which the reader would take for end of file.
			p = m->op->next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			goto Fill;
		// The record filled the buffer. Restarting from index shows the same record again in a
		// buffer of twice the size; index has already moved past skipped ones.
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->buf = (char *)seq_buf_alloc(m->size <<= 1);
		if (!m->buf)
			goto Enomem;
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	// Also reached when start or next gave null or an error pointer, so an owner's stop must cope
	// with both.
	m->op->stop(m, p);
	m->count = 0;
	goto Done;
Fill:
	// More records while the request is not met; one that does not fit waits for the next read.
	while (m->count < size) {
		size_t offs = m->count;
		// A copy is advanced so that pos stays on the last record kept. If the next one fails or
		// does not fit, the following read starts with it.
		loff_t next = pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (seq_has_overflowed(m) || err) {
			// Cuts the buffer back to the last whole record. A skipped record lets the loop go on;
			// an overflow or error ends it, and the error shows up when a later read meets that
			// record first.
			m->count = offs;
			if (likely(err <= 0))
				break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	n = min(m->count, size);
	err = (int)copy_to_user(buf, m->buf, n);
	if (err)
		goto Efault;
	// The loop adds a record only while count is below size, so leftover bytes belong to the last
	// one. With size 25 and 10-byte records, three are shown, 25 bytes go out, and count 5 and
	// from 25 remain with index on the third.
	copied += n;
	m->count -= n;
	if (m->count)
		m->from = n;
	else
		pos++;
	m->index = pos;
Done:
	// An error is returned only if nothing was copied; otherwise the caller gets the short count.
	// Both positions advance together, so the next sequential read needs no replay.
	if (!copied) {
		copied = (size_t)err;
	} else {
		*ppos += (loff_t)copied;
		m->read_pos += (loff_t)copied;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return (ssize_t)copied;
Enomem:
	err = -ENOMEM;
	goto Done;
Efault:
	err = -EFAULT;
	goto Done;
}

// Only SEEK_SET and SEEK_CUR are handled; another whence or a negative target gives -EINVAL. The
// iterator is replayed only if the target differs from read_pos, and a failed replay puts the file
// back at its start.
loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	m->version = file->f_version;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				file->f_pos = 0;
				m->read_pos = 0;
				m->version = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}

int seq_release(struct inode *, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;

	kvfree(m->buf);
	kfree(m);
	return 0;
}

// Allocates zeroed owner data next to the seq_file. It is attached after seq_open because that
// call clears the structure. Pair it with seq_release_private, since seq_release does not free the
// owner data.
void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc((size_t)psize, GFP_KERNEL);

	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)f->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}

// ---- one-record files ----

static void *single_start(struct seq_file *, loff_t *pos)
{
	// Only position 0 has a record. single_next moves to 1, so a later start there returns null
	// and the read ends.
	return *pos ? nullptr : SEQ_START_TOKEN;
}

static void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

static void single_stop(struct seq_file *, void *)
{
}

// The operations table is allocated per open because show differs between files. single_release
// must be used to free it; seq_release alone would leave it allocated.
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_operations *op = (struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL);
	int res = -ENOMEM;

	if (op) {
		op->start = single_start;
		op->next = single_next;
		op->stop = single_stop;
		op->show = show;
		res = seq_open(file, op);
		if (!res)
			((struct seq_file *)file->private_data)->private_ = data;
		else
			kfree(op);
	}
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size)
{
	// Allocated first, so a failure leaves nothing to undo in the file. It is attached only after
	// single_open, which clears the structure, and from then on seq_release frees it.
	char *buf = (char *)seq_buf_alloc(size);
	int ret;

	if (!buf)
		return -ENOMEM;
	ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	((struct seq_file *)file->private_data)->buf = buf;
	((struct seq_file *)file->private_data)->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	// Fetched before seq_release frees the seq_file that holds the pointer.
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);

	kfree(op);
	return res;
}

// ---- output ----

int seq_putc(struct seq_file *m, char c)
{
	// May take the last byte, which makes count equal to size and so reads as an overflow. A full
	// buffer is already in that state and needs no further mark.
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
	// All or nothing: with size 4096 and count 4090, five bytes fit and six are an overflow,
	// because 4096 is not below 4096.
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}

int seq_puts(struct seq_file *m, const char *s)
{
	return seq_write(m, s, strlen(s));
}

int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		// vsnprintf returns the length the full text needs, so a cut-off text fails this test and
		// count does not advance over it.
		if (len >= 0 && m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return 0;
		}
	}
	seq_set_overflow(m);
	return -1;
}

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = seq_vprintf(m, fmt, args);
	va_end(args);
	return ret;
}

int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num)
{
	int len;

	// Room for the delimiter and one digit with a byte to spare. Longer numbers are checked by
	// num_to_str against the space left.
	if (m->count + 2 >= m->size)
		goto overflow;
	if (delimiter)
		m->buf[m->count++] = delimiter;
	if (num < 10) {
		m->buf[m->count++] = (char)(num + '0');
		return 0;
	}
	len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num);
	if (!len)
		goto overflow;
	m->count += (size_t)len;
	return 0;
overflow:
	seq_set_overflow(m);
	return -1;
}

int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num)
{
	if (num < 0) {
		if (m->count + 3 >= m->size) {
			seq_set_overflow(m);
			return -1;
		}
		if (delimiter)
			m->buf[m->count++] = delimiter;
		// The minus sign travels as the delimiter. Negating in unsigned arithmetic also works for
		// the most negative value, whose magnitude does not fit a long long.
		return seq_put_decimal_ull(m, '-', 0ULL - (unsigned long long)num);
	}
	return seq_put_decimal_ull(m, delimiter, (unsigned long long)num);
}

void seq_pad(struct seq_file *m, char c)
{
	// If the text already runs past pad_until, the unsigned difference wraps to a huge value, the
	// test below fails and no padding is written.
	size_t size = m->pad_until - m->count;

	if (size < m->size)
		seq_printf(m, "%*s", (int)size, "");
	if (c)
		seq_putc(m, c);
}

// Every byte of s found in esc becomes a backslash and three octal digits.
int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p;
	char c;

	// A space in esc comes out as \040. If plain bytes run up to end, the loop stops and count
	// becomes size, which marks the overflow.
	for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		if (p + 3 < end) {
			*p++ = '\\';
			*p++ = (char)('0' + ((c & 0300) >> 6));
			*p++ = (char)('0' + ((c & 070) >> 3));
			*p++ = (char)('0' + (c & 07));
			continue;
		}
		seq_set_overflow(m);
		return -1;
	}
	m->count = (size_t)(p - m->buf);
	return 0;
}

// Rewrites a path towards the front of the buffer it lies in: s writes while p reads further on.
// Returns the end of the output, which is not terminated, or null when there is no room.
char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		// p is already past the byte just read, so an escape may use the space up to p; four bytes
		// beyond that would overwrite unread input.
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;

	if (size) {
		// The path is built in the free part of the sequence buffer and escaped in place, so no
		// second buffer is needed.
		char *p = d_path(path, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

// 1 (and nothing written) when path cannot be reached from root: the caller skips the record.
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
		  const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, (int)size);
		if (!p)
			return 1;
		res = (int)PTR_ERR(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	// A path that is too long returns 0, not an error, so that show does not end the read with a
	// failure; the negative result has already gone to seq_commit.
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;

	if (size) {
		char *p = dentry_path_raw(dentry, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

// ---- iterator helpers ----

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;

	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

// Position 0 yields the list head itself, standing for a heading line, so show must tell it from
// an entry. Entries then start at position 1.
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

// Also works from the head returned by seq_list_start_head, whose next is the first entry. The
// position advances even at the end of the list.
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = ((struct list_head *)v)->next;

	++*ppos;
	return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	struct hlist_node *node;

	hlist_for_each(node, head)
		if (pos-- == 0)
			return node;
	return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	// An hlist head is not a node, so the start token stands for the heading line instead.
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	struct hlist_node *node = (struct hlist_node *)v;

	++*ppos;
	// The token is not a real node, so it must be recognised before next is read from it.
	if (v == SEQ_START_TOKEN)
		return head->first;
	return node->next;
}

// The caller must stay in an RCU read-side section from start until stop, since the returned node
// is used between the calls.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	struct hlist_node *node;

	for (node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
		if (pos-- == 0)
			return node;
	return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return (struct hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	struct hlist_node *node = (struct hlist_node *)v;

	++*ppos;
	if (v == SEQ_START_TOKEN)
		return rcu_dereference(head->first);
	return rcu_dereference(node->next);
}

// Positions run through the lists of all possible CPUs one after another. *cpu is left at the CPU
// whose list holds the node, and seq_hlist_next_percpu relies on it.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos)
{
	struct hlist_node *node;

	for_each_possible_cpu(*cpu) {
		hlist_for_each(node, per_cpu_ptr(head, *cpu)) {
			if (pos-- == 0)
				return node;
		}
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu,
					 loff_t *pos)
{
	struct hlist_node *node = (struct hlist_node *)v;

	++*pos;
	if (node->next)
		return node->next;
	// This CPU's list is finished: go on to the next possible CPU with a non-empty list, leaving
	// *cpu there for the following call.
	for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); *cpu < nr_cpu_ids;
	     *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
		if (!hlist_empty(bucket))
			return bucket->first;
	}
	return nullptr;
}
