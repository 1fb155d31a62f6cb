// The flow-label manager: the host-wide table of label records (fl_ht), the sockets' lists
// of labels they hold, the flow-label socket option, the collector of expired labels and
// /proc/net/ip6_flowlabel.
//
// A record's `users` counts the sockets that list it plus transient lookups; a lookup from
// the table takes a reference only from a count that is not already zero, so a record the
// collector is about to free cannot be revived. Timing fields (`linger`, `expires`,
// `lastuse`) and the chains change under ip6_fl_lock with bottom halves off; socket lists
// change under ip6_sk_fl_lock. Readers of both walk under RCU (bottom-half flavour), and
// records and list entries are freed after a grace period.
#include <net/ip6_flowlabel.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/flow.h>
#include <norvo/ipv6.h>
#include <norvo/socket.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/sched.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/random.h>
#include <norvo/timer.h>
#include <norvo/jiffies.h>
#include <norvo/proc_fs.h>
#include <norvo/seq_file_net.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/tcp.h>

#define FL_MIN_LINGER 6 // seconds
#define FL_MAX_LINGER 150 // seconds
#define FL_MAX_SIZE 4096 // records host-wide
#define FL_MAX_PER_SOCK 32
#define FL_MAX_OPT_LEN 65536
#define FL_HASH_MASK 255
// The bucket is the low eight bits of the label in host order, so label 0x12345 lands in bucket
// 0x45, which is 69. The namespace is not hashed in, so every walk of a chain has to compare
// fl_net as well.
#define FL_HASH(l) (ntohl(l) & FL_HASH_MASK)

// Counts the records linked in fl_ht: raised in fl_intern, lowered where a record is unlinked.
// mem_check measures the remaining room with it, and the collector uses it to tell whether
// anything is left to come back for.
static atomic_t fl_size = ATOMIC_INIT(0);
static struct ip6_flowlabel *fl_ht[FL_HASH_MASK + 1];

static void ip6_fl_gc(unsigned long dummy);
static DEFINE_TIMER(ip6_fl_gc_timer, ip6_fl_gc, 0, 0);

static DEFINE_SPINLOCK(ip6_fl_lock);
// The code here does not hold this lock and ip6_fl_lock together: an entry is unlinked under this
// one, which is then dropped before fl_release takes the other. Keeping it so means there is no
// lock order to respect.
static DEFINE_SPINLOCK(ip6_sk_fl_lock);

#define for_each_fl_rcu(hash, fl) \
	for (fl = rcu_dereference_bh(fl_ht[(hash)]); fl; fl = rcu_dereference_bh(fl->next))
#define for_each_sk_fl_rcu(np, sfl) \
	for (sfl = rcu_dereference_bh((np)->ipv6_fl_list); sfl; sfl = rcu_dereference_bh(sfl->next))

// Takes no reference, so the result is good only while the caller stays in its RCU section
// (fl_lookup) or holds ip6_fl_lock (fl_intern).
static struct ip6_flowlabel *__fl_lookup(struct net *net, __be32 label)
{
	struct ip6_flowlabel *fl;

	for_each_fl_rcu(FL_HASH(label), fl) {
		if (fl->label == label && net_eq(fl->fl_net, net))
			return fl;
	}
	return nullptr;
}

static struct ip6_flowlabel *fl_lookup(struct net *net, __be32 label)
{
	struct ip6_flowlabel *fl;

	rcu_read_lock_bh();
	fl = __fl_lookup(net, label);
	if (fl && !atomic_inc_not_zero(&fl->users))
		fl = nullptr;
	rcu_read_unlock_bh();
	return fl;
}

// Runs after the grace period, because a /proc reader may still be printing the owner's pid or the
// options of a record already unlinked. The pid reference dropped here is the one fl_create took.
static void fl_free_rcu(struct rcu_head *head)
{
	struct ip6_flowlabel *fl = container_of(head, struct ip6_flowlabel, rcu);

	if (fl->share == FL_SHARE_PROCESS)
		put_pid(fl->owner.pid);
	kfree(fl->opt);
	kfree(fl);
}

static void fl_free(struct ip6_flowlabel *fl)
{
	if (fl)
		call_rcu(&fl->rcu, fl_free_rcu);
}

