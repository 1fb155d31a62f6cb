# The delivered driver modules and the board driver the NS8390 core serves under QEMU:
# nic8390 (the core library) and ne2k (QEMU's ISA NE2000, built on nic8390); dummy, a link kind
# of routing netlink.
# A module's sources built into the test image only (its suite drives it there), until the
# kernel exports what the module would import: NAME's exports get their version records from
# its own sources, as the module build would give them.
function(norvo_test_builtin name)
  set(abs_sources ${ARGN})
  list(TRANSFORM abs_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  norvo_kernel_objects(${name}.builtin ${abs_sources})
  target_compile_definitions(${name}.builtin PRIVATE KBUILD_MODNAME="${name}")
  set(dir ${NORVO_MODULE_DIR}/builtin)
  set(crcs ${dir}/${name}.crcs.lds)
  add_custom_command(OUTPUT ${crcs} ${dir}/${name}.symvers
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/symvers.py --owner ${name}
      --include ${CMAKE_SOURCE_DIR}/include --include ${CMAKE_SOURCE_DIR}/arch/x86/include
      --include ${CMAKE_CURRENT_LIST_DIR} --lds ${crcs} --symvers ${dir}/${name}.symvers
      ${abs_sources}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/symvers.py ${abs_sources} ${KERNEL_HEADERS} VERBATIM)
  add_custom_target(${name}-builtin-crcs DEPENDS ${crcs})
  foreach(image vmnorvo-test.pass1 vmnorvo-test.pass2 vmnorvo-test)
    target_sources(${image} PRIVATE $<TARGET_OBJECTS:${name}.builtin>)
    target_link_options(${image} PRIVATE -Wl,${crcs})
    set_property(TARGET ${image} APPEND PROPERTY LINK_DEPENDS ${crcs})
    add_dependencies(${image} ${name}-builtin-crcs)
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/nic8390/nic8390.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ne2k/ne2k.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/dummy/dummy.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/c2link/c2link.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ppi8255/ppi8255.cmake)
