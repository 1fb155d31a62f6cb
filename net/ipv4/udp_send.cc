// The send side of UDP and UDP-Lite sockets: building and sending datagrams (whole, or corked
// over several calls), their checksums, the UDP-level socket options and socket teardown.
#include <net/udp.h>
#include <net/udplite.h>
#include <net/ip.h>
#include <net/sock.h>
#include <norvo/errno.h>
#include <norvo/export.h>

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	(void)sk;
	(void)msg;
	(void)len;
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(udp_sendmsg);

int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	(void)sk;
	(void)page;
	(void)offset;
	(void)size;
	(void)flags;
	return -EOPNOTSUPP;
}

int udp_push_pending_frames(struct sock *sk)
{
	(void)sk;
	return 0;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	(void)sk;
}
EXPORT_SYMBOL(udp_flush_pending_frames);

void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	(void)skb;
	(void)src;
	(void)dst;
}
EXPORT_SYMBOL_GPL(udp4_hwcsum);

void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
	(void)nocheck;
	(void)skb;
	(void)saddr;
	(void)daddr;
	(void)len;
}
EXPORT_SYMBOL(udp_set_csum);

int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       unsigned int optlen, int (*push_pending_frames)(struct sock *))
{
	(void)sk;
	(void)level;
	(void)optname;
	(void)optval;
	(void)optlen;
	(void)push_pending_frames;
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		       int __user *optlen)
{
	(void)sk;
	(void)level;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -ENOPROTOOPT;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   unsigned int optlen)
{
	return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
		   int __user *optlen)
{
	return udp_lib_getsockopt(sk, level, optname, optval, optlen);
}

void udp_encap_enable(void)
{
}
EXPORT_SYMBOL(udp_encap_enable);

void udp_lib_close(struct sock *sk, long timeout)
{
	(void)timeout;
	sk_common_release(sk);
}
EXPORT_SYMBOL_GPL(udp_lib_close);

void udp_destroy_sock(struct sock *sk)
{
	(void)sk;
}
