# The boot loader stops with one line on the serial port when the kernel cannot run: too little
# RAM to hold the image at 16 MB, or a processor older than an i686 with PAE. It then halts, so
# the run ends on that line.
norvo_boot_test(boot-loader-too-little-ram APPEND "ktest=-" MEM 16
  EXPECT "^norvo-boot: not enough memory for the kernel at 0x01000000-0x01[0-9a-f]{6} \\([0-9]+ MB of usable RAM\\)$"
  REJECT "^norvo-boot: entering kernel" END_ON "^norvo-boot: not enough memory" TIMEOUT 30)
norvo_boot_test(boot-loader-cpu-486 APPEND "ktest=-" CPU 486
  EXPECT "^norvo-boot: this processor \\(family 4\\) lacks pae cx8 cmov: the kernel needs an i686-class processor with PAE$"
  REJECT "^norvo-boot: entering kernel" END_ON "^norvo-boot: this processor" TIMEOUT 30)
norvo_boot_test(boot-loader-cpu-pentium APPEND "ktest=-" CPU pentium
  EXPECT "^norvo-boot: this processor \\(family 5\\) lacks pae cmov: the kernel needs an i686-class processor with PAE$"
  REJECT "^norvo-boot: entering kernel" END_ON "^norvo-boot: this processor" TIMEOUT 30)
