# The Debian package of the agent (scripts/package runs cpack): the agent in /usr/bin, its man page made from
# --help, the autostart entry, a systemd user unit, the velm: URL scheme handler, the desktop shell's icon
# (the name both desktop entries give), and the maintainer scripts that write the machine setting file and install the CA.

# The names the running agent uses: the branding with its debug defaults, as ResolveBranding resolves it.
macro(velm_resolved out value placeholder def)
  if("${value}" STREQUAL "${placeholder}")
    set(${out} "${def}")
  else()
    set(${out} "${value}")
  endif()
endmacro()
velm_resolved(VELM_PKG_PRODUCT "${VELM_PRODUCT_NAME}" "{product_name}" "VELM DEBUG MODE")
velm_resolved(_velm_internal "${VELM_INTERNAL_NAME}" "{internal_name}" "velmdebug")
velm_resolved(_velm_short_company "${VELM_SHORT_COMPANY_NAME}" "{short_company_name}" "SHORTCOMPANY")
velm_resolved(_velm_company "${VELM_COMPANY_NAME}" "{company_name}" "COMPANY")
velm_resolved(_velm_website "${VELM_WEBSITE}" "{website}" "https://www.example.com")
string(TOLOWER "${_velm_internal}" VELM_PKG_NAME)
string(TOLOWER "${_velm_short_company}" _velm_short_company_lower)
# GetMachineConfigPath without VELM_MACHINE_CONFIG.
set(VELM_PKG_MACHINE_CONFIG "/etc/${_velm_short_company_lower}/${VELM_PKG_NAME}/v${PROJECT_VERSION_MAJOR}/machine.config")

set(_velm_pkg_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(packaging/autostart.desktop.in ${_velm_pkg_dir}/${VELM_PKG_NAME}.desktop @ONLY)
configure_file(packaging/url-handler.desktop.in ${_velm_pkg_dir}/${VELM_PKG_NAME}-url-handler.desktop @ONLY)
configure_file(packaging/agent.service.in ${_velm_pkg_dir}/${VELM_PKG_NAME}.service @ONLY)
configure_file(packaging/postinst.in ${_velm_pkg_dir}/control/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(packaging/prerm.in ${_velm_pkg_dir}/control/prerm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(packaging/postrm.in ${_velm_pkg_dir}/control/postrm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(packaging/remove-machine-ca.in ${_velm_pkg_dir}/remove-machine-ca @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${_velm_pkg_dir}/control/conffiles "/etc/xdg/autostart/${VELM_PKG_NAME}.desktop\n")

install(TARGETS velm RUNTIME DESTINATION bin)
install(TARGETS velm-scanner velm-render RUNTIME DESTINATION lib/${VELM_PKG_NAME})
install(FILES src/documents/OfficeConvert.py DESTINATION lib/${VELM_PKG_NAME})
install(FILES ${_velm_pkg_dir}/${VELM_PKG_NAME}.desktop DESTINATION /etc/xdg/autostart)
install(FILES ${_velm_pkg_dir}/${VELM_PKG_NAME}-url-handler.desktop DESTINATION share/applications)
install(FILES ${_velm_pkg_dir}/${VELM_PKG_NAME}.service DESTINATION lib/systemd/user)
install(PROGRAMS scripts/install-machine-config ${_velm_pkg_dir}/remove-machine-ca DESTINATION lib/${VELM_PKG_NAME})
# The shell's window icon in the hicolor theme under the package's name, which the desktop entries' Icon=
# names (menus, the URL handler's chooser, the autostart list). It is drawn as SVG, so one scalable file
# serves every size; the theme's cache is refreshed by its own trigger.
install(FILES desktop/icons/app.svg DESTINATION share/icons/hicolor/scalable/apps RENAME ${VELM_PKG_NAME}.svg)

# The man page, from the agent's own --help (help2man runs the freshly built agent, which only prints).
find_program(HELP2MAN help2man)
if(HELP2MAN)
  add_custom_command(OUTPUT ${_velm_pkg_dir}/velm.1.gz
    COMMAND ${HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=agent that lets approved web pages print, scan and use serial ports"
            --output=${_velm_pkg_dir}/velm.1 $<TARGET_FILE:velm>
    COMMAND gzip -9nf ${_velm_pkg_dir}/velm.1
    DEPENDS velm VERBATIM)
  add_custom_target(velm_manpage ALL DEPENDS ${_velm_pkg_dir}/velm.1.gz)
  install(FILES ${_velm_pkg_dir}/velm.1.gz DESTINATION share/man/man1)
else()
  message(STATUS "help2man not found: the package will have no man page (scripts/install-deps installs it)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELM_PKG_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${_velm_company}")
set(CPACK_PACKAGE_CONTACT "${_velm_company} <${_velm_website}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VELM_PKG_PRODUCT}: printers, scanners and serial ports for approved web pages")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop agent that lets JavaScript in a web page reach this machine's printers, scanners, serial ports and TCP hosts through a local secure WebSocket server, with the user approving each web site.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${_velm_website}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, libnss3-tools")
# Fonts for the scripts that printed text most often holds: DejaVu covers Latin, Greek, Cyrillic, Arabic and
# Hebrew; Noto CJK (or the much smaller WenQuanYi Micro Hei) Chinese, Japanese and Korean. The office suite's
# Python scripting opens office documents that have an open password.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "cups-client, sane-utils, pkexec, fonts-dejavu-core, fonts-noto-cjk | fonts-wqy-microhei, python3-uno, libreoffice-script-provider-python")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_velm_pkg_dir}/control/postinst ${_velm_pkg_dir}/control/prerm ${_velm_pkg_dir}/control/postrm
  ${_velm_pkg_dir}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