// Dropping the last reference does not free the record; it stays in the table, and can be joined
// again, until it expires. The expiry is pushed out to at least linger after this moment: released
// at second 1000 with a linger of 6, an expiry of 1004 becomes 1006, while one of 1100 stays.
static void fl_release(struct ip6_flowlabel *fl)
{
	spin_lock_bh(&ip6_fl_lock);
	fl->lastuse = jiffies;
	if (atomic_dec_and_test(&fl->users)) {
		unsigned long ttd = fl->lastuse + fl->linger;

		if (time_after(ttd, fl->expires))
			fl->expires = ttd;
		ttd = fl->expires;
		// Nobody else may ever send with an exclusive label's headers.
		if (fl->opt && fl->share == FL_SHARE_EXCL) {
			struct ipv6_txoptions *opt = fl->opt;

			fl->opt = nullptr;
			kfree(opt);
		}
		// The timer is only ever pulled earlier here. If it already fires before ttd, the
		// collector will meet this record then and schedule itself again for the time that
		// remains.
		if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, ttd))
			mod_timer(&ip6_fl_gc_timer, ttd);
	}
	spin_unlock_bh(&ip6_fl_lock);
}

static void ip6_fl_gc(unsigned long)
{
	// A sched of zero means that no idle record waiting to expire has been found yet.
	unsigned long now = jiffies, sched = 0;

	// The plain lock is enough in a timer handler, which runs in softirq context. Process-context
	// holders must use the _bh form, or the timer could interrupt them on the same CPU and spin
	// forever.
	spin_lock(&ip6_fl_lock);
	for (int i = 0; i <= FL_HASH_MASK; i++) {
		// flp points at the link that leads to fl, be it the bucket head or the previous record's
		// next, so unlinking needs no special case for the first record.
		struct ip6_flowlabel *fl, **flp = &fl_ht[i];

		while ((fl = *flp) != nullptr) {
			if (atomic_read(&fl->users) == 0) {
				unsigned long ttd = fl->lastuse + fl->linger;

				if (time_after(ttd, fl->expires))
					fl->expires = ttd;
				ttd = fl->expires;
				if (time_after_eq(now, ttd)) {
					*flp = fl->next;
					// fl->next is left intact and the memory outlives the grace period, so a
					// reader standing on this record can still walk on down the chain.
					fl_free(fl);
					atomic_dec(&fl_size);
					// flp must not advance after a removal: the link it points at already holds
					// the following record.
					continue;
				}
				// Keeps the earliest expiry among the idle records that remain, which becomes the
				// next firing time. With expiries at 40 and 25 seconds from now, the timer is set
				// for 25.
				if (!sched || time_before(ttd, sched))
					sched = ttd;
			}
			flp = &fl->next;
		}
	}
	// Records still in use are looked at again soon: their last user may drop a lookup's
	// reference without passing through fl_release.
	if (!sched && atomic_read(&fl_size))
		sched = now + FL_MAX_LINGER;
	if (sched)
		mod_timer(&ip6_fl_gc_timer, sched);
	spin_unlock(&ip6_fl_lock);
}

// Frees the namespace's records that nobody uses; records in use go when their users do.
static void ip6_fl_purge(struct net *net)
{
	spin_lock_bh(&ip6_fl_lock);
	for (int i = 0; i <= FL_HASH_MASK; i++) {
		struct ip6_flowlabel *fl, **flp = &fl_ht[i];

		while ((fl = *flp) != nullptr) {
			// Linger and expiry are ignored here, unlike in the collector: being unused is enough.
			if (net_eq(fl->fl_net, net) && atomic_read(&fl->users) == 0) {
				*flp = fl->next;
				fl_free(fl);
				atomic_dec(&fl_size);
				continue;
			}
			flp = &fl->next;
		}
	}
	spin_unlock_bh(&ip6_fl_lock);
}

// Enters fl under its label, or under a random free one when `label` is zero. Returns the
// record already holding a non-zero label (with a reference taken), else nullptr.
static struct ip6_flowlabel *fl_intern(struct net *net, struct ip6_flowlabel *fl, __be32 label)
{
	struct ip6_flowlabel *lfl;

