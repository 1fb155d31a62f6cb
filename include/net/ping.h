// Ping sockets: SOCK_DGRAM sockets of protocol ICMP (and ICMPv6) that let a permitted user send
// echo requests and read the matching replies and errors. The local port number is the echo
// identifier; the table below maps (identifier, namespace) to sockets.
//
// ping_table.lock is taken for writing (bottom halves off) to bind and unhash, for reading by
// reply and error lookup and by /proc/net/icmp.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/rwlock.h>
#include <norvo/icmp.h>
#include <norvo/in6.h>
#include <norvo/socket.h>
#include <norvo/checksum.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>

struct sock;
struct sk_buff;
struct msghdr;
struct sockaddr;
struct net;
struct net_device;
struct proto;
struct file_operations;

#define PING_HTABLE_SIZE 64
#define PING_HTABLE_MASK (PING_HTABLE_SIZE - 1)

// Compatibility of the (hashed) identifier with the inet socket's port fields.
#define ping_portaddr_for_each_entry(__sk, list) hlist_for_each_entry(__sk, list, sk_node)

struct ping_table {
	struct hlist_head hash[PING_HTABLE_SIZE];
	rwlock_t lock;
};

// The request a sendmsg is building: the header to send and the running payload checksum.
struct pingfakehdr {
	struct icmphdr icmph;
	struct msghdr *msg;
	sa_family_t family;
	__wsum wcheck;
};

// The IPv6 side's steps, filled by its start-up; only AF_INET6 sockets call through them.
struct pingv6_ops {
	int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
	void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct msghdr *msg,
					     struct sk_buff *skb);
	void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct msghdr *msg,
					       struct sk_buff *skb);
	int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
	void (*ipv6_icmp_error)(struct sock *sk, struct sk_buff *skb, int err, __be16 port,
				u32 info, u8 *payload);
	int (*ipv6_chk_addr)(struct net *net, const struct in6_addr *addr,
			     const struct net_device *dev, int strict);
};

struct ping_iter_state {
	struct seq_net_private p; // the namespace of the reader
	int bucket;
	sa_family_t family;
};

struct ping_seq_afinfo {
	const char *name;
	sa_family_t family;
	const struct file_operations *seq_fops;
	struct seq_operations seq_ops;
};

extern "C" {
extern struct proto ping_prot;
extern struct pingv6_ops pingv6_ops;
extern struct ping_seq_afinfo ping_v4_seq_afinfo;

int ping_init_sock(struct sock *sk);
int ping_get_port(struct sock *sk, unsigned short ident);
void ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ping_close(struct sock *sk, long timeout);

int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph,
			size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		 int *addr_len);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);

// From ICMP input: an echo reply (true when a socket took a copy) and an error quoting an
// echo request whose ICMP header sits at offset in skb->data.
bool ping_rcv(struct sk_buff *skb);
void ping_err(struct sk_buff *skb, int offset, u32 info);

int ping_proc_register(struct net *net, struct ping_seq_afinfo *afinfo);
void ping_proc_unregister(struct net *net, struct ping_seq_afinfo *afinfo);
void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);
int ping_seq_open(struct inode *inode, struct file *file);

// Start-up, from AF_INET start-up: the table, then the proc file of each namespace.
void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);
}
