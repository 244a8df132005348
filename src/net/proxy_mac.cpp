// macOS: the proxy the system's settings give for a URL, a PAC file run if they name one.
#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>

#include <QUrl>
#include <chrono>
#include <optional>

#include "net/proxy.h"

namespace vantle {
namespace {

// A PAC file fetched from a server that does not answer must not hold the run.
constexpr CFTimeInterval kPacTimeout = 10.0;

struct PacResult {
    CFArrayRef proxies = nullptr;
    bool done = false;
};

void pacDone(void* client, CFArrayRef proxies, CFErrorRef error) {
    auto* result = static_cast<PacResult*>(client);
    if (!error && proxies) result->proxies = static_cast<CFArrayRef>(CFRetain(proxies));
    result->done = true;
    CFRunLoopStop(CFRunLoopGetCurrent());
}

// Runs a PAC file (by URL or as script text) for target; null when it fails or times out.
CFArrayRef runPac(CFDictionaryRef entry, CFURLRef target) {
    PacResult result;
    CFStreamClientContext context = {0, &result, nullptr, nullptr, nullptr};
    CFRunLoopSourceRef source = nullptr;
    if (const auto script = static_cast<CFURLRef>(CFDictionaryGetValue(entry, kCFProxyAutoConfigurationURLKey)))
        source = CFNetworkExecuteProxyAutoConfigurationURL(script, target, &pacDone, &context);
    else if (const auto text =
                 static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyAutoConfigurationJavaScriptKey)))
        source = CFNetworkExecuteProxyAutoConfigurationScript(text, target, &pacDone, &context);
    if (!source) return nullptr;
    const CFStringRef mode = CFSTR("com.vantle.store.pac");
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, mode);
    const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + kPacTimeout;
    while (!result.done) {
        const CFTimeInterval left = deadline - CFAbsoluteTimeGetCurrent();
        if (left <= 0) break;
        // "Finished": the mode has nothing left to wait for; running it again would spin.
        if (CFRunLoopRunInMode(mode, left, false) == kCFRunLoopRunFinished) break;
    }
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, mode);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    return result.proxies;
}

// An entry's text value, or empty.
QString textOf(CFDictionaryRef entry, CFStringRef key) {
    const auto value = static_cast<CFStringRef>(CFDictionaryGetValue(entry, key));
    return value && CFGetTypeID(value) == CFStringGetTypeID() ? QString::fromCFString(value) : QString();
}

// The first entry libcurl can use: an HTTP(S) or SOCKS proxy, or none (direct); a PAC
// entry is run and its list read the same way. The entry's credentials go with it.
std::optional<ProxyChoice> firstUsable(CFArrayRef proxies, CFURLRef target, int depth) {
    for (CFIndex i = 0; i < CFArrayGetCount(proxies); ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(proxies, i));
        const auto type = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyTypeKey));
        if (!type) continue;
        if (CFEqual(type, kCFProxyTypeNone)) return ProxyChoice{true, QString(), QString(), QString()};
        if (CFEqual(type, kCFProxyTypeAutoConfigurationURL) || CFEqual(type, kCFProxyTypeAutoConfigurationJavaScript)) {
            if (depth > 0) continue;
            const CFArrayRef fromPac = runPac(entry, target);
            if (!fromPac) continue;
            const std::optional<ProxyChoice> chosen = firstUsable(fromPac, target, depth + 1);
            CFRelease(fromPac);
            if (chosen) return chosen;
            continue;
        }
        // The "secure web proxy" is spoken to in plain HTTP too: it tunnels with CONNECT.
        const bool http = CFEqual(type, kCFProxyTypeHTTP) || CFEqual(type, kCFProxyTypeHTTPS);
        if (!http && !CFEqual(type, kCFProxyTypeSOCKS)) continue;
        const auto host = static_cast<CFStringRef>(CFDictionaryGetValue(entry, kCFProxyHostNameKey));
        const auto port = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kCFProxyPortNumberKey));
        int portNumber = 0;
        if (!host || !port || !CFNumberGetValue(port, kCFNumberIntType, &portNumber)) continue;
        return ProxyChoice{
            true,
            QStringLiteral("%1://%2:%3")
                .arg(http ? QStringLiteral("http") : QStringLiteral("socks5h"), QString::fromCFString(host))
                .arg(portNumber),
            textOf(entry, kCFProxyUsernameKey), textOf(entry, kCFProxyPasswordKey)};
    }
    return std::nullopt;
}

}  // namespace

ProxyChoice proxyFor(const QString& url) {
    const CFDictionaryRef settings = CFNetworkCopySystemProxySettings();
    if (!settings) return {false, environmentProxyFor(url), QString(), QString()};
    const CFURLRef target = QUrl(url).toCFURL();
    const CFArrayRef proxies = target ? CFNetworkCopyProxiesForURL(target, settings) : nullptr;
    const std::optional<ProxyChoice> chosen = proxies ? firstUsable(proxies, target, 0) : std::nullopt;
    if (proxies) CFRelease(proxies);
    if (target) CFRelease(target);
    CFRelease(settings);
    // Settings the system could not resolve: the environment's, as libcurl reads them.
    if (!chosen) return {false, environmentProxyFor(url), QString(), QString()};
    return *chosen;
}

}  // namespace vantle
