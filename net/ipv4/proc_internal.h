// Test access to the SNMP and socket-statistics files of net/ipv4/proc.cc.
#pragma once
#include <norvo/types.h>

struct net;

extern "C" {
// The file "snmp", "netstat" or "sockstat" of net rendered into buf, NUL-terminated: its length,
// -ENOENT for another name, -EOVERFLOW when it does not fit.
long ip_proc_render(struct net *net, const char *name, char *buf, size_t size);
}
