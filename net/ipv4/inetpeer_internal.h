// What the peer store's tests look at beyond its interface.
#pragma once
#include <net/inetpeer.h>
#include <norvo/workqueue.h>

// Lookups never follow more links than this; an AVL tree of that height would need far
// more peers than memory holds.
#define PEER_MAXDEPTH 40

extern "C" {
extern struct inet_peer peer_fake_node;
// Whether p waits on the deferred-free list.
bool inetpeer_gc_holds(const struct inet_peer *p);
}
