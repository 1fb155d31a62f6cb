// What the IPv4 and IPv6 error-queue readers share (ip_sockglue.cc).
#pragma once
#include <norvo/types.h>

struct sock;
struct msghdr;
struct sk_buff;

extern "C" {
// Copies the payload of a dequeued record (an error or a path-MTU note) into msg, up to len
// bytes with MSG_TRUNC beyond, and its time stamp: the bytes copied, or the copy's error (the
// record stays the caller's either way).
int inet_recv_err_copy(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int len);
// The socket's next error record, its payload copied as above and its length in *copied; null
// with *copied -EAGAIN when there is none, or the copy's error (the record is freed).
struct sk_buff *inet_recv_err_dequeue(struct sock *sk, struct msghdr *msg, int len, int *copied);
}
