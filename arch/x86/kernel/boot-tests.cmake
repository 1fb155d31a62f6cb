# Boot entry: what start-up prints, and the early exception reports.
norvo_boot_test(boot-banner APPEND "ktest=- hello=world plain"
  EXPECT "^Norvo version 4\\.1\\.0-zel153-686-pae \\(norvo@build\\) \\(gcc version [^()]+ \\([^()]+\\) \\) #1 SMP Norvo 4\\.1\\.0-153 \\(20[0-9][0-9]-[01][0-9]-[0-3][0-9]\\)$"
  EXPECT "^Kernel command line: earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 noisapnp ktest=- hello=world plain$")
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
# and the names of the capability bits, as the vendor drivers correct them.
norvo_boot_test(boot-cpu-qemu32 CPU qemu32 APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: Intel QEMU Virtual CPU version [0-9.+]+ \\(fam: 06, model: 06, stepping: 03\\)$"
  EXPECT "^ktest: vendor_id GenuineIntel$"
  # PAT is taken away from family-6 parts before model 15.
  EXPECT "^ktest: flags: fpu .* apic sep pge cmov mmx fxsr sse sse2 pni hypervisor$"
  EXPECT "^3 passed, 0 failed$")
# No brand string: the legacy name.
norvo_boot_test(boot-cpu-pentium3 CPU pentium3 APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: Intel Pentium III \\(Katmai\\) \\(fam: 06, model: 07, stepping: 03\\)$"
  EXPECT "^ktest: flags: fpu .* mca cmov pse36 mmx fxsr sse hypervisor$"
  EXPECT "^3 passed, 0 failed$")
# A Pentium Pro below 6/3/3 loses SEP; one below stepping 8 has the memory erratum, and the
# memory map keeps 0x70000000-0x7003ffff away from everyone (the map is rewritten even when, as
# here, no RAM lies there).
norvo_boot_test(boot-cpu-pentium-pro CPU "pentium2,family=6,model=1,stepping=7" APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: Intel Pentium Pro \\(fam: 06, model: 01, stepping: 07\\)$"
  EXPECT "^ktest: flags: fpu .* cx8 apic mtrr pge "
  EXPECT "^Pentium Pro with Errata#50 detected\\. Taking evasive action\\.$"
  EXPECT "^fixed physical RAM map:$" EXPECT "^bad_ppro: \\x5bmem 0x0000000000000000-0x"
  EXPECT "^3 passed, 0 failed$")
# An early Atom with old microcode loses PSE.
norvo_boot_test(boot-cpu-n270 CPU n270 APPEND "ktest=cpu_ident"
  EXPECT "^Atom PSE erratum detected, BIOS microcode update recommended$"
  EXPECT "^ktest: CPU: Intel\\(R\\) Atom\\(TM\\) CPU N270 +@ 1\\.60GHz \\(fam: 06, model: 1c, stepping: 02\\)$"
  EXPECT "^ktest: flags: fpu de tsc msr .* constant_tsc "
  EXPECT "^3 passed, 0 failed$")
# The brand string already names the vendor; the TLB sizes come from the extended leaves.
norvo_boot_test(boot-cpu-phenom CPU phenom APPEND "ktest=cpu_ident"
  EXPECT "^Last level dTLB entries: 4KB 512, 2MB 255, 4MB 127, 1GB 0$"
  EXPECT "^ktest: CPU: AMD Phenom\\(tm\\) 9550 Quad-Core Processor \\(fam: 10, model: 02, stepping: 03\\)$"
  EXPECT "^ktest: vendor_id AuthenticAMD$"
  EXPECT "^ktest: flags: .* nx mmxext pdpe1gb rdtscp 3dnowext 3dnow rep_good pni .* svm abm sse4a 3dnowprefetch npt vmmcall$"
  EXPECT "^3 passed, 0 failed$")
# An early K8 claims LAHF/SAHF in long mode without having it: the bit goes.
norvo_boot_test(boot-cpu-opteron-g2 CPU "Opteron_G2,+lahf-lm" APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: AMD Opteron 22xx \\(Gen 2 Class Opteron\\) \\(fam: 0f, model: 06, stepping: 01\\)$"
  EXPECT "^ktest: vendor_id AuthenticAMD$"
  EXPECT "^ktest: flags: .* sse2 nx rep_good pni cx16 hypervisor svm vmmcall$"
  EXPECT "^3 passed, 0 failed$")
# A K6-2 stepping 7 still has the old write-allocation register; K5/K6 lose "mce".
norvo_boot_test(boot-cpu-k6 CPU "pentium2,vendor=AuthenticAMD,family=5,model=8,stepping=7" APPEND "ktest=cpu_ident"
  EXPECT "^Enabling old style K6 write allocation for [0-9]+ Mb$"
  EXPECT "^ktest: CPU: AMD 05/08 \\(fam: 05, model: 08, stepping: 07\\)$"
  EXPECT "^ktest: flags: fpu de pse tsc msr pae cx8 "
  EXPECT "^3 passed, 0 failed$")
