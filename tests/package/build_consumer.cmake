# Configures, builds and runs one consumer project against the installed prefix.
#   cmake -DSOURCE=consumer_dir -DBINARY=dir -DPREFIX=... -DFIND=package|pkg-config
#         -DGENERATOR=Ninja -DMAKE_PROGRAM=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -DC_FLAGS=... -DCXX_FLAGS=... -DEXE_LINKER_FLAGS=... -P build_consumer.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${BINARY})

# Each way of finding the library sees only the prefix under test, never an installed copy (the
# package's choice is checked after the configure).
set(find_args)
if(FIND STREQUAL "package")
  list(APPEND find_args -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
else()
  set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=Debug
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
          "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}" -DHALVIC_FIND=${FIND} ${find_args}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()

if(FIND STREQUAL "package")
  file(STRINGS ${BINARY}/CMakeCache.txt found REGEX "^Halvic_DIR:")
  if(NOT found STREQUAL "Halvic_DIR:PATH=${PREFIX}/lib/cmake/Halvic")
    message(FATAL_ERROR "find_package(Halvic) did not use the prefix under test: ${found}")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()

set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib)
execute_process(COMMAND ${BINARY}/consumer TIMEOUT 60
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer exited with ${rc}:\n${out}")
endif()