	fl->label = label & htonl(IPV6_FLOWLABEL_MASK);
	// The search and the insertion share one critical section; otherwise two sockets asking for
	// the same label at once could both miss it and enter it twice.
	spin_lock_bh(&ip6_fl_lock);
	if (label == 0) {
		for (;;) {
			fl->label = htonl(prandom_u32()) & htonl(IPV6_FLOWLABEL_MASK);
			// Zero is drawn again because a zero label stands for "choose one for me" in a
			// request. The mask leaves 20 bits, about a million labels against a table of some
			// 4096 records, so a free one turns up quickly.
			if (fl->label && !__fl_lookup(net, fl->label))
				break;
		}
	} else {
		lfl = __fl_lookup(net, fl->label);
		if (lfl) {
			// A plain increment is enough even from zero: the collector unlinks only under
			// ip6_fl_lock, so a record found here is still in the table and cannot be on its way
			// to being freed.
			atomic_inc(&lfl->users);
			spin_unlock_bh(&ip6_fl_lock);
			return lfl;
		}
	}
	fl->lastuse = jiffies;
	// The record must be complete, next included, before rcu_assign_pointer publishes it, since
	// readers walk the chain without the lock.
	fl->next = fl_ht[FL_HASH(fl->label)];
	rcu_assign_pointer(fl_ht[FL_HASH(fl->label)], fl);
	atomic_inc(&fl_size);
	spin_unlock_bh(&ip6_fl_lock);
	return nullptr;
}

// Searches only the labels this socket holds, not the host-wide table, so a socket cannot use a
// label it has not obtained first. The record comes back with a reference that the caller must
// drop; nullptr means the label is not held.
struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label)
{
	struct ipv6_fl_socklist *sfl;
	struct ipv6_pinfo *np = inet6_sk(sk);

	label &= htonl(IPV6_FLOWLABEL_MASK);
	rcu_read_lock_bh();
	for_each_sk_fl_rcu(np, sfl) {
		struct ip6_flowlabel *fl = sfl->fl;

		if (fl->label == label && atomic_inc_not_zero(&fl->users)) {
			fl->lastuse = jiffies;
			rcu_read_unlock_bh();
			return fl;
		}
	}
	rcu_read_unlock_bh();
	return nullptr;
}
EXPORT_SYMBOL_GPL(fl6_sock_lookup);

void fl6_free_socklist(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl;

	if (!rcu_access_pointer(np->ipv6_fl_list))
		return;
	spin_lock_bh(&ip6_sk_fl_lock);
	// Each entry is unlinked under the lock, and the lock is then dropped for fl_release, which
	// takes ip6_fl_lock. The list head is read afresh on every turn because it may have changed in
	// between.
	while ((sfl = np->ipv6_fl_list) != nullptr) {
		np->ipv6_fl_list = sfl->next;
		spin_unlock_bh(&ip6_sk_fl_lock);
		fl_release(sfl->fl);
		kfree_rcu(sfl, rcu);
		spin_lock_bh(&ip6_sk_fl_lock);
	}
	spin_unlock_bh(&ip6_sk_fl_lock);
}
EXPORT_SYMBOL_GPL(fl6_free_socklist);

// Combines the label's headers that precede the fragmentable part (hopopt, dst0opt, srcrt) with
// the message's own dst1opt. The result may be the label's options, fopt itself or opt_space, so
// the caller must use the returned pointer. Only pointers are copied into opt_space: it owns
// nothing and must not outlive its sources.
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space,
					 struct ip6_flowlabel *fl, struct ipv6_txoptions *fopt)
{
	struct ipv6_txoptions *fl_opt = fl->opt;

	if (!fopt || fopt->opt_flen == 0)
		return fl_opt;
	if (fl_opt) {
		opt_space->hopopt = fl_opt->hopopt;
		opt_space->dst0opt = fl_opt->dst0opt;
		opt_space->srcrt = fl_opt->srcrt;
		opt_space->opt_nflen = fl_opt->opt_nflen;
	} else {
		// With no label options and no leading headers in fopt, fopt is already the answer.
		// Otherwise its leading headers are blanked below, because under a label those may come
		// only from the label.
		if (fopt->opt_nflen == 0)
			return fopt;
		opt_space->hopopt = nullptr;
		opt_space->dst0opt = nullptr;
		opt_space->srcrt = nullptr;
		opt_space->opt_nflen = 0;
	}
	opt_space->dst1opt = fopt->dst1opt;
	opt_space->opt_flen = fopt->opt_flen;
	opt_space->tot_len = fopt->tot_len;
	return opt_space;
}
EXPORT_SYMBOL_GPL(fl6_merge_options);

