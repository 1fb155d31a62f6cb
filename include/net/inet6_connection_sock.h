// The IPv6 helpers of connection socks: the bind-conflict rule, the peer's address for the
// socket calls, routes of requests and connected socks, transmission, path-MTU refresh and the
// listener's SYN table keyed by IPv6 addresses.
#pragma once
#include <net/inet_connection_sock.h>
#include <net/ipv6.h>

struct flowi;
struct flowi6;
struct sockaddr;
struct request_sock;
struct dst_entry;

extern "C" {
int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6,
				      const struct request_sock *req);
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
				    const unsigned long timeout);
struct request_sock *inet6_csk_search_req(struct sock *sk, const __be16 rport,
					  const struct in6_addr *raddr,
					  const struct in6_addr *laddr, const int iif);
}
