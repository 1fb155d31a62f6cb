# Hibernation to swap on the memory disk over reserved memory (usr/distro/hibernate_swap.sh):
# 256 MB of RAM around a 512 MB reservation, kept across the warm restart that "reboot" mode
# ends in; the same command line boots again and resumes by hand once the disk is back. With
# PART=corrupt the image's checksum is spoilt first and the image is refused.
if(USR_INITRAMFS_DISTRO)
  foreach(n 1 2)
    foreach(part resume corrupt)
      set(name distro-hibernate-swap-${part})
      if(n GREATER 1)
        set(name ${name}-smp${n})
      endif()
      if(part STREQUAL resume)
        set(expect --expect "^PM: Image loading done\\.$" --expect "utest: \\[ OK \\] hibernate_swap\\.resumed")
      else()
        set(expect --expect "^PM: Invalid image CRC32!$" --expect "utest: \\[ OK \\] hibernate_swap\\.refused")
      endif()
      add_test(NAME ${name} COMMAND ${QEMU_RUN} ${BOOT_ARGS} --name ${name} --smp ${n} --mem 768
               --timeout 240 --warm-reboot --kernel $<TARGET_FILE:vmnorvo> --initrd ${USR_INITRAMFS_DISTRO}
               --append "${DISTRO_CMDLINE} memmap=512M\$128M NCPUS=${n} SCRIPT=/etc/hibernate_swap.sh PART=${part}"
               --utest --expect "^hibernate-swap: no image yet$" --expect "^PM: Image saving done\\.$"
               # Unanchored: the resume's "Freezing user space processes ..." may open the line
               # while the script's words still wait in the console's buffer.
               --expect "hibernate-swap: the boot after the restart$" ${expect})
    endforeach()
  endforeach()
endif()