// Seconds to ticks, at least the minimum; 0 refuses a value only an administrator may ask.
static unsigned long check_linger(unsigned long ttl)
{
	// Short values are raised, not refused: 3 gives 6 seconds' worth of ticks, and so does 0,
	// which leaves a result of 0 free to mean refusal. 150 is open to anyone, while 151 needs
	// CAP_NET_ADMIN.
	if (ttl < FL_MIN_LINGER)
		return FL_MIN_LINGER * HZ;
	if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
		return 0;
	return ttl * HZ;
}

// Only ever lengthens a record's life, so one sharer cannot cut short what another asked for. Both
// values are checked before the lock is taken, so a refused request changes nothing.
static int fl6_renew(struct ip6_flowlabel *fl, unsigned long linger, unsigned long expires)
{
	linger = check_linger(linger);
	if (!linger)
		return -EPERM;
	expires = check_linger(expires);
	if (!expires)
		return -EPERM;

	spin_lock_bh(&ip6_fl_lock);
	fl->lastuse = jiffies;
	if (fl->linger < linger)
		fl->linger = linger;
	// A record may not expire sooner than its linger: with a linger of 20 seconds and a requested
	// expiry of 10, it expires 20 seconds from now.
	if (expires < fl->linger)
		expires = fl->linger;
	if (time_before(fl->expires, fl->lastuse + expires))
		fl->expires = fl->lastuse + expires;
	spin_unlock_bh(&ip6_fl_lock);
	return 0;
}

// Builds a candidate record from the request without entering it in the table. It is returned with
// one reference, meant for the socket entry that will list it; on failure the result is nullptr
// and the reason is in *err_p.
static struct ip6_flowlabel *fl_create(struct net *net, struct sock *sk,
				       struct in6_flowlabel_req *freq, char __user *optval,
				       int optlen, int *err_p)
{
	struct ip6_flowlabel *fl = nullptr;
	// Whatever follows the aligned request is control data holding extension headers. The result
	// may be zero or negative when nothing follows, and the options block is then skipped.
	int olen = optlen - (int)CMSG_ALIGN(sizeof(*freq));
	int addr_type;
	int err;

	err = -EINVAL;
	if (olen > FL_MAX_OPT_LEN)
		goto done;
	err = -ENOMEM;
	fl = (struct ip6_flowlabel *)kzalloc(sizeof(*fl), GFP_KERNEL);
	if (!fl)
		goto done;

	if (olen > 0) {
		struct msghdr msg = {};
		struct flowi6 flowi6 = {};
		int junk;

		err = -ENOMEM;
		// One allocation holds the options structure followed by the raw control data. The parsed
		// header pointers lead into that tail, so a single kfree releases both and the tail must
		// live as long as the structure.
		fl->opt = (struct ipv6_txoptions *)kmalloc(sizeof(*fl->opt) + olen, GFP_KERNEL);
		if (!fl->opt)
			goto done;
		memset(fl->opt, 0, sizeof(*fl->opt));
		fl->opt->tot_len = (int)sizeof(*fl->opt) + olen;
		err = -EFAULT;
		if (copy_from_user(fl->opt + 1, optval + CMSG_ALIGN(sizeof(*freq)), (unsigned long)olen))
			goto done;
		msg.msg_controllen = (size_t)olen;
		msg.msg_control = (void *)(fl->opt + 1);
		// Only the headers stay: the flow, hop limit and class a message may carry are
		// per-packet and mean nothing for a label.
		err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, fl->opt, &junk, &junk, &junk);
		if (err)
			goto done;
		err = -EINVAL;
		// Headers in the fragmentable part belong to each message; fl6_merge_options takes them
		// from there, so a label may not carry any.
		if (fl->opt->opt_flen)
			goto done;
		if (fl->opt->opt_nflen == 0) {
			kfree(fl->opt);
			fl->opt = nullptr;
		}
	}

	fl->fl_net = net;
	// fl6_renew moves expires only forward, by a wrapping comparison with the present. The zero
	// left by kzalloc could compare as later than now and would then be kept.
	fl->expires = jiffies;
	err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
	if (err)
		goto done;
	fl->share = freq->flr_share;
	addr_type = ipv6_addr_type(&freq->flr_dst);
	if ((addr_type & IPV6_ADDR_MAPPED) || addr_type == IPV6_ADDR_ANY) {
		err = -EINVAL;
		goto done;
	}
	fl->dst = freq->flr_dst;
	atomic_set(&fl->users, 1);
	// Any other mode, FL_SHARE_NONE included, is refused. As fl_opt_get builds a candidate even to
	// join an existing label, a joining request must name a valid mode too.
	switch (fl->share) {
	case FL_SHARE_EXCL:
	case FL_SHARE_ANY:
		break;
	case FL_SHARE_PROCESS:
		fl->owner.pid = get_pid(task_tgid(current));
		break;
	case FL_SHARE_USER:
		fl->owner.uid = current_euid();
		break;
	default:
		err = -EINVAL;
		goto done;
	}
	return fl;