# The WinChip C6's TSC is unusable: gone from the capability words.
norvo_boot_test(boot-cpu-winchip CPU "pentium2,vendor=CentaurHauls,family=5,model=4" APPEND "ktest=cpu_ident"
  EXPECT "^Disabling bugged TSC\\.$"
  EXPECT "^Centaur FCR was 0x0 now 0x10382$"
  EXPECT "^ktest: CPU: Centaur WinChip C6 \\(fam: 05, model: 04, stepping: 02\\)$"
  EXPECT "^ktest: flags: fpu de pse msr pae .* centaur_mcr hypervisor$"
  EXPECT "^3 passed, 0 failed$")
# No Cyrix configuration registers answer: a Cx486 without device-ID registers.
norvo_boot_test(boot-cpu-cyrix CPU "pentium2,vendor=CyrixInstead,family=4,model=1" APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: Cyrix Cx486DLC \\(fam: 04, model: 01, stepping: 00\\)$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-cpu-nsc CPU "pentium2,vendor=Geode by NSC,family=5,model=5" APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: NSC 05/05 \\(fam: 05, model: 05, stepping: 02\\)$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-cpu-transmeta CPU "qemu32,vendor=GenuineTMx86" APPEND "ktest=cpu_ident"
  EXPECT "^ktest: CPU: Transmeta QEMU Virtual CPU version [0-9.+]+ \\(fam: 06, model: 06, stepping: 03\\)$"
  EXPECT "^ktest: flags: fpu .* constant_tsc pni hypervisor$"
  EXPECT "^3 passed, 0 failed$")
# QEMU's "max" is an AMD family-6 part, older than any AMD microcode: no loader, no files.
norvo_boot_test(boot-cpu-max CPU max APPEND "ktest=cpu_ident,x86_descriptors,microcode_cpu"
  EXPECT "^ktest: flags: .* smep .* smap .* xsaveopt"
  EXPECT "^microcode: AMD CPU family 0x6 not supported$"
  EXPECT "^11 passed, 0 failed$")
norvo_boot_test(boot-cpu-unknown-vendor CPU "qemu32,vendor=NorvoTestCPU" APPEND "ktest=cpu_ident"
  EXPECT "^CPU: vendor_id 'NorvoTestCPU' unknown, using generic init\\.$"
  EXPECT "^CPU: Your system may be unstable\\.$"
  EXPECT "^ktest: CPU: NorvoTestCPU QEMU Virtual CPU version"
  EXPECT "^3 passed, 0 failed$")
# Microcode under the two loaders, each boot with a made-up early file in an uncompressed cpio
# archive as the initial RAM file system (tools/ucode_images.py). The emulator ignores the update
# registers: every newer patch is reported as not taken, by each CPU. The good files boot at 2
# CPUs, where the second CPU applies what the first one's scan kept: Intel's two images of the
# CPU's signature; AMD's two containers with the CPU only in the second, whose patch the late load
# then keeps over a lower one. The others at one CPU: an Intel file with a corrupt image, one of
# 200 images and a cut one (with a revision set by the emulator), and an AMD container whose table
# runs past the file, so that nothing is cached.
set(UCODE_CASES intel-good intel-corrupt intel-200 amd-two amd-corrupt)
foreach(c ${UCODE_CASES})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/ucode-${c}.cpio
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/ucode_images.py --case ${c}
            --out ${CMAKE_BINARY_DIR}/ucode-${c}.cpio
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/ucode_images.py)
  list(APPEND UCODE_FILES ${CMAKE_BINARY_DIR}/ucode-${c}.cpio)
endforeach()
add_custom_target(ucode-images ALL DEPENDS ${UCODE_FILES})
set(UCODE_INTEL "max,vendor=GenuineIntel,model=26")
set(UCODE_AMD "max,family=21,model=1,stepping=2")
norvo_boot_test(boot-microcode-intel-smp2 CPU ${UCODE_INTEL} SMP 2
  INITRD ${CMAKE_BINARY_DIR}/ucode-intel-good.cpio APPEND "ktest=microcode_cpu"
  EXPECT "^microcode: CPU0 sig=0x106a3, pf=0x1, revision=0x1$"
  EXPECT "^microcode: CPU1 sig=0x106a3, pf=0x1, revision=0x1$"
  EXPECT "^microcode: CPU1 update to revision 0x2 failed$"
  EXPECT "^microcode: error! Truncated header in microcode data file$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-microcode-intel CPU ${UCODE_INTEL} INITRD ${CMAKE_BINARY_DIR}/ucode-intel-corrupt.cpio
  APPEND "ktest=microcode_cpu"
  EXPECT "^microcode: CPU0 sig=0x106a3, pf=0x1, revision=0x1$"
  EXPECT "^microcode: CPU0 update to revision 0x2 failed$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-microcode-intel-rev CPU "${UCODE_INTEL},ucode-rev=0x2000000000"
  INITRD ${CMAKE_BINARY_DIR}/ucode-intel-200.cpio APPEND "ktest=microcode_cpu"
  EXPECT "^microcode: CPU0 sig=0x106a3, pf=0x1, revision=0x20$"
  EXPECT "^microcode: CPU0 update to revision 0x21 failed$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-microcode-amd-smp2 CPU ${UCODE_AMD} SMP 2
  INITRD ${CMAKE_BINARY_DIR}/ucode-amd-two.cpio APPEND "ktest=microcode_cpu"
  EXPECT "^microcode: CPU0: patch_level=0x01000065$"
  EXPECT "^microcode: CPU1: patch_level=0x01000065$"
  EXPECT "^microcode: invalid magic value \\(0x12345678\\)$"
  EXPECT "^microcode: CPU1: update failed for patch_level=0x06000801$"
  EXPECT "^3 passed, 0 failed$")
