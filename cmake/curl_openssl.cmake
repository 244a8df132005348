# One OpenSSL in the process: libcurl's TLS must be the OpenSSL we link for libcrypto
# (and, off macOS, for the extra CA added to curl's TLS context). Two majors side by side
# mean two libssl copies, and a context made by one handed to the other.
try_run(curl_tls_ran curl_tls_built
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe/curl_tls.cpp
  LINK_LIBRARIES CURL::libcurl
  COMPILE_OUTPUT_VARIABLE curl_tls_compile
  RUN_OUTPUT_VARIABLE curl_tls)
if(NOT curl_tls_built OR NOT curl_tls_ran EQUAL 0)
  message(FATAL_ERROR "Could not ask libcurl for its TLS library:\n${curl_tls_compile}")
endif()
if(NOT curl_tls MATCHES "^OpenSSL/([0-9]+)\\.")
  message(FATAL_ERROR "libcurl uses ${curl_tls}, not OpenSSL: build against a libcurl built with OpenSSL")
endif()
set(curl_openssl_major ${CMAKE_MATCH_1})
string(REGEX MATCH "^[0-9]+" openssl_major "${OPENSSL_VERSION}")
if(NOT curl_openssl_major EQUAL openssl_major)
  message(FATAL_ERROR "libcurl uses ${curl_tls}, but CMake found OpenSSL ${OPENSSL_VERSION} (${OPENSSL_CRYPTO_LIBRARY}): "
    "point CMAKE_PREFIX_PATH at the OpenSSL libcurl links (on macOS: brew deps curl)")
endif()
message(STATUS "libcurl's TLS: ${curl_tls}, the OpenSSL linked: ${OPENSSL_VERSION}")
