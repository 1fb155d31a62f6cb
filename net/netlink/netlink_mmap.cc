// Memory-mapped rings of netlink sockets, their poll operation, the buffer allocator of kernel
// producers, and the monitoring taps.
//
// A ring frame starts with a header that user space owns whenever the kernel is not filling it:
// the kernel reads a frame's status and length exactly once into locals, checks them, and uses
// only the locals, so a user thread changing the header meanwhile can neither widen a copy nor
// make the kernel act on a state it did not check. The status is written last, after a full
// barrier, so that a reader who sees it also sees the rest of the header and the data.
//
// A kernel producer that asks netlink_alloc_skb for a message to a socket with a receive ring
// gets a buffer whose data area is the ring's current frame: the message is written in place and
// delivery only fills the header. Such a buffer holds the socket (its ring cannot go away under
// the frame) and counts in the ring's `pending`. Any other message reaches a receive ring as an
// ordinary buffer on the receive queue whose frame is marked NL_MMAP_STATUS_COPY, and a transmit
// frame is copied into an ordinary buffer before it is sent. Locks: pg_vec_lock serialises ring
// set-up, mapping and ring sending; a ring's head and frames are changed under the lock of its
// queue (receive queue for the receive ring, transmit queue for the transmit ring).
#include "af_netlink.h"
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/fs.h>
#include <norvo/gfp.h>
#include <norvo/if_packet.h>
#include <norvo/module.h>
#include <norvo/netdevice.h>
#include <norvo/rculist.h>
#include <norvo/user_namespace.h>
#include <norvo/mm.h>
#include <norvo/poll.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/uaccess.h>
#include <norvo/vmalloc.h>

extern "C" {

bool netlink_skb_is_mmaped(const struct sk_buff *skb)
{
	return NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED;
}

bool netlink_rx_is_mmaped(struct sock *sk)
{
	return nlk_sk(sk)->rx_ring.pg_vec != nullptr;
}

bool netlink_tx_is_mmaped(struct sock *sk)
{
	return nlk_sk(sk)->tx_ring.pg_vec != nullptr;
}

// ---- set-up ---------------------------------------------------------------------------------

static void free_pg_vec(void **pg_vec, unsigned int order, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		if (pg_vec[i] == nullptr)
			continue;
		if (is_vmalloc_addr(pg_vec[i]))
			vfree(pg_vec[i]);
		else
			free_pages((unsigned long)pg_vec[i], order);
	}
	kfree(pg_vec);
}

static void *alloc_one_pg_vec_page(unsigned long order)
{
	void *buffer;
	gfp_t gfp_flags = GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY;

	buffer = (void *)__get_free_pages(gfp_flags, order);
	if (buffer != nullptr)
		return buffer;
	buffer = vzalloc((1UL << order) * PAGE_SIZE);
	if (buffer != nullptr)
		return buffer;
	gfp_flags = (gfp_t)(gfp_flags & ~__GFP_NORETRY);
	return (void *)__get_free_pages(gfp_flags, order);
}

static void **alloc_pg_vec(struct netlink_ring *, const struct nl_mmap_req *req,
			   unsigned int order)
{
	unsigned int block_nr = req->nm_block_nr;
	void **pg_vec;

	// The block array's size must not wrap.
	if (block_nr > 0x3FFFFFFF)
		return nullptr;
	pg_vec = (void **)kcalloc(block_nr, sizeof(void *), GFP_KERNEL);
	if (pg_vec == nullptr)
		return nullptr;
	for (unsigned int i = 0; i < block_nr; i++) {
		pg_vec[i] = alloc_one_pg_vec_page(order);
		if (pg_vec[i] == nullptr) {
			free_pg_vec(pg_vec, order, block_nr);
			return nullptr;
		}
	}
	return pg_vec;
}