norvo_boot_test(boot-microcode-amd CPU ${UCODE_AMD} INITRD ${CMAKE_BINARY_DIR}/ucode-amd-corrupt.cpio
  APPEND "ktest=microcode_cpu"
  EXPECT "^microcode: CPU0: patch_level=0x01000065$"
  EXPECT "^microcode: CPU0: update failed for patch_level=0x01000066$"
  EXPECT "^3 passed, 0 failed$")
# "dis_ucode_ldr": neither the early nor the late loader.
norvo_boot_test(boot-microcode-disabled CPU ${UCODE_INTEL} INITRD ${CMAKE_BINARY_DIR}/ucode-intel-good.cpio
  APPEND "dis_ucode_ldr ktest=microcode_cpu"
  REJECT "^microcode: " EXPECT "^3 passed, 0 failed$")
# A device vector nobody maps is reported by do_IRQ, rate-limited per window.
norvo_boot_test(boot-irq-stray APPEND "8250.nr_uarts=0 keep_bootcon ktest=x86_irq"
  EXPECT "^do_IRQ: 0\\.237 No irq handler for vector \\(irq -1\\)$"
  EXPECT "^do_IRQ: 5 callbacks suppressed$"
  EXPECT "^8 passed, 0 failed$")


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

# Bad "memmap=" pieces are skipped whole: RAM keeps its 128 MB and the map stays the firmware's.
norvo_boot_test(boot-memmap-bad-pieces APPEND "ktest=- memmap=16M%64M,64M@" MEM 128
  REJECT "^e820: user-defined physical RAM map:$" REJECT "^user: "
  EXPECT "^127MB LOWMEM available\\.$" EXPECT "^0 passed, 0 failed$")

# The interrupt controllers: the MP table found and read (without ACPI, whose MADT would take
# its place), the processors and the IO-APIC it lists, the possible CPUs and the interrupt
# numbers they allow, and the switch to APIC mode with the timer on the IO-APIC pin the table
# names. The table leaves a legacy line to the 8259 pair, where a request for it is refused.
norvo_boot_test(boot-apic-up APPEND "acpi=off ktest=x86_i8259"
  EXPECT "^found SMP MP-table at \\[mem 0x000f[0-9a-f]{4}-0x000f[0-9a-f]{4}\\] mapped at \\[c00f[0-9a-f]{4}\\]$"
  EXPECT "^Using APIC driver default$"
  EXPECT "^Intel MultiProcessor Specification v1\\.4$"
  EXPECT "^    Virtual Wire compatibility mode\\.$"
  EXPECT "^MPTABLE: OEM ID: BOCHSCPU$"
  EXPECT "^MPTABLE: APIC at: 0xFEE00000$"
  EXPECT "^Processor #0 \\(Bootup-CPU\\)$"
  EXPECT "^IOAPIC\\[0\\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23$"
  EXPECT "^Processors: 1$"
  EXPECT "^smpboot: Allowing 1 CPUs, 0 hotplug CPUs$"
  EXPECT "^NR_IRQS:2304 nr_irqs:256 16$"
  EXPECT "^Enabling APIC mode:  Flat\\.  Using 1 I/O APICs$"
  EXPECT "^\\.\\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1$"
  EXPECT "^1 passed, 0 failed$")
norvo_boot_test(boot-apic-smp2 SMP 2 APPEND "acpi=off ktest=-"
  EXPECT "^Processor #0 \\(Bootup-CPU\\)$" EXPECT "^Processor #1$"
  EXPECT "^IOAPIC\\[0\\]: apic_id [0-9]+, version 32, address 0xfec00000, GSI 0-23$"
  EXPECT "^Processors: 2$" EXPECT "^smpboot: Allowing 2 CPUs, 0 hotplug CPUs$"
  EXPECT "^NR_IRQS:2304 nr_irqs:440 16$"
  EXPECT "^Enabling APIC mode:  Flat\\.  Using 1 I/O APICs$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-apic-smp4 SMP 4 APPEND "acpi=off ktest=-"
  EXPECT "^Processor #3$" EXPECT "^Processors: 4$" EXPECT "^smpboot: Allowing 4 CPUs, 0 hotplug CPUs$"
  EXPECT "^NR_IRQS:2304 nr_irqs:456 16$"
  EXPECT "^Enabling APIC mode:  Flat\\.  Using 1 I/O APICs$"
  EXPECT "^0 passed, 0 failed$")