done:
	if (fl) {
		// Never entered in the table: nothing else can see it.
		if (fl->share == FL_SHARE_PROCESS && fl->owner.pid)
			put_pid(fl->owner.pid);
		kfree(fl->opt);
		kfree(fl);
	}
	*err_p = err;
	return nullptr;
}

// Passes outright while fewer than 32 records exist. Beyond that, a caller without CAP_NET_ADMIN
// is refused at 32 labels of its own, when it holds any and less than half the table (2048) is
// free, or when less than a quarter (1024) is free. A full table refuses everyone.
static int mem_check(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl;
	int room = FL_MAX_SIZE - atomic_read(&fl_size);
	int count = 0;

	if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
		return 0;
	rcu_read_lock_bh();
	for_each_sk_fl_rcu(np, sfl)
		count++;
	rcu_read_unlock_bh();

	if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) ||
			   room < FL_MAX_SIZE / 4) &&
			  !capable(CAP_NET_ADMIN)))
		return -ENOBUFS;
	return 0;
}

// Hands the caller's reference on fl over to the list entry; fl_opt_put or fl6_free_socklist drops
// it later. The entry is filled in before it is published to RCU readers.
static void fl_link(struct ipv6_pinfo *np, struct ipv6_fl_socklist *sfl,
		    struct ip6_flowlabel *fl)
{
	spin_lock_bh(&ip6_sk_fl_lock);
	sfl->fl = fl;
	sfl->next = np->ipv6_fl_list;
	rcu_assign_pointer(np->ipv6_fl_list, sfl);
	spin_unlock_bh(&ip6_sk_fl_lock);
}

// Whether a request made with `req`'s owner may join the existing record `fl`: exactly as
// the label's share mode says, so a private label stays private to its owner.
static bool fl_shareable(const struct ip6_flowlabel *fl, const struct ip6_flowlabel *req)
{
	if (fl->share != req->share)
		return false;
	switch (fl->share) {
	case FL_SHARE_PROCESS:
		// Comparing pointers is enough, since both records hold a reference on the pid and neither
		// can be recycled. It is the thread group's pid, so all threads of a process match.
		return fl->owner.pid == req->owner.pid;
	case FL_SHARE_USER:
		return uid_eq(fl->owner.uid, req->owner.uid);
	case FL_SHARE_ANY:
		return true;
	default:
		// Exclusive: only its creating socket, which holds it already.
		return false;
	}
}

