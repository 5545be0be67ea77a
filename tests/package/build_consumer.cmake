# Configures, builds and runs one consumer project against the installed prefix.
#   cmake -DSOURCE=consumer_dir -DBINARY=dir -DPREFIX=... -DFIND=package|pkg-config
#         -DGENERATOR=Ninja -DMAKE_PROGRAM=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -DC_FLAGS=... -DCXX_FLAGS=... -DEXE_LINKER_FLAGS=... -P build_consumer.cmake
# For a Windows host, -DTOOLCHAIN_FILE=... -DEMULATOR=wine instead of the compilers and flags.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${BINARY})

# Each way of finding the library sees only the prefix under test, never an installed copy (the
# package's choice is checked after the configure).
set(find_args)
if(TOOLCHAIN_FILE)
  # The cross toolchain searches its target root only; the package is named directly.
  list(APPEND find_args -DHalvic_DIR=${PREFIX}/lib/cmake/Halvic)
elseif(FIND STREQUAL "package")
  list(APPEND find_args -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
else()
  set(ENV{PKG_CONFIG_LIBDIR} ${PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

if(TOOLCHAIN_FILE)
  set(tool_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
else()
  # The library's own compilers and flags: a sanitized library needs a sanitized host.
  set(tool_args -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
                "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=Debug ${tool_args}
          -DHALVIC_FIND=${FIND} ${find_args}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()

if(FIND STREQUAL "package")
  file(STRINGS ${BINARY}/CMakeCache.txt found REGEX "^Halvic_DIR:")
  string(REGEX REPLACE "^Halvic_DIR:[A-Z]+=" "" found "${found}")
  if(NOT found STREQUAL "${PREFIX}/lib/cmake/Halvic")
    message(FATAL_ERROR "find_package(Halvic) did not use the prefix under test: ${found}")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()

if(EMULATOR)
  # Halvic.dll is found where it was installed, as a host finds it on its PATH.
  string(REPLACE "/" "\\" bin_dir "Z:${PREFIX}/bin")
  set(ENV{WINEPATH} "${bin_dir}")
  set(program ${EMULATOR} ${BINARY}/consumer.exe)
else()
  set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib)
  set(program ${BINARY}/consumer)
endif()
execute_process(COMMAND ${program} TIMEOUT 60
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer exited with ${rc}:\n${out}")
endif()
