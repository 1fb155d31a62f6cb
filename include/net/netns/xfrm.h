// The pieces of a namespace's IPsec block that its policy tables are built from. The block
// itself (struct netns_xfrm) lives in <net/flow.h> beside the flow cache that shares it.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/seqlock.h>
#include <norvo/workqueue_types.h>

// One direction's selector-hashed policies. Selectors with prefixes shorter than the
// thresholds go to the direction's inexact list instead.
struct xfrm_policy_hash {
	struct hlist_head *table;
	unsigned int hmask;
	u8 dbits4;
	u8 sbits4;
	u8 dbits6;
	u8 sbits6;
};

// Thresholds a key manager sets (written under lock, read with retry); work rebuilds the
// tables from them.
struct xfrm_policy_hthresh {
	struct work_struct work;
	seqlock_t lock;
	u8 lbits4;
	u8 rbits4;
	u8 lbits6;
	u8 rbits6;
};

// Directions of the policy tables and their socket pseudo-directions.
enum {
	XFRM_POLICY_IN = 0,
	XFRM_POLICY_OUT = 1,
	XFRM_POLICY_FWD = 2,
	XFRM_POLICY_MASK = 3,
	XFRM_POLICY_MAX = 3,
};
