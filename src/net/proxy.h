// The proxy a request goes through. On macOS: the system's proxy settings, a PAC file
// included, as every native app follows them. Elsewhere: the environment's (https_proxy,
// http_proxy, all_proxy, no_proxy), which libcurl applies itself; they are read here only
// to name the proxy when it fails.
#pragma once

#include <QString>

namespace vantle {

struct ProxyChoice {
    // The proxy must be set on the request: it comes from the system, not the environment.
    bool fromSystem = false;
    // "scheme://host:port", or empty for a direct connection.
    QString proxy;
    // The credentials the system's proxy entry carries (macOS); empty: none given. An
    // environment's proxy carries its own in the URL.
    QString user;
    QString password;
};

ProxyChoice proxyFor(const QString& url);

// The environment's proxy for url, by libcurl's rules: "<scheme>_proxy" (HTTPS_PROXY too
// for https), else all_proxy/ALL_PROXY, unless no_proxy/NO_PROXY names the host ("*", the
// host itself or a domain it is in). Empty for none.
QString environmentProxyFor(const QString& url);

// The proxy as it may be shown on the window and in the log: without the user name and
// password an environment's proxy URL may carry ("http://user:secret@host:3128").
QString proxyForDisplay(const QString& proxy);

}  // namespace vantle
