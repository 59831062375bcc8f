# The release signers' public keys of TQ_RELEASE_PUBLIC_KEYS, checked at configure time.
#   tq_check_release_keys(TEXT OUT_LIST): the keys of TEXT (separated by blanks, line
#   ends or ";") into OUT_LIST; a value that is no public key stops the configuration.
# Each key must be one line that tqctl keygen printed; the program reads them again when
# it starts an update and refuses every release if one of them is no valid key.
# Also runs as a script, for its test: cmake -DTQ_RELEASE_PUBLIC_KEYS=... -P ReleaseKeys.cmake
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

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tq_check_release_keys("${TQ_RELEASE_PUBLIC_KEYS}" keys)
endif()
