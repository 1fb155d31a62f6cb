# Boot entry: what start-up prints, and the early exception reports.
norvo_boot_test(boot-banner APPEND "ktest=- hello=world plain"
  EXPECT "^Norvo version [0-9.]+ \\(" EXPECT "^Kernel command line: earlyprintk=serial,ttyS0,115200 ktest=- hello=world plain$")
norvo_boot_test(boot-early-fault APPEND "ktest=- ktest_early_fault"
  EXPECT "^BUG: Int 13: CR2 " EXPECT "err (0x)?00001000 " EXPECT "^Stack: " EXPECT "^Call Trace:$" ALLOW "^BUG: Int 13" END_ON "^Call Trace:$" TIMEOUT 60)
norvo_boot_test(boot-early-int APPEND "ktest=- ktest_early_int"
  EXPECT "^Unknown interrupt or fault at: 0+[0-9a-f]{2,3} 0+60 c1[0-9a-f]{6}$" EXPECT "^Call Trace:$" ALLOW "^Unknown interrupt or fault at: " EXPECT "^0 passed, 0 failed$")
# A line longer than the 2048-byte copy: cut and terminated, never read past.
string(REPEAT "x" 2600 LONG_WORD)
norvo_boot_test(boot-long-cmdline APPEND "ktest=boot_entry ${LONG_WORD}"
  EXPECT "^4 passed, 0 failed$")
# Protocol 2.06 boots through default_entry whatever the subarchitecture says.
norvo_boot_test(boot-protocol-206 APPEND "ktest=boot_entry" MODOPTS "version=0x206 subarch=2"
  EXPECT "^4 passed, 0 failed$")
# Intel MID boots like a PC; an unsupported subarchitecture stops before any console.
norvo_boot_test(boot-subarch-mid APPEND "ktest=boot_entry" MODOPTS "subarch=3"
  EXPECT "^4 passed, 0 failed$")
norvo_boot_test(boot-subarch-xen-traps APPEND "ktest=-" MODOPTS "subarch=2"
  REJECT "^Norvo version" EXPECT "^norvo-boot: entering kernel" TIMEOUT 15)
# A fault with an exception-table entry before trap_init resumes at its fix-up.
norvo_boot_test(boot-early-fixup APPEND "ktest=- ktest_early_fixup"
  EXPECT "^ktest: early fix-up resumed$" EXPECT "^0 passed, 0 failed$")

# A deliberate kernel oops: the report as the oops path prints it, recognised by the runner. A
# breakpoint runs as in interrupt context, so the oops ends in the interrupt-context panic.
norvo_boot_test(boot-oops-report APPEND "ktest=- ktest_oops"
  EXPECT "^int3: 0000 \\[#1\\] SMP $"
  EXPECT "^EIP: 0060:\\[<c1[0-9a-f]+>\\] EFLAGS: [0-9a-f]+ CPU: 0$"
  EXPECT "^EIP is at ktest_oops_here\\+0x[0-9a-f]+/0x[0-9a-f]+$"
  EXPECT "^EAX: [0-9a-f]{8} EBX: [0-9a-f]{8} ECX: [0-9a-f]{8} EDX: [0-9a-f]{8}$"
  EXPECT "^ DS: 007b ES: 007b FS: 00d8 GS: 00e0 SS: 0068$"
  EXPECT "^CR0: [0-9a-f]{8} CR2: [0-9a-f]{8} CR3: [0-9a-f]{8} CR4: [0-9a-f]{8}$"
  EXPECT "^Stack:$" EXPECT "^Call Trace:$"
  EXPECT "^ \\[<c1[0-9a-f]+>\\] \\? ktest_oops\\+0x[0-9a-f]+/0x[0-9a-f]+$"
  EXPECT "^ \\[<c1[0-9a-f]+>\\] \\? setup_arch\\+0x[0-9a-f]+/0x[0-9a-f]+$"
  EXPECT "^Code: ([0-9a-f]{2} ){43}<[0-9a-f]{2}>( [0-9a-f]{2}){20}$"
  EXPECT "^EIP: \\[<c1[0-9a-f]+>\\] ktest_oops_here\\+0x[0-9a-f]+/0x[0-9a-f]+ SS:ESP 0068:c1[0-9a-f]+$"
  EXPECT "^---\\[ end trace [0-9a-f]{16} \\]---$"
  EXPECT "^Kernel panic - not syncing: Fatal exception in interrupt$"
  ALLOW "^---. end trace [0-9a-f]+ .---$" ALLOW "^Kernel panic - not syncing: Fatal exception in interrupt$"
  ALLOW "^---. end Kernel panic - not syncing: Fatal exception in interrupt$"
  END_ON "^---. end Kernel panic" TIMEOUT 30)

# CPU identification under several processor models: vendor, family/model/stepping, model name
# and the names of the capability bits.
norvo_boot_test(boot-cpu-qemu32 CPU qemu32 APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: GenuineIntel QEMU Virtual CPU version [0-9.+]+ \\(fam: 06, model: 06, stepping: 03\\)$"
  EXPECT "^ktest: flags: fpu .* sse sse2 pni hypervisor$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-cpu-pentium3 CPU pentium3 APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: GenuineIntel 06/07 \\(fam: 06, model: 07, stepping: 03\\)$"
  EXPECT "^ktest: flags: fpu .* pse36 mmx fxsr sse hypervisor$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-cpu-phenom CPU phenom APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: AuthenticAMD AMD Phenom\\(tm\\) 9550 Quad-Core Processor \\(fam: 10, model: 02, stepping: 03\\)$"
  EXPECT "^ktest: flags: .* nx mmxext pdpe1gb rdtscp 3dnowext 3dnow .* svm abm sse4a npt$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-cpu-max CPU max APPEND "ktest=cpu_ident,x86_descriptors"
  EXPECT "^ktest: flags: .* smep .* smap .* xsaveopt"
  EXPECT "^8 passed, 0 failed$")
norvo_boot_test(boot-cpu-unknown-vendor CPU "qemu32,vendor=NorvoTestCPU" APPEND "ktest=cpu_ident"
  EXPECT "^CPU: vendor_id 'NorvoTestCPU' unknown, using generic init\\.$"
  EXPECT "^CPU: Your system may be unstable\\.$"
  EXPECT "^ktest: CPU: NorvoTestCPU QEMU Virtual CPU version"
  EXPECT "^3 passed, 0 failed$")
# A device vector nobody maps is reported by do_IRQ.
norvo_boot_test(boot-irq-stray APPEND "ktest=x86_irq"
  EXPECT "^do_IRQ: 0\\.81 No irq handler for vector \\(irq -1\\)$"
  EXPECT "^5 passed, 0 failed$")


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
