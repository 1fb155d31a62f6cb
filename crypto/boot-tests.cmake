# The crypto suites with two CPUs: the manager's threads, larval waits and lookups run side by side,
# and self-tests of templates built on demand run beside the lookups that wait for them.
norvo_boot_test(ktest-crypto-smp2 SMP 2
  APPEND "ktest=crypto_api,crypto_hash,crypto_ablkcipher,crypto_blkcipher,crypto_chainiv,crypto_eseqiv,crypto_lzo,crypto_rng,crypto_testmgr"
  EXPECT "^[1-9][0-9]* passed, 0 failed$")

# Built-in algorithms have no owning module to verify: in FIPS mode they register, are tested and
# are found like in normal mode (only a module that failed its signature check is refused).
norvo_boot_test(crypto-fips-builtin APPEND "fips=1 ktest=crypto_api"
  EXPECT "^fips mode: enabled$" EXPECT "^[1-9][0-9]* passed, 0 failed$")

# FIPS mode: start-up self-tests report their passes, md5 is refused (no panic for it), and a
# failing self-test panics with the manager's message.
norvo_boot_test(crypto-fips-selftests APPEND "fips=1 ktest=crash_fips_selftest"
  EXPECT "^fips mode: enabled$"
  EXPECT "^alg: self-tests for sha1-generic \\(sha1\\) passed$"
  EXPECT "^alg: self-tests for sha512-generic \\(sha512\\) passed$"
  EXPECT "^alg: self-tests for aes-generic \\(aes\\) passed$"
  EXPECT "^alg: self-tests for crct10dif-generic \\(crct10dif\\) passed$"
  EXPECT "^alg: No test for stdrng \\(krng\\)$"
  EXPECT "^ktest: md5 is not usable in fips mode$"
  EXPECT "^alg: hash: Test 1 failed for ktest-sha1-broken$"
  EXPECT "^Kernel panic - not syncing: ktest-sha1-broken: sha1 alg self test failed in fips mode!$"
  REJECT "alg: self-tests for md5"
  ALLOW "^Kernel panic - not syncing: " ALLOW "^---. end Kernel panic - not syncing: "
  END_ON "^---. end Kernel panic" TIMEOUT 60)
