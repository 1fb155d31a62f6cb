// The ISA DMA limit: legacy DMA reaches only the first 16 MB, which is the DMA zone.
#pragma once
#include <asm/page.h>

#define MAX_DMA_PFN ((16UL * 1024 * 1024) >> PAGE_SHIFT)
#define MAX_DMA_ADDRESS (PAGE_OFFSET + (MAX_DMA_PFN << PAGE_SHIFT))

// The eight channels of the two ISA DMA controllers; channel 4 links them and is always claimed.
#define MAX_DMA_CHANNELS 8

extern "C" {
// Set by the set-up of processors whose ISA bridge handles DMA wrongly (the MediaGX: 2); the
// ISA DMA users then avoid the transfers that break.
extern int isa_dma_bridge_buggy;

// 0, -EINVAL for a channel above 7, or -EBUSY when the channel is claimed already.
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
}
