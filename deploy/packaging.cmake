# Packages: the mining-OS tarballs (target os-packages) and the Debian package (target
# deb-package, through CPack), both written to build/packages/.
set(VANTORICK_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
set(VANTORICK_MAINTAINER "vantorick developers <maintainers@vantorick.invalid>")

add_custom_target(os-packages
  COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:vantorick> -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DBINARY_DIR=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUTPUT_DIR=${VANTORICK_PACKAGE_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/os-packages.cmake
  DEPENDS vantorick
  VERBATIM)

# The same tarballs around the portable executable (scripts/build-portable, its own build
# folder), written to build/release/: what rigs get.
add_custom_target(release COMMAND ${VANTORICK_RELEASE_COMMAND} USES_TERMINAL VERBATIM)

# CPack installs without building everything first: the package needs the miner alone, and
# deb-package depends on it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# What the .deb installs; a plain `cmake --install` lays out the same tree.
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(doc_dir share/doc/vantorick)
install(TARGETS vantorick RUNTIME DESTINATION bin)
install(FILES ${debian}/vantorick.service DESTINATION /lib/systemd/system)
install(FILES ${debian}/vantorick.default DESTINATION /etc/default RENAME vantorick
        PERMISSIONS OWNER_READ OWNER_WRITE)
configure_file(${debian}/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
# Debian wants the changelog compressed without a time stamp.
execute_process(
  COMMAND gzip -9 --no-name --force --keep ${CMAKE_BINARY_DIR}/debian/changelog
  RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${debian}/copyright
              ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/grafana-dashboard.json
              ${CMAKE_CURRENT_LIST_DIR}/prometheus.yml
        DESTINATION ${doc_dir})
# Where prometheus.yml's rule_files finds it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/alerts.yml DESTINATION ${doc_dir}/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTORICK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPU miner for Ergo (Autolykos v2) over OpenCL")
set(CPACK_PACKAGE_DESCRIPTION
    "vantorick mines Ergo on OpenCL GPUs for a Stratum pool over TCP or TLS.\n"
    "It builds the Autolykos v2 dataset on the GPU, verifies every candidate on\n"
    "the CPU before it is submitted, fails over between pools and serves live\n"
    "statistics (JSON and Prometheus) on loopback. The package runs it as a\n"
    "systemd service under its own user.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${VANTORICK_PACKAGE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTORICK_MAINTAINER}")
# The OpenCL loader by name (a GPU driver supplies the ICD), the rest from the binary's links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ocl-icd-libopencl1, adduser")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian}/conffiles ${debian}/postinst ${debian}/prerm ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_custom_target(deb-package
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS vantorick
  VERBATIM)
