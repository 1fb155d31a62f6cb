norvo_module(ramblk SOURCES ramblk.cc)
# Its suite (block/ramblk_test.cc) loads it with an injected error range.
norvo_test_module(ramblk)
