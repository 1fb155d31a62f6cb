// The processor's cache-line size: the unit of alignment that keeps data written by different
// CPUs from sharing a line.
#pragma once

#define L1_CACHE_SHIFT 6
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)
#define SMP_CACHE_BYTES L1_CACHE_BYTES

#ifndef __ASSEMBLER__
#define ____cacheline_aligned __attribute__((aligned(SMP_CACHE_BYTES)))
#endif
