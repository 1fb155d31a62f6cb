// The interrupt descriptor table. The boot entry fills it with the early handlers.
#include <norvo/types.h>
#include <asm/segment.h>

struct gate_struct idt_table[256] __aligned(4096);
