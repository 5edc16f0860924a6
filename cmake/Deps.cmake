# The libraries come from Debian. They are found by header and library name
# (not pkg-config) so that a cross build can point CMAKE_FIND_ROOT_PATH at a
# sysroot of unpacked -dev packages.
add_library(vorn_deps INTERFACE)

function(vorn_require_lib var header)
  find_path(${var}_INCLUDE ${header} REQUIRED)
  set(libs)
  foreach(lib ${ARGN})
    find_library(${var}_${lib}_LIB ${lib} REQUIRED)
    list(APPEND libs ${${var}_${lib}_LIB})
  endforeach()
  target_include_directories(vorn_deps SYSTEM INTERFACE ${${var}_INCLUDE})
  target_link_libraries(vorn_deps INTERFACE ${libs})
endfunction()

vorn_require_lib(JANSSON    jansson.h           jansson)
vorn_require_lib(JSONPARSER json-parser/json.h  jsonparser)
vorn_require_lib(TOMCRYPT   tomcrypt.h          tomcrypt)
vorn_require_lib(TOMMATH    tommath.h           tommath)
vorn_require_lib(MBEDTLS    mbedtls/ssl.h       mbedtls mbedx509 mbedcrypto)
vorn_require_lib(UUID       uuid/uuid.h         uuid)
vorn_require_lib(BSD        bsd/stdlib.h        bsd md)

find_package(Threads REQUIRED)
target_link_libraries(vorn_deps INTERFACE Threads::Threads m ${CMAKE_DL_LIBS})

# libmodbus serves only the Modbus engine program (tools/ModbusDaemon) and
# its tests, which are built natively: the cross builds go without it.
find_path(MODBUS_INCLUDE modbus/modbus.h)
find_library(MODBUS_LIB modbus)
if(MODBUS_INCLUDE AND MODBUS_LIB AND NOT CMAKE_CROSSCOMPILING)
  set(VORN_HAVE_LIBMODBUS ON)
  add_library(vorn_modbus INTERFACE)
  target_include_directories(vorn_modbus SYSTEM INTERFACE ${MODBUS_INCLUDE})
  target_link_libraries(vorn_modbus INTERFACE ${MODBUS_LIB})
else()
  set(VORN_HAVE_LIBMODBUS OFF)
endif()

# libcurl (the OpenSSL flavour) serves the transfer pump CurlGlobal. Debian's
# libcurl has no static build (Kerberos has no static archive), so the static
# cross builds go without it; the pump then reports that it is not built.
find_path(CURL_INCLUDE curl/curl.h)
find_library(CURL_LIB curl)
if(CURL_INCLUDE AND CURL_LIB AND NOT CMAKE_CROSSCOMPILING AND NOT VORN_STATIC)
  set(VORN_HAVE_LIBCURL ON)
  target_include_directories(vorn_deps SYSTEM INTERFACE ${CURL_INCLUDE})
  target_link_libraries(vorn_deps INTERFACE ${CURL_LIB})
  target_compile_definitions(vorn_deps INTERFACE VORN_HAVE_LIBCURL=1)
else()
  set(VORN_HAVE_LIBCURL OFF)
endif()
