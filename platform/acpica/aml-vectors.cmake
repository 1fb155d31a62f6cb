# The interpreter suites' test tables, assembled at build time by our own AML assembler.
set(AML_VECTORS ${CMAKE_BINARY_DIR}/aml-vectors.S)
add_custom_command(OUTPUT ${AML_VECTORS}
  COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/aml_vectors.py
          ${CMAKE_BINARY_DIR}/aml-vectors ${AML_VECTORS}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/aml_vectors.py ${CMAKE_SOURCE_DIR}/tools/aml_asm.py)
add_library(aml_vectors OBJECT ${AML_VECTORS})
target_compile_options(aml_vectors PRIVATE -m32)
list(APPEND DEPS_TEST_OBJECTS $<TARGET_OBJECTS:aml_vectors>)
