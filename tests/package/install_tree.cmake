# Installs the build into a fresh prefix and checks the layout hosts rely on.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DOBJDUMP=objdump -DWINDOWS=OFF -P install_tree.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}")
endif()

set(failures)
set(expected include/halvic.h include/halvic_stream.h include/halvic_results.h
             lib/cmake/Halvic/HalvicConfig.cmake lib/cmake/Halvic/HalvicConfigVersion.cmake
             lib/cmake/Halvic/HalvicTargets.cmake lib/pkgconfig/halvic.pc
             lib/pkgconfig/halvic_stream.pc)
if(WINDOWS)
  list(APPEND expected bin/Halvic.dll lib/libHalvic.dll.a bin/HalvicStream.dll
                       lib/libHalvicStream.dll.a)
else()
  list(APPEND expected lib/libhalvic.so lib/libhalvic.so.1 lib/libhalvic_stream.so
                       lib/libhalvic_stream.so.1)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${file})
    list(APPEND failures "missing ${file}")
  endif()
endforeach()

if(NOT WINDOWS)
  execute_process(COMMAND ${OBJDUMP} -p ${PREFIX}/lib/libhalvic.so OUTPUT_VARIABLE headers
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT headers MATCHES "SONAME +libhalvic\\.so\\.1\n")
    list(APPEND failures "lib/libhalvic.so has not the SONAME libhalvic.so.1")
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${PREFIX}/lib/libhalvic_stream.so OUTPUT_VARIABLE headers
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT headers MATCHES "SONAME +libhalvic_stream\\.so\\.1\n")
    list(APPEND failures "lib/libhalvic_stream.so has not the SONAME libhalvic_stream.so.1")
  endif()
  # It finds libhalvic.so.1 beside itself wherever the tree lies, also when loaded by its path.
  if(NOT headers MATCHES "NEEDED +libhalvic\\.so\\.1\n" OR
     NOT headers MATCHES "RUNPATH +\\$ORIGIN\n")
    list(APPEND failures "lib/libhalvic_stream.so does not find libhalvic.so.1 beside itself")
  endif()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${PREFIX}:\n  ${text}")
endif()
