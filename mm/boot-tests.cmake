# Memory set-up as start-up reports it, with and without high memory.
norvo_boot_test(mm-boot-128m APPEND "ktest=-" MEM 128
  EXPECT "Zone ranges:" EXPECT "  DMA      .mem 0x0000000000001000-0x0000000000ffffff."
  EXPECT "  Normal   .mem 0x0000000001000000-" EXPECT "  HighMem  empty"
  EXPECT "Early memory node ranges"
  EXPECT "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: [0-9]+"
  EXPECT "PERCPU: Embedded [0-9]+ pages/cpu @[0-9a-f]+ s[0-9]+ r8192 d[0-9]+ u[0-9]+"
  EXPECT "Memory: [0-9]+K/[0-9]+K available \\("
  EXPECT "    fixmap  : 0xffd36000 - 0xfffff000   \\(2852 kB\\)"
  EXPECT "    pkmap   : 0xffa00000 - 0xffc00000   \\(2048 kB\\)"
  EXPECT "    lowmem  : 0xc0000000 - 0xc7fe0000"
  EXPECT "0MB HIGHMEM available." EXPECT "127MB LOWMEM available.")
norvo_boot_test(mm-boot-1024m APPEND "ktest=-" MEM 1024
  EXPECT "  HighMem  .mem 0x00000000379fe000-"
  EXPECT "133MB HIGHMEM available." EXPECT "889MB LOWMEM available."
  EXPECT "    vmalloc : 0xf81fe000 - 0xff9fe000   \\( 120 MB\\)"
  EXPECT "    lowmem  : 0xc0000000 - 0xf79fe000   \\( 889 MB\\)"
  EXPECT "Memory: [0-9]+K/[0-9]+K available .* [1-9][0-9]*K highmem\\)")
# With an initial RAM disk (the kernel's own ELF image serves as one) the boot-memory suites see
# it reserved before the hand-over and intact after it ("retain_initrd": its unpacking, which
# fails on an ELF image, would otherwise give the region back before the suites run).
add_test(NAME mm-initrd-kept COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name mm-initrd-kept
         --kernel $<TARGET_FILE:vmnorvo-test> --initrd $<TARGET_FILE:vmnorvo>
         --append "${KTEST_CONSOLE} retain_initrd ktest=memblock,bootmem_handover"
         --expect "^RAMDISK: \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\]$" --reject "^Move RAMDISK" --ktest)
# With 1 GB the loader puts the RAM disk above the end of the direct mapping: start-up moves it
# below, and it arrives intact.
add_test(NAME mm-initrd-moved COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name mm-initrd-moved --mem 1024
         --kernel $<TARGET_FILE:vmnorvo-test> --initrd $<TARGET_FILE:vmnorvo>
         --append "${KTEST_CONSOLE} retain_initrd ktest=memblock,bootmem_handover"
         --expect "^RAMDISK: \\[mem 0x3[0-9a-f]{7}-0x3[0-9a-f]{7}\\]$"
         --expect "^Allocated new RAMDISK: \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\]$"
         --expect "^Move RAMDISK from \\[mem 0x3[0-9a-f]{7}-0x3[0-9a-f]{7}\\] to \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\]$"
         --ktest)
# The per-CPU first chunk from single pages mapped in the vmalloc space, asked for by name and as
# the fallback when the embedded chunk's spread does not fit a 40 KiB vmalloc space; an unknown
# method is reported and the embedded chunk kept.
norvo_boot_test(mm-percpu-page APPEND "ktest=percpu percpu_alloc=page" MEM 1024
  EXPECT "^PERCPU: [0-9]+ 4K pages/cpu @[0-9a-f]{8} s[0-9]+ r8192 d[0-9]+$" REJECT "^PERCPU: Embedded"
  EXPECT "^ktest:     first chunk page-mapped @" EXPECT "^[1-9][0-9]* passed, 0 failed$")