# The device interrupts through the IO-APIC (the default), through the 8259s with "noapic", and
# with no local APIC at all; in physical mode with the bigsmp driver.
norvo_boot_test(boot-apic-devices SMP 2 APPEND "8250.nr_uarts=0 keep_bootcon ktest=x86_irq,x86_nmi,x86_apic"
  REJECT "^Apic disabled$" EXPECT "^26 passed, 0 failed$")
norvo_boot_test(boot-noapic APPEND "noapic 8250.nr_uarts=0 keep_bootcon ktest=x86_irq"
  REJECT "^\\.\\.TIMER" EXPECT "^8 passed, 0 failed$")
norvo_boot_test(boot-nolapic APPEND "nolapic 8250.nr_uarts=0 keep_bootcon ktest=x86_irq"
  EXPECT "^Apic disabled$" REJECT "^Enabling APIC mode" EXPECT "^8 passed, 0 failed$")
norvo_boot_test(boot-apic-bigsmp APPEND "apic=bigsmp 8250.nr_uarts=0 keep_bootcon ktest=x86_irq"
  EXPECT "^Using APIC driver bigsmp$"
  EXPECT "^Enabling APIC mode:  Physflat\\.  Using 1 I/O APICs$" EXPECT "^8 passed, 0 failed$")
# "apic=" levels: the verbose lines of the table and the set-up; an unknown level is refused.
norvo_boot_test(boot-apic-verbose APPEND "acpi=off apic=verbose ktest=-"
  EXPECT "^Scan for SMP in \\[mem 0x000f0000-0x000fffff\\]$"
  EXPECT "^Int: type 0, pol 0, trig 0, bus 01, IRQ 00, APIC ID 0, APIC INT 02$"
  EXPECT "^Lint: type 3, pol 0, trig 0, bus 01, IRQ 00, APIC ID 0, APIC LINT 00$"
  EXPECT "^mapped IOAPIC to ffff[0-9a-f]{4} \\(fec00000\\)$"
  EXPECT "^enabled ExtINT on CPU#0$" EXPECT "^ENABLING IO-APIC IRQs$"
  EXPECT "^0 passed, 0 failed$")
# The MP table rewrite: SeaBIOS's table sits in read-only shadowed ROM, so it is refused in place
# and taken into memory reserved at boot with "alloc_mptable" (a copy too small is not used).
norvo_boot_test(boot-update-mptable APPEND "update_mptable ktest=-"
  EXPECT "^mpf: f[0-9a-f]{4}$" EXPECT "^physptr: f[0-9a-f]{4}$"
  EXPECT "^mpc is readonly, please try alloc_mptable instead$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-alloc-mptable APPEND "alloc_mptable ktest=-"
  EXPECT "^e820: update e820_saved for early_reserve_e820$" EXPECT "^mpf: f[0-9a-f]{4}$"
  EXPECT "^physptr new: [0-9a-f]+$" EXPECT "^mpc_length [0-9a-f]+$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-alloc-mptable-short APPEND "alloc_mptable=16 ktest=-"
  EXPECT "^mpc_new_length is 16, please use alloc_mptable=8k$"
  EXPECT "^mpc is readonly, please try alloc_mptable instead$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-apic-bad-level APPEND "apic=loud ktest=-"
  EXPECT "^APIC Verbosity level loud not recognised use apic=verbose or apic=debug$"
  EXPECT "^Malformed early option 'apic'$" EXPECT "^0 passed, 0 failed$")
# Processors left out or added: the possible CPUs follow.
norvo_boot_test(boot-disable-cpu-apicid SMP 2 APPEND "acpi=off disable_cpu_apicid=1 ktest=-"
  EXPECT "^APIC: Disabling requested cpu\\. Processor 1/0x1 ignored\\.$"
  EXPECT "^Processors: 1$" EXPECT "^smpboot: Allowing 2 CPUs, 1 hotplug CPUs$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-possible-cpus APPEND "possible_cpus=3 ktest=-"
  EXPECT "^smpboot: Allowing 3 CPUs, 2 hotplug CPUs$" EXPECT "^0 passed, 0 failed$")

# The TSC: its calibration against the PIT, the frequency, and the delay loop computed from it.
# Under instruction counting the PIT and the TSC keep exact step.
norvo_boot_test(boot-tsc APPEND "ktest=-" QEMU_OPTS "-icount shift=4,sleep=off"
  EXPECT "^tsc: Fast TSC calibration using PIT$"
  EXPECT "^tsc: Detected [0-9]+\\.[0-9]{3} MHz processor$"
  EXPECT "^Calibrating delay loop \\(skipped\\), value calculated using timer frequency\\.\\. [0-9]+\\.[0-9]{2} BogoMIPS \\(lpj=[0-9]+\\)$"
  EXPECT "^0 passed, 0 failed$")
