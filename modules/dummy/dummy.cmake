norvo_module(dummy SOURCES dummy.cc)
