# What a build leaves out when a package is missing, and what the full test run
# requires. A plain configure leaves out what lacks its package (the suites, tqctl's
# manual page, running the Windows suites) and says so in one line, so that players and
# the demo build with the build packages alone. scripts/test.sh configures every build
# with -DTQ_REQUIRE_ALL=ON: then each of those, and each program the suites start, must
# be there, and configuring stops with the list of what is missing and the Debian
# packages that bring it.
#
#   tq_require(FOUND WHAT PACKAGES NEEDED_FOR)  WHAT is missing when the variable FOUND is false
#   tq_require_programs(NEEDED_FOR PROGRAM PACKAGES [PROGRAM PACKAGES...])
#                                               each PROGRAM, on the PATH or in /usr/sbin
#   tq_require_suite_programs()                 the programs the native suites start
#   tq_stop_if_missing()                        at the end of the top CMakeLists.txt
#
# PACKAGES are Debian package names, separated by blanks.
option(TQ_REQUIRE_ALL
       "Stop configuring when anything the full test run needs is missing, instead of leaving it out (scripts/test.sh sets it)"
       OFF)

function(tq_require found what packages needed_for)
  if(TQ_REQUIRE_ALL AND NOT ${found})
    set_property(GLOBAL APPEND PROPERTY TQ_MISSING "${what} (${packages}), for ${needed_for}")
    string(REPLACE " " ";" package_list "${packages}")
    set_property(GLOBAL APPEND PROPERTY TQ_MISSING_PACKAGES ${package_list})
  endif()
endfunction()

# Programs are looked for on every configure, never cached: one installed or removed
# since the last run counts as it is now.
function(tq_require_programs needed_for)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs program packages)
    unset(tq_program_path)
    find_program(tq_program_path "${program}" PATHS /usr/sbin /sbin NO_CACHE)
    set(program_found TRUE)
    if(NOT tq_program_path)
      set(program_found FALSE)
    endif()
    tq_require(program_found "${program}" "${packages}" "${needed_for}")
  endwhile()
endfunction()

# Without one of these the tests that start it are skipped, which a full run must not do.
function(tq_require_suite_programs)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  # The TLS test servers: certificates made with openssl, and nginx for HTTP/2.
  tq_require_programs("the TLS test servers" openssl openssl nginx nginx-light)
  # Publishing onto hosts: rclone's own WebDAV and SFTP servers take the uploads.
  tq_require_programs("the publishing test (tools/publish_test.cpp)" rclone rclone)
  if(TQ_BUILD_UI)
    tq_require_programs("the window tests (tests/window/host_test.sh)"
      xvfb-run xvfb xauth xauth xdotool xdotool xprop x11-utils
      import imagemagick convert imagemagick python3 python3)
  endif()
endfunction()

function(tq_stop_if_missing)
  get_property(missing GLOBAL PROPERTY TQ_MISSING)
  if(NOT missing)
    return()
  endif()
  get_property(packages GLOBAL PROPERTY TQ_MISSING_PACKAGES)
  list(REMOVE_DUPLICATES packages)
  list(JOIN missing "\n  " missing_text)
  list(JOIN packages " " packages_text)
  message(FATAL_ERROR "TQ_REQUIRE_ALL: not found:\n  ${missing_text}\n"
                      "Install them with:\n  apt-get install ${packages_text}\n"
                      "(scripts/test.sh installs every package that scripts/deps.sh lists), or "
                      "configure without -DTQ_REQUIRE_ALL=ON to leave out what needs them.")
endfunction()

# Also runs as a script, for its test: the programs of TQ_REQUIRED_PROGRAMS
# (PROGRAM,PACKAGES pairs, separated by commas) are required.
#   cmake -DTQ_REQUIRE_ALL=ON -DTQ_REQUIRED_PROGRAMS=sh,dash -P Requirements.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "," ";" pairs "${TQ_REQUIRED_PROGRAMS}")
  tq_require_programs("the test" ${pairs})
  tq_stop_if_missing()
endif()
