// The choices this kernel is built with: each is defined here and nowhere else, and the headers
// that derive sizes from them include this one. Plain numbers, so that assembly and the linker
// script's preprocessing can use them too.
#pragma once

// Processors: CPU numbers run from 0 to NR_CPUS - 1; a CPU mask is one 32-bit word.
#define NR_CPUS 32

// Timer ticks per second.
#define HZ 250

// Buddy orders 0 to MAX_ORDER - 1: the largest block is 4 MB.
#define MAX_ORDER 11

// One memory node.
#define NODES_SHIFT 0
