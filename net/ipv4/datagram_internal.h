// What the IPv4 datagram sockets (UDP, UDP-Lite, ping) share with datagram.cc and nothing outside
// this folder needs.
#pragma once
#include <net/sock.h>

extern "C" {
// The error an ICMP message about one of the socket's datagrams stands for, and in *harderr
// whether it is a hard one. A fragmentation-needed message updates the path MTU and stands for
// no error (0) unless the socket does path MTU discovery. Source quench and redirect are for the
// caller, which treats them in its own way.
int ip4_datagram_icmp_errno(struct sock *sk, struct sk_buff *skb, int type, int code, u32 info,
			    int *harderr);
}
