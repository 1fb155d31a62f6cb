# The crypto suites with two CPUs: the manager's threads, larval waits and lookups run side by side.
norvo_boot_test(ktest-crypto-smp2 SMP 2 APPEND "ktest=crypto_api,crypto_hash"
  EXPECT "^[1-9][0-9]* passed, 0 failed$")

# Built-in algorithms have no owning module to verify: in FIPS mode they register, are tested and
# are found like in normal mode (only a module that failed its signature check is refused).
norvo_boot_test(crypto-fips-builtin APPEND "fips=1 ktest=crypto_api"
  EXPECT "^fips mode: enabled$" EXPECT "^[1-9][0-9]* passed, 0 failed$")