static int netlink_set_ring(struct sock *sk, struct nl_mmap_req *req, bool closing, bool tx_ring)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring;
	struct sk_buff_head *queue;
	void **pg_vec = nullptr;
	unsigned int order = 0;

	ring = tx_ring ? &nlk->tx_ring : &nlk->rx_ring;
	queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;

	if (!closing) {
		if (atomic_read(&nlk->mapped))
			return -EBUSY;
		if (atomic_read(&ring->pending))
			return -EBUSY;
	}

	if (req->nm_block_nr) {
		if (ring->pg_vec != nullptr)
			return -EBUSY;
		if ((int)req->nm_block_size <= 0)
			return -EINVAL;
		if (!IS_ALIGNED(req->nm_block_size, PAGE_SIZE))
			return -EINVAL;
		if (req->nm_frame_size < NL_MMAP_HDRLEN)
			return -EINVAL;
		if (!IS_ALIGNED(req->nm_frame_size, NL_MMAP_MSG_ALIGNMENT))
			return -EINVAL;

		ring->frames_per_block = req->nm_block_size / req->nm_frame_size;
		if (ring->frames_per_block == 0)
			return -EINVAL;
		if ((u64)ring->frames_per_block * req->nm_block_nr != req->nm_frame_nr)
			return -EINVAL;

		// The smallest order whose pages cover a block.
		while ((PAGE_SIZE << order) < req->nm_block_size)
			order++;
		pg_vec = alloc_pg_vec(ring, req, order);
		if (pg_vec == nullptr)
			return -ENOMEM;
	} else {
		if (req->nm_frame_nr)
			return -EINVAL;
	}

	mutex_lock(&nlk->pg_vec_lock);
	if (closing || atomic_read(&nlk->mapped) == 0) {
		spin_lock_bh(&queue->lock);
		ring->frame_max = req->nm_frame_nr - 1;
		ring->head = 0;
		ring->frame_size = req->nm_frame_size;
		ring->pg_vec_pages = req->nm_block_size / PAGE_SIZE;

		swap(ring->pg_vec_len, req->nm_block_nr);
		swap(ring->pg_vec_order, order);
		swap(ring->pg_vec, pg_vec);
		__skb_queue_purge(queue);
		spin_unlock_bh(&queue->lock);

		WARN_ON(atomic_read(&nlk->mapped));
		if (pg_vec)
			free_pg_vec(pg_vec, order, req->nm_block_nr);
		mutex_unlock(&nlk->pg_vec_lock);
		return 0;
	}
	mutex_unlock(&nlk->pg_vec_lock);
	if (pg_vec)
		free_pg_vec(pg_vec, order, req->nm_block_nr);
	return -EBUSY;
}

int netlink_set_ring_opt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct nl_mmap_req req;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (optlen < sizeof(req))
		return -EINVAL;
	if (copy_from_user(&req, optval, sizeof(req)))
		return -EFAULT;
	return netlink_set_ring(sk, &req, false, optname == NETLINK_TX_RING);
}

// A ring whose frames are still held by buffers stays: they hold the socket, and the socket's
// destruction frees it.
void netlink_ring_release(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct nl_mmap_req req;

	memset(&req, 0, sizeof(req));
	if (nlk->rx_ring.pg_vec && !atomic_read(&nlk->rx_ring.pending))
		netlink_set_ring(sk, &req, true, false);
	memset(&req, 0, sizeof(req));
	if (nlk->tx_ring.pg_vec && !atomic_read(&nlk->tx_ring.pending))
		netlink_set_ring(sk, &req, true, true);
}

// The last reference is gone: no buffer holds a frame and nobody else can reach the rings.
void netlink_ring_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring;

	for (ring = &nlk->rx_ring; ring <= &nlk->tx_ring; ring++) {
		if (ring->pg_vec == nullptr)
			continue;
		WARN_ON(atomic_read(&ring->pending));
		free_pg_vec(ring->pg_vec, ring->pg_vec_order, ring->pg_vec_len);
		ring->pg_vec = nullptr;
	}
}

