// What the two network control-group controllers share.
#pragma once
#include <norvo/types.h>

struct task_struct;
struct sock;

// Calls tag(sk, v) for the socket of every open file of p that is one: a task that moves takes
// its sockets along.
extern "C" void net_cgroup_tag_sockets(struct task_struct *p, void (*tag)(struct sock *sk, u32 v),
				       u32 v);
