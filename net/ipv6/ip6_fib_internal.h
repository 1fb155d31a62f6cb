// What the routing-table files (ip6_fib*.cc) share among themselves and with their tests.
#pragma once
#include <net/ip6_fib.h>
#include <norvo/rwlock.h>
#include <norvo/spinlock.h>

extern "C" {
// Serialises route collections (ip6_fib_gc.cc).
extern spinlock_t fib6_gc_lock;
// The collection timer's handler; its argument is the namespace.
void fib6_gc_timer_cb(unsigned long arg);
// Deletes the clones below fn (not below more specific routes). Caller holds fn's table lock
// for writing.
void fib6_prune_clones(struct net *net, struct fib6_node *fn);
// Stops the collection timer and frees every table, the hash and the statistics; the tables
// must hold no routes any more.
void fib6_net_free_tables(struct net *net);
// The next serial number of the namespace (never 0, never -1).
int fib6_new_sernum(struct net *net);
// Prefix helpers of the tree: agreement over the first plen bits, and the first differing bit
// (128 when equal).
bool fib6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, int plen);
int fib6_addr_diff(const struct in6_addr *a, const struct in6_addr *b);
}
