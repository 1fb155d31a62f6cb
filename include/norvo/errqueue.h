// Error-queue records: what a socket's error queue carries in each buffer's control block, and
// the extended error that a MSG_ERRQUEUE receive hands to user space.
#pragma once
#include <norvo/types.h>
#include <norvo/skbuff.h>

// User space reads this in the control message of an error-queue receive.
struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16);

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TXSTATUS 4
#define SO_EE_ORIGIN_TIMESTAMPING SO_EE_ORIGIN_TXSTATUS

// In cb, after the 24 bytes the IPv4 and IPv6 layers keep there.
struct sock_exterr_skb {
	char header[24];
	struct sock_extended_err ee;
	u16 addr_offset;
	__be16 port;
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)0)->cb));

static inline struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb)
{
	return (struct sock_exterr_skb *)skb->cb;
}
