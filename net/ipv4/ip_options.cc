// STAND-IN: IPv4 header options are parsed, checked, filled in, echoed and built here; not yet
// built, so every option area is refused.
#include <net/ip.h>
#include <norvo/errno.h>

int ip_options_compile(struct net *, struct ip_options *, struct sk_buff *)
{
	return -EINVAL;
}

int ip_options_rcv_srr(struct sk_buff *)
{
	return -EINVAL;
}

void ip_forward_options(struct sk_buff *) {}

void ip_options_build(struct sk_buff *, struct ip_options *, __be32, struct rtable *, int) {}

int __ip_options_echo(struct ip_options *dopt, struct sk_buff *, const struct ip_options *)
{
	__builtin_memset(dopt, 0, sizeof(*dopt));
	return 0;
}

void ip_options_fragment(struct sk_buff *) {}

void ip_options_undo(struct ip_options *) {}

int ip_options_get_finish(struct net *, struct ip_options_rcu **, struct ip_options_rcu *, int)
{
	return -EINVAL;
}

int ip_options_get(struct net *, struct ip_options_rcu **, unsigned char *, int)
{
	return -EINVAL;
}

int ip_options_get_from_user(struct net *, struct ip_options_rcu **, unsigned char __user *, int)
{
	return -EINVAL;
}
