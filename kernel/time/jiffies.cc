// The tick counter. Only the timer tick writes it; everything else reads.
#include <norvo/jiffies.h>

u64 jiffies_64 = INITIAL_JIFFIES;

// jiffies is the low word of jiffies_64 (little-endian), so that readers of the 32-bit count need
// neither a lock nor a second variable kept in step.
asm(".globl jiffies\n\t.set jiffies, jiffies_64");
