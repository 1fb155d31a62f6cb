// Resource-tree nodes: address ranges of memory and I/O port space, nested by containment.
#pragma once
#include <norvo/types.h>

#define RES_FLAG_IO 0x00000100UL
#define RES_FLAG_MEM 0x00000200UL
#define RES_FLAG_UNSET 0x20000000UL

struct resource {
	resource_size_t start;
	resource_size_t end; // inclusive
	const char *name;
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};
