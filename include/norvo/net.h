// User-visible sockets: the socket object that pairs with a sockfs inode, the family operation
// tables, the family registry and the calls other subsystems use to drive a socket from inside
// the kernel.
//
// socket.flags changes only with atomic bit operations: softirq callbacks set and clear bits
// beside the system calls. The family registry is written under net_family_lock and read under
// RCU.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/wait.h>
#include <norvo/socket.h>
#include <norvo/fcntl.h>

struct poll_table_struct;
struct pipe_inode_info;
struct inode;
struct file;
struct net;
struct sock;
struct page;
struct module;
struct vm_area_struct;
struct fasync_struct;
struct seq_file;
struct ratelimit_state;

// Bits of socket.flags.
#define SOCK_ASYNC_NOSPACE 0
#define SOCK_ASYNC_WAITDATA 1
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
#define SOCK_EXTERNALLY_ALLOCATED 5

// The largest family number plus one.
#define NPROTO AF_MAX

enum sock_type {
	SOCK_STREAM = 1,
	SOCK_DGRAM = 2,
	SOCK_RAW = 3,
	SOCK_RDM = 4,
	SOCK_SEQPACKET = 5,
	SOCK_DCCP = 6,
	SOCK_PACKET = 10,
};

#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf

// Flags that ride on the type argument of socket, socketpair and accept4.
#define SOCK_CLOEXEC O_CLOEXEC
#define SOCK_NONBLOCK O_NONBLOCK

typedef enum {
	SS_FREE = 0,
	SS_UNCONNECTED = 1,
	SS_CONNECTING = 2,
	SS_CONNECTED = 3,
	SS_DISCONNECTING = 4,
} socket_state;

// shutdown's how.
enum sock_shutdown_cmd {
	SHUT_RD = 0,
	SHUT_WR = 1,
	SHUT_RDWR = 2,
};

// Freed one grace period after the inode: pollers may still be on the queue under RCU.
struct socket_wq {
	wait_queue_head_t wait;
	struct fasync_struct *fasync_list;
	struct rcu_head rcu;
};

struct proto_ops;

struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct socket_wq *wq; // (r) RCU; freed a grace period after the inode (at once with one CPU)
	struct file *file; // set once when the file is made
	struct sock *sk;
	const struct proto_ops *ops; // NULL after release
};

struct proto_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock,
			     struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	int (*setsockopt)(struct socket *sock, int level, int optname, char __user *optval,
			  unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval,
			  int __user *optlen);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size,
			    int flags);
	ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
			       size_t len, unsigned int flags);
	int (*set_peek_off)(struct sock *sk, int val);
};

struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
	struct module *owner;
};

extern "C" {
extern const struct file_operations socket_file_ops;

int sock_wake_async(struct socket *sock, int how, int band);
int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
int __sock_create(struct net *net, int family, int type, int proto, struct socket **res,
		  int kern);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
int sock_sendmsg(struct socket *sock, struct msghdr *msg);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
int sock_map_fd(struct socket *sock, int flags);
struct socket *sockfd_lookup(int fd, int *err);
struct socket *sock_from_file(struct file *file, int *err);
int net_ratelimit(void);
extern struct ratelimit_state net_ratelimit_state;
__be32 in_aton(const char *str);
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
// Random bytes for a hash secret, drawn on first use only; callers test `once_key` inline first
// and call here while it is on.
struct static_key;
bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key);

// A transport checksum field kept right when an address in the headers changes.
struct sk_buff;
void inet_proto_csum_replace4(u16 *sum, struct sk_buff *skb, __be32 from, __be32 to,
			      bool pseudohdr);
void inet_proto_csum_replace16(u16 *sum, struct sk_buff *skb, const __be32 *from,
			       const __be32 *to, bool pseudohdr);

// Sockets counted over every CPU, and their line in the IPv4 statistics file.
int sock_inuse_total(void);
void socket_seq_show(struct seq_file *seq);

// The message calls for callers that looked up nothing yet.
struct user_msghdr;
struct mmsghdr;
struct timespec;
long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct timespec *timeout);
// read(2) and write(2) of one buffer on a socket's file, at the file's own position.
ssize_t sock_read_plain(struct file *file, char __user *buf, size_t len);
ssize_t sock_write_plain(struct file *file, const char __user *buf, size_t len);

// Tunables of the receive path (net.core); the device core reads them.
extern int weight_p;
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int netdev_budget;
extern int net_msg_warn;
extern int netdev_flow_limit_table_len;
extern u8 netdev_rss_key[52];
struct rps_sock_flow_table;
extern struct rps_sock_flow_table *rps_sock_flow_table;
extern u32 rps_cpu_mask;
extern int rps_needed;
// Nonzero while steering is on (rps_needed) or the backlog limit is below two packets: either
// keeps a packet that loopback hands back on the backlog's path, and the hand-off tests both in
// one read. Whoever changes rps_needed or netdev_max_backlog calls netif_rx_queue_only_update
// after the change.
extern int netif_rx_queue_only;
void netif_rx_queue_only_update(void);

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num,
		   size_t len, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval,
		      unsigned int optlen);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
int kernel_sock_shutdown(struct socket *sock, enum sock_shutdown_cmd how);

void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *));
void vlan_ioctl_set(int (*hook)(struct net *, void __user *arg));
void dlci_ioctl_set(int (*hook)(unsigned int, void __user *));

// The operations a family leaves to the generic answers.
int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *);
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size,
			 int flags);
}

// The module a missing family is requested as.
#define MODULE_ALIAS_NETPROTO(proto) MODULE_ALIAS("net-pf-" __stringify(proto))
