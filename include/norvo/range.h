// Arithmetic on caller-owned fixed arrays of [start, end) ranges; no allocation. A slot whose end
// is 0 is empty.
#pragma once
#include <norvo/types.h>

struct range {
	u64 start;
	u64 end;
};

extern "C" {
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
// Returns 0, or -ENOSPC when a piece split off could not be stored for want of an empty slot
// (that piece is then missing from the array).
int subtract_range(struct range *range, int az, u64 start, u64 end);
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
}

#define MAX_RESOURCE ((resource_size_t)~0)
static inline resource_size_t cap_resource(u64 val)
{
	if (val > MAX_RESOURCE)
		return MAX_RESOURCE;
	return val;
}
