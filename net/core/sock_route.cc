// A socket's cached output route: installing it with the capabilities its device gives the
// socket, and checking it before use. The cache holds one reference; callers with the socket
// lock use __sk_dst_check, the others sk_dst_check, which works on a reference of its own.
#include <norvo/ipv6.h>
#include <net/dst.h>
#include <net/sock.h>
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

// Every flag the set-up tests or changes is in the low word of the features: the two words are
// worked out apart in locals and each stored once, where the 64-bit value went through stack
// slots between the stores. A connect's and a child's sock have no route yet: the release of the
// old one is tested here, without the call.
static_assert((u64)(NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_MASK | NETIF_F_SG |
		    NETIF_F_HW_CSUM) >> 32 == 0);

void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old_dst = sk->sk_dst_cache;
	const struct net_device *dev = dst->dev;
	u32 lo = (u32)dev->features;
	u32 hi = (u32)(dev->features >> 32);
	// The GSO type's flags, (netdev_features_t)type << NETIF_F_GSO_SHIFT, by word.
	u32 want_lo = (u32)sk->sk_gso_type << NETIF_F_GSO_SHIFT;
	u32 want_hi = (u32)(sk->sk_gso_type >> (32 - NETIF_F_GSO_SHIFT));
	// The kernel is built without strict aliasing: the words go straight into the field.
	u32 *caps = (u32 *)&sk->sk_route_caps;

	sk_tx_queue_clear(sk);
	WRITE_ONCE(sk->sk_dst_cache, dst);
	if (lo & (u32)NETIF_F_GSO)
		lo |= (u32)NETIF_F_GSO_SOFTWARE;
	lo &= ~(u32)sk->sk_route_nocaps;
	hi &= ~(u32)(sk->sk_route_nocaps >> 32);
	if ((lo & want_lo) == want_lo && (hi & want_hi) == want_hi) {
		if (dst->header_len) {
			// Headers added by the route (tunnels, IPsec) defeat segmentation offload.
			lo &= ~(u32)NETIF_F_GSO_MASK;
		} else {
			lo |= (u32)(NETIF_F_SG | NETIF_F_HW_CSUM);
			sk->sk_gso_max_size = dev->gso_max_size;
			sk->sk_gso_max_segs = dev->gso_max_segs;
		}
	}
	caps[0] = lo;
	caps[1] = hi;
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
