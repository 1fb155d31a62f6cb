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
