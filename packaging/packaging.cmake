# Installation and the Debian package. Included at the end of the top-level
# CMakeLists.txt, after the programs are defined.
#
# The layout is fixed (the service's built-in paths point there):
#   /opt/tervana/bin            the service, the routing check, the journal reader, the modem handler
#   /opt/tervana/ext/msmtp/msmtp  symlink to the system's msmtp (binFolder = /opt/tervana)
#   /etc/tervana                configuration (conffiles of the package)
#   /lib/systemd/system         the unit tervana-notifier.service
#   /usr/share/doc/tervana-notifier/examples  nginx snippet, sample project
# `cmake --install build` writes to the real root; DESTDIR=<folder> stages it.

set(TERVANA_HOME /opt/tervana)
set(TERVANA_ETC /etc/tervana)
set(TERVANA_EXAMPLES /usr/share/doc/tervana-notifier/examples)
set(PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS tervana-notifier RUNTIME DESTINATION ${TERVANA_HOME}/bin)
if(TARGET tervana-routecheck)
  install(TARGETS tervana-routecheck RUNTIME DESTINATION ${TERVANA_HOME}/bin)
endif()
if(TARGET tervana-journal)
  install(TARGETS tervana-journal RUNTIME DESTINATION ${TERVANA_HOME}/bin)
endif()
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/tools/modemHandler.sh DESTINATION ${TERVANA_HOME}/bin)

# The mail sender is binFolder/ext/msmtp/msmtp: a link to the system's msmtp,
# made here and installed as a link.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK /usr/bin/msmtp ${CMAKE_BINARY_DIR}/packaging/msmtp SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/msmtp DESTINATION ${TERVANA_HOME}/ext/msmtp)

install(FILES ${PACKAGING_DIR}/etc/tervana.conf ${PACKAGING_DIR}/etc/sms.conf
              ${PACKAGING_DIR}/etc/settings.json ${PACKAGING_DIR}/etc/modem.conf
        DESTINATION ${TERVANA_ETC})
install(FILES ${PACKAGING_DIR}/etc/msmtp.conf DESTINATION ${TERVANA_ETC}
        PERMISSIONS OWNER_READ OWNER_WRITE)

install(FILES ${PACKAGING_DIR}/systemd/tervana-notifier.service DESTINATION /lib/systemd/system)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tools/nginx/notifier.conf)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/nginx/notifier.conf DESTINATION ${TERVANA_EXAMPLES})
endif()
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo/project DESTINATION ${TERVANA_EXAMPLES})

# cpack -G DEB in the build folder makes tervana-notifier_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tervana-notifier)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "alarm notifier: mail and SMS for the SCADA server's alarms")
set(CPACK_PACKAGE_DESCRIPTION
    "A service beside the SCADA server: it polls the alarm history and tells the\nusers of each notification group by mail (msmtp) and by SMS (ModemManager).")
set(CPACK_PACKAGE_CONTACT "Tervana notifier team <notifier@example.com>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared libraries' packages are added by dpkg-shlibdeps; the modem
# handler needs python3 for its JSON, postinst needs useradd and groupadd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "msmtp, python3, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "modemmanager")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PACKAGING_DIR}/debian/conffiles ${PACKAGING_DIR}/debian/postinst
    ${PACKAGING_DIR}/debian/prerm ${PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
