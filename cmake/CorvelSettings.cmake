# The built-in settings. Every one is a cache variable so that a production
# build passes its own values (-DCORVEL_API_HOST=... and so on); the defaults
# serve the local development server.

set(CORVEL_API_HOST "localhost" CACHE STRING "Host name of the data API")
set(CORVEL_API_HTTP_PORT "18080" CACHE STRING "Port of the data API over HTTP")
set(CORVEL_API_HTTPS_PORT "18443" CACHE STRING "Port of the data API over HTTPS")
set(CORVEL_LOCATOR_URL "http://localhost:18080/api.php?qt=" CACHE STRING "Message-server locator, up to and including the token parameter")
set(CORVEL_PROXY_CHECK_URL "http://localhost:18080/proxyerr.php" CACHE STRING "Address asked when a proxy refuses a request")
set(CORVEL_IDENTITY_KEY "corvel-development-identity-key!" CACHE STRING "32-character key text shared with the data API server")
set(CORVEL_RECONNECT_WINDOW_MS "600000" CACHE STRING "Push channel reconnection delay is the tick count modulo this value")
set(CORVEL_PUSH_KEEPALIVE_IDLE_MS "60000" CACHE STRING "Push connection: TCP keepalive's first probe after this long without traffic")
set(CORVEL_PUSH_KEEPALIVE_INTERVAL_MS "10000" CACHE STRING "Push connection: TCP keepalive's probes this far apart while the peer does not answer")
set(CORVEL_CONNECT_TIMEOUT_MS "15000" CACHE STRING "Longest wait for a WinINet connection to open")
set(CORVEL_RECEIVE_TIMEOUT_MS "30000" CACHE STRING "Longest wait for any one send or receive of a WinINet request")
set(CORVEL_EXCHANGE_DEADLINE_MS "120000" CACHE STRING "Longest time one export call's WinINet exchanges may take together, stamp fetch and retries included")
set(CORVEL_MAX_STRANDED_CALLS "8" CACHE STRING "Most WinINet calls left blocked after their deadline (a thread and a connection each) before new calls fail at once")
set(CORVEL_MAX_HANDOUT_BYTES "67108864" CACHE STRING "Most bytes of records and data one export call may hand the host; a larger answer gives -2")

function(corvel_check_port name)
  if(NOT "${${name}}" MATCHES "^[0-9]+$" OR "${${name}}" LESS 1 OR "${${name}}" GREATER 65535)
    message(FATAL_ERROR "${name} must be a port number from 1 to 65535, not '${${name}}'")
  endif()
endfunction()

# Leaves out a port that is the scheme's default, so that the host sees the
# same URL whichever way the setting was written.
function(corvel_normalise_url name)
  set(url "${${name}}")
  if(NOT url MATCHES "^https?://[^/:]+(:[0-9]+)?(/.*)?$")
    message(FATAL_ERROR "${name} must be an http:// or https:// URL, not '${url}'")
  endif()
  string(REGEX REPLACE "^(http://[^/:]+):80(/|$)" "\\1\\2" url "${url}")
  string(REGEX REPLACE "^(https://[^/:]+):443(/|$)" "\\1\\2" url "${url}")
  set(${name}_NORMALISED "${url}" PARENT_SCOPE)
endfunction()

