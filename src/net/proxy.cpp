#include "net/proxy.h"

#include <QUrl>

namespace vantle {
namespace {

QString variable(const char* name) { return qEnvironmentVariable(name).trimmed(); }

bool bypassed(const QString& host, const QString& noProxy) {
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QStringLiteral("*")) return true;
        if (entry.startsWith(QLatin1Char('.'))) entry.remove(0, 1);
        if (entry.isEmpty()) continue;
        if (host == entry || host.endsWith(QLatin1Char('.') + entry)) return true;
    }
    return false;
}

}  // namespace

QString environmentProxyFor(const QString& url) {
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    const QString host = parsed.host().toLower();
    QString noProxy = variable("no_proxy");
    if (noProxy.isEmpty()) noProxy = variable("NO_PROXY");
    if (bypassed(host, noProxy)) return {};
    // libcurl reads http_proxy in lower case only (a CGI sets HTTP_PROXY from a header).
    QString proxy = variable((scheme + QStringLiteral("_proxy")).toLatin1().constData());
    if (proxy.isEmpty() && scheme != QStringLiteral("http"))
        proxy = variable((scheme.toUpper() + QStringLiteral("_PROXY")).toLatin1().constData());
    if (proxy.isEmpty()) proxy = variable("all_proxy");
    if (proxy.isEmpty()) proxy = variable("ALL_PROXY");
    return proxy;
}

QString proxyForDisplay(const QString& proxy) {
    // Whatever the form (with a scheme or without), credentials end at the last "@"
    // before the host.
    const qsizetype scheme = proxy.indexOf(QStringLiteral("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    const qsizetype slash = proxy.indexOf(QLatin1Char('/'), start);
    const qsizetype at = proxy.lastIndexOf(QLatin1Char('@'), slash < 0 ? -1 : slash);
    if (at < start) return proxy;
    return proxy.left(start) + proxy.mid(at + 1);
}

#ifndef Q_OS_MACOS
ProxyChoice proxyFor(const QString& url) { return {false, environmentProxyFor(url), QString(), QString()}; }
#endif

}  // namespace vantle
