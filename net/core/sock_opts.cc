// Socket-level options (SOL_SOCKET): setsockopt and getsockopt for every family's sock.
//
// A set takes the socket lock around the change; a get reads without it, as each field is one
// word and a reader racing a writer sees the old or the new value.
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <norvo/net.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/sched.h>
#include <norvo/uaccess.h>
#include <norvo/string.h>
#include <norvo/jiffies.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/filter.h>
#include <norvo/kernel.h>
#include "sock_internal.h"

// ---- socket-level options -----------------------------------------------------------------------

static int sock_set_timeout(long *timeo_p, char __user *optval, int optlen)
{
	// A call that fails returns before the target is written, so the old timeout stays. A get
	// shows the no-limit value as {0, 0}.
	struct timeval tv;

	if (optlen < (int)sizeof(tv))
		return -EINVAL;
	if (copy_from_user(&tv, optval, sizeof(tv)))
		return -EFAULT;
	// The microseconds must be a proper fraction of a second: {0, 1000000} is refused with -EDOM.
	if (tv.tv_usec < 0 || tv.tv_usec >= USEC_PER_SEC)
		return -EDOM;
	// A negative time counts as success and stores 0, which means not waiting at all, while {0, 0}
	// below means waiting without limit. A later get shows both as {0, 0}.
	if (tv.tv_sec < 0) {
		static int warned;

		*timeo_p = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			pr_info("%s: `%s' (pid %d) tries to set negative timeout\n", __func__,
				current->comm, task_pid_vnr(current));
		}
		return 0;
	}
	*timeo_p = MAX_SCHEDULE_TIMEOUT;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	// Part of a tick is rounded up, so a short wait never becomes 0: with HZ at 250 a tick is 4000
	// microseconds, and {1, 1} gives 250 + (1 + 3999) / 4000 = 251. The bound leaves a second
	// spare for the ticks the fraction adds, so the sum cannot overflow; larger times keep
	// MAX_SCHEDULE_TIMEOUT.
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
		*timeo_p = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
	return 0;
}

