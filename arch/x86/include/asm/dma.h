// The ISA DMA limit: legacy DMA reaches only the first 16 MB, which is the DMA zone.
#pragma once
#include <asm/page.h>

#define MAX_DMA_PFN ((16UL * 1024 * 1024) >> PAGE_SHIFT)
#define MAX_DMA_ADDRESS (PAGE_OFFSET + (MAX_DMA_PFN << PAGE_SHIFT))
