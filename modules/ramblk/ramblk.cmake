norvo_module(ramblk SOURCES ramblk.cc)
# Its request-path suite (block/blk_ramblk_test.cc) loads it with the parameters it turns.
norvo_test_module(ramblk)
