# Pelorn as a desktop application: `cmake --install` (prefix /usr or /usr/local) puts the program,
# its desktop entry, its icons in the icon theme, its AppStream metadata, its manual page and its
# copyright and changelog where a Linux desktop and Debian look for them; `cpack` packs the same
# files as a Debian package. Every name and text comes from the identity in the top CMakeLists.txt,
# as the program's own do.
include(GNUInstallDirs)

set(PELORN_EXECUTABLE_NAME pelorn)
set_target_properties(pelorn PROPERTIES OUTPUT_NAME ${PELORN_EXECUTABLE_NAME})
# The longer story for software centres and the package manager; the summary is the description.
set(PELORN_LONG_DESCRIPTION "A local-first desktop SSH client with AI help for the command line: a
catalogue of servers in groups, terminal tabs (directly or through one
bastion), SFTP beside the terminal, local port forwards, and an AI provider,
or a local inference server that Pelorn starts, that turns a sentence into a
command.")
# The licence by its SPDX name, as the metadata names it; the copyright file calls the same text
# Expat, since its format takes "MIT" for any of the several licences known by that name.
set(PELORN_LICENSE MIT)
set(PELORN_COPYRIGHT_LICENSE Expat)
set(PELORN_DEVELOPER "The Pelorn developers")
set(PELORN_MAINTAINER "Pelorn developers <dev@pelorn.invalid>")

# The desktop matches the running window to this entry by its file name and StartupWMClass: both
# are the identifier, which the shell also gives the window as its class and application id.
set(PELORN_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/packaging/${PELORN_IDENTIFIER}.desktop)
set(PELORN_METAINFO ${CMAKE_BINARY_DIR}/packaging/${PELORN_IDENTIFIER}.metainfo.xml)
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop-entry.desktop.in ${PELORN_DESKTOP_ENTRY} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/metainfo.xml.in ${PELORN_METAINFO} @ONLY)

install(TARGETS pelorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped (the package, `cmake --install --strip`), it also loses the compilers' version notes, as
# with Debian's own packaging tools.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${PELORN_EXECUTABLE_NAME}\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()")
install(FILES ${PELORN_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PELORN_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The icon theme looks an application's icon up by the entry's Icon name in one folder per size.
set(icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${icon_theme}/${size}/apps
          RENAME ${PELORN_IDENTIFIER}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION ${icon_theme}/scalable/apps
        RENAME ${PELORN_IDENTIFIER}.svg)

# --- the documents Debian asks of every package, also installed by `cmake --install` --------------
# The copyright file in the machine-readable format: Pelorn's licence and the notices of the npm
# packages the page's bundle holds, which the page's build wrote (see ui/bundle-notices.mjs).
set(PELORN_COPYRIGHT ${CMAKE_BINARY_DIR}/packaging/copyright)
add_custom_command(
  OUTPUT ${PELORN_COPYRIGHT}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${PELORN_COPYRIGHT} -DPRODUCT_NAME=${PELORN_PRODUCT_NAME}
          -DLICENSE_NAME=${PELORN_COPYRIGHT_LICENSE} -DLICENSE_FILE=${CMAKE_SOURCE_DIR}/LICENSE
          -DPAGE_NOTICES=${PELORN_PAGE_NOTICES_DIR}/copyright -P ${CMAKE_CURRENT_LIST_DIR}/copyright.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/copyright.cmake ${CMAKE_SOURCE_DIR}/LICENSE ${PELORN_PAGE_NOTICES_DIR}/copyright
  COMMENT "Writing the copyright file"
  VERBATIM)
# The changelog of a native package (its version has no Debian revision), one entry for this
# release, dated as the changelog format wants it.
execute_process(COMMAND date -u -R -d ${PELORN_RELEASE_DATE} OUTPUT_VARIABLE PELORN_RELEASE_TIME
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
string(TOUPPER ${PELORN_EXECUTABLE_NAME} PELORN_MAN_NAME)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelorn.1.in ${CMAKE_BINARY_DIR}/packaging/${PELORN_EXECUTABLE_NAME}.1 @ONLY)
# Compressed as Debian's own tools do: at the highest level, with no name or time stamp inside.
set(PELORN_DOCUMENTS ${PELORN_COPYRIGHT})
foreach(document changelog ${PELORN_EXECUTABLE_NAME}.1)
  set(path ${CMAKE_BINARY_DIR}/packaging/${document})
  add_custom_command(OUTPUT ${path}.gz COMMAND gzip -9 -n -f -k ${path} DEPENDS ${path} VERBATIM)
  list(APPEND PELORN_DOCUMENTS ${path}.gz)
endforeach()
add_custom_target(pelorn_documents ALL DEPENDS ${PELORN_DOCUMENTS})
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PELORN_PACKAGE_NAME})
install(FILES ${PELORN_COPYRIGHT} ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/packaging/${PELORN_EXECUTABLE_NAME}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- the Debian package: `cpack -G DEB` in the build folder ---------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PELORN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PELORN_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION ${PELORN_LONG_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT ${PELORN_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# pelorn_<version>_<architecture>.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the program is linked against decide the dependencies (dpkg-shlibdeps), not a list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without a CJK face the Chinese texts are blank, and without a Secret Service the secrets last only
# until Pelorn quits: one of each, whichever the desktop already has (KWallet and KeePassXC serve
# the Secret Service interface too).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei, gnome-keyring | libkf5wallet-bin | keepassxc")
# The package carries the program without its debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
