# The name, inode and mount hash tables are sized from memory at start-up (one bucket per 8 KiB,
# 16 KiB and 512 KiB of directly mapped memory, at least a page) or by their parameters, whose
# counts are rounded up to a power of two.
norvo_boot_test(boot-vfs-hashes-32m APPEND "ktest=-" MEM 32
  EXPECT "^Dentry cache hash table entries: 4096 \\(order: 2, 16384 bytes\\)$"
  EXPECT "^Inode-cache hash table entries: 2048 \\(order: 1, 8192 bytes\\)$"
  EXPECT "^Mount-cache hash table entries: 1024 \\(order: 0, 4096 bytes\\)$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-vfs-hashes-128m APPEND "ktest=-" MEM 128
  EXPECT "^Dentry cache hash table entries: 16384 \\(order: 4, 65536 bytes\\)$"
  EXPECT "^Inode-cache hash table entries: 8192 \\(order: 3, 32768 bytes\\)$"
  EXPECT "^Mount-cache hash table entries: 1024 \\(order: 0, 4096 bytes\\)$"
  EXPECT "^0 passed, 0 failed$")
norvo_boot_test(boot-vfs-hashes-parameters APPEND "ktest=- dhash_entries=0x10000 ihash_entries=1000 mhash_entries=010000"
  EXPECT "^Dentry cache hash table entries: 65536 \\(order: 6, 262144 bytes\\)$"
  EXPECT "^Inode-cache hash table entries: 1024 \\(order: 0, 4096 bytes\\)$"
  EXPECT "^Mount-cache hash table entries: 4096 \\(order: 2, 16384 bytes\\)$"
  EXPECT "^0 passed, 0 failed$")
# The quota layer's start-up lines: its version and its one-page record hash.
norvo_boot_test(boot-quota-init APPEND "ktest=-"
  EXPECT "^VFS: Disk quotas dquot_6\\.6\\.0$"
  EXPECT "^VFS: Dquot-cache hash table entries: 1024 \\(order 0, 4096 bytes\\)$"
  EXPECT "^0 passed, 0 failed$")
