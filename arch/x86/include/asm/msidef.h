// The address and data a device writes to raise a message-signalled interrupt on x86, and the
// HyperTransport interrupt message: the layout the processors' interrupt delivery defines.
#pragma once

#define MSI_DATA_VECTOR_SHIFT 0
#define MSI_DATA_VECTOR_MASK 0x000000ff
#define MSI_DATA_VECTOR(v) (((v) << MSI_DATA_VECTOR_SHIFT) & MSI_DATA_VECTOR_MASK)
#define MSI_DATA_DELIVERY_FIXED (0 << 8)
#define MSI_DATA_DELIVERY_LOWPRI (1 << 8)
#define MSI_DATA_LEVEL_ASSERT (1 << 14)
#define MSI_DATA_TRIGGER_EDGE (0 << 15)

#define MSI_ADDR_BASE_HI 0
#define MSI_ADDR_BASE_LO 0xfee00000
#define MSI_ADDR_DEST_MODE_PHYSICAL (0 << 2)
#define MSI_ADDR_DEST_MODE_LOGICAL (1 << 2)
#define MSI_ADDR_REDIRECTION_CPU (0 << 3)
#define MSI_ADDR_REDIRECTION_LOWPRI (1 << 3)
#define MSI_ADDR_DEST_ID_SHIFT 12
#define MSI_ADDR_DEST_ID_MASK 0x000ff000
#define MSI_ADDR_DEST_ID(dest) (((dest) << MSI_ADDR_DEST_ID_SHIFT) & MSI_ADDR_DEST_ID_MASK)
// An affinity change replaces bits 4-19 of the address with the new destination.
#define MSI_ADDR_AFFINITY_MASK 0x000ffff0

#define HT_IRQ_LOW_BASE 0xf8000000
#define HT_IRQ_LOW_VECTOR_SHIFT 16
#define HT_IRQ_LOW_VECTOR_MASK 0x00ff0000
#define HT_IRQ_LOW_VECTOR(v) (((v) << HT_IRQ_LOW_VECTOR_SHIFT) & HT_IRQ_LOW_VECTOR_MASK)
#define HT_IRQ_LOW_DEST_ID_SHIFT 8
#define HT_IRQ_LOW_DEST_ID_MASK 0x0000ff00
#define HT_IRQ_LOW_DEST_ID(d) (((d) << HT_IRQ_LOW_DEST_ID_SHIFT) & HT_IRQ_LOW_DEST_ID_MASK)
#define HT_IRQ_LOW_DM_PHYSICAL 0x00
#define HT_IRQ_LOW_DM_LOGICAL 0x40
#define HT_IRQ_LOW_RQEOI_EDGE 0x00
#define HT_IRQ_LOW_MT_FIXED 0x00
#define HT_IRQ_LOW_MT_ARBITRATED 0x04
#define HT_IRQ_LOW_IRQ_MASKED 0x01
#define HT_IRQ_HIGH_DEST_ID_SHIFT 0
#define HT_IRQ_HIGH_DEST_ID_MASK 0x00ffffff
#define HT_IRQ_HIGH_DEST_ID(v) ((((v) >> 8) << HT_IRQ_HIGH_DEST_ID_SHIFT) & HT_IRQ_HIGH_DEST_ID_MASK)