# "notsc": calibrated, but not used for the clock, the delays or sched_clock. The delay loop is
# calibrated against the tick instead, and the HPET keeps the time (and the tick: no local APIC
# timer).
norvo_boot_test(boot-notsc APPEND "ktest=- notsc noapictimer" QEMU_OPTS "-icount shift=4,sleep=off"
  EXPECT "^tsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely$"
  EXPECT "^tsc: Detected [0-9]+\\.[0-9]{3} MHz processor$"
  EXPECT "^Calibrating delay loop\\.\\.\\. [0-9]+\\.[0-9]{2} BogoMIPS \\(lpj=[0-9]+\\)$"
  EXPECT "^Switched to clocksource hpet$"
  REJECT "^clocksource tsc:" REJECT "^Switched to clocksource tsc"
  EXPECT "^0 passed, 0 failed$")

# The HPET's message-signalled timers at two CPUs without the always-running APIC timer: two of
# its eight timers become the CPUs' tick devices (arch/x86/kernel/hpet_msi_test.cc), here in
# periodic mode, so that each counts its CPU's ticks while the case sleeps; a CPU taken down
# and up again gets a timer again.
norvo_boot_test(boot-hpet-msi SMP 2 CPU max,vendor=GenuineIntel,-arat
  APPEND "highres=off nohz=off ktest=crash_hpet_msi"
  QEMU_OPTS "-global hpet.msi=on -global hpet.timers=8"
  EXPECT "^HPET: 8 timers in total, 2 timers will be used for per-cpu timer$"
  EXPECT "^2 passed, 0 failed$")
# With the always-running APIC timer the same block gives no CPU a timer.
norvo_boot_test(boot-hpet-msi-arat SMP 2 APPEND "ktest=-"
  QEMU_OPTS "-global hpet.msi=on -global hpet.timers=8"
  REJECT "per-cpu timer$" REJECT "^hpet: hpet[0-9]+ irq" EXPECT "^0 passed, 0 failed$")

# The I/O delay option: the four values, and anything else refused.
norvo_boot_test(boot-io-delay APPEND "ktest=- io_delay=udelay"
  REJECT "^Malformed early option" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-io-delay-bad APPEND "ktest=- io_delay=0x81"
  EXPECT "^Malformed early option 'io_delay'$" EXPECT "^0 passed, 0 failed$")

# Several CPUs: the firmware's table lists each, every one is started and counted, and none of
# the start-up prints a warning (the runner fails the run on one). Each CPU's own set-up line
# breaks the line of CPU numbers.
foreach(n 2 4)
  set(cpu_lines)
  foreach(k RANGE 1 ${n})
    if(k LESS n)
      list(APPEND cpu_lines EXPECT "^Initializing CPU#${k}$")
      if(k GREATER 1)
        list(APPEND cpu_lines EXPECT "^ #${k}$")
      endif()
    endif()
  endforeach()
  norvo_boot_test(boot-smp${n} APPEND "ktest=-" SMP ${n}
    EXPECT "^Using ACPI \\(MADT\\) for SMP configuration information$"
    REJECT "^Processor #"
    EXPECT "^smpboot: Allowing ${n} CPUs, 0 hotplug CPUs$"
    EXPECT "^Enabling APIC mode:  Flat\\.  Using 1 I/O APICs$"
    EXPECT "^x86: Booting SMP configuration:$"
    EXPECT "^\\.\\.\\.\\. node  #0, CPUs:      #1$"
    ${cpu_lines}
    EXPECT "^x86: Booted up 1 node, ${n} CPUs$"
    EXPECT "^smpboot: Total of ${n} processors activated \\([0-9]+\\.[0-9]{2} BogoMIPS\\)$"
    EXPECT "^0 passed, 0 failed$")
endforeach()

# Extended processor state on the default model. XSAVEOPT and the bound registers choose eager
# switching, which keeps every component.
norvo_boot_test(boot-xsave-max APPEND "ktest=fpu_state" SMP 2
  EXPECT "^xsave: enabled xstate_bv 0x1f, cntxt size 0x[0-9a-f]+ using standard form$"
  REJECT "eagerfpu not present" REJECT "XSTATE_CPUID missing" REJECT "^WARNING"
  EXPECT "^9 passed, 0 failed$")
# Without them nothing is taken off: the only line is the summary.
norvo_boot_test(boot-xsave-no-mpx CPU "max,mpx=off" APPEND "ktest=fpu_state"
  EXPECT "^xsave: enabled xstate_bv 0x7, cntxt size 0x340 using standard form$"
  REJECT "eagerfpu not present" REJECT "^WARNING"
  EXPECT "^9 passed, 0 failed$")