// Logs only when the calling process's name differs from the last one logged, and at most five
// times in all, so a program that repeats the call does not flood the log.
static void sock_warn_obsolete_bsdism(const char *name)
{
	static int warned;
	static char warncomm[TASK_COMM_LEN];

	if (strcmp(warncomm, current->comm) && warned < 5) {
		strcpy(warncomm, current->comm);
		pr_warn("process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

// The doubled buffer value, cut first so that doubling cannot overflow an int.
static int sock_buf_double(unsigned int val, int floor)
{
	// The cut is made unsigned, so a negative value counts as a huge one: -2 becomes 0x3fffffff
	// and doubles to 0x7ffffffe. A tiny value such as 1 ends at the floor.
	val = min_t(unsigned int, val, INT_MAX / 2);
	return max_t(int, (int)(val * 2), floor);
}

// Stores the device's index, not a reference to the device. An empty name gives index 0, which
// unbinds; an unknown one fails before the sock is touched, so the old binding stays.
static int sock_setbindtodevice(struct sock *sk, char __user *optval, int optlen)
{
	char devname[IFNAMSIZ];
	int index = 0;

	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
		return -EPERM;
	// The caller's length is unsigned; one above INT_MAX arrives here as negative.
	if (optlen < 0)
		return -EINVAL;
	// Together with the memset this keeps the last byte NUL, so the name is terminated even when
	// the caller's value is not.
	if (optlen > 15)
		optlen = 15;
	memset(devname, 0, sizeof(devname));
	if (copy_from_user(devname, optval, optlen))
		return -EFAULT;
	if (devname[0] != '\0') {
		struct net_device *dev;

		// The device pointer may be followed only inside the RCU section, so the index is copied
		// out there; after it the pointer is just compared with null. The section also has to end
		// before lock_sock, which may sleep.
		rcu_read_lock();
		dev = dev_get_by_name_rcu(sock_net(sk), devname);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}
	lock_sock(sk);
	sk->sk_bound_dev_if = index;
	// The cached route may lead out of another device, so it is dropped and the next send has to
	// look one up under the new binding.
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

static int sock_getbindtodevice(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	char devname[IFNAMSIZ];
	int ret;

	// An unbound sock answers length 0 before the buffer's size is looked at, so even a 4-byte
	// buffer succeeds.
	if (sk->sk_bound_dev_if == 0) {
		len = 0;
		goto out;
	}
	// Room for the longest name is required even if the actual one is short: a length of 10 fails
	// for a device called "lo".
	if (len < IFNAMSIZ)
		return -EINVAL;
	ret = netdev_get_name(sock_net(sk), devname, sk->sk_bound_dev_if);
	if (ret)
		return ret;
	// The length reported includes the NUL: 3 for "lo".
	len = (int)strlen(devname) + 1;
	if (copy_to_user(optval, devname, len))
		return -EFAULT;
out:
	if (put_user(len, optlen))
		return -EFAULT;
	return 0;
}

// Options that are one on/off bit, of the sock's flags or (on_socket) of the socket's: a set
// keeps whether the value is non-zero, a get answers 0 or 1. SO_DEBUG and SO_LOCK_FILTER are
// here for their get; setting them has a check of its own first.
struct sock_bool_opt {
	int optname;
	// A bit number, not a mask. Which set of flags it belongs to depends on on_socket, so the two
	// must be changed together.
	u8 bit;
	bool on_socket;
};

static constexpr sock_bool_opt sock_bool_opts[] = {
	{ SO_DEBUG, SOCK_DBG, false },
	{ SO_DONTROUTE, SOCK_LOCALROUTE, false },
	{ SO_BROADCAST, SOCK_BROADCAST, false },
	// TCP switches its keep-alive timer here once it exists.
	{ SO_KEEPALIVE, SOCK_KEEPOPEN, false },
	{ SO_OOBINLINE, SOCK_URGINLINE, false },
	{ SO_PASSCRED, SOCK_PASSCRED, true },
	{ SO_PASSSEC, SOCK_PASSSEC, true },
	{ SO_RXQ_OVFL, SOCK_RXQ_OVFL, false },
	{ SO_WIFI_STATUS, SOCK_WIFI_STATUS, false },
	{ SO_NOFCS, SOCK_NOFCS, false },
	{ SO_LOCK_FILTER, SOCK_FILTER_LOCKED, false },
	{ SO_SELECT_ERR_QUEUE, SOCK_SELECT_ERR_QUEUE, false },
};

// Returns null for an option outside the table; both callers then try the field table.
static const sock_bool_opt *sock_find_bool_opt(int optname)
{
	for (const sock_bool_opt &o : sock_bool_opts)
		if (o.optname == optname)
			return &o;
	return nullptr;
}

static void sock_set_bool_opt(struct socket *sock, const sock_bool_opt *o, int valbool)
{
	// The sock's flags are changed under the socket lock, which sock_setsockopt holds. The
	// socket's own word takes atomic bit operations, so a change to another of its bits at the
	// same time is not lost.
	if (!o->on_socket)
		sock_valbool_flag(sock->sk, (enum sock_flags)o->bit, valbool);
	else if (valbool)
		set_bit(o->bit, &sock->flags);
	else
		clear_bit(o->bit, &sock->flags);
}

static int sock_get_bool_opt(const struct socket *sock, const sock_bool_opt *o)
{
	if (o->on_socket)
		return !!test_bit(o->bit, &sock->flags);
	return sock_flag(sock->sk, (enum sock_flags)o->bit);
}

// Options that are one field of the sock: a get answers the field as it is; those with a set
// store the value (the one-bit fields whether it is non-zero), the others cannot be set.
struct sock_field_opt {
	int optname;
	int (*get)(const struct sock *sk);
	// Null means that the table offers no set. SO_SNDBUF, SO_PRIORITY and others are still
	// settable through their own case in sock_setsockopt, which comes first; SO_TYPE, SO_PROTOCOL,
	// SO_DOMAIN and SO_INCOMING_CPU have none and fail with -ENOPROTOOPT.
	void (*set)(struct sock *sk, int val);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constant. The buffer sizes are read back as stored, that is doubled: a set of 10000 reads as
// 20000.
static constexpr sock_field_opt sock_field_opts[] = {
	{ SO_REUSEADDR, [](const struct sock *sk) -> int { return sk->sk_reuse; },
	  [](struct sock *sk, int val) { sk->sk_reuse = val ? 1 : 0; } },
	{ SO_REUSEPORT, [](const struct sock *sk) -> int { return sk->sk_reuseport; },
	  [](struct sock *sk, int val) { sk->sk_reuseport = val ? 1 : 0; } },
	{ SO_NO_CHECK, [](const struct sock *sk) -> int { return sk->sk_no_check_tx; },
	  [](struct sock *sk, int val) { sk->sk_no_check_tx = val ? 1 : 0; } },
	{ SO_SNDBUF, [](const struct sock *sk) { return sk->sk_sndbuf; }, nullptr },
	{ SO_RCVBUF, [](const struct sock *sk) { return sk->sk_rcvbuf; }, nullptr },
	{ SO_TYPE, [](const struct sock *sk) -> int { return sk->sk_type; }, nullptr },
	{ SO_PROTOCOL, [](const struct sock *sk) -> int { return sk->sk_protocol; }, nullptr },
	{ SO_DOMAIN, [](const struct sock *sk) -> int { return sk->sk_family; }, nullptr },
	{ SO_PRIORITY, [](const struct sock *sk) { return (int)sk->sk_priority; }, nullptr },
	{ SO_TIMESTAMPING, [](const struct sock *sk) -> int { return sk->sk_tsflags; }, nullptr },
	{ SO_RCVLOWAT, [](const struct sock *sk) { return sk->sk_rcvlowat; }, nullptr },
	{ SO_MARK, [](const struct sock *sk) { return (int)sk->sk_mark; }, nullptr },
	{ SO_BUSY_POLL, [](const struct sock *sk) { return (int)sk->sk_ll_usec; }, nullptr },
	{ SO_MAX_PACING_RATE, [](const struct sock *sk) { return (int)sk->sk_max_pacing_rate; },
	  nullptr },
	{ SO_INCOMING_CPU, [](const struct sock *sk) -> int { return sk->sk_incoming_cpu; },
	  nullptr },
};

static const sock_field_opt *sock_find_field_opt(int optname)
{
	for (const sock_field_opt &o : sock_field_opts)
		if (o.optname == optname)
			return &o;
	return nullptr;
}

// Options with a rule of their own have a case; the rest go through the two tables in the default
// branch. The cases run with the socket lock held, so they must leave by break with ret set: a
// return would keep the sock locked.
int sock_setsockopt(struct socket *sock, int, int optname, char __user *optval,
		    unsigned int optlen)
{
	struct sock *sk = sock->sk;
	int val;
	int valbool;
	struct linger ling;
	int ret = 0;

	// Handled ahead of the common checks because its value is a name, which may be empty or
	// shorter than an int, and because it takes the socket lock itself.
	if (optname == SO_BINDTODEVICE)
		return sock_setbindtodevice(sk, optval, (int)optlen);
	if (optlen < sizeof(int))
		return -EINVAL;
	// Every other option passes through this read, so even those with a larger structure need at
	// least an int here and check their full size later.
	if (get_user(val, (int __user *)optval))
		return -EFAULT;
	valbool = val ? 1 : 0;

	lock_sock(sk);
	switch (optname) {
	case SO_DEBUG:
		// Only switching debugging on needs the capability; anyone may switch it off.
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_SNDBUF:
		// The comparison is unsigned, so a negative request gets the maximum. With a maximum of
		// 163840, a request for 163841 is cut to it and stored as 327680.
		val = (int)min_t(unsigned int, (unsigned int)val, (unsigned int)sysctl_wmem_max);
set_sndbuf:
		// Marks the size as chosen by the user, so that memory pressure does not shrink this
		// buffer.
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		sk->sk_sndbuf = sock_buf_double((unsigned int)val, SOCK_MIN_SNDBUF);
		// A larger buffer may have room for writers that are waiting, so they are told at once.
		sk->sk_write_space(sk);
		break;
	case SO_SNDBUFFORCE:
		if (!capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		// Joins the plain option after its cut to the maximum; the overflow cut and the floor in
		// sock_buf_double still apply.
		goto set_sndbuf;
	case SO_RCVBUF:
		val = (int)min_t(unsigned int, (unsigned int)val, (unsigned int)sysctl_rmem_max);
set_rcvbuf:
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		sk->sk_rcvbuf = sock_buf_double((unsigned int)val, SOCK_MIN_RCVBUF);
		break;
	case SO_RCVBUFFORCE:
		if (!capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		goto set_rcvbuf;
	case SO_PRIORITY:
		// Priorities 0 to 6 are open to everyone; others, negative ones included, need the
		// capability in the namespace's user namespace.
		if ((val >= 0 && val <= 6) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			sk->sk_priority = (u32)val;
		else
			ret = -EPERM;
		break;
	case SO_LINGER:
		// The common check covered only an int, and this structure is larger.
		if (optlen < sizeof(ling)) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_user(&ling, optval, sizeof(ling))) {
			ret = -EFAULT;
			break;
		}
		if (!ling.l_onoff) {
			// The linger time is left as it was, so a get still reports it beside l_onoff 0.
			sock_reset_flag(sk, SOCK_LINGER);
		} else {
			// Compared before multiplying, so the product cannot overflow. A negative time is huge
			// as unsigned and becomes the longest wait; 5 seconds at HZ 250 is 1250 ticks.
			if ((unsigned int)ling.l_linger >= MAX_SCHEDULE_TIMEOUT / HZ)
				sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT;
			else
				sk->sk_lingertime = (unsigned int)ling.l_linger * HZ;
			sock_set_flag(sk, SOCK_LINGER);
		}
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		break;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
		// SOCK_RCVTSTAMP says that stamps are delivered and SOCK_RCVTSTAMPNS picks the nanosecond
		// form, so setting one option replaces the other and clearing either turns both off.
		if (valbool) {
			if (optname == SO_TIMESTAMP)
				sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
			else
				sock_set_flag(sk, SOCK_RCVTSTAMPNS);
			sock_set_flag(sk, SOCK_RCVTSTAMP);
			sock_enable_timestamp(sk, SOCK_TIMESTAMP);
		} else {
			sock_reset_flag(sk, SOCK_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		}
		break;
	case SO_TIMESTAMPING:
		if (val & ~SOF_TIMESTAMPING_MASK) {
			ret = -EINVAL;
			break;
		}
		// The key restarts only when the option goes from off to on; setting it again keeps the
		// count running.
		if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
			// TCP counts from its oldest unacknowledged byte; it has no socks yet.
			if (sk->sk_protocol == 6) {
				ret = -EINVAL;
				break;
			}
			sk->sk_tskey = 0;
		}
		sk->sk_tsflags = (u16)val;
		// The enabling call takes a flag's number, the disabling one a mask of flags, hence the
		// shift.
		if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
			sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
		else
			sock_disable_timestamp(sk, 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);
		break;
	case SO_RCVLOWAT:
		// A negative mark means as much as possible, and 0 is stored as 1, so the field is at
		// least 1 after a set.
		if (val < 0)
			val = INT_MAX;
		sk->sk_rcvlowat = val ? val : 1;
		break;
	case SO_RCVTIMEO:
		ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, (int)optlen);
		break;
	case SO_SNDTIMEO:
		ret = sock_set_timeout(&sk->sk_sndtimeo, optval, (int)optlen);
		break;
	case SO_ATTACH_FILTER: {
		struct sock_fprog fprog;

		// The error is set ahead of each check so that a plain break reports it. The size must
		// match exactly here, not just be large enough.
		ret = -EINVAL;
		if (optlen != sizeof(fprog))
			break;
		ret = -EFAULT;
		if (copy_from_user(&fprog, optval, sizeof(fprog)))
			break;
		ret = sk_attach_filter(&fprog, sk);
		break;
	}
	case SO_ATTACH_BPF: {
		u32 ufd;

		ret = -EINVAL;
		if (optlen != sizeof(ufd))
			break;
		ret = -EFAULT;
		if (copy_from_user(&ufd, optval, sizeof(ufd)))
			break;
		ret = sk_attach_bpf(ufd, sk);
		break;
	}
	case SO_DETACH_FILTER:
		ret = sk_detach_filter(sk);
		break;
	case SO_LOCK_FILTER:
		// The lock goes one way: once set it cannot be cleared, though setting it again succeeds.
		if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
			ret = -EPERM;
		else
			sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
		break;
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			ret = -EPERM;
		else
			sk->sk_mark = (u32)val;
		break;
	case SO_PEEK_OFF:
		if (sock->ops->set_peek_off)
			ret = sock->ops->set_peek_off(sk, val);
		else
			ret = -EOPNOTSUPP;
		break;
	case SO_BUSY_POLL:
		// Raising the busy-poll time costs CPU time: only administrators may.
		if ((unsigned int)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN))
			ret = -EPERM;
		else if (val < 0)
			ret = -EINVAL;
		else
			sk->sk_ll_usec = (unsigned int)val;
		break;
	case SO_MAX_PACING_RATE:
		sk->sk_max_pacing_rate = (u32)val;
		// A lower cap takes effect at once on the current rate; a higher one leaves that rate
		// alone.
		sk->sk_pacing_rate = min(sk->sk_pacing_rate, sk->sk_max_pacing_rate);
		break;
	default: {
		// SO_DEBUG and SO_LOCK_FILTER are in the first table too, but a set never finds them here,
		// as their cases above come first.
		const sock_bool_opt *b = sock_find_bool_opt(optname);
		const sock_field_opt *f = b ? nullptr : sock_find_field_opt(optname);

		if (b)
			sock_set_bool_opt(sock, b, valbool);
		else if (f && f->set)
			f->set(sk, val);
		else
			ret = -ENOPROTOOPT;
		break;
	}
	}
	release_sock(sk);
	return ret;
}
EXPORT_SYMBOL(sock_setsockopt);

// Translates the peer's ids into the namespaces of the reading task, so two readers may see
// different numbers for one peer. Without credentials both ids stay -1.
static void cred_to_ucred(struct pid *pid, const struct cred *cred, struct ucred *ucred)
{
	ucred->pid = (u32)pid_vnr(pid);
	ucred->uid = ucred->gid = (u32)-1;
	if (cred) {
		struct user_namespace *current_ns = current_user_ns();

		ucred->uid = from_kuid_munged(current_ns, cred->euid);
		ucred->gid = from_kgid_munged(current_ns, cred->egid);
	}
}

// Most cases fill v, and lv if the value is not an int, and break to the common copy at the end.
// Those that copy by themselves jump to lenout with len already final, and the ones that return
// directly skip both.
int sock_getsockopt(struct socket *sock, int, int optname, char __user *optval,
		    int __user *optlen)
{
	struct sock *sk = sock->sk;
	union {
		int val;
		struct linger ling;
		struct timeval tm;
	} v;
	int lv = sizeof(int);
	int len;

	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// Clearing the whole union keeps old stack bytes from reaching the user, and gives 0 to cases
	// that store nothing, such as SO_BSDCOMPAT.
	memset(&v, 0, sizeof(v));

	switch (optname) {
	case SO_ERROR:
		// Reading an error also clears it, so it is reported once: a pending 32 reads as 32, then
		// 0. The soft error is taken only when no hard one is pending.
		v.val = -sock_error(sk);
		if (v.val == 0)
			v.val = xchg(&sk->sk_err_soft, 0);
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = (int)(sk->sk_lingertime / HZ);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		break;
	case SO_TIMESTAMP:
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS:
		v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_RCVTIMEO:
	case SO_SNDTIMEO: {
		long timeo = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;

		lv = sizeof(struct timeval);
		// No limit stays {0, 0}, matching the set. Otherwise ticks are split: 625 at HZ 250 gives
		// 2 seconds and 125 * 1000000 / 250 = 500000 microseconds.
		if (timeo != MAX_SCHEDULE_TIMEOUT) {
			v.tm.tv_sec = timeo / HZ;
			v.tm.tv_usec = ((timeo % HZ) * 1000000) / HZ;
		}
		break;
	}
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_PEERCRED: {
		struct ucred peercred;

		// A shorter buffer gets the first part of the structure, and the length written back is
		// what was copied.
		if (len > (int)sizeof(peercred))
			len = sizeof(peercred);
		cred_to_ucred(sk->sk_peer_pid, sk->sk_peer_cred, &peercred);
		if (copy_to_user(optval, &peercred, len))
			return -EFAULT;
		goto lenout;
	}
	case SO_PEERNAME: {
		char address[128];

		if (sock->ops->getname(sock, (struct sockaddr *)address, &lv, 2))
			return -ENOTCONN;
		// Unlike the other options, a buffer larger than the address is refused, not cut to fit; a
		// smaller one gets the leading bytes.
		if (lv < len)
			return -EINVAL;
		if (copy_to_user(optval, address, len))
			return -EFAULT;
		goto lenout;
	}
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == 10; // listening
		break;
	case SO_PEERSEC:
		// No security module labels peers.
		return -ENOPROTOOPT;
	case SO_PEEK_OFF:
		if (!sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		v.val = sk->sk_peek_off;
		break;
	case SO_BINDTODEVICE:
		return sock_getbindtodevice(sk, optval, optlen, len);
	case SO_GET_FILTER:
		// The length is in instructions; the filter code answers with the count it copied.
		len = sk_get_filter(sk, (struct sock_filter __user *)optval, (unsigned int)len);
		if (len < 0)
			return len;
		// The result counts instructions, not bytes, so it must not pass through the comparison
		// with lv below.
		goto lenout;
	case SO_BPF_EXTENSIONS:
		v.val = 64; // SKF_AD_MAX
		break;
	default: {
		const sock_bool_opt *b = sock_find_bool_opt(optname);
		const sock_field_opt *f = b ? nullptr : sock_find_field_opt(optname);

		if (b)
			v.val = sock_get_bool_opt(sock, b);
		else if (f)
			v.val = f->get(sk);
		else // unknown, or one that can only be set (0, 22 to 24, 27, 32, 33, 50)
			return -ENOPROTOOPT;
		break;
	}
	}

	// A short buffer is no error: it gets the leading bytes of the value, and the length written
	// back says how many.
	if (len > lv)
		len = lv;
	if (copy_to_user(optval, &v, len))
		return -EFAULT;
lenout:
	if (put_user(len, optlen))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(sock_getsockopt);