// Answers from one of three places: the flow information last received for FL_FLAG_REMOTE, the
// socket's own label while it reflects, or else the held record that matches that label. The first
// two fill in only flr_label; -ENOENT means the current label is not held.
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl;

	if (flags & FL_FLAG_REMOTE) {
		freq->flr_label = np->rcv_flowinfo & htonl(IPV6_FLOWLABEL_MASK);
		return 0;
	}
	if (np->repflow) {
		freq->flr_label = np->flow_label;
		return 0;
	}

	rcu_read_lock_bh();
	for_each_sk_fl_rcu(np, sfl) {
		if (sfl->fl->label == (np->flow_label & htonl(IPV6_FLOWLABEL_MASK))) {
			// The lock keeps expires and linger from changing between the reads, while RCU keeps
			// the record itself in place.
			spin_lock_bh(&ip6_fl_lock);
			freq->flr_label = sfl->fl->label;
			freq->flr_dst = sfl->fl->dst;
			freq->flr_share = sfl->fl->share;
			freq->flr_expires = (u16)((sfl->fl->expires - jiffies) / HZ);
			freq->flr_linger = (u16)(sfl->fl->linger / HZ);
			spin_unlock_bh(&ip6_fl_lock);
			rcu_read_unlock_bh();
			return 0;
		}
	}
	rcu_read_unlock_bh();
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(ipv6_flowlabel_opt_get);

// Gives up one hold on a label, or turns reflection off when IPV6_FL_F_REFLECT is set. Asking
// twice for a label lists it twice, so it takes as many puts to let go of it.
static int fl_opt_put(struct sock *sk, struct in6_flowlabel_req *freq)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl, **sflp;

	if (freq->flr_flags & IPV6_FL_F_REFLECT) {
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		if (!np->repflow)
			return -ESRCH;
		np->flow_label = 0;
		np->repflow = 0;
		return 0;
	}

	spin_lock_bh(&ip6_sk_fl_lock);
	for (sflp = &np->ipv6_fl_list; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
		if (sfl->fl->label != freq->flr_label)
			continue;
		// Without this the socket would go on sending with a label it no longer holds. The other
		// bits of flow_label, outside the mask, are kept.
		if (freq->flr_label == (np->flow_label & htonl(IPV6_FLOWLABEL_MASK)))
			np->flow_label &= ~htonl(IPV6_FLOWLABEL_MASK);
		*sflp = sfl->next;
		spin_unlock_bh(&ip6_sk_fl_lock);
		fl_release(sfl->fl);
		kfree_rcu(sfl, rcu);
		return 0;
	}
	spin_unlock_bh(&ip6_sk_fl_lock);
	return -ESRCH;
}

static int fl_opt_renew(struct sock *sk, struct in6_flowlabel_req *freq)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_fl_socklist *sfl;
	int err;

	rcu_read_lock_bh();
	for_each_sk_fl_rcu(np, sfl) {
		if (sfl->fl->label == freq->flr_label) {
			err = fl6_renew(sfl->fl, freq->flr_linger, freq->flr_expires);
			rcu_read_unlock_bh();
			return err;
		}
	}
	rcu_read_unlock_bh();

	// A label the socket does not hold can be renewed only by an administrator of the namespace,
	// with FL_SHARE_NONE. The lookup's reference is dropped through fl_release, which also sets
	// the timer if it was the last one.
	if (freq->flr_share == FL_SHARE_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
		struct ip6_flowlabel *fl = fl_lookup(net, freq->flr_label);

		if (fl) {
			err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
			fl_release(fl);
			return err;
		}
	}
	return -ESRCH;
}

