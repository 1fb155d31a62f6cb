// The congestion-control registry and Reno: algorithms by name and by key, the system default
// (the registry's first entry), the list unprivileged sockets may choose from (flag
// TCP_CONG_NON_RESTRICTED), per-sock attach and detach, and the generic slow-start and
// additive-increase steps that Reno and CUBIC share.
//
// Writers (register, unregister, default, allowed list) hold tcp_cong_list_lock; socks look
// algorithms up under RCU, which is why unregistering waits a grace period before the table
// may go. A module reference pins an algorithm's code while any sock uses it.
#include <net/tcp.h>
#include "tcp_internal.h"
#include <norvo/jhash.h>
#include <norvo/rculist.h>
#include <norvo/rcupdate.h>
#include <norvo/spinlock.h>
#include <norvo/module.h>
#include <norvo/umh.h>
#include <norvo/capability.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/printk.h>
#include <norvo/export.h>
#include <norvo/errno.h>
#include <norvo/init.h>

static DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

// The key is a hash of the whole name field, so a name and the same name padded differently
// cannot collide by construction; 0 is kept for "unspecified" in route metrics.
static u32 tcp_ca_compute_key(const struct tcp_congestion_ops *ca)
{
	return jhash(ca->name, sizeof(ca->name), strnlen(ca->name, sizeof(ca->name)));
}

struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (strcmp(e->name, name) == 0)
			return e;
	}
	return NULL;
}

struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (e->key == key)
			return e;
	}
	return NULL;
}

bool tcp_ca_openreq_child_route(struct sock *sk, const struct dst_entry *dst, u32 key)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_congestion_ops *ca;
	bool taken = false;

	rcu_read_lock();
	ca = tcp_ca_find_key(key);
	if (ca && try_module_get(ca->owner)) {
		icsk->icsk_ca_dst_locked = dst_metric_locked(dst, RTAX_CC_ALGO);
		icsk->icsk_ca_ops = ca;
		taken = true;
	}
	rcu_read_unlock();
	return taken;
}

// Called inside an RCU read section; loading a module sleeps, so the section is left around it.
static struct tcp_congestion_ops *__tcp_ca_find_autoload(const char *name)
{
	struct tcp_congestion_ops *ca = tcp_ca_find(name);

	if (!ca && capable(CAP_NET_ADMIN)) {
		rcu_read_unlock();
		__request_module(true, "tcp_%s", name);
		rcu_read_lock();
		ca = tcp_ca_find(name);
	}
	return ca;
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	int ret = 0;

	if (!ca->ssthresh || !ca->cong_avoid) {
		pr_err("TCP: %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}

	ca->key = tcp_ca_compute_key(ca);

	spin_lock(&tcp_cong_list_lock);
	if (ca->key == TCP_CA_UNSPEC || tcp_ca_find_key(ca->key)) {
		pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
		ret = -EEXIST;
	} else {
		list_add_tail_rcu(&ca->list, &tcp_cong_list);
		pr_debug("TCP: %s registered\n", ca->name);
	}
	spin_unlock(&tcp_cong_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_register_congestion_control);

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	spin_lock(&tcp_cong_list_lock);
	list_del_rcu(&ca->list);
	spin_unlock(&tcp_cong_list_lock);

	// Socks may still be walking the list past this entry; the module must outlive them.
	synchronize_sched();
}
EXPORT_SYMBOL_GPL(tcp_unregister_congestion_control);

u32 tcp_ca_get_key_by_name(const char *name)
{
	const struct tcp_congestion_ops *ca;
	u32 key;

	rcu_read_lock();
	ca = __tcp_ca_find_autoload(name);
	key = ca ? ca->key : TCP_CA_UNSPEC;
	rcu_read_unlock();
	return key;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_key_by_name);

char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	const struct tcp_congestion_ops *ca;
	char *ret = NULL;

	rcu_read_lock();
	ca = tcp_ca_find_key(key);
	if (ca)
		ret = strncpy(buffer, ca->name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_name_by_key);

void tcp_assign_congestion_control(struct sock *sk)
{
	__tcp_assign_congestion_control(sk);
}

// tcp_ca_event's way for an algorithm other than CUBIC; exported, as modules that tell their
// sockets' algorithm of events call it through the header's tcp_ca_event.
void tcp_ca_event_other(struct sock *sk, enum tcp_ca_event event)
{
	const struct tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;

	if (ca_ops && ca_ops->cwnd_event)
		ca_ops->cwnd_event(sk, event);
}
EXPORT_SYMBOL_GPL(tcp_ca_event_other);

notrace void tcp_init_congestion_control(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_congestion_ops *ca;
	int err = 0;

	if (icsk->icsk_ca_dst_locked)
		return -EPERM;

	rcu_read_lock();
	ca = __tcp_ca_find_autoload(name);
	if (ca == icsk->icsk_ca_ops) {
		icsk->icsk_ca_setsockopt = 1;
		goto out;
	}
	if (!ca)
		err = -ENOENT;
	else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) ||
		   ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)))
		err = -EPERM;
	else if (!try_module_get(ca->owner))
		err = -EBUSY;
	else {
		tcp_cleanup_congestion_control(sk);
		icsk->icsk_ca_ops = ca;
		icsk->icsk_ca_setsockopt = 1;
		if (sk->sk_state != TCP_CLOSE && ca->init)
			ca->init(sk);
	}
