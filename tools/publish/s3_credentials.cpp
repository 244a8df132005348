/*
 * Looks for a usable pair of access key and secret in one source after another and returns the
 * first complete one, or throws with the reason none was found. Both AWS files go through readIni,
 * which yields sections as maps; keysOf then judges a section, and configSection picks the
 * profile's section for credentials and region alike. Files and environment are read again on each
 * call, so nothing is cached between calls.
 */
#include "publish/s3_credentials.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include "shared/failures.h"

namespace vantle::publish {
namespace {

using Section = QMap<QString, QString>;

// An INI file's sections by name; comments (# or ;) and blank lines skipped. Absent when
// the file is not there.
std::optional<QMap<QString, Section>> readIni(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw StateFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QMap<QString, Section> sections;
    QString current;
    bool inSection = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            current = line.mid(1, line.size() - 2).trimmed();
            // The lookup alone creates the section, so a heading without keys still counts as a
            // profile that exists. A repeated heading adds to the earlier section.
            sections[current];
            inSection = true;
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: "Name = a=b" is stored as
        // "name" with "a=b". Lines without '=', with nothing before it, or ahead of the first
        // heading are skipped.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inSection || equals <= 0) continue;
        sections[current][line.left(equals).trimmed().toLower()] = line.mid(equals + 1).trimmed();
    }
    return sections;
}

QString profileName() {
    const QString given = qEnvironmentVariable("AWS_PROFILE");
    return given.isEmpty() ? QStringLiteral("default") : given;
}

// A variable set to an empty string counts as unset, here and in profileName.
QString fileFrom(const char* variable, const QString& fallback) {
    const QString given = qEnvironmentVariable(variable);
    return given.isEmpty() ? QDir::homePath() + fallback : given;
}

QString credentialsFile() { return fileFrom("AWS_SHARED_CREDENTIALS_FILE", QStringLiteral("/.aws/credentials")); }
QString configFile() { return fileFrom("AWS_CONFIG_FILE", QStringLiteral("/.aws/config")); }

// The profile's section in the config file: "[profile NAME]", or "[default]".
std::optional<Section> configSection() {
    const std::optional<QMap<QString, Section>> config = readIni(configFile());
    if (!config) return std::nullopt;
    const QString name = profileName();
    // For profile "ci" this tries "profile ci" and then an empty entry, which is skipped. For
    // "default" it tries "profile default" before plain "default".
    for (const QString& key : {QStringLiteral("profile ") + name, name == QStringLiteral("default") ? name : QString()})
        if (!key.isEmpty() && config->contains(key)) return config->value(key);
    return std::nullopt;
}

std::optional<S3Credentials> keysOf(const Section& section) {
    const QString id = section.value(QStringLiteral("aws_access_key_id"));
    const QString secret = section.value(QStringLiteral("aws_secret_access_key"));
    // A section with half a pair counts as having no keys, so the search goes on. The session
    // token is optional and stays empty when absent.
    if (id.isEmpty() || secret.isEmpty()) return std::nullopt;
    return S3Credentials{id.toUtf8(), secret.toUtf8(), section.value(QStringLiteral("aws_session_token")).toUtf8()};
}

}  // namespace

S3Credentials findS3Credentials() {
    S3Credentials fromEnvironment{qgetenv("AWS_ACCESS_KEY_ID"), qgetenv("AWS_SECRET_ACCESS_KEY"),
                                  qgetenv("AWS_SESSION_TOKEN")};
    // With just one of the two set, the environment is passed over as a whole, token included, so
    // values from different sources are not mixed.
    if (!fromEnvironment.accessKeyId.isEmpty() && !fromEnvironment.secretAccessKey.isEmpty()) return fromEnvironment;
    const QString name = profileName();
    bool profileFound = false;
    if (const std::optional<QMap<QString, Section>> credentials = readIni(credentialsFile());
        credentials && credentials->contains(name)) {
        // Noted even when the section has no keys, so that the final error speaks of missing keys
        // and not of an unknown profile.
        profileFound = true;
        if (const std::optional<S3Credentials> keys = keysOf(credentials->value(name))) return *keys;
    }
    if (const std::optional<Section> config = configSection()) {
        profileFound = true;
        if (const std::optional<S3Credentials> keys = keysOf(*config)) return *keys;
        // Reached when neither file gave keys for the profile. A profile that has both static keys
        // and, say, role_arn has already returned with its keys.
        for (const char* other :
             {"role_arn", "sso_session", "sso_start_url", "credential_process", "web_identity_token_file"})
            if (config->contains(QString::fromLatin1(other)))
                throw StateFailure(
                    QStringLiteral("the AWS profile \"%1\" gets its credentials by %2, which vantle-publish does not "
                                   "run: export them first (aws configure export-credentials --profile %1 --format "
                                   "env)")
                        .arg(name, QString::fromLatin1(other)));
    }
    // An explicitly named profile that does not exist gets its own message; a missing "default"
    // falls through to the general one.
    if (!qEnvironmentVariable("AWS_PROFILE").isEmpty() && !profileFound)
        throw StateFailure(QStringLiteral("AWS_PROFILE names \"%1\", which is in neither %2 nor %3")
                               .arg(name, credentialsFile(), configFile()));
    throw StateFailure(QStringLiteral("no credentials for the bucket: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY "
                                      "(and AWS_SESSION_TOKEN for temporary ones), or give the profile \"%1\" keys in "
                                      "%2 (AWS_PROFILE picks another)")
                           .arg(name, credentialsFile()));
}

// An absent file, section or region, or an empty region, gives nothing; a config file that exists
// but cannot be read throws.
std::optional<QString> profileRegion() {
    const std::optional<Section> config = configSection();
    if (!config || config->value(QStringLiteral("region")).isEmpty()) return std::nullopt;
    return config->value(QStringLiteral("region"));
}

}  // namespace vantle::publish
