// UDP-Lite over IPv4: a second datagram protocol (number 136) that shares every UDP path and
// differs only in its socket record, its table and counters, and the partial checksum coverage
// its sockets may ask for.
#include <net/udplite.h>
#include "udp_impl.h"
#include <net/ip.h>
#include <net/protocol.h>
#include <net/inet_common.h>
#include <net/sock.h>
#include <norvo/socket.h>
#include <norvo/uio.h>
#include <norvo/in.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/slab.h>

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;

	(void)offset;
	(void)odd;
	(void)skb;
	return copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(udplite_getfrag);

int udplite_sk_init(struct sock *sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}
EXPORT_SYMBOL_GPL(udplite_sk_init);

static const struct net_protocol udplite_protocol = {
	.early_demux = NULL,
	.handler = udplite_rcv,
	.err_handler = udplite_err,
	.no_policy = 1,
	.netns_ok = 1,
};

// UDP-Lite does no memory accounting and has no receive-flow release step; unlike the plain
// description it does re-index on connect and disconnect (rehash), so that a socket whose bound
// address changes is found through the address-and-port index on busy ports as UDP's are.
struct proto udplite_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.backlog_rcv = udp_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.clear_sk = sk_prot_clear_portaddr_nulls,
	.obj_size = sizeof(struct udp_sock),
	.slab_flags = SLAB_DESTROY_BY_RCU,
	.h = { .udp_table = &udplite_table },
	.owner = NULL,
	.name = "UDP-Lite",
};
EXPORT_SYMBOL(udplite_prot);

static struct inet_protosw udplite4_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

void __init udplite4_register(void)
{
	udp_table_init(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;

	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;

	inet_register_protosw(&udplite4_protosw);

	if (register_pernet_subsys(&udplite4_net_ops))
		pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
	return;

out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}
