// sk_setup_caps' body, for the callers that take it in line: IPv4's connect, which installs
// every active open's route with it, and IPv4's passive open, whose child is a clone that holds
// no route yet.
#pragma once
#include <net/sock.h>
#include <net/dst.h>
#include <norvo/netdevice.h>

// Every flag the set-up tests or changes is in the low word of the features: the two words are
// worked out apart in locals and each stored once, where the 64-bit value went through stack
// slots between the stores.
static_assert((u64)(NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_MASK | NETIF_F_SG |
		    NETIF_F_HW_CSUM) >> 32 == 0);

// For a sock that holds no route: its cache takes the caller's reference.
static __always_inline void __sk_setup_caps_new(struct sock *sk, struct dst_entry *dst)
{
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
}

// A connect's sock has no route either: the release of an old one is tested here, without the
// call.
static __always_inline void __sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old_dst = sk->sk_dst_cache;

	__sk_setup_caps_new(sk, dst);
	if (old_dst)
		dst_release(old_dst);
}
