# Signs FILE in place with Authenticode (SHA-256) through osslsigncode.
#
# Settings, each a -D definition or else an environment variable of the same
# name: SKYGLASS_SIGN_CERT (certificate), SKYGLASS_SIGN_KEY (its private key),
# SKYGLASS_SIGN_PASS_FILE (a file holding the key's password; optional),
# SKYGLASS_SIGN_NAME and SKYGLASS_SIGN_URL (program name and URL; optional).
# Without a certificate and a key the file is left unsigned, with a warning.

foreach(setting CERT KEY PASS_FILE NAME URL)
  set(name SKYGLASS_SIGN_${setting})
  if("${${name}}" STREQUAL "" AND DEFINED ENV{${name}})
    set(${name} "$ENV{${name}}")
  endif()
endforeach()

if("${SKYGLASS_SIGN_CERT}" STREQUAL "" AND "${SKYGLASS_SIGN_KEY}" STREQUAL "")
  # The manifest asks for uiAccess, which Windows grants only to a signed
  # program (installed in a secure location); unsigned, it does not start
  # with UI access.
  get_filename_component(program "${FILE}" NAME)
  message(WARNING "${program} is not signed (no SKYGLASS_SIGN_CERT and SKYGLASS_SIGN_KEY): "
    "Windows will not honour the manifest's uiAccess request without a signature.")
  return()
endif()
if("${SKYGLASS_SIGN_CERT}" STREQUAL "" OR "${SKYGLASS_SIGN_KEY}" STREQUAL "")
  message(FATAL_ERROR "Signing needs both SKYGLASS_SIGN_CERT and SKYGLASS_SIGN_KEY")
endif()
foreach(name SKYGLASS_SIGN_CERT SKYGLASS_SIGN_KEY SKYGLASS_SIGN_PASS_FILE)
  if(NOT "${${name}}" STREQUAL "" AND NOT EXISTS "${${name}}")
    message(FATAL_ERROR "${name}: no such file: ${${name}}")
  endif()
endforeach()

find_program(OSSLSIGNCODE osslsigncode)
if(NOT OSSLSIGNCODE)
  message(FATAL_ERROR "osslsigncode is needed to sign ${FILE}")
endif()

set(options -h sha256 -certs "${SKYGLASS_SIGN_CERT}" -key "${SKYGLASS_SIGN_KEY}")
if(NOT "${SKYGLASS_SIGN_PASS_FILE}" STREQUAL "")
  # The password is read from the file; it never appears on a command line.
  list(APPEND options -readpass "${SKYGLASS_SIGN_PASS_FILE}")
endif()
if(NOT "${SKYGLASS_SIGN_NAME}" STREQUAL "")
  list(APPEND options -n "${SKYGLASS_SIGN_NAME}")
endif()
if(NOT "${SKYGLASS_SIGN_URL}" STREQUAL "")
  list(APPEND options -i "${SKYGLASS_SIGN_URL}")
endif()

set(signed "${FILE}.signed")
file(REMOVE "${signed}")
execute_process(COMMAND "${OSSLSIGNCODE}" sign ${options} -in "${FILE}" -out "${signed}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "osslsigncode could not sign ${FILE}:\n${output}")
endif()
file(RENAME "${signed}" "${FILE}")
message(STATUS "Signed ${FILE} with ${SKYGLASS_SIGN_CERT}")
