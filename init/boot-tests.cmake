# Start-up's memory map and parameter passes, judged by what they print.

# QEMU's firmware map (128 MB), sorted and shown as it came, the end of RAM and the PCI window.
norvo_boot_test(boot-e820-map APPEND "ktest=-"
  EXPECT "^e820: BIOS-provided physical RAM map:$"
  EXPECT "^BIOS-e820: \\[mem 0x0000000000000000-0x000000000009fbff\\] usable$"
  EXPECT "^BIOS-e820: \\[mem 0x000000000009fc00-0x000000000009ffff\\] reserved$"
  EXPECT "^BIOS-e820: \\[mem 0x0000000000100000-0x0000000007fdffff\\] usable$"
  EXPECT "^e820: last_pfn = 0x7fe0 max_arch_pfn = 0x1000000$"
  EXPECT "^e820: \\[mem 0x08000000-0xfffbffff\\] available for PCI devices$"
  REJECT "^e820: user-defined" EXPECT "^0 passed, 0 failed$")

norvo_boot_test(boot-mem-option APPEND "debug ktest=- mem=64M"
  EXPECT "^e820: remove \\[mem 0x04000000-0xfffffffffffffffe\\] usable$"
  EXPECT "^e820: user-defined physical RAM map:$"
  EXPECT "^user: \\[mem 0x0000000000100000-0x0000000003ffffff\\] usable$"
  EXPECT "^e820: last_pfn = 0x4000 max_arch_pfn = 0x1000000$"
  REJECT "^user: .*0x0000000007fdffff" EXPECT "^0 passed, 0 failed$")

norvo_boot_test(boot-memmap-exactmap APPEND "ktest=- memmap=exactmap,640K@0,64M@1M"
  EXPECT "^e820: user-defined physical RAM map:$"
  EXPECT "^user: \\[mem 0x0000000000000000-0x000000000009ffff\\] usable$"
  EXPECT "^user: \\[mem 0x0000000000100000-0x00000000040fffff\\] usable$"
  EXPECT "^e820: last_pfn = 0x4100 max_arch_pfn = 0x1000000$"
  EXPECT "^e820: \\[mem 0x04100000-0xffffffff\\] available for PCI devices$"
  REJECT "^user: .*reserved" EXPECT "^0 passed, 0 failed$")

# A user map with a single entry cannot be sanitised: start-up stops.
norvo_boot_test(boot-memmap-invalid APPEND "ktest=- memmap=exactmap,64M@1M"
  EXPECT "^Invalid user supplied memory map$"
  EXPECT "^Kernel panic - not syncing: Invalid user supplied memory map$"
  ALLOW "Kernel panic - not syncing: Invalid user supplied memory map$"
  END_ON "^Kernel panic - not syncing: " REJECT "passed, .* failed" TIMEOUT 30)

# ("debug" shows the map's debug-level messages.)
# The tail of each RAM range up to its alignment is held back once the late pass runs.
norvo_boot_test(boot-ram-buffer APPEND "debug ktest=e820_late memmap=exactmap,0x9fc00@0,0x7e00000@0x100000"
  EXPECT "^e820: reserve RAM buffer \\[mem 0x0009fc00-0x0009ffff\\]$"
  EXPECT "^e820: reserve RAM buffer \\[mem 0x07f00000-0x07ffffff\\]$"
  EXPECT "^1 passed, 0 failed$")

# An extra map entry handed over in a setup_data record, and the record itself kept as RAM.
norvo_boot_test(boot-setup-data-e820 APPEND "ktest=-" MODOPTS "e820ext=0x8000000:0x1000000:12"
  EXPECT "^e820: extended physical RAM map:$"
  EXPECT "^extended: \\[mem 0x0000000008000000-0x0000000008ffffff\\] persistent \\(type 12\\)$"
  EXPECT "^extended physical RAM map:$"
  EXPECT "^reserve setup_data: \\[mem 0x00000000001[0-9a-f]{5}-0x00000000001[0-9a-f]{5}\\] usable$"
  EXPECT "^e820: last_pfn = 0x9000 max_arch_pfn = 0x1000000$"
  EXPECT "^0 passed, 0 failed$")

# A chain that points back at itself is walked a bounded number of times, and start-up goes on.
norvo_boot_test(boot-setup-data-loop APPEND "ktest=-" MODOPTS "e820ext=0x8000000:0x1000000:2 sdloop=1"
  EXPECT "^setup_data: chain longer than 128 records, ignoring the rest$"
  EXPECT "^0 passed, 0 failed$" TIMEOUT 60)

# Words that are no parameter go to the first program; one too many stops start-up once the
# console is up.
norvo_boot_test(boot-too-many-init-args APPEND "ktest=- w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31 w32 w33 "
  EXPECT "^Kernel panic - not syncing: Too many boot init vars at `w33'$"
  ALLOW "Kernel panic - not syncing: Too many boot init vars at `w33'$"
  END_ON "^Kernel panic - not syncing: " REJECT "passed, .* failed" TIMEOUT 30)

