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
    APPEND "SYSRQ_TRIGGER=o -- sysrq"
    EXPECT "^sysrq: SysRq : Power Off$" EXPECT "^reboot: Power down$"
    REJECT "passed, .* failed" TIMEOUT 60)
endforeach()
# 'c' crashes through a store to address 0 from the sysrq program's own address space: the oops
# walks that process's page directory from CR3 (its directory-pointer table lies anywhere in a
# page; the entry read must be a present one, a frame within memory) and names the build by
# release and build number.
string(REPLACE "." "\\." release_re "${NORVO_RELEASE}")
norvo_boot_test(sysrq-trigger-crash INITRD ${USR_INITRAMFS_TEST}
  APPEND "SYSRQ_TRIGGER=c -- sysrq"
  EXPECT "^sysrq: SysRq : Trigger a crash$"
  EXPECT "^BUG: unable to handle kernel NULL pointer dereference at 00000000$"
  EXPECT "^\\*pdpt = 00000000[0-9a-f]{5}0[0-9a-f]1 \\*pde = [0-9a-f]{16} (\\*pte = [0-9a-f]{16} )?$"
  EXPECT "^CPU: 0 PID: [0-9]+ Comm: sysrq Not tainted ${release_re} #1 norvo$"
  EXPECT "^Kernel panic - not syncing: Fatal exception$"
  ALLOW "^BUG: unable to handle kernel NULL pointer dereference" ALLOW "^Oops: "
  ALLOW "^---. end trace " ALLOW "^Kernel panic - not syncing: " ALLOW "^---. end Kernel panic"
  END_ON "^---. end Kernel panic" REJECT "passed, .* failed" TIMEOUT 60)
# With ftrace_dump_on_oops the oops dumps the trace buffer, with what was marked before it, to the
# console before the panic (the marker alone records no command names: hence <...>). Whether a
# wake-up had asked for a reschedule by the mark (the N of the flags) depends on when the host took
# the console's bytes, so that column is free.
norvo_boot_test(sysrq-trigger-crash-dump INITRD ${USR_INITRAMFS_TEST}
  APPEND "ftrace_dump_on_oops SYSRQ_TRIGGER=c TRACE_MARK=before-the-crash -- sysrq"
  EXPECT "^sysrq: SysRq : Trigger a crash$"
  EXPECT "^Dumping ftrace buffer:$"
  EXPECT "^ *<\\.\\.\\.>-[0-9]+ +0\\.[.N]\\.\\. +[0-9]+us : tracing_mark_write: before-the-crash$"
  EXPECT "^Kernel panic - not syncing: Fatal exception$"
  ALLOW "^BUG: unable to handle kernel NULL pointer dereference" ALLOW "^Oops: "
  ALLOW "^---. end trace " ALLOW "^Kernel panic - not syncing: " ALLOW "^---. end Kernel panic"
  END_ON "^---. end Kernel panic" REJECT "passed, .* failed" TIMEOUT 60)
norvo_boot_test(sysrq-trigger-reboot INITRD ${USR_INITRAMFS_TEST}
  APPEND "SYSRQ_TRIGGER=b -- sysrq"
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
