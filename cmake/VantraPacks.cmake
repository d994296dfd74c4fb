# Resource packs: the suite's resource-only libraries, built from folders by vantra-pack
# (platform/win/tools) and opened with LoadLibrary like a library.
#
# vantra_add_pack(name FOLDER dir [PLUGIN] [OUTPUT_DIRECTORY dir]): builds "<name>.pack" from
# `dir` (strings/<language>.txt, rcdata/, jpeg/, bitmap/, version.txt) into the program
# folder (build/bin), the plug-in folder with PLUGIN, or OUTPUT_DIRECTORY. The target is
# <name>_pack.
function(vantra_add_pack name)
  cmake_parse_arguments(P "PLUGIN" "FOLDER;OUTPUT_DIRECTORY" "" ${ARGN})
  if(VANTRA_FUZZ OR NOT TARGET vantra-pack)
    return()
  endif()
  get_filename_component(dir ${P_FOLDER} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(P_OUTPUT_DIRECTORY)
    set(out ${P_OUTPUT_DIRECTORY})
  elseif(P_PLUGIN)
    set(out ${VANTRA_PLUGIN_DIR})
  else()
    set(out ${CMAKE_BINARY_DIR}/bin)
  endif()
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(OUTPUT ${out}/${name}.pack
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND vantra-pack ${dir} ${out}/${name}.pack
    DEPENDS vantra-pack ${inputs}
    COMMENT "Resource pack ${name}"
    VERBATIM)
  add_custom_target(${name}_pack ALL DEPENDS ${out}/${name}.pack)
endfunction()
