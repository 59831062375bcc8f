# The WebView2 SDK for the Windows window: only its header, build/native/include/WebView2.h.
# Either an unpacked copy of the NuGet package named with -DTQ_WEBVIEW2_SDK=DIR, or the
# package fetched once into the build tree by `dotnet restore` of a throwaway project
# that downloads exactly TQ_WEBVIEW2_VERSION. Nothing of the SDK is kept in the sources.
#
# Defines the interface target tq_webview2_headers.
set(TQ_WEBVIEW2_VERSION "1.0.2903.40" CACHE STRING "Version of the NuGet package Microsoft.Web.WebView2")
set(TQ_WEBVIEW2_SDK "" CACHE PATH "An unpacked Microsoft.Web.WebView2 package (empty: fetch it with dotnet)")

function(tq_fetch_webview2_sdk out_dir)
  set(root "${CMAKE_BINARY_DIR}/webview2-sdk")
  set(package "${root}/packages/microsoft.web.webview2/${TQ_WEBVIEW2_VERSION}")
  if(NOT EXISTS "${package}/build/native/include/WebView2.h")
    find_program(TQ_DOTNET dotnet)
    if(NOT TQ_DOTNET)
      message(FATAL_ERROR "The Windows window needs the WebView2 SDK: install the .NET SDK "
                          "(dotnet), which fetches it from NuGet, or pass -DTQ_WEBVIEW2_SDK=DIR "
                          "with an unpacked Microsoft.Web.WebView2 package.")
    endif()
    execute_process(COMMAND "${TQ_DOTNET}" --version OUTPUT_VARIABLE dotnet_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dotnet_version MATCHES "^([0-9]+)\\.")
      message(FATAL_ERROR "dotnet --version failed (${rc}): ${dotnet_version}")
    endif()
    # The project is never built; it only needs a framework the installed SDK knows.
    file(WRITE "${root}/fetch/fetch.csproj" "<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup><TargetFramework>net${CMAKE_MATCH_1}.0</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${TQ_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
    message(STATUS "Fetching Microsoft.Web.WebView2 ${TQ_WEBVIEW2_VERSION} with dotnet restore")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              "${TQ_DOTNET}" restore "${root}/fetch/fetch.csproj" --packages "${root}/packages"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${package}/build/native/include/WebView2.h")
      message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${TQ_WEBVIEW2_VERSION} "
                          "failed (${rc}):\n${out}")
    endif()
  endif()
  set(${out_dir} "${package}" PARENT_SCOPE)
endfunction()

if(TQ_WEBVIEW2_SDK)
  set(tq_webview2_package "${TQ_WEBVIEW2_SDK}")
else()
  tq_fetch_webview2_sdk(tq_webview2_package)
endif()
set(tq_webview2_include "${tq_webview2_package}/build/native/include")
if(NOT EXISTS "${tq_webview2_include}/WebView2.h")
  message(FATAL_ERROR "${tq_webview2_include}/WebView2.h not found (TQ_WEBVIEW2_SDK=${TQ_WEBVIEW2_SDK})")
endif()

# WebView2.h includes "EventToken.h"; MinGW-w64 spells the header in lower case, and
# the build machine's file system tells the two apart.
set(tq_webview2_shim "${CMAKE_BINARY_DIR}/webview2-shim")
file(CONFIGURE OUTPUT "${tq_webview2_shim}/EventToken.h" CONTENT "#include <eventtoken.h>\n")

add_library(tq_webview2_headers INTERFACE)
# As system headers: the SDK's code is not ours to warn about.
target_include_directories(tq_webview2_headers SYSTEM INTERFACE "${tq_webview2_include}"
                                                                 "${tq_webview2_shim}")