# "vmalloc=72K" is below four thirds of the embedded chunk, so embedding fails, yet holds the
# page-mapped chunk that replaces it; there is no room for chunks beyond the first, so only the
# cases that fit in the first chunk's dynamic part run here. The firmware's tables and the HPET
# stay unmapped ("acpi=off nohpet"): their lasting mappings would take the little room left.
norvo_boot_test(mm-percpu-embed-falls-back APPEND "ktest=percpu.instances_are_separate,percpu.impossible_requests_fail,percpu.physical_addresses_table,percpu.first_chunk_kind vmalloc=72K acpi=off nohpet" MEM 1024
  EXPECT "^PERCPU: max_distance=0x[0-9a-f]+ too large for vmalloc space 0x12000$"
  EXPECT "^PERCPU: auto allocator failed \\(-22\\), falling back to page size$"
  EXPECT "^PERCPU: [0-9]+ 4K pages/cpu @[0-9a-f]{8} s[0-9]+ r8192 d[0-9]+$"
  EXPECT "^ktest:     first chunk page-mapped @" EXPECT "^[1-9][0-9]* passed, 0 failed$")
norvo_boot_test(mm-percpu-unknown-method APPEND "ktest=- percpu_alloc=bogus"
  EXPECT "^PERCPU: unknown allocator bogus specified$" EXPECT "^PERCPU: Embedded [0-9]+ pages/cpu "
  EXPECT "^0 passed, 0 failed$")
# The vmalloc space, memory pools and per-CPU chunks at the smallest and the high-memory sizes
# (the default size runs them in ktest-all): page arrays, vmap of high frames, the lazy limit.
# The TSC is trusted from the start at 32 MB: the clocksource watchdog's thread, which would
# otherwise start and exit while the cases run (about 1.5 s in), is memory that their leak
# checks would see returned.
norvo_boot_test(mm-vmalloc-32m APPEND "ktest=vmalloc,mempool,percpu tsc=reliable" MEM 32
  EXPECT "^[1-9][0-9]* passed, 0 failed$" REJECT "skipped$")
norvo_boot_test(mm-vmalloc-1024m APPEND "ktest=vmalloc,mempool,percpu" MEM 1024
  EXPECT "^[1-9][0-9]* passed, 0 failed$" REJECT "skipped$")
# The boot-time memory test: "memtest=20" runs table entries 2, 1, 0, then 16 down to 0, over every
# free range (the suite reads the order back from the log); the start-up checks print by level.
add_test(NAME mm-memtest-passes COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name mm-memtest-passes --mem 32
         --kernel $<TARGET_FILE:vmnorvo-test>
         --append "${KTEST_CONSOLE} ktest=memtest memtest=20"
         --expect "^early_memtest: # of tests: 20$"
         --expect "^  0000100000 - 0001000000 pattern 5555555555555555$"
         --expect "^  0000100000 - 0001000000 pattern 4e4f52564f726c7a$" --ktest)
norvo_boot_test(mm-init-verify-zonelist APPEND "ktest=- mminit_loglevel=1 loglevel=8" MEM 32
  EXPECT "mminit::zonelist general 0:Normal = 0:Normal 0:DMA $"
  REJECT "mminit::pageflags")
norvo_boot_test(mm-init-verify-layout APPEND "ktest=- mminit_loglevel=3 loglevel=8" MEM 1024
  EXPECT "mminit::zonelist general 0:HighMem = 0:HighMem 0:Normal 0:DMA $"
  EXPECT "mminit::pageflags_layout_widths Section 0 Node 0 Zone 2 Lastcpupid 0 Flags 25$"
  EXPECT "mminit::pageflags_layout_pgshifts Section 0 Node 0 Zone 30 Lastcpupid 0$"
  EXPECT "mminit::pageflags_layout_usage location: 32 -> 30 layout 30 -> 25 unused 25 -> 0 page-flags$")
