# Builds the mining-OS packages: cmake -DBINARY=... -DSOURCE_DIR=... -DBINARY_DIR=...
#   -DVERSION=... -DOUTPUT_DIR=... -P os-packages.cmake
# Each is a tarball with one top folder `vantorick`. HiveOS reads NAME-VERSION.tar.gz, the
# version after the last '-', and NAME must be the top folder: vantorick-VERSION.tar.gz. mmpOS
# takes any name: vantorick-VERSION_mmpos.tar.gz.
foreach(variable BINARY SOURCE_DIR BINARY_DIR VERSION OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "os-packages.cmake needs -D${variable}=...")
  endif()
endforeach()
if(VERSION MATCHES "-")
  message(FATAL_ERROR "the version ${VERSION} holds a '-': HiveOS would take it for the name")
endif()

set(deploy ${SOURCE_DIR}/deploy)
set(common ${deploy}/os-common/vantorick-settings.sh ${deploy}/os-common/vantorick-status.jq)

function(os_package name)
  cmake_parse_arguments(ARG "" "FILE_NAME" "SCRIPTS;CONFIGURED" ${ARGN})
  set(stage ${BINARY_DIR}/os-packages/${name})
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage}/vantorick)
  set(PROJECT_VERSION ${VERSION})
  foreach(template ${ARG_CONFIGURED})
    get_filename_component(output ${template} NAME_WLE)
    configure_file(${template} ${stage}/vantorick/${output} @ONLY)
    file(CHMOD ${stage}/vantorick/${output} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
         WORLD_READ)
  endforeach()
  foreach(script ${ARG_SCRIPTS})
    file(COPY ${script} DESTINATION ${stage}/vantorick
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(COPY ${common} DESTINATION ${stage}/vantorick
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(COPY ${BINARY} DESTINATION ${stage}/vantorick
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  file(MAKE_DIRECTORY ${OUTPUT_DIR})
  set(tarball ${OUTPUT_DIR}/${ARG_FILE_NAME})
  # Owned by root in the archive, whoever builds it.
  execute_process(
    COMMAND tar --create --gzip --file ${tarball} --owner=0 --group=0 --numeric-owner
            --sort=name vantorick
    WORKING_DIRECTORY ${stage}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tar failed for ${tarball}")
  endif()
  message(STATUS "Built ${tarball}")
endfunction()

# Tarballs of earlier names would be taken for current ones.
file(GLOB stale ${OUTPUT_DIR}/vantorick-*-hiveos.tar.gz ${OUTPUT_DIR}/vantorick-*-mmpos.tar.gz)
if(stale)
  file(REMOVE ${stale})
endif()
os_package(hiveos FILE_NAME vantorick-${VERSION}.tar.gz
  SCRIPTS ${deploy}/hiveos/h-config.sh ${deploy}/hiveos/h-run.sh ${deploy}/hiveos/h-stats.sh
  CONFIGURED ${deploy}/hiveos/h-manifest.conf.in)
os_package(mmpos FILE_NAME vantorick-${VERSION}_mmpos.tar.gz
  SCRIPTS ${deploy}/mmpos/mmp-launch.sh ${deploy}/mmpos/mmp-stats.sh
  CONFIGURED ${deploy}/mmpos/mmp-external.conf.in)