// Obtains a label for the socket, by joining an existing record or entering a new one. The
// candidate and the list entry are allocated first, since GFP_KERNEL may sleep and the later steps
// run under RCU or a spinlock. Exactly one of fl and fl1 ends up listed on success.
static int fl_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, char __user *optval,
		      int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct ipv6_fl_socklist *sfl, *sfl1;
	struct ip6_flowlabel *fl, *fl1 = nullptr;
	int err;

	if (freq->flr_flags & IPV6_FL_F_REFLECT) {
		if (net->ipv6.sysctl.flowlabel_consistency) {
			if (net_ratelimit())
				printk(KERN_INFO "Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
			return -EPERM;
		}
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		np->repflow = 1;
		return 0;
	}

	if (freq->flr_label & ~htonl(IPV6_FLOWLABEL_MASK))
		return -EINVAL;

	fl = fl_create(net, sk, freq, optval, optlen, &err);
	if (!fl)
		return err;
	// A failure is not reported yet: -EEXIST, -ENOENT or -EPERM take precedence, and both paths
	// that link the entry test for it first.
	sfl1 = (struct ipv6_fl_socklist *)kmalloc(sizeof(*sfl1), GFP_KERNEL);

	if (freq->flr_label) {
		err = -EEXIST;
		rcu_read_lock_bh();
		for_each_sk_fl_rcu(np, sfl) {
			if (sfl->fl->label == freq->flr_label) {
				if (freq->flr_flags & FL_FLAG_EXCL) {
					rcu_read_unlock_bh();
					goto done;
				}
				fl1 = sfl->fl;
				if (!atomic_inc_not_zero(&fl1->users))
					fl1 = nullptr;
				break;
			}
		}
		rcu_read_unlock_bh();
		// The socket's own list comes first; another socket may hold the label, so the whole table
		// is tried next.
		if (!fl1)
			fl1 = fl_lookup(net, freq->flr_label);
		if (fl1)
			goto recheck;
	}

	err = -ENOENT;
	if (!(freq->flr_flags & FL_FLAG_CREATE))
		goto done;
	err = -ENOMEM;
	if (!sfl1)
		goto done;
	err = mem_check(sk);
	if (err)
		goto done;

	// The label was free a moment ago, but another CPU may have entered it since. fl_intern then
	// returns that record with a reference, and it is handled as if it had been found above.
	fl1 = fl_intern(net, fl, freq->flr_label);
	if (fl1)
		goto recheck;

	// The caller learns the label chosen for it; a fault there costs only the caller, who
	// holds the label either way.
	if (!freq->flr_label)
		(void)copy_to_user(&((struct in6_flowlabel_req __user *)optval)->flr_label,
				   &fl->label, sizeof(fl->label));
	fl_link(np, sfl1, fl);
	return 0;

// From here on a reference on fl1 is held: success passes it to the list entry, and each failure
// drops it at release.
recheck:
	err = -EEXIST;
	if (freq->flr_flags & FL_FLAG_EXCL)
		goto release;
	err = -EPERM;
	if (!fl_shareable(fl1, fl))
		goto release;
	err = -ENOMEM;
	if (!sfl1)
		goto release;
	spin_lock_bh(&ip6_fl_lock);
	// Joining can only lengthen the shared record's times. A candidate with a linger of 30 seconds
	// raises a record's 10 to 30, while one of 6 leaves it at 10.
	if (fl->linger > fl1->linger)
		fl1->linger = fl->linger;
	if (time_after(fl->expires, fl1->expires))
		fl1->expires = fl->expires;
	spin_unlock_bh(&ip6_fl_lock);
	fl_link(np, sfl1, fl1);
	fl_free(fl);
	return 0;

release:
	fl_release(fl1);
done:
	fl_free(fl);
	kfree(sfl1);
	return err;
}