// ---- mapping --------------------------------------------------------------------------------

static void netlink_mm_open(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct socket *sock = (struct socket *)file->private_data;

	if (sock->sk)
		atomic_inc(&nlk_sk(sock->sk)->mapped);
}

static void netlink_mm_close(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct socket *sock = (struct socket *)file->private_data;

	if (sock->sk)
		atomic_dec(&nlk_sk(sock->sk)->mapped);
}

static const struct vm_operations_struct netlink_mmap_ops = {
	.open = netlink_mm_open,
	.close = netlink_mm_close,
};

static struct page *pgvec_to_page(void *addr)
{
	if (is_vmalloc_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

int netlink_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring;
	unsigned long start, size, expected;
	unsigned int i;
	int err = -EINVAL;

	if (vma->vm_pgoff)
		return -EINVAL;

	mutex_lock(&nlk->pg_vec_lock);

	expected = 0;
	for (ring = &nlk->rx_ring; ring <= &nlk->tx_ring; ring++) {
		if (ring->pg_vec == nullptr)
			continue;
		expected += ring->pg_vec_len * ring->pg_vec_pages * PAGE_SIZE;
	}
	if (expected == 0)
		goto out;

	size = vma->vm_end - vma->vm_start;
	if (size != expected)
		goto out;

	start = vma->vm_start;
	for (ring = &nlk->rx_ring; ring <= &nlk->tx_ring; ring++) {
		if (ring->pg_vec == nullptr)
			continue;
		for (i = 0; i < ring->pg_vec_len; i++) {
			void *kaddr = ring->pg_vec[i];

			for (unsigned int pg_num = 0; pg_num < ring->pg_vec_pages; pg_num++) {
				struct page *page = pgvec_to_page(kaddr);

				err = vm_insert_page(vma, start, page);
				if (err < 0)
					goto out;
				start += PAGE_SIZE;
				kaddr = (char *)kaddr + PAGE_SIZE;
			}
		}
	}

	atomic_inc(&nlk->mapped);
	vma->vm_ops = &netlink_mmap_ops;
	err = 0;
out:
	mutex_unlock(&nlk->pg_vec_lock);
	return err;
}

// ---- frames ---------------------------------------------------------------------------------

static struct nl_mmap_hdr *__netlink_lookup_frame(const struct netlink_ring *ring,
						  unsigned int pos)
{
	unsigned int pg_vec_pos = pos / ring->frames_per_block;
	unsigned int frame_off = pos % ring->frames_per_block;

	return (struct nl_mmap_hdr *)((char *)ring->pg_vec[pg_vec_pos] +
				      frame_off * ring->frame_size);
}

// The frame's status as user space left it, read once.
static unsigned int netlink_get_status(const struct nl_mmap_hdr *hdr)
{
	unsigned int status = READ_ONCE(hdr->nm_status);

	// The frame's other fields are read after its status.
	smp_rmb();
	return status;
}

static void netlink_set_status(struct nl_mmap_hdr *hdr, enum nl_mmap_status status)
{
	// Pairs with the reader's barrier between its status and header reads.
	smp_mb();
	WRITE_ONCE(hdr->nm_status, (unsigned int)status);
}

static struct nl_mmap_hdr *netlink_current_frame(const struct netlink_ring *ring,
						 enum nl_mmap_status status)
{
	struct nl_mmap_hdr *hdr = __netlink_lookup_frame(ring, ring->head);

	return netlink_get_status(hdr) == (unsigned int)status ? hdr : nullptr;
}

static struct nl_mmap_hdr *netlink_previous_frame(const struct netlink_ring *ring,
						  enum nl_mmap_status status)
{
	unsigned int prev = ring->head ? ring->head - 1 : ring->frame_max;
	struct nl_mmap_hdr *hdr = __netlink_lookup_frame(ring, prev);

