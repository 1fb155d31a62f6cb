// The direction of a DMA transfer, seen from the device.
#pragma once

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,   // the device reads memory
	DMA_FROM_DEVICE = 2, // the device writes memory
	DMA_NONE = 3,
};
