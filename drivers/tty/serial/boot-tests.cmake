# The early serial console prints from command-line parsing on and hands over to ttyS0 when the
# 8250 console registers; a line count above the table's 32 is cut to 32. Without PnP the
# legacy line stays with the platform device "serial8250".
norvo_boot_test(serial-earlycon
  APPEND "earlyprintk=vga earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200 8250.nr_uarts=40 pnpacpi=off noisapnp ktest=-"
  EXPECT "^earlycon: Early serial console at I/O port 0x3f8 \\(options '115200n8'\\)$"
  EXPECT "^bootconsole \\[uart0\\] enabled$"
  EXPECT "^console \\[ttyS0\\] enabled$"
  EXPECT "^bootconsole \\[uart0\\] disabled$"
  EXPECT "^Serial: 8250/16550 driver, 32 ports, IRQ sharing enabled$"
  EXPECT "^serial8250: ttyS0 at I/O 0x3f8 \\(irq = 4, base_baud = 115200\\) is a 16550A$"
  EXPECT "^0 passed, 0 failed$")
# "console=uart8250,io,0x3f8" starts the early console and names the 8250 line at that address,
# which takes over from it; the firmware's COM port then registers the line again through PnP.
norvo_boot_test(serial-console-uart8250
  APPEND "earlyprintk=vga console=uart8250,io,0x3f8 ktest=-"
  EXPECT "^earlycon: Early serial console at I/O port 0x3f8 \\(options ''\\)$"
  EXPECT "^[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]: ttyS0 at I/O 0x3f8 \\(irq = 4, base_baud = 115200\\) is a 16550A$"
  EXPECT "^console \\[ttyS0\\] enabled$"
  EXPECT "^bootconsole \\[uart0\\] disabled$"
  EXPECT "^0 passed, 0 failed$")
