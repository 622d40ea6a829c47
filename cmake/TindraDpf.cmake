# Copies Debian's DPF (DPF_DIR) into the build tree and applies the project's own
# patches (cmake/dpf-patches/*.patch, in name order) to the copy; afterwards DPF_DIR
# names the patched copy for the rest of the configuration. DPF itself never enters
# the repository. The copy is made anew whenever DPF's location, its build file, a patch or
# a DPF file that a patch changes is different.

find_program(TINDRA_PATCH_PROGRAM patch)
if(NOT TINDRA_PATCH_PROGRAM)
  message(FATAL_ERROR "'patch' not found: install it (scripts/install-deps.sh does it)")
endif()

file(GLOB TINDRA_DPF_PATCHES ${CMAKE_CURRENT_LIST_DIR}/dpf-patches/*.patch)
list(SORT TINDRA_DPF_PATCHES)

set(_tindra_dpf_copy ${CMAKE_BINARY_DIR}/dpf-patched)
# The key: DPF's location, its build file, every patch and every DPF file a patch changes.
set(_tindra_dpf_files ${DPF_DIR}/CMakeLists.txt ${TINDRA_DPF_PATCHES})
foreach(_p ${TINDRA_DPF_PATCHES})
  file(STRINGS ${_p} _targets REGEX "^\\+\\+\\+ b/")
  foreach(_t ${_targets})
    string(REGEX REPLACE "^\\+\\+\\+ b/([^\t ]+).*" "${DPF_DIR}/\\1" _t "${_t}")
    list(APPEND _tindra_dpf_files ${_t})
  endforeach()
endforeach()
set(_tindra_dpf_key "${DPF_DIR}")
foreach(_f ${_tindra_dpf_files})
  file(SHA256 ${_f} _h)
  string(APPEND _tindra_dpf_key ";${_f}=${_h}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TINDRA_DPF_PATCHES})

set(_tindra_dpf_stamp ${_tindra_dpf_copy}/.tindra-patched)
set(_tindra_dpf_old "")
if(EXISTS ${_tindra_dpf_stamp})
  file(READ ${_tindra_dpf_stamp} _tindra_dpf_old)
endif()

if(NOT _tindra_dpf_old STREQUAL _tindra_dpf_key)
  message(STATUS "Copying DPF from ${DPF_DIR} into ${_tindra_dpf_copy} and applying the project's patches")
  file(REMOVE_RECURSE ${_tindra_dpf_copy})
  file(COPY ${DPF_DIR}/ DESTINATION ${_tindra_dpf_copy})
  foreach(_p ${TINDRA_DPF_PATCHES})
    execute_process(
      COMMAND ${TINDRA_PATCH_PROGRAM} -p1 --forward --batch --no-backup-if-mismatch -i ${_p}
      WORKING_DIRECTORY ${_tindra_dpf_copy}
      RESULT_VARIABLE _r OUTPUT_VARIABLE _o ERROR_VARIABLE _o)
    if(NOT _r EQUAL 0)
      file(REMOVE_RECURSE ${_tindra_dpf_copy})
      message(FATAL_ERROR "DPF patch ${_p} does not apply to ${DPF_DIR}:\n${_o}")
    endif()
  endforeach()
  file(WRITE ${_tindra_dpf_stamp} "${_tindra_dpf_key}")
endif()

set(DPF_DIR ${_tindra_dpf_copy})