# Lazy switching asked for: the bound registers need eager switching, so they are taken off
# again, and said so.
norvo_boot_test(boot-xsave-lazy APPEND "eagerfpu=off ktest=fpu_state" SMP 2
  EXPECT "^xsave: eagerfpu not present, disabling some xstate features: 0x18$"
  EXPECT "^xsave: enabled xstate_bv 0x7, cntxt size 0x[0-9a-f]+ using standard form$"
  REJECT "^WARNING" EXPECT "^9 passed, 0 failed$")
# Eager switching forced where the automatic choice is lazy: no XSAVEOPT and no bound registers,
# or no XSAVE at all.
norvo_boot_test(boot-xsave-eager-no-xsaveopt CPU "max,vendor=GenuineIntel,xsaveopt=off,mpx=off"
  APPEND "eagerfpu=on ktest=fpu_state" SMP 2
  REJECT "eagerfpu not present" REJECT "^WARNING" EXPECT "^9 passed, 0 failed$")
norvo_boot_test(boot-fxsr-eager APPEND "noxsave eagerfpu=on ktest=fpu_state" SMP 2
  REJECT "^xsave:" REJECT "^WARNING" EXPECT "^9 passed, 0 failed$")
norvo_boot_test(boot-fsave-eager CPU "pentium2,fxsr=off" APPEND "eagerfpu=on ktest=fpu_state"
  REJECT "^WARNING" EXPECT "^9 passed, 0 failed$")
# "noxsave" leaves the FXSAVE image on a processor that has XSAVE.
norvo_boot_test(boot-xsave-off APPEND "noxsave ktest=fpu_state"
  REJECT "^xsave:" EXPECT "^9 passed, 0 failed$")

# The FPU programs under each switching mode, and eager switching where it is not the automatic
# choice: the signal-frame area, the register sets, and each thread's registers across switches.
if(NORVO_USER_TESTS)
  set(fpu_progs "-- fpu_sig fpu_switch ptrace")
  foreach(n 1 2 4)
    add_test(NAME utest-fpu-eager-smp${n} COMMAND ${QEMU_RUN} ${BOOT_ARGS}
             --name utest-fpu-eager-smp${n} --smp ${n} --kernel $<TARGET_FILE:vmnorvo>
             --initrd ${USR_INITRAMFS_TEST} --append "${USER_CMDLINE} eagerfpu=on ${fpu_progs}"
             --expect "^xsave: enabled xstate_bv 0x1f," --utest)
    add_test(NAME utest-fpu-lazy-smp${n} COMMAND ${QEMU_RUN} ${BOOT_ARGS}
             --name utest-fpu-lazy-smp${n} --smp ${n} --kernel $<TARGET_FILE:vmnorvo>
             --initrd ${USR_INITRAMFS_TEST} --append "${USER_CMDLINE} eagerfpu=off ${fpu_progs}"
             --expect "^xsave: eagerfpu not present" --utest)
  endforeach()
  add_test(NAME utest-fpu-eager-no-xsaveopt COMMAND ${QEMU_RUN} ${BOOT_ARGS}
           --name utest-fpu-eager-no-xsaveopt --smp 2 --cpu "max,vendor=GenuineIntel,xsaveopt=off,mpx=off"
           --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_TEST}
           --append "${USER_CMDLINE} eagerfpu=on ${fpu_progs}" --utest)
  add_test(NAME utest-fpu-eager-fxsr COMMAND ${QEMU_RUN} ${BOOT_ARGS}
           --name utest-fpu-eager-fxsr --smp 2 --kernel $<TARGET_FILE:vmnorvo>
           --initrd ${USR_INITRAMFS_TEST} --append "${USER_CMDLINE} noxsave eagerfpu=on ${fpu_progs}"
           --utest)
endif()

# Bouncing forced on the command line installs the bounce-buffer operations without "iommu=soft",
# and a test driver moves data through the edu device's DMA engine (28-bit mask) with them. Low
# memory is taken from its top: at 256 MB the 128 MB pool lies below the device's mask and every
# streaming mapping bounces; at 1 GB it lies above it and the device's mappings fail cleanly; at
# 32 MB such a pool cannot be had at all (reported, nothing mapped), while a 2 MB one can.
set(DMA_SWIOTLB_LINE "^PCI-DMA: Using software bounce buffering for IO \\(SWIOTLB\\)$")
norvo_boot_test(dma-swiotlb-force APPEND "ktest=dma_edu,dma_boot swiotlb=65536,force" MEM 256
  QEMU_OPTS "-device edu"
  EXPECT "${DMA_SWIOTLB_LINE}"
  EXPECT "^software IO TLB \\[mem 0x0[0-9a-f]{7}-0x0[0-9a-f]{7}\\] \\(128MB\\) mapped at \\[[0-9a-f]{8}-[0-9a-f]{8}\\]$"
  EXPECT "^3 passed, 0 failed")
norvo_boot_test(dma-swiotlb-force-1024m APPEND "ktest=dma_edu,dma_boot swiotlb=65536,force" MEM 1024
  QEMU_OPTS "-device edu"
  EXPECT "${DMA_SWIOTLB_LINE}"
  EXPECT "^software IO TLB \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\] \\(128MB\\) mapped at "
  EXPECT "^3 passed, 0 failed")
