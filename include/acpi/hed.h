// The hardware error device's notifications: firmware raises an SCI on it when error records
// wait; the error sources signalled that way join this chain.
#pragma once

struct notifier_block;

extern "C" {
int register_acpi_hed_notifier(struct notifier_block *nb);
int unregister_acpi_hed_notifier(struct notifier_block *nb);
}
