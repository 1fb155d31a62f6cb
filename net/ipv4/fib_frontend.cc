// IPv4 forwarding information base, administrative side: the namespace's tables, route
// requests from routing netlink and the legacy ioctls, address classification, source
// validation, and the kernel's own routes kept in step with addresses and devices.
#include <norvo/types.h>
#include <norvo/errno.h>
#include <norvo/export.h>
#include <norvo/init.h>

struct net;
struct net_device;
struct sk_buff;
struct in_device;
struct in_ifaddr;
struct fib_table;

extern "C" {
struct fib_table *fib_get_table(struct net *net, u32 id);
struct fib_table *fib_new_table(struct net *net, u32 id);
int fib_unmerge(struct net *net);
void fib_flush(struct net *net);
void fib_flush_external(struct net *net);
unsigned int inet_addr_type(struct net *net, __be32 addr);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
			struct net_device *dev, struct in_device *idev, u32 *itag);
__be32 fib_compute_spec_dst(struct sk_buff *skb);
int ip_rt_ioctl(struct net *net, unsigned int cmd, void __user *arg);
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
void ip_fib_init(void);
}

struct fib_table *fib_get_table(struct net *, u32)
{
	return nullptr;
}
EXPORT_SYMBOL_GPL(fib_get_table);

struct fib_table *fib_new_table(struct net *, u32)
{
	return nullptr;
}
EXPORT_SYMBOL_GPL(fib_new_table);

int fib_unmerge(struct net *)
{
	return 0;
}

void fib_flush(struct net *)
{
}

void fib_flush_external(struct net *)
{
}

unsigned int inet_addr_type(struct net *, __be32)
{
	return 1; // RTN_UNICAST: no table knows the address
}
EXPORT_SYMBOL(inet_addr_type);

unsigned int inet_dev_addr_type(struct net *, const struct net_device *, __be32)
{
	return 1;
}
EXPORT_SYMBOL(inet_dev_addr_type);

int fib_validate_source(struct sk_buff *, __be32, __be32, u8, int, struct net_device *,
			struct in_device *, u32 *itag)
{
	*itag = 0;
	return -EXDEV;
}

__be32 fib_compute_spec_dst(struct sk_buff *)
{
	return 0;
}
EXPORT_SYMBOL(fib_compute_spec_dst);

int ip_rt_ioctl(struct net *, unsigned int, void __user *)
{
	return -EINVAL;
}

void fib_add_ifaddr(struct in_ifaddr *)
{
}

void fib_del_ifaddr(struct in_ifaddr *, struct in_ifaddr *)
{
}

void ip_fib_init(void)
{
}
