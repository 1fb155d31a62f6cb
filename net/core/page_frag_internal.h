// The per-CPU page-fragment caches, for the allocator and its tests.
#pragma once
#include <norvo/types.h>
#include <norvo/gfp.h>
#include <norvo/percpu.h>

struct page;

struct netdev_alloc_cache {
	struct {
		struct page *page; // NULL when none
		u16 offset;	   // start of the fragment handed out last
		u16 size;	   // of the page: 32768 or 4096
	} frag;
	unsigned int pagecnt_bias; // page references still held in advance
};

DECLARE_PER_CPU(struct netdev_alloc_cache, netdev_alloc_cache);
DECLARE_PER_CPU(struct netdev_alloc_cache, napi_alloc_cache);

extern "C" void *__alloc_page_frag(struct netdev_alloc_cache *nc, unsigned int fragsz,
				   gfp_t gfp_mask);
