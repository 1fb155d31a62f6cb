// Route information shared by routes with identical attributes, and its next hops.
#include <net/ip_fib.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include "fib_lookup.h"

struct fib_info *fib_create_info(struct fib_config *cfg)
{
	(void)cfg;
	return (struct fib_info *)ERR_PTR(-EINVAL);
}
void fib_release_info(struct fib_info *fi) { (void)fi; }
void free_fib_info(struct fib_info *fi) { (void)fi; }
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi) { (void)cfg; (void)fi; return 1; }
int ip_fib_check_default(__be32 gw, struct net_device *dev) { (void)gw; (void)dev; return -1; }
__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh) { (void)net; (void)nh; return 0; }
int fib_sync_down_addr(struct net *net, __be32 local) { (void)net; (void)local; return 0; }
int fib_sync_down_dev(struct net_device *dev, int force) { (void)dev; (void)force; return 0; }
int fib_sync_up(struct net_device *dev) { (void)dev; return 0; }
void fib_select_multipath(struct fib_result *res) { res->nh_sel = 0; }
void fib_select_default(struct fib_result *res) { (void)res; }
size_t fib_nlmsg_size(struct fib_info *fi) { (void)fi; return 0; }
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type,
		  __be32 dst, int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
	(void)skb; (void)portid; (void)seq; (void)event; (void)tb_id; (void)type; (void)dst;
	(void)dst_len; (void)tos; (void)fi; (void)flags;
	return -EMSGSIZE;
}
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
	       struct nl_info *info, unsigned int nlm_flags)
{
	(void)event; (void)key; (void)fa; (void)dst_len; (void)tb_id; (void)info; (void)nlm_flags;
}
EXPORT_SYMBOL(fib_create_info);
EXPORT_SYMBOL(fib_release_info);
EXPORT_SYMBOL_GPL(free_fib_info);
EXPORT_SYMBOL(fib_nh_match);
EXPORT_SYMBOL(ip_fib_check_default);
EXPORT_SYMBOL(fib_info_update_nh_saddr);
EXPORT_SYMBOL(fib_sync_down_addr);
EXPORT_SYMBOL(fib_sync_down_dev);
EXPORT_SYMBOL(fib_sync_up);
EXPORT_SYMBOL(fib_select_multipath);
EXPORT_SYMBOL(fib_select_default);
EXPORT_SYMBOL(fib_dump_info);
EXPORT_SYMBOL(rtmsg_fib);
