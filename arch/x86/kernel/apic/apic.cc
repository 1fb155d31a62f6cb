// The local APIC: set-up of each CPU's APIC, its timer and error interrupts, and end-of-interrupt.
#include <norvo/kernel.h>
#include <asm/apic.h>

// STAND-IN: the APIC code writes 0 to the end-of-interrupt register through the APIC driver; until it exists there is no APIC to acknowledge
void ack_APIC_irq(void) {}
