// Netlink: the wire format user space sees (address, message header, error message, ring frames,
// option and unit numbers) and the kernel interface of the netlink family (kernel sockets,
// unicast and multicast delivery, request splitting and acknowledgements, dumps, privilege
// checks of senders).
//
// Everything above "kernel interface" crosses the user-kernel boundary: sizes and offsets are
// external and checked. Message and attribute builders over socket buffers are in
// <net/netlink.h>.
#pragma once
#include <norvo/types.h>
#include <norvo/kernel.h>
#include <norvo/uidgid.h>
#include <norvo/list.h>
#include <net/scm.h>

// ---- units ----
#define NETLINK_ROUTE 0
#define NETLINK_UNUSED 1
#define NETLINK_USERSOCK 2
#define NETLINK_FIREWALL 3
#define NETLINK_SOCK_DIAG 4
#define NETLINK_NFLOG 5
#define NETLINK_XFRM 6
#define NETLINK_SELINUX 7
#define NETLINK_ISCSI 8
#define NETLINK_AUDIT 9
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_CONNECTOR 11
#define NETLINK_NETFILTER 12
#define NETLINK_IP6_FW 13
#define NETLINK_DNRTMSG 14
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define NETLINK_SCSITRANSPORT 18
#define NETLINK_ECRYPTFS 19
#define NETLINK_RDMA 20
#define NETLINK_CRYPTO 21
#define MAX_LINKS 32

// ---- address ----
struct sockaddr_nl {
	u16 nl_family; // AF_NETLINK
	u16 nl_pad;
	u32 nl_pid;
	u32 nl_groups;
};
static_assert(sizeof(struct sockaddr_nl) == 12);
static_assert(__builtin_offsetof(struct sockaddr_nl, nl_pid) == 4);
static_assert(__builtin_offsetof(struct sockaddr_nl, nl_groups) == 8);

// ---- message header ----
struct nlmsghdr {
	u32 nlmsg_len; // header included
	u16 nlmsg_type;
	u16 nlmsg_flags;
	u32 nlmsg_seq;
	u32 nlmsg_pid; // sender port id
};
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_type) == 4);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_seq) == 8);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_pid) == 12);

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_DUMP_INTR 0x10
// Modifiers of a get request.
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
// Modifiers of a new request.
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)nlh) + NLMSG_LENGTH(0)))

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

struct nlmsgerr {
	int error;
	struct nlmsghdr msg; // the offending request's header (and, for an error, its payload)
};
static_assert(sizeof(struct nlmsgerr) == 20);

// ---- socket options (level SOL_NETLINK) ----
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_RX_RING 6
#define NETLINK_TX_RING 7

struct nl_pktinfo {
	u32 group;
};

// ---- memory-mapped rings ----
struct nl_mmap_req {
	unsigned int nm_block_size;
	unsigned int nm_block_nr;
	unsigned int nm_frame_size;
	unsigned int nm_frame_nr;
};
static_assert(sizeof(struct nl_mmap_req) == 16);

struct nl_mmap_hdr {
	unsigned int nm_status;
	unsigned int nm_len;
	u32 nm_group;
	u32 nm_pid;
	u32 nm_uid;
	u32 nm_gid;
};
static_assert(sizeof(struct nl_mmap_hdr) == 24);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_uid) == 16);

enum nl_mmap_status {
	NL_MMAP_STATUS_UNUSED = 0,
	NL_MMAP_STATUS_RESERVED = 1,
	NL_MMAP_STATUS_VALID = 2,
	NL_MMAP_STATUS_COPY = 3,
	NL_MMAP_STATUS_SKIP = 4,
};

#define NL_MMAP_MSG_ALIGNMENT NLMSG_ALIGNTO
#define NL_MMAP_HDRLEN ((unsigned int)sizeof(struct nl_mmap_hdr))

#define NETLINK_UNCONNECTED 0
#define NETLINK_CONNECTED 1

// Hardware type of a netlink monitoring device.
#define ARPHRD_NETLINK 824

// ---- kernel interface ----
struct sock;
struct sk_buff;
struct net;
struct module;
struct mutex;
struct file;
struct user_namespace;
struct notifier_block;
struct net_device;

enum {
	NETLINK_SKB_MMAPED = 0x1,
	NETLINK_SKB_TX = 0x2,
	NETLINK_SKB_DELIVERED = 0x4,
	NETLINK_SKB_DST = 0x8,
};

struct netlink_skb_parms {
	struct scm_creds creds;
	u32 portid;
	u32 dst_group;
	u32 flags;
	struct sock *sk;
};

struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	bool (*compare)(struct net *net, struct sock *sk);
};

// Unit flags.
#define NL_CFG_F_NONROOT_RECV (1 << 0)
#define NL_CFG_F_NONROOT_SEND (1 << 1)

struct netlink_notify {
	struct net *net;
	u32 portid;
	int protocol;
};

#define NETLINK_URELEASE 0x0001

struct netlink_callback {
	struct sk_buff *skb;
	const struct nlmsghdr *nlh;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	u16 family;
	u16 min_dump_alloc;
	unsigned int prev_seq, seq;
	long args[6];
};

struct netlink_dump_control {
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	u16 min_dump_alloc;
};

struct netlink_tap {
	struct net_device *dev;
	struct module *module;
	struct list_head list;
};

// The data area of a buffer that fits one page: what a dump step and a generic reply ask for.
#define NLMSG_GOODSIZE 3904UL
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

extern "C" {
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
		      gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			       gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
			       void *filter_data);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group,
		 int report, gfp_t flags);
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len,
			     int flags);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);
struct sock *netlink_getsockbyfilp(struct file *filp);
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_table_grab(void);
void netlink_table_ungrab(void);
struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid,
				  gfp_t gfp_mask);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);
int netlink_add_tap(struct netlink_tap *nt);
int netlink_remove_tap(struct netlink_tap *nt);
}

static inline struct sock *netlink_kernel_create(struct net *net, int unit,
						 struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb,
				     const struct nlmsghdr *nlh,
				     struct netlink_dump_control *control)
{
	return __netlink_dump_start(ssk, skb, nlh, control);
}
