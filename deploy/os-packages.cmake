# Builds the mining-OS packages: cmake -DBINARY=... -DSOURCE_DIR=... -DBINARY_DIR=...
#   -DVERSION=... -DOUTPUT_DIR=... -P os-packages.cmake
# Each is a tarball with one top folder `vantorick`, as the OS expects.
foreach(variable BINARY SOURCE_DIR BINARY_DIR VERSION OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "os-packages.cmake needs -D${variable}=...")
  endif()
endforeach()

set(deploy ${SOURCE_DIR}/deploy)
set(common ${deploy}/os-common/vantorick-settings.sh ${deploy}/os-common/vantorick-status.jq)

function(os_package name)
  cmake_parse_arguments(ARG "" "" "SCRIPTS;CONFIGURED" ${ARGN})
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
  set(tarball ${OUTPUT_DIR}/vantorick-${VERSION}-${name}.tar.gz)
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

os_package(hiveos
  SCRIPTS ${deploy}/hiveos/h-config.sh ${deploy}/hiveos/h-run.sh ${deploy}/hiveos/h-stats.sh
  CONFIGURED ${deploy}/hiveos/h-manifest.conf.in)
os_package(mmpos
  SCRIPTS ${deploy}/mmpos/mmp-run.sh ${deploy}/mmpos/mmp-stats.sh
  CONFIGURED ${deploy}/mmpos/mmp-external.conf.in)
