// Raw IPv4 sockets: the table of raw sockets by protocol, shared in shape with IPv6 raw
// sockets, and what IP input and ICMP call to hand packets and errors to them.
//
// The table's chains are written under its lock with bottom halves off (hash, unhash) and read
// under the same lock taken for reading, in softirq context by input and ICMP error delivery
// and by the /proc/net/raw iterator; every socket on a chain holds a reference the chain owns.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/spinlock.h>
#include <norvo/seq_file_net.h>
#include <net/icmp.h>
#include <norvo/icmp.h>
#include <net/inet_sock.h>

struct sk_buff;
struct net;
struct inode;
struct file;
struct seq_file;
struct seq_operations;

#define RAW_HTABLE_SIZE 256

struct raw_hashinfo {
	rwlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

struct raw_sock {
	struct inet_sock inet; // must stay first
	struct icmp_filter filter;
	u32 ipmr_table;
};

static inline struct raw_sock *raw_sk(const struct sock *sk)
{
	return (struct raw_sock *)sk;
}

// A send with a kernel-built header: the ICMP type and code are read ahead from the message
// (for the flow key) and later handed back to the copier ahead of the rest of the message.
struct raw_frag_vec {
	struct msghdr *msg;
	union {
		struct icmphdr icmph;
		char c[1];
	} hdr;
	int hlen;
};

// The /proc/net/raw iterator's state (the IPv6 table passes its own hashinfo).
struct raw_iter_state {
	struct seq_net_private p;
	int bucket;
	struct raw_hashinfo *h;
};

extern "C" {
extern struct proto raw_prot;
extern struct raw_hashinfo raw_v4_hashinfo;

// Offer a locally delivered packet to every raw socket of its protocol; 1 when at least one
// socket matched. The packet stays the caller's.
int raw_local_deliver(struct sk_buff *skb, int protocol);
// Hand an ICMP error to the raw sockets matching the quoted packet; skb->data is at the quoted
// IP header, the ICMP header is the transport header.
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
// Consumes skb; 1 only when the input policy refused it.
int raw_rcv(struct sock *sk, struct sk_buff *skb);
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num,
			     __be32 raddr, __be32 laddr, int dif);

void raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);

int raw_seq_open(struct inode *ino, struct file *file, struct raw_hashinfo *h,
		 const struct seq_operations *ops);
void *raw_seq_start(struct seq_file *seq, loff_t *pos);
void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(struct seq_file *seq, void *v);

int raw_proc_init(void);
void raw_proc_exit(void);
}
