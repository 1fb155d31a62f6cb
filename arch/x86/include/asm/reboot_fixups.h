// Chipset-specific reset steps tried before the keyboard controller pulses the reset line.
#pragma once

extern "C" {
void mach_reboot_fixups(void);
}
