# The low/high memory split and the kernel address-space layout under their boot options.
norvo_boot_test(mm-highmem-too-big APPEND "ktest=- highmem=512M" MEM 512
  EXPECT "^highmem size .512MB. is bigger than pages available .511MB.!"
  EXPECT "^0MB HIGHMEM available." EXPECT "^511MB LOWMEM available.")
norvo_boot_test(mm-highmem-starves-lowmem APPEND "ktest=- highmem=480M" MEM 512
  EXPECT "^highmem size .480MB. results in <64MB lowmem, ignoring it!"
  EXPECT "^0MB HIGHMEM available." EXPECT "^511MB LOWMEM available.")
norvo_boot_test(mm-highmem-taken-from-lowmem APPEND "ktest=- highmem=128M" MEM 512
  EXPECT "^128MB HIGHMEM available." EXPECT "^383MB LOWMEM available.")
# Above the direct-mapping limit a smaller high part drops the RAM beyond it; a larger one than
# exists is ignored.
norvo_boot_test(mm-highmem-caps-ram APPEND "ktest=- highmem=64M" MEM 1024
  EXPECT "^64MB HIGHMEM available." EXPECT "^889MB LOWMEM available.")
norvo_boot_test(mm-highmem-more-than-exists APPEND "ktest=- highmem=256M" MEM 1024
  EXPECT "^only 133MB highmem pages available, ignoring highmem size of 256MB!"
  EXPECT "^133MB HIGHMEM available." EXPECT "^889MB LOWMEM available.")
# vmalloc=256M: the area is 256 MiB and lowmem shrinks by what exceeds the default 120 MiB.
norvo_boot_test(mm-vmalloc-option APPEND "ktest=- vmalloc=256M" MEM 1024
  EXPECT "    vmalloc : 0xef9fe000 - 0xff9fe000   \\( 256 MB\\)"
  EXPECT "    lowmem  : 0xc0000000 - 0xef1fe000   \\( 753 MB\\)")
# A vmalloc area that leaves less than 64 MiB of lowmem (or more than the address space) is
# refused, and the default layout boots; the largest size that leaves 64 MiB is taken.
norvo_boot_test(mm-vmalloc-no-lowmem-left APPEND "ktest=- vmalloc=1G" MEM 1024
  EXPECT "^vmalloc size .1024MB. results in <64MB lowmem, ignoring it!$"
  EXPECT "    vmalloc : 0xf81fe000 - 0xff9fe000   \\( 120 MB\\)"
  EXPECT "^889MB LOWMEM available\\.$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(mm-vmalloc-beyond-4g APPEND "ktest=- vmalloc=5G" MEM 1024
  EXPECT "^vmalloc size .5120MB. results in <64MB lowmem, ignoring it!$"
  EXPECT "^889MB LOWMEM available\\.$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(mm-vmalloc-largest APPEND "ktest=- vmalloc=945M" MEM 1024
  REJECT "ignoring it" EXPECT "    vmalloc : 0xc48fe000 - 0xff9fe000   \\( 945 MB\\)"
  EXPECT "^64MB LOWMEM available\\.$" EXPECT "^0 passed, 0 failed$")
# reservetop moves the fixed, pkmap and vmalloc areas down; 15M rounds to the same top as 16M.
norvo_boot_test(mm-reservetop-16m APPEND "ktest=- reservetop=16M" MEM 1024
  EXPECT "    fixmap  : 0xfed36000 - 0xfefff000"
  EXPECT "    pkmap   : 0xfea00000 - 0xfec00000"
  EXPECT "    vmalloc : 0x.* - 0xfe9fe000"
  EXPECT "    lowmem  : 0xc0000000 - 0xf69fe000   \\( 873 MB\\)")
norvo_boot_test(mm-reservetop-15m APPEND "ktest=- reservetop=15M" MEM 1024
  EXPECT "    fixmap  : 0xfed36000 - 0xfefff000")
norvo_boot_test(mm-noexec-off APPEND "ktest=- noexec=off"
  EXPECT "^NX .Execute Disable. protection: disabled by kernel command line option"
  REJECT "protection: active")
norvo_boot_test(mm-noexec-on APPEND "ktest=- noexec=on"
  EXPECT "^NX .Execute Disable. protection: active")
norvo_boot_test(mm-noexec-no-value APPEND "ktest=- noexec"
  EXPECT "^Malformed early option 'noexec'"
  EXPECT "^NX .Execute Disable. protection: active")
# At the end of start-up the kernel text and read-only data become read-only and the data
# no-execute, each with its notice.
norvo_boot_test(mm-rodata-notices APPEND "ktest=-"
  EXPECT "^Write protecting the kernel text: [1-9][0-9]*k$"
  EXPECT "^Write protecting the kernel read-only data: [1-9][0-9]*k$"
  EXPECT "^NX-protecting the kernel data: [1-9][0-9]*k$")
