// The hard-interrupt context bracket that every interrupt handler runs inside.
#pragma once

extern "C" {
// Entering and leaving interrupt context; irq_exit also runs the soft interrupts raised meanwhile.
void irq_enter(void);
void irq_exit(void);
}
