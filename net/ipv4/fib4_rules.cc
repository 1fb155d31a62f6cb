// IPv4 policy rules and the namespace FIB lookup: the one entry point of every IPv4 route
// lookup.
#include <norvo/types.h>
#include <norvo/errno.h>
#include <norvo/export.h>

struct net;
struct flowi4;
struct fib_result;

extern "C" {
int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
}

int fib_lookup(struct net *, struct flowi4 *, struct fib_result *)
{
	return -ENETUNREACH;
}
EXPORT_SYMBOL_GPL(fib_lookup);

int __fib_lookup(struct net *, struct flowi4 *, struct fib_result *)
{
	return -ENETUNREACH;
}
EXPORT_SYMBOL_GPL(__fib_lookup);

int fib4_rules_init(struct net *)
{
	return 0;
}

void fib4_rules_exit(struct net *)
{
}
