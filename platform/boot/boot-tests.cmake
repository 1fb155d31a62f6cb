# The boot loader stops with one line on the serial port when the kernel cannot run: too little
# RAM to hold the image at 16 MB, or a processor older than an i686 with PAE. It then ends QEMU
# through the debug-exit port, so that a run that meant to boot fails at once rather than at its
# time-out (a halted machine would show the line and then nothing until then).
norvo_boot_test(boot-loader-too-little-ram APPEND "ktest=-" MEM 16
  EXPECT "^norvo-boot: not enough memory for the kernel at 0x01000000-0x01[0-9a-f]{6} \\([0-9]+ MB of usable RAM\\)$"
  REJECT "^norvo-boot: entering kernel" EXPECT_END "^the boot loader gave up" TIMEOUT 30)
norvo_boot_test(boot-loader-cpu-486 APPEND "ktest=-" CPU 486
  EXPECT "^norvo-boot: this processor \\(family 4\\) lacks pae cx8 cmov: the kernel needs an i686-class processor with PAE$"
  REJECT "^norvo-boot: entering kernel" EXPECT_END "^the boot loader gave up" TIMEOUT 30)
norvo_boot_test(boot-loader-cpu-pentium APPEND "ktest=-" CPU pentium
  EXPECT "^norvo-boot: this processor \\(family 5\\) lacks pae cmov: the kernel needs an i686-class processor with PAE$"
  REJECT "^norvo-boot: entering kernel" EXPECT_END "^the boot loader gave up" TIMEOUT 30)

# Host test of where the loader moves a module and of its copy (platform/boot/place.h).
add_executable(boot-place-test platform/boot/place_test.cc)
set_target_properties(boot-place-test PROPERTIES CXX_STANDARD 20)
add_test(NAME boot-loader-place COMMAND boot-place-test)

# A RAM disk of a hundred megabytes: as QEMU lays the modules out it reaches far past 16 MB, where
# the kernel's segments go. It must reach the kernel byte for byte (the check program compares the
# size and CRC-32 of its data with those recorded when it was packed). The archive is made when
# the test runs, in the build tree.
norvo_user_program(boot-initrd-check usr/boot/initrd_check.cc)
set_target_properties(boot-initrd-check PROPERTIES OUTPUT_NAME initrd_check)
set(BOOT_BIG_INITRD ${CMAKE_BINARY_DIR}/initramfs-big.cpio)
add_test(NAME boot-loader-initrd-100m-pack
         COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/platform/boot/gen_big_initrd.py ${BOOT_BIG_INITRD}
                 --base ${CMAKE_BINARY_DIR}/usr --size-mb 100)
set_tests_properties(boot-loader-initrd-100m-pack PROPERTIES FIXTURES_SETUP boot_big_initrd)
norvo_boot_test(boot-loader-initrd-100m MEM 512 INITRD ${BOOT_BIG_INITRD}
  APPEND "${USER_CMDLINE} quiet -- initrd_check"
  EXPECT "^initrd_check: /big\\.bin: 104857600 bytes, crc32 ([0-9a-f]{8}) \\(packed: 104857600 bytes, crc32 \\1\\)$"
  EXPECT "^1 passed, 0 failed" REJECT "utest: \\[FAIL\\]" END_ON "^[0-9]+ passed, [0-9]+ failed"
  TIMEOUT 180)
set_tests_properties(boot-loader-initrd-100m PROPERTIES FIXTURES_REQUIRED boot_big_initrd)
