// Socket-option ranges that packet-filter modules claim per family; the IPv4 and IPv6 option
// handlers pass the numbers they do not know on to the range's owner.
//
// nf_sockopts is protected by nf_sockopt_mutex (process context only). A range's function runs
// outside the mutex, kept alive by a reference on its owner module.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/module.h>
#include <norvo/mutex.h>
#include <norvo/list.h>
#include <norvo/netfilter.h>

static DEFINE_MUTEX(nf_sockopt_mutex);
static LIST_HEAD(nf_sockopts);

// [a, b) and [c, d) share a number.
static bool nf_ranges_overlap(int a, int b, int c, int d)
{
	return b > c && a < d;
}

int nf_register_sockopt(struct nf_sockopt_ops *reg)
{
	struct nf_sockopt_ops *ops;
	int ret = 0;

	mutex_lock(&nf_sockopt_mutex);
	list_for_each_entry(ops, &nf_sockopts, list) {
		if (ops->pf == reg->pf &&
		    (nf_ranges_overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin,
				       reg->set_optmax) ||
		     nf_ranges_overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin,
				       reg->get_optmax))) {
			ret = -EBUSY;
			goto out;
		}
	}
	list_add(&reg->list, &nf_sockopts);
out:
	mutex_unlock(&nf_sockopt_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(struct nf_sockopt_ops *reg)
{
	mutex_lock(&nf_sockopt_mutex);
	list_del(&reg->list);
	mutex_unlock(&nf_sockopt_mutex);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

// The range of `pf` that claims `val`, with a reference on its owner; ERR_PTR(-ENOPROTOOPT)
// when none does or an owner is going away.
static struct nf_sockopt_ops *nf_sockopt_find(u8 pf, int val, bool get)
{
	struct nf_sockopt_ops *ops;

	mutex_lock(&nf_sockopt_mutex);
	list_for_each_entry(ops, &nf_sockopts, list) {
		if (ops->pf != pf)
			continue;
		if (!try_module_get(ops->owner))
			break;
		if (get) {
			if (val >= ops->get_optmin && val < ops->get_optmax && ops->get)
				goto out;
		} else {
			if (val >= ops->set_optmin && val < ops->set_optmax && ops->set)
				goto out;
		}
		module_put(ops->owner);
	}
	ops = (struct nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
out:
	mutex_unlock(&nf_sockopt_mutex);
	return ops;
}

int nf_setsockopt(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, false);
	int ret;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	ret = ops->set(sk, val, opt, len);
	module_put(ops->owner);
	return ret;
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, true);
	int ret;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	ret = ops->get(sk, val, opt, len);
	module_put(ops->owner);
	return ret;
}
EXPORT_SYMBOL(nf_getsockopt);
