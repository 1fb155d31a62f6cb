// Socket diagnostics core (netlink unit 4): the per-family dumper registry, the compatibility
// hook for the older TCP and DCCP requests, the per-namespace kernel socket, and the cookie,
// memory and filter helpers dumpers report with.
//
// sock_diag_mutex serialises requests; sock_diag_table_mutex guards the registry and is held
// while a dumper runs, so its module cannot be unregistered in the middle of a request. Module
// loading happens outside the table mutex.
#include <net/sock_diag.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/init.h>
#include <norvo/mutex.h>
#include <norvo/socket.h>
#include <norvo/umh.h>
#include <norvo/filter.h>
#include <norvo/bpf.h>

extern "C" {

static const struct sock_diag_handler *sock_diag_handlers[SOCK_DIAG_FAMILY_MAX + 1];
static int (*inet_rcv_compat)(struct sk_buff *skb, struct nlmsghdr *nlh);
static DEFINE_MUTEX(sock_diag_table_mutex);
static DEFINE_MUTEX(sock_diag_mutex);

// The 64-bit counters change with one eight-byte compare-and-exchange. *old is updated to the
// value found; true when the exchange happened.
static bool cookie_cmpxchg(atomic64_t *v, u64 *old, u64 new_word)
{
	bool ok;

	asm volatile("lock; cmpxchg8b %1"
		     : "=@ccz"(ok), "+m"(v->counter), "+A"(*old)
		     : "b"((u32)new_word), "c"((u32)(new_word >> 32))
		     : "memory");
	return ok;
}

// A compare-and-exchange of 0 with 0 reads the counter whole, without tearing.
static u64 cookie_read(atomic64_t *v)
{
	u64 val = 0;

	cookie_cmpxchg(v, &val, 0);
	return val;
}

static u64 cookie_inc_return(atomic64_t *v)
{
	u64 old = cookie_read(v);

	while (!cookie_cmpxchg(v, &old, old + 1))
		;
	return old + 1;
}

u64 sock_gen_cookie(struct sock *sk)
{
	for (;;) {
		u64 res = cookie_read(&sk->sk_cookie);
		u64 expected = 0;

		if (res)
			return res;
		res = cookie_inc_return(&sock_net(sk)->cookie_gen);
		// Another CPU may have given the socket its cookie meanwhile: the next read sees it.
		cookie_cmpxchg(&sk->sk_cookie, &expected, res);
	}
}

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
	u64 res;

	if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
		return 0;
	res = sock_gen_cookie(sk);
	if ((u32)res != cookie[0] || (u32)(res >> 32) != cookie[1])
		return -ESTALE;
	return 0;
}

void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
	u64 res = sock_gen_cookie(sk);

	cookie[0] = (u32)res;
	cookie[1] = (u32)(res >> 32);
}

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
	u32 mem[SK_MEMINFO_VARS];

	mem[SK_MEMINFO_RMEM_ALLOC] = sk_rmem_alloc_get(sk);
	mem[SK_MEMINFO_RCVBUF] = sk->sk_rcvbuf;
	mem[SK_MEMINFO_WMEM_ALLOC] = sk_wmem_alloc_get(sk);
	mem[SK_MEMINFO_SNDBUF] = sk->sk_sndbuf;
	mem[SK_MEMINFO_FWD_ALLOC] = sk->sk_forward_alloc;
	mem[SK_MEMINFO_WMEM_QUEUED] = sk->sk_wmem_queued;
	mem[SK_MEMINFO_OPTMEM] = atomic_read(&sk->sk_omem_alloc);
	mem[SK_MEMINFO_BACKLOG] = sk->sk_backlog.len;
	return nla_put(skb, attrtype, sizeof(mem), mem);
}

