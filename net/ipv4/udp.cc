// STAND-IN: UDP over IPv4 keeps its socket tables (port binding, lookups), the receive and send
// paths, its socket options and its start-up sizing here. Until they are built only what lets
// an AF_INET datagram socket exist is here: creation, close, disconnect and the interface and
// route ioctls that the family answers. Binding a port, sending and receiving are refused:
// there is no table to hold a port and no path to carry a datagram.
#include <net/udp.h>
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/tcp_states.h>
#include <norvo/mm.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

long sysctl_udp_mem[3];
EXPORT_SYMBOL(sysctl_udp_mem);
int sysctl_udp_rmem_min;
EXPORT_SYMBOL(sysctl_udp_rmem_min);
int sysctl_udp_wmem_min;
EXPORT_SYMBOL(sysctl_udp_wmem_min);

static void udp_lib_unhash(struct sock *sk)
{
	(void)sk;
}

static int udp_lib_get_port(struct sock *sk, unsigned short snum)
{
	(void)sk;
	(void)snum;
	return 1; // no table: every port counts as taken
}

static int udp_connect_refused(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	(void)sk;
	(void)uaddr;
	(void)addr_len;
	return -EOPNOTSUPP;
}

static int udp_sendmsg_refused(struct sock *sk, struct msghdr *msg, size_t len)
{
	(void)sk;
	(void)msg;
	(void)len;
	return -EOPNOTSUPP;
}

static int udp_recvmsg_refused(struct sock *sk, struct msghdr *msg, size_t len, int noblock,
			       int flags, int *addr_len)
{
	(void)sk;
	(void)msg;
	(void)len;
	(void)noblock;
	(void)flags;
	(void)addr_len;
	return -EOPNOTSUPP;
}

static int udp_queue_rcv_refused(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	kfree_skb(skb);
	return NET_RX_DROP;
}

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	return datagram_poll(file, sock, wait);
}
EXPORT_SYMBOL(udp_poll);

struct proto udp_prot = {
	.close = udp_lib_close,
	.connect = udp_connect_refused,
	.disconnect = udp_disconnect,
	.sendmsg = udp_sendmsg_refused,
	.recvmsg = udp_recvmsg_refused,
	.backlog_rcv = udp_queue_rcv_refused,
	.unhash = udp_lib_unhash,
	.get_port = udp_lib_get_port,
	.memory_allocated = NULL,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	// Without a send path an automatic port would only be refused; the send's own answer
	// is the clearer one.
	.no_autobind = true,
	.obj_size = sizeof(struct udp_sock),
	.owner = NULL,
	.name = "UDP",
};
EXPORT_SYMBOL(udp_prot);

// The memory limits scale with the buffer memory: an eighth of it at most, never below 128
// pages; pressure starts at three quarters of that.
void __init udp_init(void)
{
	unsigned long limit = nr_free_buffer_pages() / 8;

	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = (long)(limit / 4 * 3);
	sysctl_udp_mem[1] = (long)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}