	return netlink_get_status(hdr) == (unsigned int)status ? hdr : nullptr;
}

static void netlink_increment_head(struct netlink_ring *ring)
{
	ring->head = ring->head != ring->frame_max ? ring->head + 1 : 0;
}

// Passes over frames the reader marked to skip, at most one full turn.
static void netlink_forward_ring(struct netlink_ring *ring)
{
	unsigned int head = ring->head;

	do {
		if (netlink_get_status(__netlink_lookup_frame(ring, ring->head)) !=
		    NL_MMAP_STATUS_SKIP)
			return;
		netlink_increment_head(ring);
	} while (ring->head != head);
}

// The ids of a frame header are shown as the opener of the receiving socket sees them.
static struct user_namespace *nl_reader_ns(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;

	if (sock && sock->file)
		return sock->file->f_cred->user_ns;
	return &init_user_ns;
}

static struct nl_mmap_hdr *netlink_mmap_hdr(struct sk_buff *skb)
{
	return (struct nl_mmap_hdr *)(skb->head - NL_MMAP_HDRLEN);
}

static void netlink_frame_fill(struct sock *sk, struct nl_mmap_hdr *hdr, struct sk_buff *skb)
{
	hdr->nm_len = skb->len;
	hdr->nm_group = NETLINK_CB(skb).dst_group;
	hdr->nm_pid = NETLINK_CB(skb).creds.pid;
	hdr->nm_uid = from_kuid(nl_reader_ns(sk), NETLINK_CB(skb).creds.uid);
	hdr->nm_gid = from_kgid(nl_reader_ns(sk), NETLINK_CB(skb).creds.gid);
}

static void netlink_ring_set_copied(struct sock *sk, struct sk_buff *skb)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring = &nlk->rx_ring;
	struct nl_mmap_hdr *hdr;

	spin_lock_bh(&sk->sk_receive_queue.lock);
	hdr = netlink_current_frame(ring, NL_MMAP_STATUS_UNUSED);
	if (hdr == nullptr) {
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		kfree_skb(skb);
		// The message is lost; the overrun tells the reader so.
		netlink_overrun(sk);
		return;
	}
	netlink_increment_head(ring);
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	spin_unlock_bh(&sk->sk_receive_queue.lock);

	netlink_frame_fill(sk, hdr, skb);
	netlink_set_status(hdr, NL_MMAP_STATUS_COPY);
}

// The message is already in its frame: only the header is left to write. The buffer goes, the
// frame stays with the reader.
static void netlink_queue_mmaped_skb(struct sock *sk, struct sk_buff *skb)
{
	struct nl_mmap_hdr *hdr = netlink_mmap_hdr(skb);

	netlink_frame_fill(sk, hdr, skb);
	netlink_set_status(hdr, NL_MMAP_STATUS_VALID);
	NETLINK_CB(skb).flags |= NETLINK_SKB_DELIVERED;
	consume_skb(skb);
}

void netlink_queue_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (netlink_skb_is_mmaped(skb))
		netlink_queue_mmaped_skb(sk, skb);
	else if (netlink_rx_is_mmaped(sk))
		netlink_ring_set_copied(sk, skb);
	else
		skb_queue_tail(&sk->sk_receive_queue, skb);
}

// The destructor's part for a buffer whose data is a frame: the frame goes back to whoever owns
// it next, never to the allocator. A receive frame that was never delivered is handed to the
// reader empty, so that the reader's walk over the ring finds and releases it.
void netlink_frame_release(struct sk_buff *skb)
{
	struct sock *sk = NETLINK_CB(skb).sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	struct nl_mmap_hdr *hdr = netlink_mmap_hdr(skb);
	struct netlink_ring *ring;

	if (NETLINK_CB(skb).flags & NETLINK_SKB_TX) {
		ring = &nlk->tx_ring;
		netlink_set_status(hdr, NL_MMAP_STATUS_UNUSED);
	} else {
		ring = &nlk->rx_ring;
		if (!(NETLINK_CB(skb).flags & NETLINK_SKB_DELIVERED)) {
			hdr->nm_len = 0;
			netlink_set_status(hdr, NL_MMAP_STATUS_VALID);
		}
	}
	atomic_dec(&ring->pending);
	// The data area is the frame's: nothing of it goes to the allocator.
	skb->head = nullptr;
	skb->data = nullptr;
	NETLINK_CB(skb).flags &= ~(NETLINK_SKB_MMAPED | NETLINK_SKB_TX | NETLINK_SKB_DELIVERED);
	NETLINK_CB(skb).sk = nullptr;
	sock_put(sk);
}

