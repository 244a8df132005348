/*
 * Decides whether a staged bundle may be installed, judging by its code signature.
 * requireTrustedSigner picks the rule: the given team, else the installed bundle's own
 * requirement, else just an intact signature. It puts its questions to a CodeSigner and turns a
 * refusal into a StateFailure, with refuse() telling damage from a foreign signer by the wording.
 * platformCodeSigner supplies that signer: codesign on macOS, one without checks elsewhere, and in
 * test builds, on request, one that reads marker files.
 */
#include "place/code_signer.h"

#include <QFile>
#include <QFileInfo>

#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/process.h"
#include "shared/test_hooks.h"

namespace vantle {

namespace {

// codesign's words when the signature is whole but its signer is not the one asked for.
constexpr char kUnsatisfied[] = "failed to satisfy specified code requirement";

// requireTrustedSigner returns as soon as checks() is false, so it does not reach the other two
// answers, which mean "not signed" and "no objection".
class NoSigner final : public CodeSigner {
public:
    bool checks() const override { return false; }
    QCoro::Task<std::optional<QString>> designatedRequirement(QString) const override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> refusal(QString, QString) const override { co_return std::nullopt; }
};

#ifdef Q_OS_MACOS
// Starts codesign anew for each question and holds no state, so one shared const instance is
// enough.
class SystemSigner final : public CodeSigner {
public:
    bool checks() const override { return true; }

    QCoro::Task<std::optional<QString>> designatedRequirement(QString bundle) const override {
        // "-r-" prints the requirements as text on standard output.
        const ProcessOutcome outcome = co_await runToCompletion(
            QStringLiteral("/usr/bin/codesign"),
            {QStringLiteral("--display"), QStringLiteral("--requirements"), QStringLiteral("-"), bundle}, nullptr,
            StandardOutput::kept);
        // A nonzero exit gives no requirement, which requireTrustedSigner reads as a bundle
        // without a signature.
        if (outcome.exitCode != 0) co_return std::nullopt;
        const QString designated = QStringLiteral("designated => ");
        for (const QString& line : outcome.standardOutput.split(QLatin1Char('\n')))
            if (line.startsWith(designated)) co_return line.mid(designated.size()).trimmed();
        co_return std::nullopt;
    }

    QCoro::Task<std::optional<QString>> refusal(QString bundle, QString requirement) const override {
        QStringList arguments{QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict")};
        // A leading "=" makes codesign read the requirement as text, not as a file's path.
        if (!requirement.isEmpty()) arguments << QStringLiteral("-R") << QLatin1Char('=') + requirement;
        arguments << bundle;
        const ProcessOutcome outcome = co_await runToCompletion(QStringLiteral("/usr/bin/codesign"), arguments);
        // Exit code 0 means that the signature and the requirement, if given, both passed. Any
        // other code is a refusal even when the error text is empty, because callers test the
        // optional and not its text.
        if (outcome.exitCode == 0) co_return std::nullopt;
        co_return outcome.standardError.trimmed();
    }
};
#endif

#ifdef VANTLE_TEST_HOOKS
// Signatures as the tests write them: Contents/_CodeSignature/signer holds "adhoc" or a
// team; a file "broken" beside it stands for a damaged seal.
class ScriptedSigner final : public CodeSigner {
public:
    // True on all platforms, so tests run the whole of requireTrustedSigner where codesign does
    // not exist.
    bool checks() const override { return true; }

    QCoro::Task<std::optional<QString>> designatedRequirement(QString bundle) const override {
        const std::optional<QString> who = signerOf(bundle);
        if (!who) co_return std::nullopt;
        // Built from the length of the path: a bundle path of 20 characters gives cdhash H"20".
        // The leading "cdhash " is what namesOnlyOneBuild looks for.
        if (*who == QLatin1String("adhoc")) co_return QStringLiteral("cdhash H\"%1\"").arg(bundle.size());
        co_return QStringLiteral("identifier \"corvane\" and ") + teamRequirement(*who);
    }

