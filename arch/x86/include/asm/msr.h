// Fault-tolerant MSR access on the current CPU, and single-bit read-modify-write of an MSR.
#pragma once
#include <asm/processor.h>

extern "C" {
int msr_read(u32 msr, u64 *m);
int msr_write(u32 msr, u64 m);
// 1 when the MSR changed, 0 when the bit already had the wanted value (nothing is written),
// or a negative error: -EINVAL for a bit above 63, else the failed read or write.
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);
}
