// Audit filter rules: the rule lists, their messages (add, delete, list) and the type and user
// filters.
#include "audit.h"
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/namei.h>

extern "C" {

char *audit_unpack_string(char **bufp, size_t *remain, size_t len)
{
	char *str;

	if (!*bufp || len == 0 || len > *remain)
		return (char *)ERR_PTR(-EINVAL);
	if (len > PATH_MAX)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	str = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!str)
		return (char *)ERR_PTR(-ENOMEM);
	memcpy(str, *bufp, len);
	str[len] = 0;
	*bufp += len;
	*remain -= len;
	return str;
}

bool audit_filter_type(int)
{
	return false;
}

int audit_filter_user(int)
{
	return 1;
}

int audit_rule_change(int, u32, int, void *, size_t)
{
	return -EINVAL;
}

int audit_list_rules_send(struct sk_buff *request_skb, int seq)
{
	struct audit_reply_list *dest = audit_reply_list_new(request_skb);
	struct sk_buff *skb;

	if (!dest)
		return -ENOMEM;
	skb = audit_make_reply(audit_reply_list_portid(dest), seq, AUDIT_LIST_RULES, 1, 1, NULL, 0);
	if (skb)
		skb_queue_tail(audit_reply_list_queue(dest), skb);
	return audit_send_list(dest);
}

void audit_rules_init(void)
{
}
}
