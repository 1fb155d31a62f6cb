# Loadable modules: norvo_module(NAME SOURCES... [USES MODULE...]) builds NAME.ko into
# ${NORVO_MODULE_DIR} as a relocatable ELF object the loader takes:
#   1. the sources are compiled with the kernel's flags and MODULE defined, and linked into one
#      relocatable object;
#   2. tools/symvers.py gives the CRCs of the module's own exports (a linker script of absolute
#      __crc_ symbols, and NAME.symvers for the modules that use it);
#   3. tools/modpost.py writes the module record, __versions and the build's .modinfo strings,
#      checking every import against the kernel's and the USES modules' exports;
#   4. the final relocatable link (kernel/module.lds) gathers the exports sorted by name and adds
#      a build-id note (tools find it in /sys/module/NAME/notes).
#   5. tools/sign_module.py appends the signature made with the build's signing key.
# Every module lands in NORVO_MODULES, for modules.dep and the images.
set(NORVO_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)

# The signing key and its self-signed certificate, made by the host's openssl into the build tree
# (never committed); the certificate goes into the image, where it fills the system trusted
# keyring. A second key, which the kernel never trusts, signs a test module.
set(NORVO_CERTS_DIR ${CMAKE_BINARY_DIR}/certs)
set(SIGN_MODULE ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/sign_module.py)
foreach(k signing_key other_key)
  if(k STREQUAL signing_key)
    set(cn "Norvo build signing key")
  else()
    set(cn "Norvo untrusted test key")
  endif()
  add_custom_command(OUTPUT ${NORVO_CERTS_DIR}/${k}.pem ${NORVO_CERTS_DIR}/${k}.der
    COMMAND ${SIGN_MODULE} genkey --dir ${NORVO_CERTS_DIR} --name ${k} --org Norvo --cn ${cn}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/sign_module.py VERBATIM)
