// Interrupts between CPUs: reschedule and function-call requests.
#include <asm/smp.h>

// STAND-IN: the APIC sends the reschedule vector to cpu; until other CPUs run there is no one to send it to
void smp_send_reschedule(int)
{
}
