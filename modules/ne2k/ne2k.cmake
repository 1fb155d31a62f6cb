norvo_module(ne2k SOURCES ne2k.cc USES nic8390)
target_include_directories(ne2k.module-objs PRIVATE ${CMAKE_SOURCE_DIR}/modules/nic8390)
