# The service address carries the access token: plain http is accepted only for a service on this
# machine. Also runnable as a script: cmake -DURL=... -P cmake/ServiceUrl.cmake
function(rovuder_check_service_url url)
  if(NOT url MATCHES "^(https?)://(\\[[0-9A-Fa-f:.]+\\]|[^/:]+)(:[0-9]+)?$")
    message(FATAL_ERROR "ROVUDER_SERVICE_URL must be an origin such as https://host:port, not \"${url}\"")
  endif()
  set(scheme "${CMAKE_MATCH_1}")
  string(TOLOWER "${CMAKE_MATCH_2}" host)
  if(scheme STREQUAL "http" AND NOT host MATCHES "^(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])$")
    message(FATAL_ERROR "ROVUDER_SERVICE_URL \"${url}\" would send the access token in clear: "
                        "use https (plain http is only for a service on this machine)")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED URL)
  rovuder_check_service_url("${URL}")
endif()
