# The installed plugin as a user finds it: GST_PLUGIN_PATH at the prefix's plugin directory, a
# fresh registry, and gst-inspect-1.0 loading it with the library beside it (no LD_LIBRARY_PATH).
#   cmake -DPREFIX=... -DREGISTRY=... -P installed_plugin.cmake
cmake_minimum_required(VERSION 3.25)

set(plugin ${PREFIX}/lib/gstreamer-1.0/libgsthalvic.so)
if(NOT EXISTS ${plugin})
  message(FATAL_ERROR "not installed: ${plugin}")
endif()
file(REMOVE ${REGISTRY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH GST_PLUGIN_PATH=${PREFIX}/lib/gstreamer-1.0
          GST_REGISTRY=${REGISTRY} gst-inspect-1.0 halvicsrc
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Filename +${plugin}" OR NOT out MATCHES "vodm")
  message(FATAL_ERROR "gst-inspect-1.0 halvicsrc from the prefix failed (${rc}):\n${out}${err}")
endif()
message(STATUS "installed plugin loads from ${plugin}")
