// Flip buffers: a port's chain of chunks between the driver, which appends received bytes (often
// from its interrupt handler), and the line discipline, fed from a work item.
//
// The chain changes under the port's spin lock (bufhead.spin): the producer appends and commits,
// the feeder detaches what it consumed. The feeder itself is serialised by bufhead.lock, so that
// a flush cannot free chunks under it; a flusher raises `priority` to make a running feeder stop.
#include <norvo/tty.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/sched.h>
#include <norvo/bug.h>

#define MIN_TTYB_SIZE 256
#define TTYB_ALIGN_MASK 255
// The largest chunk asked for in one step: half a page less the header, in granules.
#define TTY_BUFFER_STEP ((((PAGE_SIZE - sizeof(struct tty_buffer)) / 2) & ~0xFF))
#define TTYB_DEFAULT_MEM_LIMIT 65536

static void flush_to_ldisc(struct work_struct *work);

static unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
	return ((unsigned char *)b->data) + ofs;
}

static char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
	return (char *)char_buf_ptr(b, ofs) + b->size;
}

static void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = (int)size;
	p->next = NULL;
	p->commit = 0;
	p->read = 0;
	p->flags = 0;
}

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	spin_lock_init(&buf->spin);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

static struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_buffer *p;

	size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
	// The limit refuses a new chunk only once it is passed: the last one may cross it.
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return NULL;
	p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC);
	if (p == NULL)
		return NULL;
	tty_buffer_reset(p, size);
	atomic_add((int)size, &port->buf.mem_used);
	return p;
}

static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	if (b == &buf->sentinel)
		return;
	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	kfree(b);
}

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p, *next;
	unsigned long flags;

	spin_lock_irqsave(&buf->spin, flags);
	p = buf->head;
	while (p) {
		next = p->next;
		tty_buffer_free(port, p);
		p = next;
	}
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	spin_unlock_irqrestore(&buf->spin, flags);
	WARN(atomic_read(&buf->mem_used), "tty buffer memory leak: %d bytes\n",
	     atomic_read(&buf->mem_used));
}

// Keeps the feeder off the port's buffers until the matching unlock: a pasting writer hands its
// bytes to the discipline itself.
void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);

	return max(space, 0);
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < MIN_TTYB_SIZE)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

// Drops what was received and not yet consumed. The feeder is stopped by the buffer lock.
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf;
	struct tty_buffer *next, *head;
	unsigned long flags;

	if (!port)
		return;
	buf = &port->buf;
	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	spin_lock_irqsave(&buf->spin, flags);
	while ((next = buf->head->next) != NULL) {
		head = buf->head;
		buf->head = next;
		tty_buffer_free(port, head);
	}
	buf->head->read = buf->head->commit;
	spin_unlock_irqrestore(&buf->spin, flags);
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

// Room in the tail chunk for up to size bytes; the caller holds the spin lock.
static int __tty_buffer_request_room(struct tty_port *port, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail, *n;
	int left = b->size - b->used;

	if (left < (int)size) {
		n = tty_buffer_alloc(port, size);
		if (n != NULL) {
			b->commit = b->used;
			b->next = n;
			buf->tail = n;
			return (int)size;
		}
		return left;
	}
	return (int)size;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&port->buf.spin, flags);
	ret = __tty_buffer_request_room(port, size);
	spin_unlock_irqrestore(&port->buf.spin, flags);
	return ret;
}

static int insert_flip(struct tty_port *port, const unsigned char *chars, const char *flags,
		       char flag, size_t size)
{
	int copied = 0;
	unsigned long irqflags;

	spin_lock_irqsave(&port->buf.spin, irqflags);
	do {
		int goal = (int)min_t(size_t, size - copied, TTY_BUFFER_STEP);
		int space = __tty_buffer_request_room(port, (size_t)goal);
		struct tty_buffer *tb = port->buf.tail;

		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		if (flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
			flags += space;
		} else
			memset(flag_buf_ptr(tb, tb->used), flag, (size_t)space);
		tb->used += space;
		copied += space;
		chars += space;
	} while (unlikely((size_t)copied < size));
	spin_unlock_irqrestore(&port->buf.spin, irqflags);
	return copied;
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag,
				      size_t size)
{
	return insert_flip(port, chars, NULL, flag, size);
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
				 const char *flags, size_t size)
{
	return insert_flip(port, chars, flags, 0, size);
}

