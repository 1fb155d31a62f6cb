// The local APIC: its registers and the operations other code needs of it.
#pragma once

extern "C" {
// Signals the end of the interrupt being handled to this CPU's local APIC.
void ack_APIC_irq(void);
}
