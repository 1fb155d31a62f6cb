// Ping sockets (first cut: the interfaces others link against).
#include <net/ping.h>
#include <net/sock.h>
#include <norvo/errno.h>
#include <norvo/export.h>

struct pingv6_ops pingv6_ops;
EXPORT_SYMBOL_GPL(pingv6_ops);

int ping_init_sock(struct sock *)
{
	return -EACCES;
}

int ping_get_port(struct sock *, unsigned short)
{
	return 1;
}

void ping_hash(struct sock *)
{
}

void ping_unhash(struct sock *)
{
}

int ping_bind(struct sock *, struct sockaddr *, int)
{
	return -EAFNOSUPPORT;
}

void ping_close(struct sock *sk, long)
{
	sk_common_release(sk);
}

int ping_common_sendmsg(int, struct msghdr *, size_t, void *, size_t)
{
	return -EINVAL;
}

int ping_getfrag(void *, char *, int, int, int, struct sk_buff *)
{
	return -EFAULT;
}

int ping_recvmsg(struct sock *, struct msghdr *, size_t, int, int, int *)
{
	return -EAGAIN;
}

int ping_queue_rcv_skb(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -1;
}

bool ping_rcv(struct sk_buff *)
{
	return false;
}

void ping_err(struct sk_buff *, int, u32)
{
}

void ping_init(void)
{
}
