// The collector of Unix sockets that are held only by messages in flight.
//
// A socket's file can travel inside a message queued on another Unix socket (or on itself). Sets
// of sockets whose every reference sits in such messages, queued on each other, can never be
// read or closed; the collector finds them and frees the messages that keep them alive.
//
// Invariants: a socket is on gc_inflight_list exactly while its `inflight` is above 0, and
// `inflight` never exceeds the number of references to its file. During the marking phases a
// candidate holds no outside reference, so it can neither be received nor gain one: whoever
// could duplicate a file from a queue must first pass unix_gc_lock (see the peek in
// af_unix.cc).
//
// Locks: unix_gc_lock guards every socket's `link`, `inflight` and `gc_flags`, the two lists,
// unix_tot_inflight and unix_gc_in_progress. A receive-queue lock nests inside it.
#include <net/af_unix.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/net.h>
#include <norvo/skbuff.h>
#include <norvo/stat.h>
#include <norvo/sched.h>
#include <norvo/wait.h>
#include <norvo/bug.h>
#include <net/tcp_states.h>

extern "C" {

static LIST_HEAD(gc_inflight_list);
static LIST_HEAD(gc_candidates);
DEFINE_SPINLOCK(unix_gc_lock);
static DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

unsigned int unix_tot_inflight;

bool unix_gc_in_progress;

struct sock *unix_get_socket(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct socket *sock;
	struct sock *s;
	int err;

	// A path-only handle has no socket behind it to hold in flight.
	if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FM_PATH))
		return NULL;
	sock = sock_from_file(filp, &err);
	if (!sock)
		return NULL;
	s = sock->sk;
	if (s && sock->ops && sock->ops->family == PF_UNIX)
		return s;
	return NULL;
}

void unix_inflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);

	if (!s)
		return;
	struct unix_sock *u = unix_sk(s);

	spin_lock(&unix_gc_lock);
	if (atomic_long_add_return(1, &u->inflight) == 1) {
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &gc_inflight_list);
	} else {
		BUG_ON(list_empty(&u->link));
	}
	unix_tot_inflight++;
	spin_unlock(&unix_gc_lock);
}

void unix_notinflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);

	if (!s)
		return;
	struct unix_sock *u = unix_sk(s);

	spin_lock(&unix_gc_lock);
	BUG_ON(list_empty(&u->link));
	if (atomic_long_dec_and_test(&u->inflight))
		list_del_init(&u->link);
	unix_tot_inflight--;
	spin_unlock(&unix_gc_lock);
}

static long file_count(struct file *f)
{
	return atomic_read(&f->f_count);
}

typedef void (*unix_scan_fn)(struct unix_sock *);

// Applies `func` to every candidate among the files passed in x's queue. Only candidates count:
// a socket that is not one may have been queued after the collection started. With a hit list,
// each buffer that held a candidate moves there.
static void scan_inflight(struct sock *x, unix_scan_fn func, struct sk_buff_head *hitlist)
{
	struct sk_buff *skb, *next;

	spin_lock(&x->sk_receive_queue.lock);
	skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
		struct scm_fp_list *fpl = UNIXCB(skb).fp;
		bool hit = false;

		if (!fpl)
			continue;
		for (int i = 0; i < fpl->count; i++) {
			struct sock *sk = unix_get_socket(fpl->fp[i]);

			if (!sk)
				continue;
			struct unix_sock *u = unix_sk(sk);

			if (test_bit(UNIX_GC_CANDIDATE, &u->gc_flags)) {
				hit = true;
				func(u);
			}
		}
		if (hit && hitlist) {
			__skb_unlink(skb, &x->sk_receive_queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
	spin_unlock(&x->sk_receive_queue.lock);
}

// A listener's queue holds connection requests, not data: what is in flight towards it waits
// in the queues of the embryos those requests carry.
static void scan_children(struct sock *x, unix_scan_fn func, struct sk_buff_head *hitlist)
{
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight(x, func, hitlist);
		return;
	}

	struct sk_buff *skb, *next;
	struct unix_sock *u, *n;
	LIST_HEAD(embryos);

	spin_lock(&x->sk_receive_queue.lock);
	skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
		u = unix_sk(skb->sk);
		// An embryo is never in flight, so its link is free to borrow.
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &embryos);
	}
	spin_unlock(&x->sk_receive_queue.lock);

	list_for_each_entry_safe(u, n, &embryos, link) {
		scan_inflight(&u->sk, func, hitlist);
		list_del_init(&u->link);
	}
}

static void dec_inflight(struct unix_sock *u)
{
	atomic_long_dec(&u->inflight);
}

static void inc_inflight(struct unix_sock *u)
{
	atomic_long_inc(&u->inflight);
}

static void inc_inflight_move_tail(struct unix_sock *u)
{
	atomic_long_inc(&u->inflight);
	// Reachable again: look at it once more even if the walk has passed it, because what it
	// holds is reachable too.
	if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
		list_move_tail(&u->link, &gc_candidates);
}

void unix_gc(void)
{
	struct unix_sock *u, *next;
	struct sk_buff_head hitlist;
	struct list_head cursor;
	LIST_HEAD(not_cycle_list);

	spin_lock(&unix_gc_lock);
	if (unix_gc_in_progress)
		goto out;
	unix_gc_in_progress = true;

	list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
		long total_refs = file_count(u->sk.sk_socket->file);
		long inflight_refs = atomic_long_read(&u->inflight);

		BUG_ON(inflight_refs < 1);
		BUG_ON(total_refs < inflight_refs);
		if (total_refs == inflight_refs) {
			list_move_tail(&u->link, &gc_candidates);
			__set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
			__set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
		}
	}

	// What remains in a candidate's count are the references from queues of non-candidates.
	list_for_each_entry(u, &gc_candidates, link)
		scan_children(&u->sk, dec_inflight, NULL);

	// The cursor keeps our place while entries behind it are moved to the tail.
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		u = list_entry(cursor.next, struct unix_sock, link);
		list_move(&cursor, &u->link);
		if (atomic_long_read(&u->inflight) > 0) {
			list_move_tail(&u->link, &not_cycle_list);
			__clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
			scan_children(&u->sk, inc_inflight_move_tail, NULL);
		}
	}
	list_del(&cursor);

	while (!list_empty(&not_cycle_list)) {
		u = list_entry(not_cycle_list.next, struct unix_sock, link);
		__clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
		list_move_tail(&u->link, &gc_inflight_list);
	}

	// Everything left is garbage. Its counts are restored, so that freeing the messages below
	// takes each file out of flight exactly once.
	skb_queue_head_init(&hitlist);
	list_for_each_entry(u, &gc_candidates, link)
		scan_children(&u->sk, inc_inflight, &hitlist);

	spin_unlock(&unix_gc_lock);

	// Freeing a message releases the files it holds; the last of them releases a cyclic socket,
	// whose queue goes with it and takes it off the candidate list.
	__skb_queue_purge(&hitlist);

	spin_lock(&unix_gc_lock);
	BUG_ON(!list_empty(&gc_candidates));
	unix_gc_in_progress = false;
	wake_up(&unix_gc_wait);
out:
	spin_unlock(&unix_gc_lock);
}

void __wait_for_unix_gc(void)
{
	// Unlocked reads: a stale answer only delays a collection to the next sender.
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(unix_gc_in_progress))
		unix_gc();
	cond_resched();
	wait_event(unix_gc_wait, !READ_ONCE(unix_gc_in_progress));
}

} // extern "C"