# A preset loops_per_jiffy skips the measurement.
norvo_boot_test(boot-lpj APPEND "ktest=- lpj=4000000"
  EXPECT "^Calibrating delay loop \\(skipped\\) preset value\\.\\. 2000\\.00 BogoMIPS \\(lpj=4000000\\)$"
  EXPECT "^0 passed, 0 failed$")

# ---- the road to the first program ----------------------------------------------------------
# The fixture's /init, /sbin/init and /bin/sh (a symbolic link to /sbin/init) exist and are no
# programs; /etc/init and /bin/init do not exist. Each compression must unpack all of it: every
# name start-up tries is reported as present but not runnable, the missing ones are passed over
# silently, and the end is the panic of a machine without a working program.
set(FIXTURES ${CMAKE_BINARY_DIR}/initramfs-fixture)
set(NO_INIT_PANIC "Kernel panic - not syncing: No working init found\\.  Try passing init= option to kernel\\. See Norvo Documentation/init\\.txt for guidance\\.$")
foreach(ext cpio cpio.gz cpio.bz2 cpio.lzma cpio.xz cpio.lzo cpio.lz4)
  string(REPLACE "." "-" name ${ext})
  norvo_boot_test(boot-initramfs-${name} INITRD ${FIXTURES}/fixture.${ext}
    EXPECT "^Unpacking initramfs\\.\\.\\.$"
    EXPECT "^Freeing initrd memory: 4K "
    EXPECT "^Freeing unused kernel memory: [0-9]+K "
    EXPECT "^Failed to execute /init \\(error -8\\)$"
    EXPECT "^Starting init: /sbin/init exists but couldn't execute it \\(error -8\\)$"
    EXPECT "^Starting init: /bin/sh exists but couldn't execute it \\(error -8\\)$"
    EXPECT "^${NO_INIT_PANIC}" ALLOW "${NO_INIT_PANIC}"
    REJECT "Initramfs unpacking failed" REJECT "/etc/init|/bin/init"
    END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
endforeach()

# A broken archive is reported and start-up goes on with what was unpacked before the fault: the
# old cpio format yields nothing (no /init: the root device is looked for, and there is none); a
# gzip piece cut short after a good archive leaves that archive's files in place.
norvo_boot_test(boot-initramfs-old-format INITRD ${FIXTURES}/old-format.cpio
  EXPECT "^Initramfs unpacking failed: incorrect cpio method used: use -H newc option$"
  EXPECT "^No filesystem could mount root, tried: *$"
  EXPECT "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)$"
  ALLOW "VFS: Unable to mount root fs on unknown-block\\(0,0\\)$"
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
norvo_boot_test(boot-initramfs-truncated INITRD ${FIXTURES}/truncated.cpio.gz
  EXPECT "^Initramfs unpacking failed: unexpected end of input$"
  EXPECT "^Failed to execute /init \\(error -8\\)$"
  EXPECT "^${NO_INIT_PANIC}" ALLOW "${NO_INIT_PANIC}"
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)

# rdinit= names the program looked for in the initial RAM file system, init= the one that must
# run; init= clears the arguments gathered before it. A failing init= program stops start-up.
norvo_boot_test(boot-rdinit-choice INITRD ${FIXTURES}/fixture.cpio.gz APPEND "rdinit=/sbin/init"
  EXPECT "^Failed to execute /sbin/init \\(error -8\\)$"
  REJECT "^Failed to execute /init "
  EXPECT "^${NO_INIT_PANIC}" ALLOW "${NO_INIT_PANIC}"
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
norvo_boot_test(boot-init-choice INITRD ${FIXTURES}/fixture.cpio.gz APPEND "init=/bin/sh"
  EXPECT "^Failed to execute /init \\(error -8\\)$"
  EXPECT "^Kernel panic - not syncing: Requested init /bin/sh failed \\(error -8\\)\\.$"
  ALLOW "Requested init /bin/sh failed \\(error -8\\)\\.$"
  REJECT "^Starting init: "
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
# A missing rdinit= program sends start-up to the root device, which a machine with only an
# initial RAM file system does not have.
norvo_boot_test(boot-rdinit-missing INITRD ${FIXTURES}/fixture.cpio.gz APPEND "rdinit=/nothing"
  EXPECT "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)$"
  ALLOW "VFS: Unable to mount root fs on unknown-block\\(0,0\\)$"
  REJECT "Failed to execute"
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
# With retain_initrd the loader's region is kept.
norvo_boot_test(boot-retain-initrd INITRD ${FIXTURES}/fixture.cpio.gz APPEND "retain_initrd"
  EXPECT "^Unpacking initramfs\\.\\.\\.$" REJECT "^Freeing initrd memory"
  EXPECT "^${NO_INIT_PANIC}" ALLOW "${NO_INIT_PANIC}"
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
# A root device named on the command line, with file system types none of which is known: the
# device cannot be mounted and start-up says which and why.
norvo_boot_test(boot-root-device APPEND "root=08:01 rootfstype=ext4,xfs"
  EXPECT "^VFS: Cannot open root device \"08:01\" or unknown-block\\(8,1\\): error -19$"
  EXPECT "^Please append a correct \"root=\" boot option; here are the available partitions:$"
  EXPECT "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(8,1\\)$"
  ALLOW "VFS: Unable to mount root fs on unknown-block\\(8,1\\)$"
  END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