// Sends the valid frames of the transmit ring, each copied into an ordinary buffer first.
int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group,
			 struct scm_cookie *scm)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring = &nlk->tx_ring;
	struct nl_mmap_hdr *hdr;
	struct sk_buff *skb;
	unsigned int maxlen;
	int err = 0, len = 0;

	mutex_lock(&nlk->pg_vec_lock);

	maxlen = ring->frame_size - NL_MMAP_HDRLEN;
	for (;;) {
		unsigned int nm_len;

		hdr = netlink_current_frame(ring, NL_MMAP_STATUS_VALID);
		if (hdr == nullptr) {
			// Frames still in flight come back valid or free: a blocking sender waits for
			// them.
			if (!(msg->msg_flags & MSG_DONTWAIT) && atomic_read(&nlk->tx_ring.pending)) {
				schedule();
				continue;
			}
			break;
		}
		// The length is the user's until the frame is returned: it is read once, checked,
		// and only the checked copy sizes the buffer and the copy.
		nm_len = READ_ONCE(hdr->nm_len);
		if (nm_len > maxlen) {
			err = -EINVAL;
			break;
		}

		skb = alloc_skb(nm_len, GFP_KERNEL);
		if (skb == nullptr) {
			err = -ENOBUFS;
			break;
		}
		memcpy(skb_put(skb, nm_len), (char *)hdr + NL_MMAP_HDRLEN, nm_len);
		netlink_set_status(hdr, NL_MMAP_STATUS_UNUSED);
		netlink_increment_head(ring);

		NETLINK_CB(skb).portid = nlk->portid;
		NETLINK_CB(skb).dst_group = dst_group;
		NETLINK_CB(skb).creds = scm->creds;

		if (dst_group) {
			atomic_inc(&skb->users);
			netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
		}
		err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
		if (err < 0)
			break;
		len += err;
	}
	mutex_unlock(&nlk->pg_vec_lock);
	return len > 0 ? len : err;
}

// A dump step may run from poll while the current frame and the one half a ring ahead are both
// free: a step's messages then have room without overrunning the reader.
static bool netlink_dump_space(const struct netlink_ring *ring)
{
	unsigned int n;

	if (!netlink_current_frame(ring, NL_MMAP_STATUS_UNUSED))
		return false;
	n = ring->head + ring->frame_max / 2;
	if (n > ring->frame_max)
		n -= ring->frame_max;
	return netlink_get_status(__netlink_lookup_frame(ring, n)) == NL_MMAP_STATUS_UNUSED;
}

unsigned int netlink_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int mask;
	int err;

	if (nlk->rx_ring.pg_vec != nullptr) {
		// Runs dump steps while the ring has room ahead, as a read would.
		while (nlk->cb_running && netlink_dump_space(&nlk->rx_ring)) {
			err = netlink_dump(sk);
			if (err < 0) {
				sk->sk_err = -err;
				sk->sk_error_report(sk);
				break;
			}
		}
		if (skb_queue_empty(&sk->sk_receive_queue))
			clear_bit(NETLINK_S_CONGESTED, &nlk->state);
		if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
			wake_up_interruptible(&nlk->wait);
	}

	mask = datagram_poll(file, sock, wait);

	spin_lock_bh(&sk->sk_receive_queue.lock);
	if (nlk->rx_ring.pg_vec) {
		netlink_forward_ring(&nlk->rx_ring);
		if (!netlink_previous_frame(&nlk->rx_ring, NL_MMAP_STATUS_UNUSED))
			mask |= POLLIN | POLLRDNORM;
	}
	spin_unlock_bh(&sk->sk_receive_queue.lock);

	spin_lock_bh(&sk->sk_write_queue.lock);
	if (nlk->tx_ring.pg_vec) {
		if (netlink_current_frame(&nlk->tx_ring, NL_MMAP_STATUS_UNUSED))
			mask |= POLLOUT | POLLWRNORM;
	}
	spin_unlock_bh(&sk->sk_write_queue.lock);
	return mask;
}

