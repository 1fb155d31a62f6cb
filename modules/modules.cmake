# The delivered driver modules and the board driver the NS8390 core serves under QEMU:
# nic8390 (the core library) and ne2k (QEMU's ISA NE2000, built on nic8390); dummy, a link kind
# of routing netlink.
include(${CMAKE_CURRENT_LIST_DIR}/nic8390/nic8390.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ne2k/ne2k.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/dummy/dummy.cmake)
