# The Windows release artefact: one zip with tarnquill-launcher.exe, tqctl.exe and a
# short note for players, made from the Windows build with
#   cmake --build build-win --target package      (or: cd build-win && cpack)
# The executables need system DLLs only, so nothing else goes in.
if(TARGET tarnquill-launcher)
  install(TARGETS tarnquill-launcher RUNTIME DESTINATION .)
endif()
install(TARGETS tqctl RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-readme.txt DESTINATION . RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tarnquill-launcher)
set(CPACK_PACKAGE_VENDOR "Tarnquill Diablo 2")
set(CPACK_PACKAGE_FILE_NAME "tarnquill-launcher-${PROJECT_VERSION}-win64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