int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen)
{
	struct in6_flowlabel_req freq;

	// A longer optval is fine: the bytes after the request are the options that fl_create parses.
	if (optlen < (int)sizeof(freq))
		return -EINVAL;
	if (copy_from_user(&freq, optval, sizeof(freq)))
		return -EFAULT;

	switch (freq.flr_action) {
	case FL_ACTION_PUT:
		return fl_opt_put(sk, &freq);
	case FL_ACTION_RENEW:
		return fl_opt_renew(sk, &freq);
	case FL_ACTION_GET:
		return fl_opt_get(sk, &freq, optval, optlen);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL_GPL(ipv6_flowlabel_opt);

// ---- /proc/net/ip6_flowlabel ---------------------------------------------------------------

struct ip6fl_iter_state {
	struct seq_net_private p;
	struct pid_namespace *pid_ns; // the reader's, taken at open
	// The chain being walked, kept between calls so that ip6fl_get_next can move to the next
	// bucket when a chain ends.
	int bucket;
};

static struct ip6fl_iter_state *ip6fl_state(struct seq_file *seq)
{
	return (struct ip6fl_iter_state *)seq->private_;
}

static struct ip6_flowlabel *ip6fl_get_first(struct seq_file *seq)
{
	struct ip6fl_iter_state *state = ip6fl_state(seq);
	struct net *net = seq_file_net(seq);
	struct ip6_flowlabel *fl;

	for (state->bucket = 0; state->bucket <= FL_HASH_MASK; ++state->bucket) {
		for_each_fl_rcu(state->bucket, fl) {
			if (net_eq(fl->fl_net, net))
				return fl;
		}
	}
	return nullptr;
}

static struct ip6_flowlabel *ip6fl_get_next(struct seq_file *seq, struct ip6_flowlabel *fl)
{
	struct ip6fl_iter_state *state = ip6fl_state(seq);
	struct net *net = seq_file_net(seq);

	for (fl = rcu_dereference_bh(fl->next); fl; fl = rcu_dereference_bh(fl->next)) {
		if (net_eq(fl->fl_net, net))
			return fl;
	}
	while (++state->bucket <= FL_HASH_MASK) {
		for_each_fl_rcu(state->bucket, fl) {
			if (net_eq(fl->fl_net, net))
				return fl;
		}
	}
	return nullptr;
}

static void *ip6fl_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before the first return, because seq_file calls stop even when start yields nothing,
	// and stop unlocks.
	rcu_read_lock_bh();
	if (!*pos)
		return SEQ_START_TOKEN;
	struct ip6_flowlabel *fl = ip6fl_get_first(seq);
	// Position 0 is the heading, so position 3 is the third record: the first one and two steps
	// on. Each read counts again from the start, as no place in the table is kept once RCU is
	// released; a table that changes between reads may repeat or skip records.
	loff_t n = *pos - 1;

	while (fl && n--)
		fl = ip6fl_get_next(seq, fl);
	return fl;
}

static void *ip6fl_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ip6fl_get_first(seq);
	return ip6fl_get_next(seq, (struct ip6_flowlabel *)v);
}

static void ip6fl_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock_bh();
}

static int ip6fl_seq_show(struct seq_file *seq, void *v)
{
	struct ip6fl_iter_state *state = ip6fl_state(seq);
	struct ip6_flowlabel *fl = (struct ip6_flowlabel *)v;
	int owner = 0;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
		return 0;
	}
	if (fl->share == FL_SHARE_PROCESS)
		owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
	else if (fl->share == FL_SHARE_USER)
		owner = (int)from_kuid_munged(seq->user_ns, fl->owner.uid);
	// The difference is made signed before the division, so a record 3 seconds past its expiry
	// that has not been collected shows -3 and not a huge number.
	seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned int)ntohl(fl->label),
		   fl->share, owner, atomic_read(&fl->users), (long)(fl->linger / HZ),
		   (long)(fl->expires - jiffies) / HZ, &fl->dst, fl->opt ? fl->opt->opt_nflen : 0);
	return 0;
}

static const struct seq_operations ip6fl_seq_ops = {
	.start = ip6fl_seq_start,
	.stop = ip6fl_seq_stop,
	.next = ip6fl_seq_next,
	.show = ip6fl_seq_show,
};

static int ip6fl_seq_open(struct inode *inode, struct file *file)
{
	int err = seq_open_net(inode, file, &ip6fl_seq_ops, sizeof(struct ip6fl_iter_state));

	if (!err) {
		struct seq_file *seq = (struct seq_file *)file->private_data;

		ip6fl_state(seq)->pid_ns = get_pid_ns(task_active_pid_ns(current));
	}
	return err;
}

static int ip6fl_seq_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	// Must come before seq_release_net, which frees the iterator state that holds this pointer.
	put_pid_ns(ip6fl_state(seq)->pid_ns);
	return seq_release_net(inode, file);
}

static const struct file_operations ip6fl_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ip6fl_seq_open,
	.release = ip6fl_seq_release,
};

int ip6_flowlabel_proc_init(struct net *net)
{
	if (!proc_create("ip6_flowlabel", 0444, net->proc_net, &ip6fl_seq_fops))
		return -ENOMEM;
	return 0;
}

void ip6_flowlabel_net_exit(struct net *net)
{
	ip6_fl_purge(net);
	remove_proc_entry("ip6_flowlabel", net->proc_net);
}

static struct pernet_operations ip6_flowlabel_net_ops = {
	.init = ip6_flowlabel_proc_init,
	.exit = ip6_flowlabel_net_exit,
};

int ip6_flowlabel_init(void)
{
	return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup(void)
{
	del_timer(&ip6_fl_gc_timer);
	unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