# Charging with the memory controller on: faults in a group with a limit, its batches and its
# per-CPU cache (mm/memcontrol_test.cc; the shared boots run the same suite with it off).
norvo_boot_test(mm-memcg-charge APPEND "ktest=memcg_charge,memcg_swap cgroup_enable=memory"
  EXPECT "^7 passed, 0 failed$")
# Swap accounting on the memory disks (mm/memcontrol_swap_test.cc): the slots' owner map, the
# memory-plus-swap charge through swap-out, swap-in and release, moves, and group reclaim that
# swaps; the groups' own LRU lists through moves, removal, reclaim and tmpfs pages read back
# from swap, and the references group reclaim counts (mm/memcontrol_lru_test.cc); at one, two
# and four CPUs.
foreach(n 1 2 4)
  if(n EQUAL 1)
    set(test mm-memcg-swap)
  else()
    set(test mm-memcg-swap-smp${n})
  endif()
  norvo_boot_test(${test} APPEND "ktest=memcg_swap,memcg_lru cgroup_enable=memory swapaccount=1"
    SMP ${n} EXPECT "^11 passed, 0 failed$" REJECT "ktest: \\[FAIL\\]")
endforeach()
# A huge-page pool from the command line (the second count ignored, an unknown default size
# falling back to 2 MiB), reported at start-up; the pool's and the file system's suites then run
# on it, the refused mount options reported as the file system words them.
norvo_boot_test(mm-hugepages
  APPEND "ktest=hugetlb,hugetlbfs hugepages=4 hugepages=7 default_hugepagesz=4M" MEM 128
  EXPECT "^hugepages= specified twice without interleaving hugepagesz=, ignoring$"
  EXPECT "^HugeTLB registered 2 MB page size, pre-allocated 4 pages$"
  EXPECT "^hugetlbfs: Bad value 'abc' for mount option 'size=abc'$"
  EXPECT "^hugetlbfs: minimum size can not be greater than maximum size$"
  EXPECT "^hugetlbfs: Unsupported page size 4 MB$"
  EXPECT "^hugetlbfs: Bad mount option: \"colour=blue\"$"
  EXPECT "^PID 1 killed due to inadequate hugepage pool$"
  EXPECT "^[1-9][0-9]* passed, 0 failed$")
# A working set larger than memory swapped to a memory disk over reserved memory
# (mm/swap_working_set_test.cc): 384 MB with 256 MB of it reserved at 96 MB leave the kernel
# 128 MB, clear of the firmware's tables and of the loader's RAM disk at the top; two threads
# fill, read back and rewrite 160 MB between them, on one CPU and on two.
foreach(n 1 2)
  if(n EQUAL 1)
    set(test mm-swap-working-set)
  else()
    set(test mm-swap-working-set-smp${n})
  endif()
  norvo_boot_test(${test} APPEND "memmap=256M\$96M ktest=crash_swap_working_set" MEM 384 SMP ${n}
    TIMEOUT 600 EXPECT "^working set: [0-9]+ pages out, [0-9]+ in$"
    EXPECT "^1 passed, 0 failed$" REJECT "ktest: \\[FAIL\\]")
endforeach()
# The compressed swap cache, started from the command line on the test kernel (whose built-in
# "zbud" pool driver it needs before modules can load): stores, loads, duplicates, write-back at
# the pool's limit, rejections and deactivation (mm/zswap_test.cc), at 1, 2 and 4 CPUs.
foreach(n 1 2 4)
  if(n EQUAL 1)
    set(test mm-zswap)
  else()
    set(test mm-zswap-smp${n})
  endif()
  norvo_boot_test(${test} APPEND "ktest=crash_zswap zswap.enabled=1" SMP ${n}
    EXPECT "^zswap: loading zswap$" EXPECT "^zswap: using zbud pool$"
    EXPECT "^zswap: using lzo compressor$" EXPECT "^7 passed, 0 failed$")
