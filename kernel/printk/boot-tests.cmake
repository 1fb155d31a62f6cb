# Boot options of the kernel log and the consoles.
norvo_boot_test(printk-ignore-loglevel APPEND "ktest=- ignore_loglevel"
  EXPECT "^debug: ignoring loglevel setting\\.$" EXPECT "^0 passed, 0 failed$")
norvo_boot_test(printk-keep-bootcon APPEND "ktest=- keep_bootcon"
  EXPECT "^debug: skip boot console de-registration\\.$" EXPECT "^0 passed, 0 failed$")
# A larger log buffer is requested at boot and taken from boot memory.
norvo_boot_test(printk-log-buf-len APPEND "ktest=- log_buf_len=1M"
  EXPECT "^log_buf_len: 1048576 bytes$" EXPECT "^0 passed, 0 failed$")
# A size larger than the memory there is keeps the static buffer and says so; start-up goes on.
norvo_boot_test(printk-log-buf-len-too-large APPEND "ktest=- log_buf_len=256M" MEM 128
  EXPECT "^log_buf_len: 268435456 bytes not available$" EXPECT "^0 passed, 0 failed$"
  REJECT "^log_buf_len: [0-9]+ bytes$")