norvo_boot_test(dma-swiotlb-force-32m APPEND "ktest=dma_edu,dma_boot swiotlb=1000,force" MEM 32
  QEMU_OPTS "-device edu"
  EXPECT "${DMA_SWIOTLB_LINE}"
  EXPECT "^software IO TLB \\[mem 0x00[0-9a-f]{6}-0x0[01][0-9a-f]{6}\\] \\(2MB\\) mapped at "
  EXPECT "^3 passed, 0 failed")
norvo_boot_test(dma-swiotlb-no-low-mem-32m APPEND "ktest=dma_boot swiotlb=65536,force" MEM 32
  EXPECT "^Cannot allocate SWIOTLB buffer$"
  EXPECT "${DMA_SWIOTLB_LINE}"
  EXPECT "^software IO TLB: No low mem$"
  EXPECT "^1 passed, 0 failed")
# "iommu=soft" asks for the bounce buffer without forcing it: the default 64 MB pool, used only
# for what the device cannot reach.
norvo_boot_test(dma-iommu-soft APPEND "ktest=dma_edu,dma_boot iommu=soft" MEM 256
  QEMU_OPTS "-device edu"
  EXPECT "${DMA_SWIOTLB_LINE}"
  EXPECT "^software IO TLB \\[mem 0x0[0-9a-f]{7}-0x[01][0-9a-f]{7}\\] \\(64MB\\) mapped at "
  EXPECT "^3 passed, 0 failed")

# Machine checks injected from the host's monitor (QEMU's processor has ten banks). A fatal error
# on AMD's model, which has no rendezvous: the record is printed and the CPU panics alone.
add_test(NAME boot-mce-fatal COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-mce-fatal
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60 --cpu max
         --append "${KTEST_CONSOLE} ktest=crash_mce_fatal"
         --monitor-on "mce: send a machine check=mce 0 1 0xb600000000000134 0x5 0x7000000 0"
         --expect "^mce: CPU supports 10 MCE banks$"
         --expect "^mce: \\[Hardware Error\\]: CPU 0: Machine Check Exception: 5 Bank 1: b600000000000134$"
         --expect "^mce: \\[Hardware Error\\]: RIP !INEXACT! 60:<[0-9a-f]{16}> \\{.*\\}$"
         --expect "^mce: \\[Hardware Error\\]: TSC [0-9a-f]+ ADDR 7000000 $"
         --expect "^mce: \\[Hardware Error\\]: PROCESSOR 2:[0-9a-f]+ TIME [0-9]+ SOCKET 0 APIC 0 microcode [0-9a-f]+$"
         --expect "^Kernel panic - not syncing: Fatal machine check on current CPU$"
         --allow "^Kernel panic - not syncing: Fatal machine check"
         --allow "^---. end Kernel panic - not syncing: Fatal machine check"
         --end-on "^---. end Kernel panic")
# Intel's model 26 waits a second for every CPU: with the error sent to both, one panic after
# the rendezvous; sent to one, the other never comes and the wait times out. The machine-check
# panic would restart after 30 s: these restart at once. Counted at 64 ns an instruction: the
# waits spin on the clock with a pause in every step, each a way out of QEMU's execution loop.
# QEMU's monitor raises a broadcast on one CPU after the other, and the guest runs between the
# two for as long as the host keeps the monitor waiting (a loaded host: longer than the second
# of guest time the first CPU waits): the machine is stopped while it raises them, so that both
# CPUs take the check at one instant, as a broadcast on the hardware does.
foreach(form broadcast single)
  if(form STREQUAL "broadcast")
    set(cmd "stop; mce -b 0 1 0xb600000000000134 0x5 0x7000000 0; cont")
    set(line "^mce: \\[Hardware Error\\]: Machine check: Processor context corrupt$"
             --expect "^Kernel panic - not syncing: Fatal machine check$")
  else()
    set(cmd "mce 0 1 0xb600000000000134 0x5 0x7000000 0")
    # The other CPU runs on through the wait and may be stopped in the middle of a line of its
    # own (a clocksource switch, say): the panic's line can follow that line's cut-off start.
    set(line "Kernel panic - not syncing: Timeout: Not all CPUs entered broadcast exception handler$")
  endif()
  add_test(NAME boot-mce-fatal-${form} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-mce-fatal-${form}
           --kernel $<TARGET_FILE:vmnorvo-test> --timeout 90 --cpu max,vendor=GenuineIntel,model=26
           --smp 2 --icount-shift 6 --append "${KTEST_CONSOLE} ktest=crash_mce_fatal panic=-1"
           --monitor-on "mce: send a machine check=${cmd}"
           --expect ${line}
           --reject "Fatal machine check on current CPU"
           --allow "Kernel panic - not syncing: " --allow "^---. end Kernel panic - not syncing: "
           --end-on "^---. end Kernel panic")
