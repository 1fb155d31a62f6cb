# Boot entry: what start-up prints, and the early exception reports.
norvo_boot_test(boot-banner APPEND "ktest=- hello=world plain"
  EXPECT "^Norvo version [0-9.]+ \\(" EXPECT "^Kernel command line: earlyprintk=serial,ttyS0,115200 ktest=- hello=world plain$")
norvo_boot_test(boot-early-fault APPEND "ktest=- ktest_early_fault"
  EXPECT "^BUG: Int 14: CR2 (0x)?dead0000" EXPECT "^Stack: " ALLOW "^BUG: Int 14" END_ON "^       .*" TIMEOUT 60)
norvo_boot_test(boot-early-int APPEND "ktest=- ktest_early_int"
  EXPECT "^Unknown interrupt or fault at: " ALLOW "^Unknown interrupt or fault at: " EXPECT "^0 passed, 0 failed$")
# A line longer than the 2048-byte copy: cut and terminated, never read past.
norvo_boot_test(boot-long-cmdline APPEND "ktest=boot_entry xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
  EXPECT "^4 passed, 0 failed$")
# Protocol 2.06 boots through default_entry whatever the subarchitecture says.
norvo_boot_test(boot-protocol-206 APPEND "ktest=boot_entry" MODOPTS "version=0x206 subarch=2"
  EXPECT "^4 passed, 0 failed$")
# Intel MID boots like a PC; an unsupported subarchitecture stops before any console.
norvo_boot_test(boot-subarch-mid APPEND "ktest=boot_entry" MODOPTS "subarch=3"
  EXPECT "^4 passed, 0 failed$")
norvo_boot_test(boot-subarch-xen-traps APPEND "ktest=-" MODOPTS "subarch=2"
  REJECT "^Norvo version" EXPECT "^norvo-boot: entering kernel" TIMEOUT 15)

# Early consoles. What start-up printed before the console existed is replayed to it.
norvo_boot_test(earlyprintk-serial APPEND "earlyprintk=serial,ttyS0,115200 ktest=-"
  EXPECT "^Norvo version " EXPECT "^bootconsole \\[earlyser0\\] enabled$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(earlyprintk-keep APPEND "earlyprintk=serial,ttyS0,115200,keep ktest=-"
  EXPECT "^console \\[earlyser0\\] enabled$" REJECT "bootconsole" EXPECT "^0 passed, 0 failed$")
# The loader reports VGA text mode: both consoles, the serial one replaying the VGA one's line.
norvo_boot_test(earlyprintk-vga-serial APPEND "earlyprintk=vga,serial,ttyS0,115200 ktest=-"
  EXPECT "^bootconsole \\[earlyvga0\\] enabled$" EXPECT "^bootconsole \\[earlyser0\\] enabled$"
  EXPECT "^0 passed, 0 failed$")
# A repeated keyword is refused; the first port stays in use, so the rest of the run is seen.
norvo_boot_test(earlyprintk-repeated APPEND "earlyprintk=serial,ttyS0,115200,ttyS1 ktest=-"
  EXPECT "^ERROR: earlyprintk= earlyser already used$" EXPECT "^0 passed, 0 failed$")
# Only the first "earlyprintk=" that sets up a console counts.
norvo_boot_test(earlyprintk-second-option APPEND "earlyprintk=serial,ttyS0,115200 earlyprintk=vga ktest=-"
  EXPECT "^bootconsole \\[earlyser0\\] enabled$" REJECT "earlyvga" EXPECT "^0 passed, 0 failed$")
# Unknown words and the PCI UART (not available yet) set up no console, so the next option does.
norvo_boot_test(earlyprintk-unknown-then-serial
  APPEND "earlyprintk=bogus,pciserial,00:03.0 earlyprintk=serial,ttyS0,115200,keep ktest=-"
  EXPECT "^console \\[earlyser0\\] enabled$" REJECT "^bootconsole" EXPECT "^0 passed, 0 failed$")
