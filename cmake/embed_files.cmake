# Embeds the files of one folder into the executable: at build time every file becomes a byte
# array in a generated .cc, regenerated whenever one of the files changes.
#
#   tavrin_embed_files(<target> DIR <folder> INCLUDE <header> NAMESPACE <ns>)
#
# The generated source includes <header>, which declares, in namespace <ns>,
#   struct EmbeddedFile { std::string_view name; std::string_view data; };
# and defines there `const EmbeddedFile kEmbeddedFiles[]` and `const std::size_t kEmbeddedFileCount`,
# one entry per file (its name without the folder), sorted by name.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: cmake -DOUTPUT=... -DDIR=... -DINCLUDE=... -DNAMESPACE=... -P embed_files.cmake
  file(GLOB files LIST_DIRECTORIES false "${DIR}/*")
  list(SORT files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(path IN LISTS files)
    get_filename_component(name "${path}" NAME)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # 0xNN, per byte, 24 bytes a line; a trailing 0 keeps even an empty file's array legal.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x[0-9a-f][0-9a-f]," 24 line_pattern)  # CMake's regex has no {n}
    string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "alignas(16) const unsigned char kData${index}[] = {\n${bytes}0x00};\n\n")
    string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(kData${index}), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "embed_files: no files in ${DIR}")
  endif()
  set(content "// Generated from ${DIR} by cmake/embed_files.cmake; do not edit.\n#include \"${INCLUDE}\"\n\n")
  string(APPEND content "#include <cstddef>\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n${arrays}}  // namespace\n\n")
  string(APPEND content "const EmbeddedFile kEmbeddedFiles[] = {\n${entries}};\n")
  string(APPEND content "const std::size_t kEmbeddedFileCount = ${index};\n\n}  // namespace ${NAMESPACE}\n")
  # Only touch the output when it changes, so dependants are not rebuilt for nothing.
  set(previous "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
  endif()
  if(NOT previous STREQUAL content)
    file(WRITE "${OUTPUT}" "${content}")
  endif()
  return()
endif()

set(TAVRIN_EMBED_FILES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tavrin_embed_files target)
  cmake_parse_arguments(ARG "" "DIR;INCLUDE;NAMESPACE" "" ${ARGN})
  # CONFIGURE_DEPENDS: adding or removing a file re-runs the configure step.
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIR}/*")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded_files.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DDIR=${ARG_DIR} -DINCLUDE=${ARG_INCLUDE}
            -DNAMESPACE=${ARG_NAMESPACE} -P ${TAVRIN_EMBED_FILES_SCRIPT}
    DEPENDS ${files} ${TAVRIN_EMBED_FILES_SCRIPT}
    COMMENT "Embedding the files of ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
