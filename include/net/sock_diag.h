// Socket diagnostics (netlink unit 4): the per-address-family registry of dumpers and the
// helpers they use to report cookies, memory use and attached filters.
//
// The registry is protected by sock_diag_table_mutex, which is also held while a dumper runs so
// that its module cannot leave in the middle of a request.
#pragma once
#include <net/netlink.h>

#define SOCK_DIAG_BY_FAMILY 20
// The older TCP and DCCP request types, served through the compatibility hook.
#define TCPDIAG_GETSOCK 18
#define DCCPDIAG_GETSOCK 19

#define SOCK_DIAG_FAMILY_MAX 40 // AF_MAX - 1

struct sock_diag_req {
	u8 sdiag_family;
	u8 sdiag_protocol;
};
static_assert(sizeof(struct sock_diag_req) == 2);

enum {
	SK_MEMINFO_RMEM_ALLOC = 0,
	SK_MEMINFO_RCVBUF = 1,
	SK_MEMINFO_WMEM_ALLOC = 2,
	SK_MEMINFO_SNDBUF = 3,
	SK_MEMINFO_FWD_ALLOC = 4,
	SK_MEMINFO_WMEM_QUEUED = 5,
	SK_MEMINFO_OPTMEM = 6,
	SK_MEMINFO_BACKLOG = 7,
	SK_MEMINFO_VARS = 8,
};

// Both cookie words set: the request names no socket cookie.
#define INET_DIAG_NOCOOKIE (~0U)

struct sock_diag_handler {
	u8 family;
	int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

struct sock;

extern "C" {
int sock_diag_register(const struct sock_diag_handler *hndl);
void sock_diag_unregister(const struct sock_diag_handler *hndl);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
u64 sock_gen_cookie(struct sock *sk);
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype);
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb,
			     int attrtype);
}
