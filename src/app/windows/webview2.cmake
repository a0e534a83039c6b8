# The control page in WebView2: the SDK restored from NuGet, the page and the
# bridge script compiled into the program, the loader DLL beside it.
include(${PROJECT_SOURCE_DIR}/cmake/webview2-sdk.cmake)

# The one list of what the page host embeds: key = file.
set(TESSARO_PAGE_FILES
  /index.html=${PROJECT_SOURCE_DIR}/ui/index.html
  /styles.css=${PROJECT_SOURCE_DIR}/ui/styles.css
  /app.js=${PROJECT_SOURCE_DIR}/ui/app.js
  bridge=${PROJECT_SOURCE_DIR}/src/core/bridge.js)
set(_page_files_cpp ${CMAKE_CURRENT_BINARY_DIR}/webview2_page_assets.cpp)
set(_page_file_paths "")
foreach(_pair IN LISTS TESSARO_PAGE_FILES)
  string(REGEX REPLACE "^[^=]*=" "" _path "${_pair}")
  list(APPEND _page_file_paths ${_path})
endforeach()
add_custom_command(
  OUTPUT ${_page_files_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_page_files_cpp} -DHEADER=webview2_page_assets.h -DNAMESPACE=tessaro::webview2
          "-DFILES=${TESSARO_PAGE_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed-files.cmake
  DEPENDS ${_page_file_paths} ${PROJECT_SOURCE_DIR}/cmake/embed-files.cmake
  COMMENT "Compiling the page and the bridge script into the program"
  VERBATIM)

target_sources(tessaro_windows_shell PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/webview2_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/webview2_runtime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/webview2_unavailable.cpp
  ${_page_files_cpp})
target_compile_definitions(tessaro_windows_shell PRIVATE
  TESSARO_DEV_TOOLS=$<IF:$<CONFIG:Debug>,true,false>)
target_link_libraries(tessaro_windows_shell PRIVATE tessaro_webview2_sdk shlwapi)
