norvo_module(c2link SOURCES c2link.cc)
# Its suite (drivers/misc/c2link_test.cc) loads it, with a simulated target as the board.
norvo_test_module(c2link)