    QCoro::Task<std::optional<QString>> refusal(QString bundle, QString requirement) const override {
        const std::optional<QString> who = signerOf(bundle);
        if (!who) co_return bundle + QStringLiteral(": code object is not signed at all");
        // Damage is tested before the requirement, so a broken bundle is reported as broken even
        // when its signer would not match either.
        if (QFileInfo::exists(bundle + QStringLiteral("/Contents/_CodeSignature/broken")))
            co_return bundle + QStringLiteral(": a sealed resource is missing or invalid");
        if (requirement.isEmpty() || requirement == co_await designatedRequirement(bundle)) co_return std::nullopt;
        // Matching by substring lets a team's bundle satisfy both the bare team requirement and
        // the longer one that designatedRequirement builds around it.
        if (*who != QLatin1String("adhoc") && requirement.contains(teamRequirement(*who))) co_return std::nullopt;
        // The phrase must be kUnsatisfied, or refuse() would class this as damage.
        co_return bundle + QStringLiteral(": test-requirement: code ") + QLatin1String(kUnsatisfied) +
            QStringLiteral("(s)");
    }

private:
    // A signer file that is missing or cannot be opened means unsigned. Trimming drops a final
    // newline, which would otherwise keep "adhoc" from matching.
    static std::optional<QString> signerOf(const QString& bundle) {
        QFile file(bundle + QStringLiteral("/Contents/_CodeSignature/signer"));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return QString::fromUtf8(file.readAll()).trimmed();
    }
};
#endif

// Damage is told apart from a whole signature by someone else by codesign's own words.
[[noreturn]] void refuse(const QString& words, const QString& whyNotTrusted) {
    // Words without the phrase count as damage, "not signed at all" among them, and whyNotTrusted
    // then goes unused. Callers that want an unsigned bundle reported as signerNotTrusted must
    // test for that first.
    if (!words.contains(QLatin1String(kUnsatisfied)))
        throw StateFailure(QStringLiteral("앱 번들의 코드 서명이 맞지 않음 (codesign): ") + words,
                           FailureCode::codeSignatureBroken);
    throw StateFailure(whyNotTrusted + QStringLiteral(" (codesign): ") + words, FailureCode::signerNotTrusted);
}

}  // namespace

const CodeSigner& platformCodeSigner() {
#ifdef VANTLE_TEST_HOOKS
    static const ScriptedSigner scripted;
    // The variable is read on each call, so a test can switch signers within one process.
    if (qgetenv("VANTLE_TEST_CODE_SIGNER") == "scripted") return scripted;
#endif
#ifdef Q_OS_MACOS
    static const SystemSigner system;
    return system;
#else
    static const NoSigner none;
    return none;
#endif
}

QString teamRequirement(const QString& teamId) {
    // Apple's anchor, a Developer ID intermediate, a Developer ID Application leaf, the team.
    return QStringLiteral(
               "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
               "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
               "certificate leaf[subject.OU] = \"%1\"")
        .arg(teamId);
}

// Looks at the start of the text alone: cdhash H"20" is true, while a requirement that opens with
// an identifier is false.
bool namesOnlyOneBuild(const QString& requirement) { return requirement.startsWith(QLatin1String("cdhash ")); }

// The strings are taken by value so that they live in the coroutine across its suspensions. signer
// is a reference and must outlive the task.
QCoro::Task<> requireTrustedSigner(const CodeSigner& signer, QString teamId, QString staged, QString installed) {
    if (!signer.checks()) co_return;
    if (!teamId.isEmpty()) {
        // Asked before refusal(), whose words for an unsigned bundle lack the phrase refuse()
        // looks for and would end as codeSignatureBroken.
        if (!co_await signer.designatedRequirement(staged))
            throw StateFailure(QStringLiteral("앱 번들에 서명이 없음: 팀 %1 의 서명이 있어야 설치함").arg(teamId),
                               FailureCode::signerNotTrusted);
        if (const std::optional<QString> words = co_await signer.refusal(staged, teamRequirement(teamId)))
            refuse(*words, QStringLiteral("앱 번들의 서명자가 팀 %1 이 아님").arg(teamId));
        log(QStringLiteral("[codesign] 팀 %1 의 서명 확인 → %2").arg(teamId, staged));
        co_return;
    }
    std::optional<QString> installedRule;
    // With no installed folder, as on a first install, installedRule stays absent and no signer is
    // compared.
    if (!installed.isEmpty() && QFileInfo(installed).isDir())
        installedRule = co_await signer.designatedRequirement(installed);
    const bool stagedSigned = (co_await signer.designatedRequirement(staged)).has_value();
    // A rule tied to one build would turn down any update, so that case falls through to the check
    // for an intact signature.
    if (installedRule && !namesOnlyOneBuild(*installedRule)) {
        if (!stagedSigned)
            throw StateFailure(QStringLiteral("앱 번들에 서명이 없음: 설치된 앱은 서명되어 있음"),
                               FailureCode::signerNotTrusted);
        if (const std::optional<QString> words = co_await signer.refusal(staged, *installedRule))
            refuse(*words, QStringLiteral("앱 번들의 서명자가 설치된 앱의 서명자와 다름"));
        log(QStringLiteral("[codesign] 설치된 앱의 서명 요건 확인 → ") + staged);
        co_return;
    }
    if (installedRule) log(QStringLiteral("[codesign] 설치된 앱이 임시 서명(ad-hoc)이라 서명자는 따지지 않음"));
    if (!stagedSigned) co_return;
    // Thrown directly and not through refuse(): the empty requirement asks for no particular
    // signer, so a refusal here concerns the signature itself.
    if (const std::optional<QString> words = co_await signer.refusal(staged, QString()))
        throw StateFailure(QStringLiteral("앱 번들의 코드 서명이 맞지 않음 (codesign): ") + *words,
                           FailureCode::codeSignatureBroken);
    log(QStringLiteral("[codesign] 코드 서명 확인 → ") + staged);
}

}  // namespace vantle
