# The firmware loader against a real user space: a boot with a small initial RAM file system
# (the distribution's static busybox, an image under /lib/firmware, and the script that feeds a
# user-space load) in which the suite crash_firmware_script loads the image directly (the
# directory of firmware_class.path first), fails on a missing one, and has busybox's sh answer
# an asynchronous request through loading and data.
set(FW_IMAGE_DIR ${CMAKE_BINARY_DIR}/firmware-boot)
# The same patterns are rebuilt by the suite (drivers/base/firmware_script_test.cc).
string(REPEAT "0123456789abcdef" 300 FW_SCRIPT_IMAGE)
file(WRITE ${FW_IMAGE_DIR}/script-image.bin "${FW_SCRIPT_IMAGE}")
file(WRITE ${FW_IMAGE_DIR}/initrd-image.bin "Norvo test firmware from the initrd\n")
# The same name under the directory of firmware_class.path, which is searched first.
file(WRITE ${FW_IMAGE_DIR}/path-image.bin "from firmware_class.path\n")
if(EXISTS ${NORVO_DEPS_DIR}/busybox/.fetched)
  set(FW_LIST "dir /dev 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\nnod /dev/null 0666 0 0 c 1 3\n")
  string(APPEND FW_LIST "dir /bin 0755 0 0\ndir /sys 0555 0 0\ndir /etc 0755 0 0\n")
  string(APPEND FW_LIST "dir /lib 0755 0 0\ndir /lib/firmware 0755 0 0\ndir /etc/firmware 0755 0 0\n")
  string(APPEND FW_LIST "file /bin/busybox ${BUSYBOX} 0755 0 0\n")
  foreach(applet sh cat)
    string(APPEND FW_LIST "slink /bin/${applet} busybox 0777 0 0\n")
  endforeach()
  string(APPEND FW_LIST "file /etc/firmware_feed.sh ${CMAKE_SOURCE_DIR}/drivers/base/firmware_feed.sh 0755 0 0\n")
  string(APPEND FW_LIST "file /etc/ktfw-script.img ${FW_IMAGE_DIR}/script-image.bin 0644 0 0\n")
  string(APPEND FW_LIST "file /lib/firmware/ktfw-initrd.bin ${FW_IMAGE_DIR}/initrd-image.bin 0644 0 0\n")
  string(APPEND FW_LIST "file /lib/firmware/ktfw-path.bin ${FW_IMAGE_DIR}/initrd-image.bin 0644 0 0\n")
  string(APPEND FW_LIST "file /etc/firmware/ktfw-path.bin ${FW_IMAGE_DIR}/path-image.bin 0644 0 0\n")
  file(CONFIGURE OUTPUT ${FW_IMAGE_DIR}/initramfs.list CONTENT "${FW_LIST}")
  set(FW_INITRD ${CMAKE_BINARY_DIR}/initramfs-firmware.cpio.gz)
  add_custom_command(OUTPUT ${FW_INITRD}
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py --base ${FW_IMAGE_DIR}
            ${FW_IMAGE_DIR}/initramfs.list ${FW_INITRD}
    DEPENDS ${BUSYBOX} ${FW_IMAGE_DIR}/initramfs.list ${CMAKE_SOURCE_DIR}/drivers/base/firmware_feed.sh
            ${CMAKE_SOURCE_DIR}/tools/gen_initramfs.py)
  add_custom_target(initramfs-firmware ALL DEPENDS ${FW_INITRD})
  foreach(n 1 2 4)
    if(n EQUAL 1)
      set(name firmware-script)
    else()
      set(name firmware-script-smp${n})
    endif()
    norvo_boot_test(${name} INITRD ${FW_INITRD} SMP ${n}
      APPEND "ktest=crash_firmware_script firmware_class.path=/etc/firmware"
      EXPECT "^firmware: direct-loading firmware ktfw-initrd\\.bin$"
      EXPECT "^firmware: failed to load ktfw-absent\\.bin \\(-2\\)$"
      EXPECT "^Direct firmware load for ktfw-absent\\.bin failed with error -2$"
      EXPECT "^Falling back to user helper$"
      EXPECT "^1 passed, 0 failed$" TIMEOUT 90)
  endforeach()
else()
  add_test(NAME firmware-script COMMAND ${PYTHON} -c
           "print('firmware-script: skipped: busybox is not fetched (run scripts/setup)'); raise SystemExit(77)")
  set_tests_properties(firmware-script PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The device node file system at start-up, judged by what it prints.

# Started by the device model's start-up; with devtmpfs.mount=1 a call of the root-mount code's
# entry mounts it (the suite's case makes the call, on a directory of its own).
norvo_boot_test(boot-devtmpfs-mount APPEND "devtmpfs.mount=1 ktest=devtmpfs.mount_on_request"
  EXPECT "^devtmpfs: initialized$"
  EXPECT "^devtmpfs: mounted$"
  EXPECT "^1 passed, 0 failed$")

# The root-mount code's own call, on a machine whose initial RAM file system has no program to
# start: the root is mounted from a file system type that needs no device, and devtmpfs goes on
# its "dev" directory. sysfs stands in for a root that has one (it does: /sys/dev); an empty
# tmpfs has none, and the mount's error is logged. Without the option nothing is tried. Start-up
# ends in the panic of a root without a program either way.
set(DEVTMPFS_FIXTURE ${CMAKE_BINARY_DIR}/initramfs-fixture/fixture.cpio.gz)
set(DEVTMPFS_NO_INIT "Kernel panic - not syncing: No working init found")
foreach(run "sysfs;1;^devtmpfs: mounted$" "tmpfs;1;^devtmpfs: error mounting -2$"
            "sysfs;0;")
  list(GET run 0 fstype)
  list(GET run 1 option)
  list(GET run 2 expect)
  set(checks REJECT "^devtmpfs: (mounted|error)")
  if(expect)
    set(checks EXPECT "${expect}")
  endif()
  norvo_boot_test(boot-devtmpfs-root-${fstype}-${option} INITRD ${DEVTMPFS_FIXTURE}
    APPEND "rdinit=/nothing rootfstype=${fstype} devtmpfs.mount=${option}"
    EXPECT "^VFS: Mounted root \\(${fstype} filesystem\\) readonly on device 0:0\\.$"
    ${checks}
    EXPECT "^${DEVTMPFS_NO_INIT}" ALLOW "${DEVTMPFS_NO_INIT}"
    END_ON "^Kernel panic - not syncing: " TIMEOUT 60)
endforeach()
