# tq_add_tests(NAME SOURCES... LIBS libs...): one GoogleTest binary registered with
# CTest. Natively every test case becomes its own CTest test; in a cross build the
# binary runs as one test through CMAKE_CROSSCOMPILING_EMULATOR.
function(tq_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    # Cross-built, a whole suite is one test, and under Wine every file operation goes
    # through wineserver: the releases of many files alone take minutes on two cores.
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# tq_copy_beside(TARGET PROGRAM): after TARGET is built, PROGRAM's executable is copied
# into TARGET's folder, where the tests find the programs they start.
function(tq_copy_beside target program)
  add_dependencies(${target} ${program})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}>
            $<TARGET_FILE_DIR:${target}>)
endfunction()