# Text for a C++ string literal.
function(corvel_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(NOT CORVEL_API_HOST MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "CORVEL_API_HOST must be a host name, not '${CORVEL_API_HOST}'")
endif()
corvel_check_port(CORVEL_API_HTTP_PORT)
corvel_check_port(CORVEL_API_HTTPS_PORT)
corvel_normalise_url(CORVEL_LOCATOR_URL)
corvel_normalise_url(CORVEL_PROXY_CHECK_URL)

string(LENGTH "${CORVEL_IDENTITY_KEY}" _corvel_key_length)
if(NOT _corvel_key_length EQUAL 32)
  message(FATAL_ERROR "CORVEL_IDENTITY_KEY must be exactly 32 characters; it has ${_corvel_key_length}")
endif()
if(CORVEL_IDENTITY_KEY MATCHES "[ \t\r\n]")
  message(FATAL_ERROR "CORVEL_IDENTITY_KEY must not contain blanks")
endif()

if(NOT CORVEL_RECONNECT_WINDOW_MS MATCHES "^[0-9]+$" OR CORVEL_RECONNECT_WINDOW_MS LESS 1
   OR CORVEL_RECONNECT_WINDOW_MS GREATER 4294967295)
  message(FATAL_ERROR "CORVEL_RECONNECT_WINDOW_MS must be a whole number of milliseconds from 1 to 4294967295, not '${CORVEL_RECONNECT_WINDOW_MS}'")
endif()

foreach(_corvel_keepalive CORVEL_PUSH_KEEPALIVE_IDLE_MS CORVEL_PUSH_KEEPALIVE_INTERVAL_MS)
  # Linux, under Wine too, takes whole seconds up to 32767.
  if(NOT ${_corvel_keepalive} MATCHES "^[0-9]+$" OR ${_corvel_keepalive} LESS 1000
     OR ${_corvel_keepalive} GREATER 32767000)
    message(FATAL_ERROR "${_corvel_keepalive} must be a whole number of milliseconds from 1000 to 32767000, not '${${_corvel_keepalive}}'")
  endif()
endforeach()

foreach(_corvel_limit CORVEL_CONNECT_TIMEOUT_MS CORVEL_RECEIVE_TIMEOUT_MS CORVEL_EXCHANGE_DEADLINE_MS)
  # Zero would mean "no limit" to WinINet; the top leaves room for the timer.
  if(NOT ${_corvel_limit} MATCHES "^[0-9]+$" OR ${_corvel_limit} LESS 1
     OR ${_corvel_limit} GREATER 2147483647)
    message(FATAL_ERROR "${_corvel_limit} must be a whole number of milliseconds from 1 to 2147483647, not '${${_corvel_limit}}'")
  endif()
endforeach()

if(NOT CORVEL_MAX_STRANDED_CALLS MATCHES "^[0-9]+$" OR CORVEL_MAX_STRANDED_CALLS LESS 1
   OR CORVEL_MAX_STRANDED_CALLS GREATER 1024)
  message(FATAL_ERROR "CORVEL_MAX_STRANDED_CALLS must be a whole number from 1 to 1024, not '${CORVEL_MAX_STRANDED_CALLS}'")
endif()

# At least one download record (4632 bytes, 4640 on x64), at most half of a
# 32-bit process's 2 GiB of address space. The upper bound stays for x64:
# a host gets the same answers from both DLLs.
if(NOT CORVEL_MAX_HANDOUT_BYTES MATCHES "^[0-9]+$"
   OR CORVEL_MAX_HANDOUT_BYTES LESS CORVEL_SESSION_DATA_BYTES
   OR CORVEL_MAX_HANDOUT_BYTES GREATER 1073741824)
  message(FATAL_ERROR "CORVEL_MAX_HANDOUT_BYTES must be a whole number of bytes from \
${CORVEL_SESSION_DATA_BYTES} to 1073741824, not '${CORVEL_MAX_HANDOUT_BYTES}'")
endif()

corvel_literal(CORVEL_API_HOST_LITERAL "${CORVEL_API_HOST}")
corvel_literal(CORVEL_LOCATOR_URL_LITERAL "${CORVEL_LOCATOR_URL_NORMALISED}")
corvel_literal(CORVEL_PROXY_CHECK_URL_LITERAL "${CORVEL_PROXY_CHECK_URL_NORMALISED}")
corvel_literal(CORVEL_IDENTITY_KEY_LITERAL "${CORVEL_IDENTITY_KEY}")

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake [-D...] -P cmake/CorvelSettings.cmake checks settings without a build.
  message(STATUS "CORVEL_LOCATOR_URL=${CORVEL_LOCATOR_URL_NORMALISED}")
  message(STATUS "CORVEL_PROXY_CHECK_URL=${CORVEL_PROXY_CHECK_URL_NORMALISED}")
  return()
endif()

set(CORVEL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/config/settings.h.in"
               "${CORVEL_GENERATED_DIR}/config/settings.h" @ONLY)
