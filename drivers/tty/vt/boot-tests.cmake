# The VGA text console at start-up, and the consoles "make run" names: the VGA screen's and the
# serial port's, the serial one last so that it is /dev/console and takes over from the early one.
norvo_boot_test(vt-vga-console APPEND "ktest=-"
  EXPECT "^Console: colour VGA\\+ 80x25$" EXPECT "^0 passed, 0 failed$"
  REJECT "console \\[tty0\\] enabled")
norvo_boot_test(vt-run-consoles APPEND "earlyprintk=serial,ttyS0,115200 console=tty0 console=ttyS0,115200 ktest=-"
  EXPECT "^console \\[ttyS0\\] enabled$" EXPECT "^bootconsole \\[earlyser0\\] disabled$"
  EXPECT "^Console: colour VGA\\+ 80x25$" EXPECT "^console \\[tty0\\] enabled$"
  EXPECT "^0 passed, 0 failed$")
