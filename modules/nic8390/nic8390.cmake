norvo_module(nic8390 SOURCES nic8390.cc)
