# vexmoor_embed_assets(<target> FUNCTION <ns::name> ROOT <dir> FILES <files...> [DIGEST <keys...>])
#
# Compresses FILES with Brotli at build time into a generated source added to <target>, which
# defines `const vexmoor::shell::AssetDescriptor& ns::name()` (header "<name>.hpp"). A file's
# key is its path below ROOT with a leading "/"; DIGEST names the keys whose SHA-256 digest goes
# into the content security policy's script sources.
function(vexmoor_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION;ROOT" "FILES;DIGEST" ${ARGN})
  if(NOT ARG_FUNCTION OR NOT ARG_ROOT OR NOT ARG_FILES)
    message(FATAL_ERROR "vexmoor_embed_assets: FUNCTION, ROOT and FILES are required")
  endif()
  string(REGEX REPLACE "^.*::" "" name "${ARG_FUNCTION}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}")
  set(cpp "${dir}/${name}.cpp")
  set(header "${dir}/include/${name}.hpp")
  set(files "")
  foreach(file IN LISTS ARG_FILES)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE absolute)
    list(APPEND files "${absolute}")
  endforeach()
  cmake_path(ABSOLUTE_PATH ARG_ROOT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE root)
  set(digests "")
  foreach(key IN LISTS ARG_DIGEST)
    list(APPEND digests --digest "${key}")
  endforeach()
  add_custom_command(
    OUTPUT "${cpp}" "${header}"
    COMMAND vexmoor-embed-assets --cpp "${cpp}" --header "${header}" --function "${ARG_FUNCTION}"
            --root "${root}" ${digests} ${files}
    DEPENDS vexmoor-embed-assets ${files}
    COMMENT "Embedding assets for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${cpp}" "${header}")
  target_include_directories(${target} PUBLIC "${dir}/include")
  target_link_libraries(${target} PUBLIC vexmoor_shell)
endfunction()
