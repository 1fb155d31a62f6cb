# A put past the end of a buffer's linear area reports the buffer and stops the kernel.
norvo_boot_test(skb-over-panic APPEND "ktest=crash_skb_over"
  EXPECT "^ktest: putting [0-9]+ bytes at tail room [0-9]+$"
  EXPECT "^skbuff: skb_over_panic: text:[0-9a-f]+ len:[0-9]+ put:[0-9]+ head:[0-9a-f]+ data:[0-9a-f]+ tail:0x[0-9a-f]+ end:0x[0-9a-f]+ dev:<NULL>$"
  EXPECT "^kernel BUG at .*net/core/skbuff\\.cc:[0-9]+!$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^kernel BUG at .*net/core/skbuff\\.cc"
  ALLOW "^---. end trace [0-9a-f]+ .---$" ALLOW "^Kernel panic - not syncing: "
  ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 30)

# A push in front of the head: the under-run report, with the length after the push.
norvo_boot_test(skb-under-panic APPEND "ktest=crash_skb_under"
  EXPECT "^skbuff: skb_under_panic: text:[0-9a-f]+ len:27 put:17 head:[0-9a-f]+ data:[0-9a-f]+ tail:0x[0-9a-f]+ end:0x[0-9a-f]+ dev:<NULL>$"
  EXPECT "^kernel BUG at .*net/core/skbuff\\.cc:[0-9]+!$"
  ALLOW "^------------\\[ cut here \\]------------$" ALLOW "^kernel BUG at .*net/core/skbuff\\.cc"
  ALLOW "^---. end trace [0-9a-f]+ .---$" ALLOW "^Kernel panic - not syncing: "
  ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 30)
