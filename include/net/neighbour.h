// STAND-IN: the neighbour tables are not built here. The real header holds the tables, their
// entries and the per-device parameter sets with every field the resolution state machine needs;
// this one gives only what link layers set at device set-up: the table's family and the
// parameter values with their "set" marks, under the same names.
#pragma once
#include <norvo/types.h>
#include <norvo/bitops.h>

enum {
	NEIGH_VAR_MCAST_PROBES = 0,
	NEIGH_VAR_UCAST_PROBES = 1,
	NEIGH_VAR_APP_PROBES = 2,
	NEIGH_VAR_MCAST_REPROBES = 3,
	NEIGH_VAR_RETRANS_TIME = 4,
	NEIGH_VAR_BASE_REACHABLE_TIME = 5,
	NEIGH_VAR_DELAY_PROBE_TIME = 6,
	NEIGH_VAR_GC_STALETIME = 7,
	NEIGH_VAR_QUEUE_LEN_BYTES = 8,
	NEIGH_VAR_PROXY_QLEN = 9,
	NEIGH_VAR_ANYCAST_DELAY = 10,
	NEIGH_VAR_PROXY_DELAY = 11,
	NEIGH_VAR_LOCKTIME = 12,
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
};

struct neigh_table {
	int family;
};

struct neigh_parms {
	struct neigh_table *tbl;
	int data[NEIGH_VAR_DATA_MAX];
	unsigned long data_state[(NEIGH_VAR_DATA_MAX + BITS_PER_LONG - 1) / BITS_PER_LONG];
};

#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])

static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
	set_bit(index, p->data_state);
	p->data[index] = val;
}

#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)
