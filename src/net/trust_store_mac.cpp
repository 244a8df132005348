// macOS: the certificates the system trusts for TLS, as PEM for libcurl's OpenSSL.
#include <Security/Security.h>

#include <QSet>
#include <vector>

#include "net/trust_store.h"

namespace vantle {
namespace {

QByteArray derOf(SecCertificateRef certificate) {
    const CFDataRef data = SecCertificateCopyData(certificate);
    if (!data) return {};
    const QByteArray der(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), int(CFDataGetLength(data)));
    CFRelease(data);
    return der;
}

enum class Verdict { none, trusted, denied };

// Whether a trust-settings entry speaks of TLS servers in general: no policy (all
// policies) or the SSL policy, and no host name it is limited to. An entry for mail or
// code signing, or for one host, decides nothing about an anchor for every server.
bool forTlsServers(CFDictionaryRef entry) {
    if (CFDictionaryGetValue(entry, kSecTrustSettingsPolicyString)) return false;
    const auto policy = (SecPolicyRef)CFDictionaryGetValue(entry, kSecTrustSettingsPolicy);
    if (!policy) return true;
    const CFDictionaryRef properties = SecPolicyCopyProperties(policy);
    if (!properties) return false;
    const auto oid = static_cast<CFStringRef>(CFDictionaryGetValue(properties, kSecPolicyOid));
    const bool ssl = oid && CFEqual(oid, kSecPolicyAppleSSL);
    CFRelease(properties);
    return ssl;
}

// What a domain's trust settings say of a certificate for TLS servers: an empty list means
// "trusted as a root"; otherwise the first entry for TLS servers that decides (root trust,
// or deny); other results (unspecified, intermediate) and other policies decide nothing.
Verdict verdictOf(SecCertificateRef certificate, SecTrustSettingsDomain domain) {
    CFArrayRef settings = nullptr;
    if (SecTrustSettingsCopyTrustSettings(certificate, domain, &settings) != errSecSuccess || !settings)
        return Verdict::none;
    Verdict verdict = CFArrayGetCount(settings) == 0 ? Verdict::trusted : Verdict::none;
    for (CFIndex i = 0; i < CFArrayGetCount(settings) && verdict == Verdict::none; ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        if (!forTlsServers(entry)) continue;
        const auto result = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kSecTrustSettingsResult));
        SInt32 value = kSecTrustSettingsResultTrustRoot;  // the default when absent
        if (result) CFNumberGetValue(result, kCFNumberSInt32Type, &value);
        if (value == kSecTrustSettingsResultTrustRoot || value == kSecTrustSettingsResultTrustAsRoot)
            verdict = Verdict::trusted;
        else if (value == kSecTrustSettingsResultDeny)
            verdict = Verdict::denied;
    }
    CFRelease(settings);
    return verdict;
}

struct Anchors {
    QByteArray pem;
    int count = 0;
};

const Anchors& anchors() {
    static const Anchors loaded = [] {
        std::vector<QByteArray> trusted;
        QSet<QByteArray> denied;
        CFArrayRef system = nullptr;
        if (SecTrustCopyAnchorCertificates(&system) == errSecSuccess && system) {
            for (CFIndex i = 0; i < CFArrayGetCount(system); ++i)
                trusted.push_back(derOf((SecCertificateRef)CFArrayGetValueAtIndex(system, i)));
            CFRelease(system);
        }
        // The administrator's settings, then the user's: what IT installed or distrusted.
        for (const SecTrustSettingsDomain domain : {kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainUser}) {
            CFArrayRef certificates = nullptr;
            if (SecTrustSettingsCopyCertificates(domain, &certificates) != errSecSuccess || !certificates) continue;
            for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
                const auto certificate = (SecCertificateRef)CFArrayGetValueAtIndex(certificates, i);
                const Verdict verdict = verdictOf(certificate, domain);
                if (verdict == Verdict::trusted) trusted.push_back(derOf(certificate));
                if (verdict == Verdict::denied) denied.insert(derOf(certificate));
            }
            CFRelease(certificates);
        }
        Anchors result;
        QSet<QByteArray> seen;
        for (const QByteArray& der : trusted) {
            if (der.isEmpty() || denied.contains(der) || seen.contains(der)) continue;
            seen.insert(der);
            QByteArray body = der.toBase64();
            result.pem += "-----BEGIN CERTIFICATE-----\n";
            for (qsizetype at = 0; at < body.size(); at += 64) result.pem += body.mid(at, 64) + '\n';
            result.pem += "-----END CERTIFICATE-----\n";
            ++result.count;
        }
        return result;
    }();
    return loaded;
}

}  // namespace

const QByteArray& systemTrustAnchorsPem() { return anchors().pem; }
bool usesSystemTrustAnchors() { return true; }
int systemTrustAnchorCount() { return anchors().count; }

}  // namespace vantle
