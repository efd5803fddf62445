# One folder, one library: every .cc of the folder except its *_test.cc files.
# The folder's *_test.cc files become one test executable, each test its own CTest entry, and a
# part of the target unit_tests (what the sanitizer builds need, without the rest of the tree).
# Platform files go only into the build for their system: *_mac.cc (and *_mac_test.cc) on macOS,
# *_linux.cc (and *_linux_test.cc) elsewhere, each behind a header the folder shares.
add_custom_target(unit_tests)
if(APPLE)
  set(TAVRIN_OTHER_PLATFORM linux)
else()
  set(TAVRIN_OTHER_PLATFORM mac)
endif()
function(tavrin_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS;TEST_PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_${TAVRIN_OTHER_PLATFORM}(_test)?\\.cc$")
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(tavrin_${name} STATIC ${sources})
  target_include_directories(tavrin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavrin_${name} PUBLIC ${ARG_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    add_dependencies(unit_tests ${name}_test)
    target_link_libraries(${name}_test PRIVATE tavrin_${name} ${ARG_TEST_DEPS} GTest::gmock_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "unit;${ARG_TEST_LABELS}" ${ARG_TEST_PROPERTIES})
  endif()
endfunction()

# Takes the named files of the current folder back out of a target the glob above filled: the
# folder's CMakeLists.txt leaves out the other system's *_linux.cc or *_mac.cc this way.
function(tavrin_exclude_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(file ${ARGN})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  set_target_properties(${target} PROPERTIES SOURCES "${sources}")
endfunction()
