// Prints the TLS library libcurl was built with, as libcurl names it ("OpenSSL/3.3.2").
#include <curl/curl.h>
#include <cstdio>

int main() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::printf("%s", info && info->ssl_version ? info->ssl_version : "none");
    return 0;
}
