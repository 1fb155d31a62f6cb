norvo_module(ramblk SOURCES ramblk.cc ramblk_scsi.cc ramblk_media.cc)
# Its suites (block/ramblk_test.cc, and the request path's block/blk_ramblk_test.cc) load it with
# the parameters they turn.
norvo_test_module(ramblk)
