norvo_module(ramblk SOURCES ramblk.cc)
