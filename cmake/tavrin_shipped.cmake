# What users download: a stripped copy of an executable in build/dist/, with its debug information
# beside it (NAME.debug, found through the debug link) for reading crash reports; the debug file is
# never published.
function(tavrin_shipped target)
  set(out ${PROJECT_BINARY_DIR}/dist/${target})
  if(APPLE)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/dist
      COMMAND dsymutil $<TARGET_FILE:${target}> -o ${out}.dSYM
      COMMAND strip -S -x -o ${out} $<TARGET_FILE:${target}>
      VERBATIM)
  else()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/dist
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${out}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${out}.debug $<TARGET_FILE:${target}> ${out}
      VERBATIM)
  endif()
  set_target_properties(${target} PROPERTIES TAVRIN_SHIPPED_FILE ${out})
endfunction()
