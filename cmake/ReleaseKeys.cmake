# The release signers' public keys of TQ_RELEASE_PUBLIC_KEYS, checked at configure time.
#   tq_check_release_keys(TEXT OUT_LIST): the keys of TEXT (separated by blanks, line
#   ends or ";") into OUT_LIST; a value that is no public key stops the configuration.
# Each key must be one line that tqctl keygen printed; the program reads them again when
# it starts an update and refuses every release if one of them is no valid key.
#   tq_warn_of_unsigned_releases(URLS KEYS DEFAULT_URLS): one warning when the launcher
#   takes its releases from the team's own address but has no key to check them with.
# Also runs as a script, for its tests: cmake -DTQ_RELEASE_PUBLIC_KEYS=... [-DTQ_MANIFEST_URL=...
# -DTQ_DEFAULT_MANIFEST_URL=...] -P ReleaseKeys.cmake
function(tq_check_release_keys text out)
  string(REGEX REPLACE "[ \t\r\n;]+" ";" keys "${text}")
  list(REMOVE_ITEM keys "")
  # The message never repeats a value: what was pasted by mistake may be a private key.
  set(number 0)
  foreach(key IN LISTS keys)
    math(EXPR number "${number} + 1")
    string(LENGTH "${key}" length)
    if(key MATCHES "^ecdsa-p256-priv:")
      message(FATAL_ERROR "TQ_RELEASE_PUBLIC_KEYS: key ${number} is a private key. Keep it "
                          "secret, make a new one with tqctl keygen if it was shared, and give "
                          "the public key (the line keygen printed) instead")
    elseif(NOT key MATCHES "^ecdsa-p256-pub:[A-Za-z0-9+/]+=$" OR NOT length EQUAL 103)
      message(FATAL_ERROR "TQ_RELEASE_PUBLIC_KEYS: key ${number} is not a public key of the "
                          "form ecdsa-p256-pub:BASE64 (103 characters, as tqctl keygen prints it)")
    endif()
  endforeach()
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# A launcher without keys installs whatever the server at its address hands it, and never
# replaces itself; with the example address that is only a build for trying things out.
function(tq_warn_of_unsigned_releases urls keys default_urls)
  if(keys OR urls STREQUAL default_urls)
    return()
  endif()
  message(WARNING "TQ_MANIFEST_URL names your own release server, but TQ_RELEASE_PUBLIC_KEYS "
                  "is empty: these launchers install whatever that server (or whoever takes it "
                  "over) hands them, and can never update themselves. Make a key with tqctl "
                  "keygen and configure with -DTQ_RELEASE_PUBLIC_KEYS=\"ecdsa-p256-pub:...\" "
                  "(docs/mod-teams.md, Signed releases).")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tq_check_release_keys("${TQ_RELEASE_PUBLIC_KEYS}" keys)
  if(DEFINED TQ_MANIFEST_URL)
    tq_warn_of_unsigned_releases("${TQ_MANIFEST_URL}" "${keys}" "${TQ_DEFAULT_MANIFEST_URL}")
  endif()
endif()
