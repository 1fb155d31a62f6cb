// Which memory group owns each swap slot: one 16-bit group id a slot, kept per swap area while
// swap accounting is on; 0 means no owner.
#pragma once
#include <norvo/types.h>
#include <norvo/mm_types.h>
#include <norvo/swap.h>

extern "C" {
int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id);
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id);
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
// The number of map pages of an area's map (0 when there is none).
unsigned long swap_cgroup_map_length(int type);
}
