// IPv4 route entries.
#pragma once
#include <net/net_namespace.h>

// STAND-IN: the IPv4 route code keeps its entries, the input and output resolution and the
// per-namespace generation that invalidates them; only the generation bump is here, so that
// configuration changes can already make cached routes stale once routes exist.
extern "C" void rt_cache_flush(struct net *net);
