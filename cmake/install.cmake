# The install step: `cmake --install build --prefix ~/.local/opt/telva-desk` makes the prefix
# the application's installation folder, the one its automatic update replaces as a whole:
#   telva-desk          the program
#   .telva-bundle       the marker that tells the update this folder is the application's own
#   icons/              the icon set (32x32.png, 128x128.png, 128x128@2x.png)
# and then registers the application with the desktop of the user who installs it, under
# ${XDG_DATA_HOME:-~/.local/share}: applications/org.telva.desk.desktop, which starts the
# program of this prefix, and the icons under icons/hicolor/<size>/apps/org.telva.desk.png.
# An install into a staging folder (DESTDIR set, as scripts/release does) registers nothing.
file(WRITE ${CMAKE_BINARY_DIR}/bundle-marker "telva-desk\n")

install(TARGETS telva-desk RUNTIME DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/bundle-marker DESTINATION . RENAME .telva-bundle)
install(FILES ${TELVA_ICON_PNGS} DESTINATION icons)

install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    set(data_home "$ENV{XDG_DATA_HOME}")
    if(data_home STREQUAL "")
      if("$ENV{HOME}" STREQUAL "")
        message(FATAL_ERROR "HOME is not set: no place to register the desktop entry")
      endif()
      set(data_home "$ENV{HOME}/.local/share")
    endif()
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    if(NOT IS_ABSOLUTE "${prefix}" OR prefix MATCHES "[\"`$\\\n]")
      message(FATAL_ERROR "prefix ${prefix}: an absolute path without quotes, backquotes, dollars, backslashes or line breaks is needed")
    endif()
    foreach(icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
      string(REPLACE ":" ";" parts "${icon}")
      list(GET parts 0 size)
      list(GET parts 1 file)
      set(dir "${data_home}/icons/hicolor/${size}/apps")
      file(MAKE_DIRECTORY "${dir}")
      message(STATUS "Installing: ${dir}/org.telva.desk.png")
      file(COPY_FILE "${prefix}/icons/${file}" "${dir}/org.telva.desk.png")
    endforeach()
    set(entry "${data_home}/applications/org.telva.desk.desktop")
    file(MAKE_DIRECTORY "${data_home}/applications")
    message(STATUS "Installing: ${entry}")
    file(WRITE "${entry}.tmp"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=TELVA\n"
      "Comment=Assistant de l'organisation sur ce poste\n"
      "Exec=\"${prefix}/telva-desk\"\n"
      "Icon=org.telva.desk\n"
      "Terminal=false\n"
      "Categories=Office;Utility;\n"
      "StartupWMClass=telva-desk\n")
    file(RENAME "${entry}.tmp" "${entry}")
  endif()
]])