// The buffer's data area is the frame's, cut to what the caller asked for, so that what is
// written to it never reaches past the message's room in the frame.
static void netlink_ring_setup_skb(struct sk_buff *skb, struct sock *sk, struct nl_mmap_hdr *hdr,
				   unsigned int size)
{
	unsigned char *data = (unsigned char *)hdr + NL_MMAP_HDRLEN;

	skb->head = data;
	skb->data = data;
	skb_reset_tail_pointer(skb);
	skb->end = skb->tail + size;
	skb->len = 0;
	skb->destructor = netlink_skb_destructor;
	NETLINK_CB(skb).flags |= NETLINK_SKB_MMAPED;
	NETLINK_CB(skb).sk = sk;
}

struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid,
				  gfp_t gfp_mask)
{
	struct netlink_ring *ring;
	struct nl_mmap_hdr *hdr;
	struct sk_buff *skb;
	struct sock *sk;

	sk = netlink_getsockbyportid(ssk, dst_portid);
	if (IS_ERR(sk))
		goto out;

	ring = &nlk_sk(sk)->rx_ring;
	if (ring->pg_vec == nullptr || size > ring->frame_size - NL_MMAP_HDRLEN)
		goto out_put;

	skb = alloc_skb_head(gfp_mask);
	if (skb == nullptr)
		goto err1;

	spin_lock_bh(&sk->sk_receive_queue.lock);
	// The ring may have been replaced since it was looked at.
	if (ring->pg_vec == nullptr || size > ring->frame_size - NL_MMAP_HDRLEN)
		goto out_free;

	netlink_forward_ring(ring);
	hdr = netlink_current_frame(ring, NL_MMAP_STATUS_UNUSED);
	if (hdr == nullptr)
		goto err2;
	// The socket's reference passes to the buffer.
	netlink_ring_setup_skb(skb, sk, hdr, size);
	netlink_set_status(hdr, NL_MMAP_STATUS_RESERVED);
	atomic_inc(&ring->pending);
	netlink_increment_head(ring);
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	return skb;

err2:
	// The ring is full: an ordinary buffer would only be dropped on delivery.
	kfree_skb(skb);
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	netlink_overrun(sk);
err1:
	sock_put(sk);
	return nullptr;

out_free:
	kfree_skb(skb);
	spin_unlock_bh(&sk->sk_receive_queue.lock);
out_put:
	sock_put(sk);
out:
	return alloc_skb(size, gfp_mask);
}
EXPORT_SYMBOL_GPL(netlink_alloc_skb);

// ---- taps -----------------------------------------------------------------------------------

static DEFINE_SPINLOCK(netlink_tap_lock);
static LIST_HEAD(netlink_tap_all);

int netlink_add_tap(struct netlink_tap *nt)
{
	if (nt->dev->type != ARPHRD_NETLINK)
		return -EINVAL;

	spin_lock(&netlink_tap_lock);
	list_add_rcu(&nt->list, &netlink_tap_all);
	spin_unlock(&netlink_tap_lock);
	__module_get(nt->module);
	return 0;
}
EXPORT_SYMBOL_GPL(netlink_add_tap);

