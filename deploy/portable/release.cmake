# Builds the portable executable (scripts/build-portable) and the mining-OS tarballs around it:
#   cmake -DSOURCE_DIR=... -DPORTABLE_DIR=... -DVERSION=... -DOUTPUT_DIR=... -P release.cmake
foreach(variable SOURCE_DIR PORTABLE_DIR VERSION OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "release.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND bash ${SOURCE_DIR}/scripts/build-portable ${PORTABLE_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The portable executable did not build")
endif()
set(BINARY ${PORTABLE_DIR}/src/vantorick)
set(BINARY_DIR ${OUTPUT_DIR})
include(${SOURCE_DIR}/deploy/os-packages.cmake)
