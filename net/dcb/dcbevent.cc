// The data-center-bridging event chain: listeners (typically storage or protocol offload
// drivers) learn of changes to the application-priority table. An atomic chain: callbacks run
// with bottom halves possibly off and must not sleep.
#include <net/dcbnl.h>
#include <norvo/notifier.h>
#include <norvo/export.h>

static ATOMIC_NOTIFIER_HEAD(dcbevent_notif_chain);

extern "C" int register_dcbevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(register_dcbevent_notifier);

extern "C" int unregister_dcbevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_dcbevent_notifier);

extern "C" int call_dcbevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&dcbevent_notif_chain, val, v);
}
EXPORT_SYMBOL(call_dcbevent_notifiers);
