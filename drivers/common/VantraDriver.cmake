# Driver modules and the programs that load them.
#
# A driver module (`<name>.so` in build/bin, beside the device host) holds the driver and the
# static libraries of its own (chip library, shared driver pieces) and nothing of the kernel
# layer: like a driver image that imports the kernel's services, it takes those from the
# program that loads it, so the host and every driver see one IRQL, one registry, one machine
# and one set of checks. A program that loads driver modules carries the whole kernel layer
# and exports it (vantra_driver_host).
include_guard(GLOBAL)

# Libraries of the kernel layer a driver module may call into. Global: the guard above skips
# this file in every later folder that includes it, and a plain variable would stay in the
# first one (a host in another folder then exported nothing of the layer).
set(VANTRA_KERNEL_LAYER vantra_kshal vantra_ks vantra_hw vantra_registry vantra_win CACHE INTERNAL
  "kernel layer libraries a driver host exports")

# vantra_add_driver(name SOURCES ... LIBS ...): the module; LIBS are the driver's own static
# libraries (compiled against their usage requirements, linked as plain archives so that
# their kernel-layer dependencies stay imports).
function(vantra_add_driver name)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${D_SOURCES})
  # Every module is listed, so that one test loads them all the way the device host does.
  set_property(GLOBAL APPEND PROPERTY VANTRA_DRIVER_MODULES ${name})
  set(archives)
  foreach(lib ${D_LIBS})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
    add_dependencies(${name} ${lib})
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${archives} -Wl,--end-group Threads::Threads)
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# vantra_driver_host(target DRIVERS ...): `target` loads driver modules: every object of the
# kernel layer is linked in and exported, and the modules are built with it.
function(vantra_driver_host target)
  cmake_parse_arguments(H "" "" "DRIVERS" ${ARGN})
  set(archives)
  foreach(lib ${VANTRA_KERNEL_LAYER})
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  target_link_options(${target} PRIVATE -rdynamic LINKER:--whole-archive ${archives} LINKER:--no-whole-archive)
  target_link_libraries(${target} PRIVATE ${VANTRA_KERNEL_LAYER})
  # The drivers' folders may come after this one: the dependencies are added once every
  # folder has been read, for the drivers this build has.
  foreach(d ${H_DRIVERS})
    # (EVAL: the names are written into the deferred call, which runs after this scope ends)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _vantra_depend_if_target [[${target}]] [[${d}]])")
  endforeach()
endfunction()

# vantra_driver_modules_test(target): `target` is a driver host that gets the paths of every
# driver module of the build (VANTRA_DRIVER_MODULES, ':'-separated) once all folders are read,
# and is built after them.
function(vantra_driver_modules_test target)
  vantra_driver_host(${target})
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _vantra_list_driver_modules [[${target}]])")
endfunction()

function(_vantra_list_driver_modules target)
  get_property(modules GLOBAL PROPERTY VANTRA_DRIVER_MODULES)
  set(paths)
  foreach(m ${modules})
    add_dependencies(${target} ${m})
    list(APPEND paths $<TARGET_FILE:${m}>)
  endforeach()
  list(JOIN paths ":" joined)
  target_compile_definitions(${target} PRIVATE "VANTRA_DRIVER_MODULES=\"${joined}\"")
endfunction()

function(_vantra_depend_if_target target dependency)
  if(TARGET ${dependency})
    add_dependencies(${target} ${dependency})
  endif()
endfunction()
