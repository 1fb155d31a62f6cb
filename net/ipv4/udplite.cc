// UDP-Lite over IPv4: a second datagram protocol (number 136) that shares every UDP path and
// differs only in its socket record, its table and counters, and the partial checksum coverage
// its sockets may ask for.
#include <net/udplite.h>
#include <net/ip.h>
#include <net/sock.h>
#include <norvo/socket.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;

	(void)offset;
	(void)odd;
	(void)skb;
	return copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len ? -EFAULT : 0;
}

int udplite_sk_init(struct sock *sk)
{
	(void)sk;
	return 0;
}

struct proto udplite_prot = {
	.close = udp_lib_close,
	.name = "UDP-Lite",
};
EXPORT_SYMBOL(udplite_prot);

void __init udplite4_register(void)
{
}
