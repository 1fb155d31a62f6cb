# The keyboard controller found at the legacy ports (this machine's firmware lists no
# Plug-and-Play devices), its two ports registered in index order, and the AT keyboard behind the
# translating keyboard port; no warning on the way.
norvo_boot_test(boot-i8042-keyboard APPEND "ktest=-"
  EXPECT "^i8042: PNP: No PS/2 controller found\\. Probing ports directly\\.$"
  EXPECT "^serio: i8042 KBD port at 0x60,0x64 irq 1$"
  EXPECT "^serio: i8042 AUX port at 0x60,0x64 irq 12$"
  EXPECT "^input: AT Translated Set 2 keyboard as /devices/platform/i8042/serio0/input/input0$"
  REJECT "^i8042: .*(failed|Failed|Can't|No controller)"
  REJECT "^atkbd|Unknown key|Spurious"
  EXPECT "^0 passed, 0 failed$")
# Without the AUX side only the keyboard port is set up; without Plug-and-Play it says so.
norvo_boot_test(boot-i8042-noaux APPEND "ktest=- i8042.noaux i8042.nopnp"
  EXPECT "^i8042: PNP detection disabled$"
  EXPECT "^serio: i8042 KBD port at 0x60,0x64 irq 1$"
  REJECT "^serio: i8042 AUX port"
  EXPECT "^input: AT Translated Set 2 keyboard as "
  EXPECT "^0 passed, 0 failed$")
