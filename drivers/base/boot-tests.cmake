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