endforeach()
# An action-optional error is recovered (its frame reaches memory-failure handling, which
# reports the frame's kind and outcome), then a fatal one under fake_panic only prints.
add_test(NAME boot-mce-recover COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name boot-mce-recover
         --kernel $<TARGET_FILE:vmnorvo-test> --timeout 60 --cpu max,vendor=GenuineIntel,model=26
         --append "${KTEST_CONSOLE} ktest=crash_mce_recover"
         --monitor-on "mce: send an action-optional error=mce 0 1 0xbd000000000000c0 0x5 0x7000000 0x8c"
         --monitor-on "mce: send a fatal error=mce 0 1 0xb600000000000134 0x5 0x7000000 0"
         --expect "^mce: monarch_timeout 1000000$"
         --expect "^MCE 0x7000: recovery action for [a-z ()2-]+: (Recovered|Delayed|Ignored|Failed)$"
         --expect "^mce: frame 0x7000 went to recovery \\(Action optional: memory scrubbing error graded\\)$"
         --expect "^mce: \\[Hardware Error\\]: Machine check: Processor context corrupt$"
         --expect "^mce: \\[Hardware Error\\]: Fake kernel panic: Fatal machine check$"
         --expect "^mce: the machine went on after the fake panic$" --expect "^reboot: Power down$"
         --reject "ktest: \\[FAIL\\]" --reject "passed, .* failed" --reject "Kernel panic")
# The options: an unknown word is ignored with its message, a number sets the tolerance;
# "nomce" leaves the machine without machine checks, and without /dev/mcelog.
norvo_boot_test(boot-mce-options APPEND "ktest=- mce=foo mce=2"
  EXPECT "^mce: mce argument foo ignored. Please use /sys$"
  EXPECT "^mce: CPU supports 10 MCE banks$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-nomce APPEND "ktest=- nomce"
  EXPECT "^mce: Unable to init device /dev/mcelog \\(rc: -5\\)$"
  REJECT "MCE banks" EXPECT "^0 passed, 0 failed$")
# Each first reset method named by "reboot=" takes the machine down (QEMU runs with -no-reboot,
# so a reset ends it): the ACPI reset register, the keyboard controller, port 0xCF9 and the BIOS
# through real mode each reset it, and the triple fault shows as one. Without EFI the EFI
# method hands over to the BIOS one. A method that failed would fall through to the next and,
# from the keyboard controller on, could end in the triple fault: only 't' may end that way.
foreach(m a k p b e t)
  if(m STREQUAL "t")
    set(end "^triple fault")
  else()
    set(end "^reset")
  endif()
  norvo_boot_test(boot-reboot-${m} INITRD ${USR_INITRAMFS_TEST}
    APPEND "reboot=${m} SYSRQ_TRIGGER=b -- sysrq"
    EXPECT "^sysrq: SysRq : Resetting$" EXPECT_END "${end}"
    REJECT "passed, .* failed" REJECT "reboot: Power down" TIMEOUT 60)
endforeach()
# A board known for a hanging ACPI reset gets the PCI method from the board table; with a method
# on the command line the table is not consulted.
set(dell_smbios "-smbios type=1,manufacturer='Dell Inc.',product='Latitude E6420'")
norvo_boot_test(boot-reboot-dmi INITRD ${USR_INITRAMFS_TEST} QEMU_OPTS "${dell_smbios}"
  APPEND "SYSRQ_TRIGGER=b -- sysrq"
  EXPECT "^reboot: Dell Latitude E6420 series board detected\\. Selecting PCI-method for reboots\\.$"
  EXPECT "^sysrq: SysRq : Resetting$" EXPECT_END "^reset"
  REJECT "passed, .* failed" TIMEOUT 60)
norvo_boot_test(boot-reboot-dmi-given INITRD ${USR_INITRAMFS_TEST} QEMU_OPTS "${dell_smbios}"
  APPEND "reboot=t SYSRQ_TRIGGER=b -- sysrq"
  EXPECT "^sysrq: SysRq : Resetting$" EXPECT_END "^triple fault"
  REJECT "series board detected" REJECT "passed, .* failed" TIMEOUT 60)
# The emergency stop called twice (a crash after an emergency restart that already stopped the
# other CPUs) links its NMI handler once.
norvo_boot_test(boot-shootdown-twice APPEND "ktest=crash_shootdown" EXPECT "^1 passed, 0 failed$")
# The orderly restart (the other CPU stopped, the local APIC, IO-APICs and HPET shut down) ends
# in the forced port 0xCF9 reset, not in the triple fault it would fall through to.
norvo_boot_test(boot-reboot-orderly-smp2 SMP 2 APPEND "ktest=crash_reboot reboot=p"
  EXPECT "^reboot: Restarting system$" EXPECT "^reboot: machine restart$" EXPECT_END "^reset"
  REJECT "still running after the restart" REJECT "passed, .* failed" TIMEOUT 60)
