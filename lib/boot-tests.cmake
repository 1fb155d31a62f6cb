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
