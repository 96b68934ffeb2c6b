# qorvsctl serve-ui: the embedded pages on loopback with a bridge to the
# Service. A program that offers it calls qorv_add_serve_ui(TARGET), which adds
# the server's sources and the pages of frontend/dist compiled into TARGET.
include(${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake)

set(QORV_SERVE_UI_SOURCES ${CMAKE_SOURCE_DIR}/tools/qorvsctl/serve_ui.cc ${CMAKE_SOURCE_DIR}/tools/qorvsctl/serve_ui_http.cc)

function(qorv_add_serve_ui target)
  target_sources(${target} PRIVATE ${QORV_SERVE_UI_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  # The Windows build answers serve-ui with "Linux only" and needs no pages.
  if(NOT QORV_TARGET_WINDOWS)
    qorv_embed_assets(${target} dist ${CMAKE_SOURCE_DIR}/frontend/dist)
  endif()
endfunction()
