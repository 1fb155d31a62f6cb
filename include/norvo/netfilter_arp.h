// The packet-filter hook points of ARP.
#pragma once
#include <norvo/netfilter.h>

#define NF_ARP_IN 0
#define NF_ARP_OUT 1
#define NF_ARP_FORWARD 2
#define NF_ARP_NUMHOOKS 3
