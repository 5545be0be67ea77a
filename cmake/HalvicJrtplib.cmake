# Finds JRTPLIB, whose RTPGetErrorString describes the negative result codes.
#
#   HALVIC_WITH_JRTPLIB  AUTO (use it when found), ON (fail without it), OFF (never look)
#   JRTPLIB_ROOT         the prefix JRTPLIB was installed to (or the environment's JRTPLIB_ROOT);
#                        searched first, and outside a cross toolchain's target root
#   JRTPLIB_INCLUDE_DIR, JRTPLIB_LIBRARY   set directly to skip the search
#
# When found, defines the imported target halvic::jrtplib and sets halvic_jrtplib_linkage:
#   static  libjrtp.a goes into libhalvic.so / Halvic.dll; hosts need nothing more
#   shared  libhalvic.so needs libjrtp.so at run time and records its folder as its run path
# The static archive is preferred. For libhalvic.so it has to be position-independent code; one
# that is not is passed over for the shared library beside it. Halvic.dll takes the archive only.
set(HALVIC_WITH_JRTPLIB AUTO CACHE STRING "Describe negative result codes with JRTPLIB (AUTO, ON, OFF)")
set_property(CACHE HALVIC_WITH_JRTPLIB PROPERTY STRINGS AUTO ON OFF)
if(NOT DEFINED JRTPLIB_ROOT AND DEFINED ENV{JRTPLIB_ROOT})
  set(JRTPLIB_ROOT $ENV{JRTPLIB_ROOT})
endif()
set(JRTPLIB_ROOT "${JRTPLIB_ROOT}" CACHE PATH "Prefix JRTPLIB was installed to")

set(halvic_jrtplib_linkage "")
set(halvic_jrtplib_why "HALVIC_WITH_JRTPLIB=OFF")

function(halvic_jrtplib_links_into_shared library result)
  # Only the archive member holding RTPGetErrorString is pulled in, which is the one that counts.
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/halvic_jrtplib_pic)
  try_compile(links ${dir} ${PROJECT_SOURCE_DIR}/cmake/jrtplib_pic_check jrtplib_pic_check
    CMAKE_FLAGS -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
                -DJRTPLIB_INCLUDE_DIR=${JRTPLIB_INCLUDE_DIR} -DJRTPLIB_LIBRARY=${library}
    OUTPUT_VARIABLE out)
  set(${result} ${links} PARENT_SCOPE)
endfunction()

if(NOT HALVIC_WITH_JRTPLIB STREQUAL "OFF")
  set(halvic_jrtp_archive ${CMAKE_STATIC_LIBRARY_PREFIX}jrtp${CMAKE_STATIC_LIBRARY_SUFFIX})
  if(JRTPLIB_ROOT)
    # A cross toolchain searches only its target root; a prefix named here is taken as it is.
    find_path(JRTPLIB_INCLUDE_DIR jrtplib3/rtperrors.h PATHS ${JRTPLIB_ROOT}/include
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_library(JRTPLIB_LIBRARY NAMES ${halvic_jrtp_archive} jrtp NAMES_PER_DIR
      PATHS ${JRTPLIB_ROOT}/lib ${JRTPLIB_ROOT}/lib64 ${JRTPLIB_ROOT}/lib32
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  find_path(JRTPLIB_INCLUDE_DIR jrtplib3/rtperrors.h)
  find_library(JRTPLIB_LIBRARY NAMES ${halvic_jrtp_archive} jrtp NAMES_PER_DIR)

  set(halvic_jrtplib_why "JRTPLIB not found; JRTPLIB_ROOT names its prefix")
  if(JRTPLIB_INCLUDE_DIR AND JRTPLIB_LIBRARY)
    set(halvic_jrtplib_location ${JRTPLIB_LIBRARY})
    if(WIN32)
      if(JRTPLIB_LIBRARY MATCHES "\\.dll\\.a$")
        # A libjrtp.dll built with this toolchain re-exports the runtime that Halvic.dll links
        # in, and a second DLL would break Halvic.dll's promise of system DLLs only.
        string(CONCAT halvic_jrtplib_why "${JRTPLIB_LIBRARY} is an import library: "
                      "Halvic.dll links JRTPLIB's archive libjrtp.a")
      else()
        set(halvic_jrtplib_linkage static)
      endif()
    elseif(JRTPLIB_LIBRARY MATCHES "${CMAKE_STATIC_LIBRARY_SUFFIX}$")
      halvic_jrtplib_links_into_shared(${JRTPLIB_LIBRARY} halvic_jrtp_pic)
      if(halvic_jrtp_pic)
        set(halvic_jrtplib_linkage static)
      else()
        get_filename_component(halvic_jrtp_dir ${JRTPLIB_LIBRARY} DIRECTORY)
        find_library(JRTPLIB_SHARED_LIBRARY NAMES jrtp PATHS ${halvic_jrtp_dir}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
        if(JRTPLIB_SHARED_LIBRARY
           AND NOT JRTPLIB_SHARED_LIBRARY MATCHES "${CMAKE_STATIC_LIBRARY_SUFFIX}$")
          message(STATUS "Halvic: ${JRTPLIB_LIBRARY} is not position-independent code; "
                         "using ${JRTPLIB_SHARED_LIBRARY}")
          set(halvic_jrtplib_location ${JRTPLIB_SHARED_LIBRARY})
          set(halvic_jrtplib_linkage shared)
        else()
          string(CONCAT halvic_jrtplib_why "${JRTPLIB_LIBRARY} cannot go into a shared library: "
                        "build JRTPLIB with -DCMAKE_POSITION_INDEPENDENT_CODE=ON")
        endif()
      endif()
    else()
      set(halvic_jrtplib_linkage shared)
    endif()
  endif()
  if(NOT halvic_jrtplib_linkage AND HALVIC_WITH_JRTPLIB STREQUAL "ON")
    message(FATAL_ERROR "HALVIC_WITH_JRTPLIB=ON: ${halvic_jrtplib_why}")
  endif()
endif()

if(halvic_jrtplib_linkage)
  add_library(halvic::jrtplib UNKNOWN IMPORTED GLOBAL)
  set_target_properties(halvic::jrtplib PROPERTIES
    IMPORTED_LOCATION ${halvic_jrtplib_location}
    INTERFACE_INCLUDE_DIRECTORIES ${JRTPLIB_INCLUDE_DIR})
  get_filename_component(halvic_jrtplib_dir ${halvic_jrtplib_location} DIRECTORY)
  if(halvic_jrtplib_linkage STREQUAL "static")
    set(halvic_jrtplib_how "linked in from ${halvic_jrtplib_location}")
  else()
    set(halvic_jrtplib_how "${halvic_jrtplib_location} at run time, run path ${halvic_jrtplib_dir}")
  endif()
  message(STATUS "Halvic: negative codes described by JRTPLIB's RTPGetErrorString "
                 "(${halvic_jrtplib_how})")
else()
  message(STATUS "Halvic: negative codes described by the built-in English text naming the code "
                 "(${halvic_jrtplib_why})")
endif()
