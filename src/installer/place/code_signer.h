// Who signed a bundle, and whether a staged bundle may replace what is installed.
// The platform answers through CodeSigner: on macOS codesign(1); elsewhere no check exists.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace vantle {

// What the platform can tell of a bundle's code signature.
class CodeSigner {
public:
    virtual ~CodeSigner() = default;
    // Whether this platform checks signatures at all; if not, every bundle passes.
    virtual bool checks() const = 0;
    // The bundle's designated requirement (the signer's own rule for "the same app");
    // nothing when the bundle is not signed.
    virtual QCoro::Task<std::optional<QString>> designatedRequirement(QString bundle) const = 0;
    // Nothing when the bundle's signature verifies, deep and strict, and satisfies the
    // requirement (empty: any signer); else the platform's words.
    virtual QCoro::Task<std::optional<QString>> refusal(QString bundle, QString requirement) const = 0;
};

// The platform's signer. Test builds given VANTLE_TEST_CODE_SIGNER=scripted take one that
// reads a bundle's signer from Contents/_CodeSignature/signer ("adhoc", or a team).
const CodeSigner& platformCodeSigner();

// The requirement a Developer ID signature of this team satisfies.
QString teamRequirement(const QString& teamId);

// Whether a designated requirement names no signer, only this very build (an ad-hoc
// signature's cdhash), so no other build can ever satisfy it.
bool namesOnlyOneBuild(const QString& requirement);

// Before anything is placed: with a team (teamId not empty) the staged bundle must be
// signed by it; without one it must satisfy the installed bundle's designated requirement
// when that bundle is signed, and otherwise carry an intact signature if it has one.
// Throws StateFailure signerNotTrusted (who signed it) or codeSignatureBroken (damage).
QCoro::Task<> requireTrustedSigner(const CodeSigner& signer, QString teamId, QString staged, QString installed);

}  // namespace vantle
