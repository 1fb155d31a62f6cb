// The paravirtual ticket-lock operations. Bare hardware keeps both no-operations and the static
// key off; a guest set-up that can sleep a spinning virtual CPU installs its own pair and then
// enables the key, which switches every release to the form that notices the slow-path flag.
#include <norvo/spinlock.h>
#include <norvo/export.h>

extern "C" void _paravirt_nop(void);

// The no-operation is reached through a pointer of the slot's type; it takes and changes nothing.
#define PV_NOP(type) ((type)(void (*)(void))_paravirt_nop)

struct pv_lock_ops pv_lock_ops = {
	.lock_spinning = PV_NOP(void (*)(struct arch_spinlock *, __ticket_t)),
	.unlock_kick = PV_NOP(void (*)(struct arch_spinlock *, __ticket_t)),
};
EXPORT_SYMBOL(pv_lock_ops);

// Its only sites are the releases (asm/spinlock.h), which hold the plain add in place of a no-op:
// the patcher tells such a site by this key, so no other test of the key may be written.
struct static_key paravirt_ticketlocks_enabled = STATIC_KEY_INIT_FALSE;
EXPORT_SYMBOL(paravirt_ticketlocks_enabled);
