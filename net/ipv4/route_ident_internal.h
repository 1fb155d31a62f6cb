// The identifier buckets, for the generator and its tests.
#pragma once
#include <norvo/types.h>
#include <norvo/atomic.h>

#define IP_IDENTS_SZ 2048u

struct ip_ident_bucket {
	atomic_t id;
	u32 stamp32; // low word of jiffies at the bucket's last use
};

extern "C" {
extern struct ip_ident_bucket *ip_idents;
extern u32 ip_idents_hashrnd;
}