static int __netlink_remove_tap(struct netlink_tap *nt)
{
	struct netlink_tap *tmp;
	bool found = false;

	spin_lock(&netlink_tap_lock);
	list_for_each_entry(tmp, &netlink_tap_all, list) {
		if (tmp == nt) {
			list_del_rcu(&nt->list);
			found = true;
			break;
		}
	}
	if (!found)
		pr_warn("__netlink_remove_tap: %p not found\n", nt);
	spin_unlock(&netlink_tap_lock);

	if (found)
		module_put(nt->module);
	return found ? 0 : -ENODEV;
}

// Returns only once no delivery can still be using the tap.
int netlink_remove_tap(struct netlink_tap *nt)
{
	int err = __netlink_remove_tap(nt);

	synchronize_net();
	return err;
}
EXPORT_SYMBOL_GPL(netlink_remove_tap);

// The units whose traffic monitors see. Audit and uevent traffic is left out on purpose: it is
// not the monitors' to read.
static bool netlink_filter_tap(const struct sk_buff *skb)
{
	switch (skb->sk->sk_protocol) {
	case NETLINK_ROUTE:
	case NETLINK_USERSOCK:
	case NETLINK_SOCK_DIAG:
	case NETLINK_NFLOG:
	case NETLINK_XFRM:
	case NETLINK_FIB_LOOKUP:
	case NETLINK_NETFILTER:
	case NETLINK_GENERIC:
		return true;
	}
	return false;
}

// A linear copy of a buffer whose data cannot be shared: a frame goes back to its user, and
// virtually contiguous data is not something a device may be handed.
static struct sk_buff *netlink_to_full_skb(const struct sk_buff *skb, gfp_t gfp_mask)
{
	unsigned int len = skb->len;
	struct sk_buff *nskb = alloc_skb(len, gfp_mask);

	if (nskb == nullptr)
		return nullptr;
	NETLINK_CB(nskb).portid = NETLINK_CB(skb).portid;
	NETLINK_CB(nskb).dst_group = NETLINK_CB(skb).dst_group;
	NETLINK_CB(nskb).creds = NETLINK_CB(skb).creds;
	memcpy(skb_put(nskb, len), skb->data, len);
	return nskb;
}

static int __netlink_deliver_tap_skb(struct sk_buff *skb, struct net_device *dev)
{
	struct sock *sk = skb->sk;
	struct sk_buff *nskb;
	int ret = -ENOMEM;

	dev_hold(dev);
	if (netlink_skb_is_mmaped(skb) || is_vmalloc_addr(skb->head))
		nskb = netlink_to_full_skb(skb, GFP_ATOMIC);
	else
		nskb = skb_clone(skb, GFP_ATOMIC);
	if (nskb != nullptr) {
		nskb->dev = dev;
		nskb->protocol = htons((u16)sk->sk_protocol);
		nskb->pkt_type = (nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET) ? PACKET_KERNEL
									   : PACKET_USER;
		skb_reset_network_header(nskb);
		ret = dev_queue_xmit(nskb);
		if (ret > 0)
			ret = net_xmit_errno(ret);
	}
	dev_put(dev);
	return ret;
}

// Nobody hears of a failed copy: monitoring must never hold up the traffic it watches.
void netlink_deliver_tap(struct sk_buff *skb)
{
	struct netlink_tap *tmp;

	rcu_read_lock();
	if (!list_empty(&netlink_tap_all) && skb->sk != nullptr && netlink_filter_tap(skb)) {
		list_for_each_entry_rcu(tmp, &netlink_tap_all, list) {
			if (__netlink_deliver_tap_skb(skb, tmp->dev))
				break;
		}
	}
	rcu_read_unlock();
}

// Traffic between two kernel sockets never left the kernel: monitors see only what a user
// socket sent.
void netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb)
{
	if (!((nlk_sk(dst)->flags & NETLINK_F_KERNEL_SOCKET) &&
	      (nlk_sk(src)->flags & NETLINK_F_KERNEL_SOCKET)))
		netlink_deliver_tap(skb);
}

} // extern "C"