// Only a filter attached from user space keeps the classic program it was made from.
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb,
			     int attrtype)
{
	struct sock_fprog_kern *fprog;
	struct sk_filter *filter;
	struct nlattr *attr;
	unsigned int flen;
	int err = 0;

	if (!may_report_filterinfo) {
		nla_reserve(skb, attrtype, 0);
		return 0;
	}
	rcu_read_lock();
	filter = rcu_dereference(sk->sk_filter);
	if (!filter)
		goto out;
	fprog = filter->prog->orig_prog;
	if (!fprog)
		goto out;
	flen = fprog->len * sizeof(struct sock_filter);
	attr = nla_reserve(skb, attrtype, (int)flen);
	if (!attr) {
		err = -EMSGSIZE;
		goto out;
	}
	memcpy(nla_data(attr), fprog->filter, flen);
out:
	rcu_read_unlock();
	return err;
}

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	mutex_lock(&sock_diag_table_mutex);
	inet_rcv_compat = fn;
	mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	mutex_lock(&sock_diag_table_mutex);
	inet_rcv_compat = nullptr;
	mutex_unlock(&sock_diag_table_mutex);
	(void)fn;
}

int sock_diag_register(const struct sock_diag_handler *hndl)
{
	int err = 0;

	if (hndl->family > SOCK_DIAG_FAMILY_MAX)
		return -EINVAL;

	mutex_lock(&sock_diag_table_mutex);
	if (sock_diag_handlers[hndl->family])
		err = -EBUSY;
	else
		sock_diag_handlers[hndl->family] = hndl;
	mutex_unlock(&sock_diag_table_mutex);
	return err;
}

void sock_diag_unregister(const struct sock_diag_handler *hnld)
{
	int family = hnld->family;

	if (family > SOCK_DIAG_FAMILY_MAX)
		return;

	mutex_lock(&sock_diag_table_mutex);
	BUG_ON(sock_diag_handlers[family] != hnld);
	sock_diag_handlers[family] = nullptr;
	mutex_unlock(&sock_diag_table_mutex);
}

static int __sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	int err;
	struct sock_diag_req *req = (struct sock_diag_req *)nlmsg_data(nlh);
	const struct sock_diag_handler *hndl;

	if (nlmsg_len(nlh) < (int)sizeof(*req))
		return -EINVAL;
	if (req->sdiag_family > SOCK_DIAG_FAMILY_MAX)
		return -EINVAL;

	if (sock_diag_handlers[req->sdiag_family] == nullptr)
		request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG,
			       req->sdiag_family);

	mutex_lock(&sock_diag_table_mutex);
	hndl = sock_diag_handlers[req->sdiag_family];
	if (hndl == nullptr)
		err = -ENOENT;
	else
		err = hndl->dump(skb, nlh);
	mutex_unlock(&sock_diag_table_mutex);
	return err;
}

static int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	int ret;

	switch (nlh->nlmsg_type) {
	case TCPDIAG_GETSOCK:
	case DCCPDIAG_GETSOCK:
		if (inet_rcv_compat == nullptr)
			request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG,
				       AF_INET);

		mutex_lock(&sock_diag_table_mutex);
		if (inet_rcv_compat != nullptr)
			ret = inet_rcv_compat(skb, nlh);
		else
			ret = -EOPNOTSUPP;
		mutex_unlock(&sock_diag_table_mutex);
		return ret;
	case SOCK_DIAG_BY_FAMILY:
		return __sock_diag_rcv_msg(skb, nlh);
	default:
		return -EINVAL;
	}
}

static void sock_diag_rcv(struct sk_buff *skb)
{
	mutex_lock(&sock_diag_mutex);
	netlink_rcv_skb(skb, &sock_diag_rcv_msg);
	mutex_unlock(&sock_diag_mutex);
}

static int diag_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.input = sock_diag_rcv,
	};

	net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
	return net->diag_nlsk == nullptr ? -ENOMEM : 0;
}

static void diag_net_exit(struct net *net)
{
	netlink_kernel_release(net->diag_nlsk);
	net->diag_nlsk = nullptr;
}

static struct pernet_operations diag_net_ops = {
	.init = diag_net_init,
	.exit = diag_net_exit,
};

static int __init sock_diag_init(void)
{
	return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);

} // extern "C"
