# The WebView2 SDK for the Windows program: the NuGet package, pinned, restored
# by the .NET SDK's own client into the build folder at configure time (never
# committed). Only its C headers and the x64 loader DLL are used: the program
# loads WebView2Loader.dll at run time from its own folder, so a missing loader
# is a message in the window rather than a process that cannot start.
set(TESSARO_WEBVIEW2_VERSION 1.0.3719.77)
set(TESSARO_WEBVIEW2_SHA256 2f6be3a10a1a8d6d1fde986af4131dab344f8181fffe75590824e0f4b037ed73)

set(_wv2_work ${CMAKE_BINARY_DIR}/third-party/webview2)
set(_wv2_packages ${_wv2_work}/nuget)
set(_wv2_root ${_wv2_packages}/microsoft.web.webview2/${TESSARO_WEBVIEW2_VERSION})
set(_wv2_nupkg ${_wv2_root}/microsoft.web.webview2.${TESSARO_WEBVIEW2_VERSION}.nupkg)
set(TESSARO_WEBVIEW2_INCLUDE_DIR ${_wv2_root}/build/native/include)
set(TESSARO_WEBVIEW2_LOADER_DLL ${_wv2_root}/runtimes/win-x64/native/WebView2Loader.dll)

if(NOT EXISTS ${TESSARO_WEBVIEW2_INCLUDE_DIR}/WebView2.h OR NOT EXISTS ${TESSARO_WEBVIEW2_LOADER_DLL})
  find_program(TESSARO_DOTNET dotnet REQUIRED DOC "The .NET SDK, whose NuGet client restores the WebView2 SDK")
  file(MAKE_DIRECTORY ${_wv2_work})
  # A project that only downloads the package: nothing is built from it.
  file(WRITE ${_wv2_work}/restore.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${TESSARO_WEBVIEW2_VERSION}]\" /></ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${TESSARO_WEBVIEW2_VERSION}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${TESSARO_DOTNET} restore ${_wv2_work}/restore.csproj --packages ${_wv2_packages}
    WORKING_DIRECTORY ${_wv2_work}
    OUTPUT_VARIABLE _wv2_output ERROR_VARIABLE _wv2_output
    RESULT_VARIABLE _wv2_result)
  if(NOT _wv2_result EQUAL 0 OR NOT EXISTS ${_wv2_nupkg})
    message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${TESSARO_WEBVIEW2_VERSION} failed:\n${_wv2_output}")
  endif()
  file(SHA256 ${_wv2_nupkg} _wv2_sum)
  if(NOT _wv2_sum STREQUAL TESSARO_WEBVIEW2_SHA256)
    file(REMOVE_RECURSE ${_wv2_root})
    message(FATAL_ERROR "Microsoft.Web.WebView2 ${TESSARO_WEBVIEW2_VERSION} has sha256 ${_wv2_sum}, expected ${TESSARO_WEBVIEW2_SHA256}")
  endif()
endif()

# WebView2.h includes <EventToken.h>, which mingw-w64 ships as eventtoken.h:
# a one-line header of that name makes it found on a case-sensitive disk.
set(_wv2_shim ${_wv2_work}/shim)
file(MAKE_DIRECTORY ${_wv2_shim})
file(WRITE ${_wv2_shim}/EventToken.h "#include <eventtoken.h>\n")

add_library(tessaro_webview2_sdk INTERFACE)
target_include_directories(tessaro_webview2_sdk SYSTEM INTERFACE ${TESSARO_WEBVIEW2_INCLUDE_DIR} ${_wv2_shim})

# mingw's __uuidof needs a uuid declaration per interface, which the SDK's
# header (written for MSVC) does not give: declare every interface it defines,
# from its own MIDL_INTERFACE lines, so they always match the SDK in use.
set(_wv2_uuids ${_wv2_shim}/webview2_uuids.h)
if(NOT EXISTS ${_wv2_uuids} OR ${TESSARO_WEBVIEW2_INCLUDE_DIR}/WebView2.h IS_NEWER_THAN ${_wv2_uuids}
   OR ${CMAKE_CURRENT_LIST_FILE} IS_NEWER_THAN ${_wv2_uuids})
  file(READ ${TESSARO_WEBVIEW2_INCLUDE_DIR}/WebView2.h _wv2_header)
  string(REGEX MATCHALL "MIDL_INTERFACE\\(\"[0-9a-fA-F-]+\"\\)[ \t\r\n]+[A-Za-z0-9_]+" _wv2_decls "${_wv2_header}")
  set(_wv2_text "// Generated from WebView2.h ${TESSARO_WEBVIEW2_VERSION} by cmake/webview2-sdk.cmake.\n#pragma once\n#include <WebView2.h>\n")
  foreach(_decl IN LISTS _wv2_decls)
    string(REGEX MATCH "\"([0-9a-fA-F-]+)\"[^A-Za-z]+([A-Za-z0-9_]+)" _match "${_decl}")
    set(_guid ${CMAKE_MATCH_1})
    set(_name ${CMAKE_MATCH_2})
    # xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx as one long, two shorts and eight bytes.
    string(SUBSTRING ${_guid} 0 8 _l)
    string(SUBSTRING ${_guid} 9 4 _w1)
    string(SUBSTRING ${_guid} 14 4 _w2)
    string(REPLACE "-" "" _tail ${_guid})
    string(SUBSTRING ${_tail} 16 16 _tail)
    string(REGEX REPLACE "(..)" ", 0x\\1" _bytes ${_tail})
    string(APPEND _wv2_text "__CRT_UUID_DECL(${_name}, 0x${_l}, 0x${_w1}, 0x${_w2}${_bytes})\n")
  endforeach()
  file(WRITE ${_wv2_uuids} "${_wv2_text}")
endif()
