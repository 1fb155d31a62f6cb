// UDP-Lite over IPv4: the second datagram protocol that shares all UDP code, told apart by the
// socket's pcflag and by its own table, counters and socket record.
#pragma once
#include <net/udp.h>

struct sk_buff;

// The socket option level of UDP-Lite and its checksum coverage options (bytes from the start
// of the UDP header; 0 = the whole datagram).
#define SOL_UDPLITE 136
#define UDPLITE_SEND_CSCOV 10 // coverage of what the socket sends
#define UDPLITE_RECV_CSCOV 11 // least coverage the socket accepts

extern "C" {
extern struct proto udplite_prot;
// The init slot of udplite_prot: marks the socket as UDP-Lite.
int udplite_sk_init(struct sock *sk);
// Start-up of UDP-Lite, from AF_INET start-up.
void udplite4_register(void);
// The fragment copier of UDP-Lite sends: a plain copy, the checksum is computed over the
// covered bytes when the datagram is finished.
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
}
