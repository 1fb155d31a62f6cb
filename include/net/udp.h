// UDP and UDP-Lite over IPv4: the socket record, the two-index socket tables, the receive-path
// control block and the operations the socket family and the other IPv4 layers call.
//
// Tables: a primary index by local port and a secondary index by local address and port, both
// arrays of udp_hslot in one allocation. Writers hold the primary slot lock (bottom halves off)
// and, nested inside it, the secondary one; lookups walk the nulls chains under RCU alone.
#pragma once
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <norvo/list_nulls.h>
#include <norvo/spinlock.h>
#include <norvo/udp.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/jump_label.h>

struct file;
struct file_operations;
struct poll_table_struct;
struct net_protocol;

// The per-packet state of the receive path, in the buffer's control area.
struct udp_skb_cb {
	union {
		struct inet_skb_parm h4;
	} header;
	__u16 cscov; // bytes covered by the checksum
	__u8 partial_cov; // the coverage is shorter than the datagram
};
#define UDP_SKB_CB(__skb) ((struct udp_skb_cb *)((__skb)->cb))
static_assert(sizeof(struct udp_skb_cb) <= PKTINFO_SKB_CB_OFFSET);

// One chain of a table; its end marker carries the slot number.
struct udp_hslot {
	struct hlist_nulls_head head;
	int count;
	spinlock_t lock;
} __attribute__((aligned(2 * sizeof(long))));

struct udp_table {
	struct udp_hslot *hash; // primary: by local port
	struct udp_hslot *hash2; // secondary: by local address and port (the same allocation)
	unsigned int mask;
	unsigned int log;
};

#define UDP_HTABLE_SIZE_MIN 256
#define UDP_HTABLE_SIZE_MAX 65536
// Above this many sockets in a primary chain the secondary index is worth using.
#define UDP_HSLOT_SCAN_MAX 10

static inline struct udp_hslot *udp_hashslot(struct udp_table *table, struct net *net,
					     unsigned int num)
{
	return &table->hash[(num + net_hash_mix(net)) & table->mask];
}

static inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

// What an unconnected send's flow is built from beyond the socket's fixed protocol.
struct udp_route_key {
	int oif;
	__u32 mark;
	__u32 tos_flags;
	__be32 daddr;
	__be32 saddr;
	__u32 ports;
};

struct udp_sock {
	struct inet_sock inet; // must stay first
#define udp_port_hash inet.sk.__sk_common.skc_u16hashes[0]
#define udp_portaddr_hash inet.sk.__sk_common.skc_u16hashes[1]
#define udp_portaddr_node inet.sk.__sk_common.skc_portaddr_node
	int pending; // 0, or AF_INET while frames are corked
	unsigned int corkflag;
	__u8 encap_type;
	unsigned char no_check6_tx : 1, no_check6_rx : 1;
	__u16 len; // bytes corked so far, header included
	__u16 pcslen; // UDP-Lite send coverage
	__u16 pcrlen; // UDP-Lite minimum receive coverage
#define UDPLITE_BIT 0x1 // the socket is UDP-Lite
#define UDPLITE_SEND_CC 0x2 // send coverage set
#define UDPLITE_RECV_CC 0x4 // receive coverage set
	__u8 pcflag;
	__u8 unused[3];
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*encap_destroy)(struct sock *sk);
	// The local route of the last unconnected IPv4 send (a reference), the inputs of the flow
	// it was looked up with and the flow as the lookup completed it: a run of datagrams to one
	// local destination checks the route instead of looking it up each time. Under
	// sk_dst_lock.
	struct dst_entry *out_dst;
	struct udp_route_key out_key;
	struct flowi4 out_fl;
};

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
	return (struct udp_sock *)sk;
}


#define IS_UDPLITE(__sk) (udp_sk(__sk)->pcflag)

// A /proc/net file of one table.
struct udp_seq_afinfo {
	const char *name;
	unsigned short family;
	struct udp_table *udp_table;
	const struct file_operations *seq_fops;
	struct seq_operations seq_ops;
};

struct udp_iter_state {
	struct seq_net_private p;
	unsigned short family;
	int bucket;
	struct udp_table *udp_table;
};

extern "C" {
extern struct proto udp_prot;
extern struct udp_table udp_table;
extern const struct net_protocol udp_protocol;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

// ---- tables and port binding ----
void udp_init(void);
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			       __be16 dport, int dif, struct udp_table *udptable);

// ---- /proc/net/udp and /proc/net/udplite ----
int udp4_proc_init(void);
void udp4_proc_exit(void);

// ---- receive path ----
int udp_rcv(struct sk_buff *skb);
void udp_err(struct sk_buff *skb, u32 info);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// The transport's receive call of udp_prot and udplite_prot, and the same read as the socket
// layer's datagram calls make it for an IPv4 socket of udp_prot (not UDP-Lite's), when `flags`
// holds neither MSG_PEEK nor MSG_ERRQUEUE: inet_recvmsg's step included, for as many bytes as
// the message's cursor holds, the wait flag still in `flags` and the name's length stored in
// the message on success.
int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		int *addr_len);
int udp_recvmsg_plain(struct sock *sk, struct msghdr *msg, int flags);

// ---- disconnecting (udp_send.cc), connecting (datagram.cc) ----
int udp_disconnect(struct sock *sk, int flags);
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);

// ---- the datagram calls' send (udp_send.cc) ----
// send and sendto on an IPv4 socket of udp_prot that has its port, for a user buffer of `len`
// bytes (at most MAX_RW_COUNT) whose range the caller checked against a user address limit:
// udp_sendmsg's result for the message the socket layer would build of these words. `usin`:
// the kernel's copy of an address of at least sizeof(struct sockaddr_in) bytes, or NULL for
// none; `flags` with MSG_DONTWAIT for a non-blocking file.
int udp_sendto_plain(struct sock *sk, void __user *buf, size_t len, unsigned int flags,
		     const struct sockaddr_in *usin);
}