out:
	rcu_read_unlock();
	return err;
}

int tcp_set_default_congestion_control(const char *name)
{
	struct tcp_congestion_ops *ca;
	int ret = -ENOENT;

	spin_lock(&tcp_cong_list_lock);
	ca = tcp_ca_find(name);
	if (!ca && capable(CAP_NET_ADMIN)) {
		spin_unlock(&tcp_cong_list_lock);
		__request_module(true, "tcp_%s", name);
		spin_lock(&tcp_cong_list_lock);
		ca = tcp_ca_find(name);
	}
	if (ca) {
		ca->flags |= TCP_CONG_NON_RESTRICTED; // the default is always allowed
		list_move(&ca->list, &tcp_cong_list);
		ret = 0;
	}
	spin_unlock(&tcp_cong_list_lock);
	return ret;
}

void tcp_get_default_congestion_control(char *name)
{
	const struct tcp_congestion_ops *ca;

	rcu_read_lock();
	BUG_ON(list_empty(&tcp_cong_list));
	ca = list_entry(tcp_cong_list.next, struct tcp_congestion_ops, list);
	strncpy(name, ca->name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

// Blank-separated names of the algorithms that pass the filter, cut at maxlen.
static void tcp_ca_list_names(char *buf, size_t maxlen, u32 need_flags)
{
	const struct tcp_congestion_ops *ca;
	size_t offs = 0;

	if (!maxlen)
		return;
	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if ((ca->flags & need_flags) != need_flags)
			continue;
		// snprintf reports what it would have written: once the buffer is full, stop
		// rather than aim past its end.
		if (offs >= maxlen - 1)
			break;
		offs += snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
	}
	rcu_read_unlock();
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
	tcp_ca_list_names(buf, maxlen, 0);
}

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
	tcp_ca_list_names(buf, maxlen, TCP_CONG_NON_RESTRICTED);
}

int tcp_set_allowed_congestion_control(char *val)
{
	struct tcp_congestion_ops *ca;
	char *saved_clone, *clone, *name;
	int ret = 0;

	saved_clone = clone = kstrdup(val, GFP_USER);
	if (!clone)
		return -ENOMEM;

	spin_lock(&tcp_cong_list_lock);
	// All or nothing: every name must be known before any flag changes.
	while ((name = strsep(&clone, " ")) && *name) {
		ca = tcp_ca_find(name);
		if (!ca) {
			ret = -ENOENT;
			goto out;
		}
	}

	list_for_each_entry_rcu(ca, &tcp_cong_list, list)
		ca->flags &= ~TCP_CONG_NON_RESTRICTED;

	while ((name = strsep(&val, " ")) && *name) {
		ca = tcp_ca_find(name);
		WARN_ON(!ca);
		if (ca)
			ca->flags |= TCP_CONG_NON_RESTRICTED;
	}
out:
	spin_unlock(&tcp_cong_list_lock);
	kfree(saved_clone);
	return ret;
}

// ---- slow start and additive increase ------------------------------------------------------

u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
	u32 cwnd = tp->snd_cwnd + acked;

	if (cwnd > tp->snd_ssthresh)
		cwnd = tp->snd_ssthresh + 1;
	acked -= cwnd - tp->snd_cwnd;
	tp->snd_cwnd = min(cwnd, tp->snd_cwnd_clamp);
	return acked;
}
EXPORT_SYMBOL_GPL(tcp_slow_start);

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked)
{
	// Credit earned while w was larger pays out first.
	if (tp->snd_cwnd_cnt >= w) {
		tp->snd_cwnd_cnt = 0;
		tp->snd_cwnd++;
	}

	tp->snd_cwnd_cnt += acked;
	if (tp->snd_cwnd_cnt >= w) {
		u32 delta = tp->snd_cwnd_cnt / w;

		tp->snd_cwnd_cnt -= delta * w;
		tp->snd_cwnd += delta;
	}
	tp->snd_cwnd = min(tp->snd_cwnd, tp->snd_cwnd_clamp);
}
EXPORT_SYMBOL_GPL(tcp_cong_avoid_ai);

// ---- Reno ----------------------------------------------------------------------------------

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	(void)ack;
	if (!tcp_is_cwnd_limited(sk))
		return;

	if (tcp_in_slow_start(tp)) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}
EXPORT_SYMBOL_GPL(tcp_reno_cong_avoid);

u32 tcp_reno_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return max(tp->snd_cwnd >> 1U, 2U);
}
EXPORT_SYMBOL_GPL(tcp_reno_ssthresh);

struct tcp_congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
	.owner = NULL,
};

// CUBIC registered itself at device level; from now on new socks start with it, and
// unprivileged ones may choose it.
static int __init tcp_congestion_default(void)
{
	return tcp_set_default_congestion_control("cubic");
}
late_initcall(tcp_congestion_default);
