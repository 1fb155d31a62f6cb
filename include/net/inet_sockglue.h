// What the IPv4 and IPv6 socket options and error-queue readers share (ip_sockglue.cc).
#pragma once
#include <norvo/types.h>

struct sock;
struct msghdr;
struct sk_buff;
struct group_filter;

extern "C" {
// Copies the payload of a dequeued record (an error or a path-MTU note) into msg, up to len
// bytes with MSG_TRUNC beyond, and its time stamp: the bytes copied, or the copy's error (the
// record stays the caller's either way).
int inet_recv_err_copy(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int len);
// The socket's next error record, its payload copied as above and its length in *copied; null
// with *copied -EAGAIN when there is none, or the copy's error (the record is freed).
struct sk_buff *inet_recv_err_dequeue(struct sock *sk, struct msghdr *msg, int len, int *copied);

// A variable-sized option value of at least min bytes copied in from user space, to be freed
// by the caller; null with *err -EINVAL (too short), -ENOBUFS (beyond the option memory limit
// or no memory) or -EFAULT.
void *inet_sockopt_copy(char __user *optval, unsigned int optlen, unsigned int min, int *err);
// A whole-filter option (struct group_filter) copied in as above, its source count checked
// against max_msf (-ENOBUFS) and against optlen (-EINVAL).
struct group_filter *inet_copy_group_filter(char __user *optval, unsigned int optlen,
					    u32 max_msf, int *err);
}
