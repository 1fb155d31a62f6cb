norvo_module(ppi8255 SOURCES ppi8255.cc)
# Its suite (platform/mesdev/ppi8255_test.cc) loads it beside the framework stand-in.
norvo_test_module(ppi8255)
