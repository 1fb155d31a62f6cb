# The magic SysRq trigger from user space ends the machine: the test init runs the sysrq program,
# which writes the key named by SYSRQ_TRIGGER to /proc/sysrq-trigger. 'o' powers off through the
# ordinary power-off path (also at 2 CPUs, where the other CPU must be stopped first); 'b' resets
# at once, which ends QEMU (it runs with -no-reboot) before any summary.
foreach(n 1 2)
  set(name sysrq-trigger-poweroff)
  if(n GREATER 1)
    set(name sysrq-trigger-poweroff-smp${n})
  endif()
  norvo_boot_test(${name} INITRD ${USR_INITRAMFS_TEST} SMP ${n}
    APPEND "pmtmr=608 SYSRQ_TRIGGER=o -- sysrq"
    EXPECT "^sysrq: SysRq : Power Off$" EXPECT "^reboot: Power down$"
    REJECT "passed, .* failed" TIMEOUT 60)
endforeach()
norvo_boot_test(sysrq-trigger-reboot INITRD ${USR_INITRAMFS_TEST}
  APPEND "pmtmr=608 SYSRQ_TRIGGER=b -- sysrq"
  EXPECT "^sysrq: SysRq : Resetting$"
  REJECT "passed, .* failed" REJECT "reboot: Power down" TIMEOUT 60)
# The boot parameter that overrides the mask says so.
norvo_boot_test(sysrq-always-enabled APPEND "ktest=- sysrq_always_enabled"
  EXPECT "^sysrq: sysrq always enabled\\.$" EXPECT "^0 passed, 0 failed$")
# The reset sequence set on the command line restarts the machine from a keyboard, unless another
# key interrupts it.
norvo_boot_test(sysrq-reset-sequence APPEND "ktest=crash_sysrq_reset sysrq.reset_seq=30,48"
  EXPECT "^ktest: the cancelled sequence left the machine running$"
  EXPECT "^reboot: Restarting system$"
  REJECT "still running after the reset sequence" REJECT "passed, .* failed" TIMEOUT 60)