int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	return insert_flip(port, &ch, NULL, flag, 1);
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
	unsigned long irqflags;
	int space;

	spin_lock_irqsave(&port->buf.spin, irqflags);
	space = __tty_buffer_request_room(port, min_t(size_t, size, TTY_BUFFER_STEP));
	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
		tb->used += space;
	}
	spin_unlock_irqrestore(&port->buf.spin, irqflags);
	return space;
}

int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, char *f, int count)
{
	if (ld->ops->receive_buf2)
		count = ld->ops->receive_buf2(ld->tty, p, f, count);
	else {
		count = min_t(int, count, (int)ld->tty->receive_room);
		if (count && ld->ops->receive_buf)
			ld->ops->receive_buf(ld->tty, p, f, count);
	}
	return count;
}

static int receive_buf(struct tty_ldisc *ld, struct tty_buffer *head, int count)
{
	unsigned char *p = char_buf_ptr(head, head->read);
	char *f = flag_buf_ptr(head, head->read);

	return tty_ldisc_receive_buf(ld, p, f, count);
}

// The feeder: hands committed bytes to the discipline until it takes no more or a flush wants in.
static void flush_to_ldisc(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;
	struct tty_struct *tty;
	struct tty_ldisc *disc;
	unsigned long flags;

	tty = READ_ONCE(port->itty);
	if (tty == NULL)
		return;
	disc = tty_ldisc_ref(tty);
	if (disc == NULL)
		return;

	mutex_lock(&buf->lock);
	while (1) {
		struct tty_buffer *head;
		int count;

		if (atomic_read(&buf->priority))
			break;
		spin_lock_irqsave(&buf->spin, flags);
		head = buf->head;
		// A chunk is published up to what the producer committed; the tail is committed
		// by the push that scheduled us.
		count = head->commit - head->read;
		if (!count) {
			struct tty_buffer *next = head->next;
			if (next == NULL) {
				spin_unlock_irqrestore(&buf->spin, flags);
				// All input is with the discipline: a closed other side may now
				// be reported to the reader.
				if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
					set_bit(TTY_OTHER_DONE, &tty->flags);
					wake_up_interruptible_poll(&tty->read_wait, POLLIN);
				}
				break;
			}
			buf->head = next;
			tty_buffer_free(port, head);
			spin_unlock_irqrestore(&buf->spin, flags);
			continue;
		}
		spin_unlock_irqrestore(&buf->spin, flags);

		count = receive_buf(disc, head, count);
		if (!count)
			break;
		spin_lock_irqsave(&buf->spin, flags);
		head->read += count;
		spin_unlock_irqrestore(&buf->spin, flags);
	}
	mutex_unlock(&buf->lock);
	tty_ldisc_deref(disc);
}

// The feeder runs on any CPU: input must not wait for the producer's CPU to get round to it.
void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	unsigned long flags;

	spin_lock_irqsave(&buf->spin, flags);
	buf->tail->commit = buf->tail->used;
	spin_unlock_irqrestore(&buf->spin, flags);
	queue_work(system_unbound_wq, &buf->work);
}

void tty_schedule_flip(struct tty_port *port)
{
	tty_flip_buffer_push(port);
}

bool tty_buffer_restart_work(struct tty_port *port)
{
	return queue_work(system_unbound_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(struct tty_port *port)
{
	return cancel_work_sync(&port->buf.work);
}

void tty_buffer_flush_work(struct tty_port *port)
{
	flush_work(&port->buf.work);
}

void tty_buffer_set_lock_subclass(struct tty_port *)
{
}
