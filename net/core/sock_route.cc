// A socket's cached output route: installing it with the capabilities its device gives the
// socket, and checking it before use. The cache holds one reference; callers with the socket
// lock use __sk_dst_check, the others sk_dst_check, which works on a reference of its own.
#include <norvo/ipv6.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/sock_clone.h>
#include <net/inet_sock.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>

struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = __sk_dst_get(sk);

	if (dst && dst->obsolete && dst->ops->check(dst, cookie) == NULL) {
		sk_tx_queue_clear(sk);
		WRITE_ONCE(sk->sk_dst_cache, (struct dst_entry *)NULL);
		dst_release(dst);
		return NULL;
	}
	return dst;
}
EXPORT_SYMBOL(__sk_dst_check);

// The caller's reference to a route that failed its check goes with the socket's.
void sk_dst_drop_stale(struct sock *sk, struct dst_entry *dst)
{
	sk_dst_reset(sk);
	dst_release(dst);
}

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	return sk_dst_check_inline(sk, cookie);
}
EXPORT_SYMBOL(sk_dst_check);

// The body is __sk_setup_caps_new (net/sock_clone.h), which a passive open's child, a fresh
// clone with no route yet, takes in line. A connect's sock has none either: the release of the
// old one is tested here, without the call.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old_dst = sk->sk_dst_cache;

	__sk_setup_caps_new(sk, dst);
	if (old_dst)
		dst_release(old_dst);
}
EXPORT_SYMBOL_GPL(sk_setup_caps);

// Whether a multicast packet the socket sends is heard by the host's own listeners too. A
// packet without a socket (forwarded, or a kernel reply) is.
bool sk_mc_loop(struct sock *sk)
{
	if (!sk)
		return true;
	switch (sk->sk_family) {
	case AF_INET:
		return inet_sk(sk)->mc_loop;
	case AF_INET6:
		return inet_sk(sk)->pinet6 ? inet_sk(sk)->pinet6->mc_loop : true;
	}
	return true;
}
EXPORT_SYMBOL(sk_mc_loop);
