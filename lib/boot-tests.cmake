# The list checks' reports, matched on the console as they stand; list_debug_test.cc provokes
# each one with the corrupting pointer 0x0badc0de.
norvo_boot_test(list-corruption-messages
  APPEND "ktest=list_debug"
  EXPECT "^list_del corruption, [0-9a-f]{8}->next is LIST_POISON1 \\(00100100\\)$"
         "^list_del corruption, [0-9a-f]{8}->prev is LIST_POISON2 \\(00200200\\)$"
         "^list_del corruption\\. prev->next should be [0-9a-f]{8}, but was 0badc0de$"
         "^list_del corruption\\. next->prev should be [0-9a-f]{8}, but was 0badc0de$"
         "^list_add corruption\\. next->prev should be prev \\(([0-9a-f]{8})\\), but was 0badc0de\\. \\(next=[0-9a-f]{8}\\)\\.$"
         "^list_add corruption\\. prev->next should be next \\(([0-9a-f]{8})\\), but was 0badc0de\\. \\(prev=[0-9a-f]{8}\\)\\.$"
         "^list_add_rcu corruption\\. next->prev should be prev \\([0-9a-f]{8}\\), but was 0badc0de\\. \\(next=[0-9a-f]{8}\\)\\.$"
         "^list_add_rcu corruption\\. prev->next should be next \\([0-9a-f]{8}\\), but was 0badc0de\\. \\(prev=[0-9a-f]{8}\\)\\.$"
         "^list_add double add: new=([0-9a-f]{8}), prev=[0-9a-f]{8}, next=\\1\\.$"
  REJECT "ktest: \\[FAIL\\]")

# subtract_range's report when a split finds no free slot (range_test.cc runs out on purpose).
norvo_boot_test(range-out-of-slots-message
  APPEND "ktest=range"
  EXPECT "^subtract_range: run out of slot in ranges$"
  REJECT "ktest: \\[FAIL\\]")

# BUG() traps through ud2; the report carries the bug table's file and line, then the oops.
norvo_boot_test(bug-trap-report APPEND "ktest=crash_bug"
  EXPECT "^------------\\[ cut here \\]------------$"
  EXPECT "^kernel BUG at .*lib/bug_test\\.cc:[0-9]+!$"
  EXPECT "^invalid opcode: 0000 \\[#1\\] "
  EXPECT "^EIP is at bug_fires\\+0x[0-9a-f]+/0x[0-9a-f]+$"
  EXPECT "^---\\[ end trace [0-9a-f]{16} \\]---$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^kernel BUG at .*lib/bug_test\\.cc"
  ALLOW "^---. end trace [0-9a-f]+ .---$" ALLOW "^Kernel panic - not syncing: "
  ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 30)

# Completing more objects than a dynamic queue limit has outstanding is a fatal check.
norvo_boot_test(dql-overcompleted-bug APPEND "ktest=crash_dql"
  EXPECT "^ktest: completing 11 of 10 queued$"
  EXPECT "^kernel BUG at .*lib/dynamic_queue_limits\\.cc:[0-9]+!$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^kernel BUG at .*lib/dynamic_queue_limits\\.cc"
  ALLOW "^---. end trace [0-9a-f]+ .---$" ALLOW "^Kernel panic - not syncing: "
  ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 30)

# Freeing special-pool memory that was never allocated is a fatal check.
norvo_boot_test(genalloc-free-unallocated-bug APPEND "ktest=crash_genalloc"
  EXPECT "^ktest: freeing a range never allocated$"
  EXPECT "^kernel BUG at .*lib/genalloc\\.cc:[0-9]+!$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^kernel BUG at .*lib/genalloc\\.cc"
  ALLOW "^---. end trace [0-9a-f]+ .---$" ALLOW "^Kernel panic - not syncing: "
  ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 30)

# The ID maps' warnings for an id that is not allocated, as they stand.
norvo_boot_test(idr-remove-messages APPEND "ktest=idr.remove_not_allocated"
  EXPECT "^idr_remove called for id=7 which is not allocated\\.$"
         "^ida_remove called for id=1 which is not allocated\\.$"
  REJECT "ktest: \\[FAIL\\]")
# The suites that reach pages through temporary mappings again with high memory present, so that
# page fragments, bounce buffers and page copies meet high frames.
norvo_boot_test(lib-suites-1024m APPEND "ktest=iov_iter,scatterlist,swiotlb,iomap" MEM 1024
  EXPECT "^[1-9][0-9]* passed, 0 failed")

# A page mapping that the device is to write, larger than the overflow buffer, when the bounce
# buffer is full: the device would write into random memory, so the kernel stops.
norvo_boot_test(swiotlb-full-write-panics APPEND "ktest=crash_swiotlb_full"
  EXPECT "^ktest: mapping 64 KiB for the device to write into a full pool$"
  EXPECT "^DMA: Out of SW-IOMMU space for 65536 bytes at device swiotlb-test$"
  EXPECT "^Kernel panic - not syncing: DMA: Random memory could be DMA written"
  ALLOW "^Kernel panic - not syncing: " ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 30)
