# The device node file system at start-up, judged by what it prints.

# Started by the device model's start-up; with devtmpfs.mount=1 the root-mount code's call mounts
# it (the suite's case stands in for that call: the test image's initial RAM file system has a
# program to start, so the root is never mounted).
norvo_boot_test(boot-devtmpfs-mount APPEND "devtmpfs.mount=1 ktest=devtmpfs.mount_on_request"
  EXPECT "^devtmpfs: initialized$"
  EXPECT "^devtmpfs: mounted$"
  EXPECT "^1 passed, 0 failed$")
