// IPv4 identification numbers: per-bucket counters shared by all streams that hash alike.
#pragma once
#include <norvo/types.h>

struct net;
struct iphdr;

extern "C" {
u32 ip_idents_reserve(u32 hash, int segs);
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);
}
