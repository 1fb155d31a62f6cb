// IPsec's policy and state engine as the IPv4 transports see it.
#pragma once

struct sock;
struct sk_buff;

extern "C" {
// The receive hook of sockets that carry ESP in UDP (encapsulation types 1 and 2): consumes an
// encapsulated packet (0 or less) or answers 1 to have it delivered as plain UDP.
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
}