endforeach()
# A pool type and a compressor that are not there fall back to "zbud" and "lzo".
norvo_boot_test(mm-zswap-fallback APPEND "ktest=- zswap.enabled=1 zswap.zpool=zsmalloc zswap.compressor=deflate"
  EXPECT "^zpool: no driver for type zsmalloc$" EXPECT "^zswap: zsmalloc zpool not available$"
  EXPECT "^zswap: using zbud pool$" EXPECT "^zswap: deflate compressor not available$"
  EXPECT "^zswap: using lzo compressor$")
# The plain image has no pool driver: asked to start, the compressed swap cache says why it
# cannot, and the boot goes on without it (as far as a root file system, of which it has none).
add_test(NAME mm-zswap-image COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name mm-zswap-image
         --kernel $<TARGET_FILE:vmnorvo> --append "${KTEST_CONSOLE} zswap.enabled=1"
         --expect "^zswap: loading zswap$" --expect "^zpool: creating pool type zbud$"
         --expect "^zpool: no driver for type zbud$" --expect "^zswap: zbud zpool not available$"
         --expect "^zswap: zpool creation failed$" --reject "^zswap: using"
         --allow "^Kernel panic - not syncing: VFS: Unable to mount root fs"
         --allow "^---. end Kernel panic - not syncing: VFS: Unable to mount root fs"
         --end-on "^---. end Kernel panic" --timeout 60)
# The working set of mm-swap-working-set, a little smaller, through the compressed swap cache
# (mm/swap_working_set_test.cc): most pages go to the pool, the oldest of them to the disk once
# the pool is at its limit, and every word survives. With 128 MB the working set only just
# exceeds what memory and the pool hold, so how many pages come back in swung with a few pages
# of the kernel's own size (8,239 here, 7,588 in another build, against the 7,680 asked); 120 MB
# leave ~10,000, and less memory only brings more back.
foreach(n 1 2)
  if(n EQUAL 1)
    set(test mm-zswap-working-set)
  else()
    set(test mm-zswap-working-set-smp${n})
  endif()
  norvo_boot_test(${test} APPEND "memmap=256M\$96M zswap.enabled=1 zswap.max_pool_percent=10 ktest=crash_zswap_working_set"
    MEM 376 SMP ${n} TIMEOUT 600
    EXPECT "^working set: [0-9]+ pages out, [0-9]+ in$"
    EXPECT "^zswap: [1-9][0-9]* stored, [1-9][0-9]* loaded, [1-9][0-9]* written back$"
    EXPECT "^1 passed, 0 failed$" REJECT "ktest: \\[FAIL\\]")
endforeach()
# Transparent huge pages with 1 GB, where they start enabled for advised memory, at one and four
# CPUs: the policy files, faults, fork, splits, moves, ageing, migration, memory failure and the
# collapse thread (mm/huge_memory_test.cc).
# The boot parameter takes only whole words: "mad" is refused and the default kept.
foreach(n 1 4)
  if(n EQUAL 1)
    set(test mm-thp)
  else()
    set(test mm-thp-smp${n})
  endif()
  norvo_boot_test(${test} APPEND "ktest=huge_memory transparent_hugepage=mad" MEM 1024 SMP ${n}
    EXPECT "^huge_memory: transparent_hugepage= cannot parse, ignored$"
    EXPECT "^11 passed, 0 failed$")
endforeach()
# The LRU lists' suites (mm/swap_test.cc) at two CPUs, each CPU on a host thread of its own: a
# putback that another CPU's munlock races shows only with true parallelism.
add_test(NAME mm-lru-smp2-mt COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name mm-lru-smp2-mt
         --kernel $<TARGET_FILE:vmnorvo-test> --smp 2 --realtime
         --append "${KTEST_CONSOLE} ktest=lru_add,lru_move"
         --expect "^13 passed, 0 failed$" --reject "ktest: \\[FAIL\\]")
set_tests_properties(mm-lru-smp2-mt PROPERTIES PROCESSORS 2)