endforeach()
set(MODULE_SIGNING_KEY ${NORVO_CERTS_DIR}/signing_key.pem)
set(MODULE_SIGNING_CERT ${NORVO_CERTS_DIR}/signing_key.der)
# A certificate that the signing key vouches for (the other key's), for the trust check's suite.
set(VOUCHED_CERT ${NORVO_CERTS_DIR}/vouched.der)
file(CONFIGURE OUTPUT ${NORVO_CERTS_DIR}/vouched.ext CONTENT
  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
add_custom_command(OUTPUT ${VOUCHED_CERT}
  COMMAND openssl req -new -key ${NORVO_CERTS_DIR}/other_key.pem -subj "/O=Norvo/CN=Norvo vouched key"
    -out ${NORVO_CERTS_DIR}/vouched.csr
  COMMAND openssl x509 -req -in ${NORVO_CERTS_DIR}/vouched.csr -CA ${MODULE_SIGNING_CERT}
    -CAform DER -CAkey ${MODULE_SIGNING_KEY} -set_serial 2 -sha512 -days 36500
    -extfile ${NORVO_CERTS_DIR}/vouched.ext -outform DER -out ${VOUCHED_CERT}
  DEPENDS ${MODULE_SIGNING_KEY} ${MODULE_SIGNING_CERT} ${NORVO_CERTS_DIR}/other_key.pem VERBATIM)
set(SYSTEM_CERTS_S ${CMAKE_BINARY_DIR}/generated/system_certificates.S)
file(CONFIGURE OUTPUT ${SYSTEM_CERTS_S} CONTENT "\
	.section .init.rodata,\"a\"
	.globl system_certificate_list
system_certificate_list:
	.incbin \"${MODULE_SIGNING_CERT}\"
system_certificate_list_end:
	.balign 4
	.globl system_certificate_list_size
system_certificate_list_size:
	.long system_certificate_list_end - system_certificate_list
")
set_source_files_properties(${SYSTEM_CERTS_S} PROPERTIES OBJECT_DEPENDS ${MODULE_SIGNING_CERT}
  COMPILE_OPTIONS "-m32")
target_sources(kernel_security PRIVATE ${SYSTEM_CERTS_S})

set(NORVO_VERMAGIC "${NORVO_RELEASE} SMP mod_unload modversions 686 ")
set(NORVO_MODULES "" CACHE INTERNAL "every module the build makes")
set(NORVO_MODULE_LDS ${CMAKE_SOURCE_DIR}/kernel/module.lds)

function(norvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;USES" ${ARGN})
  set(objs ${name}.module-objs)
  list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/ OUTPUT_VARIABLE abs_sources)
  norvo_kernel_objects(${objs} ${abs_sources})
  target_compile_definitions(${objs} PRIVATE MODULE KBUILD_MODNAME="${name}")
  target_compile_options(${objs} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KERNEL_TRACE_FLAGS}>)
  set(dir ${NORVO_MODULE_DIR}/build)
  set(obj ${dir}/${name}.o)
  set(crcs ${dir}/${name}.crcs.lds)
  set(symvers ${dir}/${name}.symvers)
  set(modsrc ${dir}/${name}.mod.cc)
  set(ko ${NORVO_MODULE_DIR}/${name}.ko)
  set(uses_symvers)
  foreach(u ${M_USES})
    list(APPEND uses_symvers --symvers ${dir}/${u}.symvers)
  endforeach()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r -o ${obj} $<TARGET_OBJECTS:${objs}>
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${crcs} ${symvers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/symvers.py --owner ${name}
      --include ${CMAKE_SOURCE_DIR}/include --include ${CMAKE_SOURCE_DIR}/arch/x86/include
      --include ${CMAKE_CURRENT_LIST_DIR} --lds ${crcs} --symvers ${symvers} ${abs_sources}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/symvers.py ${abs_sources} ${KERNEL_HEADERS} VERBATIM)
  set(uses_files)
  foreach(u ${M_USES})
    list(APPEND uses_files ${dir}/${u}.symvers)
  endforeach()
  add_custom_command(OUTPUT ${modsrc}
    COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/modpost.py --name ${name} --object ${obj}
      --vermagic "${NORVO_VERMAGIC}" --symvers ${KERNEL_SYMVERS} ${uses_symvers} --out ${modsrc}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/modpost.py ${obj} ${KERNEL_SYMVERS} ${uses_files} VERBATIM)
  set(modobjs ${name}.module-record)
  norvo_kernel_objects(${modobjs} ${modsrc})
  target_compile_definitions(${modobjs} PRIVATE MODULE KBUILD_MODNAME="${name}")
  set(unsigned_ko ${dir}/${name}.ko)
  add_custom_command(OUTPUT ${unsigned_ko}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -r --build-id=sha1 -T ${NORVO_MODULE_LDS} -o ${unsigned_ko}
      ${obj} $<TARGET_OBJECTS:${modobjs}> ${crcs}
    DEPENDS ${obj} ${modobjs} $<TARGET_OBJECTS:${modobjs}> ${crcs} ${NORVO_MODULE_LDS}
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${ko}
    COMMAND ${SIGN_MODULE} sign --key ${MODULE_SIGNING_KEY} --cert ${MODULE_SIGNING_CERT}
      ${unsigned_ko} ${ko}
    DEPENDS ${unsigned_ko} ${MODULE_SIGNING_KEY} ${MODULE_SIGNING_CERT}
      ${CMAKE_SOURCE_DIR}/tools/sign_module.py VERBATIM)
  add_custom_target(module-${name} ALL DEPENDS ${ko} ${symvers})
  set(NORVO_MODULES ${NORVO_MODULES} ${ko} CACHE INTERNAL "every module the build makes")
endfunction()

include(${CMAKE_SOURCE_DIR}/kernel/testmod/testmod.cmake)
include(${CMAKE_SOURCE_DIR}/modules/modules.cmake)

# The images' /lib/modules/RELEASE: the modules with modules.dep and kmod's indexes, and the list
# lines that put them into an initial RAM file system (NORVO_MODULES_LIST; empty without modules).
set(NORVO_MODULES_LIST ${NORVO_MODULE_DIR}/modules.list)
if(NORVO_MODULES)
  # Broken and foreign signatures for the tests of the loader's verdicts, all of the module
  # "hello", in /lib/modules/sigtest (outside the directory modprobe reads).
  set(sigtest ${NORVO_MODULE_DIR}/sigtest)
  set(hello_unsigned ${NORVO_MODULE_DIR}/build/hello.ko)
  set(sign_good sign --key ${MODULE_SIGNING_KEY} --cert ${MODULE_SIGNING_CERT})
  set(sigtest_list ${sigtest}/sigtest.list)
  set(sigtest_text "dir /lib/modules/sigtest 0755 0 0\n")
  set(sigtest_files)
  foreach(v unsigned flipsig otherkey badlen hash8 sha1)
    set(out ${sigtest}/hello_${v}.ko)
    if(v STREQUAL unsigned)
      set(cmd ${CMAKE_COMMAND} -E copy ${hello_unsigned} ${out})
    elseif(v STREQUAL otherkey)
      set(cmd ${SIGN_MODULE} sign --key ${NORVO_CERTS_DIR}/other_key.pem
        --cert ${NORVO_CERTS_DIR}/other_key.der ${hello_unsigned} ${out})
    elseif(v STREQUAL flipsig)
      set(cmd ${SIGN_MODULE} ${sign_good} --flip-sig ${hello_unsigned} ${out})
    elseif(v STREQUAL badlen)
      set(cmd ${SIGN_MODULE} ${sign_good} --sig-len 16777216 ${hello_unsigned} ${out})
    elseif(v STREQUAL hash8)
      set(cmd ${SIGN_MODULE} ${sign_good} --hash-index 8 ${hello_unsigned} ${out})
    else()
      set(cmd ${SIGN_MODULE} ${sign_good} --hash sha1 ${hello_unsigned} ${out})
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${sigtest}
      COMMAND ${cmd}
      DEPENDS ${hello_unsigned} ${MODULE_SIGNING_KEY} ${MODULE_SIGNING_CERT}
        ${NORVO_CERTS_DIR}/other_key.pem ${CMAKE_SOURCE_DIR}/tools/sign_module.py VERBATIM)
    list(APPEND sigtest_files ${out})
    string(APPEND sigtest_text "file /lib/modules/sigtest/hello_${v}.ko ${out} 0644 0 0\n")
  endforeach()
  file(CONFIGURE OUTPUT ${sigtest_list} CONTENT "${sigtest_text}")
  add_custom_command(OUTPUT ${NORVO_MODULES_LIST}
    COMMAND ${PYTHON_TOOL} ${CMAKE_SOURCE_DIR}/tools/depmod.py
      --out ${NORVO_MODULE_DIR}/lib/modules/${NORVO_RELEASE} --subdir kernel/testmod
      --list ${NORVO_MODULES_LIST}.depmod --at /lib/modules/${NORVO_RELEASE} ${NORVO_MODULES}
    COMMAND ${CMAKE_COMMAND} -E cat ${NORVO_MODULES_LIST}.depmod ${sigtest_list}
      > ${NORVO_MODULES_LIST}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/depmod.py ${NORVO_MODULES} ${sigtest_files} ${sigtest_list})
  # The same files for the in-kernel suite of the signature check (kernel/module_signing_test.cc).
  set(vectors_s ${CMAKE_BINARY_DIR}/generated/module_signing_vectors.S)
  set(vectors_text "\t.section .rodata, \"a\"\n")
  foreach(v unsigned signed otherkey sha1 vouched)
    if(v STREQUAL signed)
      set(file ${NORVO_MODULE_DIR}/hello.ko)
    elseif(v STREQUAL vouched)
      set(file ${VOUCHED_CERT})
    else()
      set(file ${sigtest}/hello_${v}.ko)
    endif()
    string(APPEND vectors_text "\t.balign 4\n\t.globl modsig_${v}\nmodsig_${v}:\n"
      "\t.incbin \"${file}\"\n\t.globl modsig_${v}_end\nmodsig_${v}_end:\n")
  endforeach()
  file(CONFIGURE OUTPUT ${vectors_s} CONTENT "${vectors_text}")
  set_source_files_properties(${vectors_s} PROPERTIES COMPILE_OPTIONS "-m32"
    OBJECT_DEPENDS "${NORVO_MODULE_DIR}/hello.ko;${sigtest_files};${VOUCHED_CERT}")
  target_sources(kernel_kernel_tests PRIVATE ${vectors_s})
else()
  file(WRITE ${NORVO_MODULES_LIST} "")
endif()
add_custom_target(modules-install ALL DEPENDS ${NORVO_MODULES_LIST})
