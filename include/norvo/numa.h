// Memory nodes: this system has exactly one.
#pragma once
#include <norvo/config.h>

#define MAX_NUMNODES (1 << NODES_SHIFT)
#define NUMA_NO_NODE (-1)
