# Sources generated at build time (embedded files, tables). Later steps append to
# TELVA_GENERATED_SOURCES.
set(TELVA_GENERATED_SOURCES)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

# telva_embed_file(<input> <symbol>): embeds the file's bytes as telva::embedded::<symbol>
# (a NUL-terminated char array) and <symbol>_size.
function(telva_embed_file input symbol)
  set(output ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -DNAMESPACE=telva::embedded -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(TELVA_GENERATED_SOURCES ${TELVA_GENERATED_SOURCES} ${output} PARENT_SCOPE)
endfunction()

# The command table: the one description of the page's commands, shared with the page's tests.
telva_embed_file(${CMAKE_SOURCE_DIR}/src/shell/commands.json commands_json)

# The office worker program, its warm parent, the Python runtime lock description and the worker's
# requirement list.
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/office_worker.py office_worker_py)
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/office_worker_parent.py office_worker_parent_py)
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/runtime.lock.json runtime_lock_json)
telva_embed_file(${CMAKE_SOURCE_DIR}/resources/requirements.txt requirements_txt)

# The page's scripts, bundled by esbuild (pinned in package-lock.json, installed by
# scripts/setup) from their modules under ui/src/ into the build tree.
find_program(TELVA_NODE node REQUIRED)
file(GLOB_RECURSE TELVA_UI_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*)
set(TELVA_PAGE_DIR ${CMAKE_BINARY_DIR}/generated/page)
set(TELVA_PAGE_BUILT ${TELVA_PAGE_DIR}/main.js ${TELVA_PAGE_DIR}/sources.js ${TELVA_PAGE_DIR}/transparency.js)
add_custom_command(
  OUTPUT ${TELVA_PAGE_BUILT}
  COMMAND ${TELVA_NODE} ${CMAKE_SOURCE_DIR}/scripts/bundle-page.mjs ${TELVA_PAGE_DIR}
  DEPENDS ${TELVA_UI_MODULES} ${CMAKE_SOURCE_DIR}/scripts/bundle-page.mjs ${CMAKE_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Bundling the page's scripts"
  VERBATIM)

# The page's files (ui/ without the modules, and the built scripts), Brotli-compressed into the
# asset table that the window serves. The hashes cover the scripts that the page loads, in this
# order.
add_executable(telva_asset_packer ${CMAKE_SOURCE_DIR}/cmake/asset_packer.cpp)
target_link_libraries(telva_asset_packer PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
file(GLOB_RECURSE TELVA_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
list(FILTER TELVA_UI_FILES EXCLUDE REGEX "/ui/src/")
set(TELVA_UI_SCRIPTS main.js transparency.js sources.js vendor/katex/katex.min.js)
set(TELVA_UI_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${TELVA_UI_ASSETS_SOURCE}
  COMMAND telva_asset_packer ${TELVA_UI_ASSETS_SOURCE} --skip src ${CMAKE_SOURCE_DIR}/ui
          ${TELVA_PAGE_DIR} -- ${TELVA_UI_SCRIPTS}
  DEPENDS telva_asset_packer ${TELVA_UI_FILES} ${TELVA_PAGE_BUILT}
  COMMENT "Packing the page's files"
  VERBATIM)
list(APPEND TELVA_GENERATED_SOURCES ${TELVA_UI_ASSETS_SOURCE})

# The application's icon (resources/icons/telva-desk.svg), rendered to the PNG files of the
# icon set under build/icons/ and to the 32 × 32 RGBA pixels of the default window icon.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(telva_icon_renderer ${CMAKE_SOURCE_DIR}/cmake/render_icons.cpp)
target_link_libraries(telva_icon_renderer PRIVATE PkgConfig::GDK_PIXBUF)
# A build tool: it runs during the build, so it is never built with the sanitizers.
target_compile_options(telva_icon_renderer PRIVATE -fno-sanitize=all)
target_link_options(telva_icon_renderer PRIVATE -fno-sanitize=all)
set(TELVA_ICON_SVG ${CMAKE_SOURCE_DIR}/resources/icons/telva-desk.svg)
set(TELVA_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TELVA_ICON_PNGS ${TELVA_ICON_DIR}/32x32.png ${TELVA_ICON_DIR}/128x128.png
    ${TELVA_ICON_DIR}/128x128@2x.png)
set(TELVA_WINDOW_ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
file(MAKE_DIRECTORY ${TELVA_ICON_DIR})
add_custom_command(
  OUTPUT ${TELVA_WINDOW_ICON_SOURCE} ${TELVA_ICON_PNGS}
  COMMAND telva_icon_renderer ${TELVA_ICON_SVG} ${TELVA_ICON_DIR} ${TELVA_WINDOW_ICON_SOURCE}
  DEPENDS telva_icon_renderer ${TELVA_ICON_SVG}
  COMMENT "Rendering the application's icon"
  VERBATIM)
list(APPEND TELVA_GENERATED_SOURCES ${TELVA_WINDOW_ICON_SOURCE})
