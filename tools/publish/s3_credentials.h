// Where S3 credentials and the region come from, in the AWS CLI's order: the environment,
// then the shared credentials file and the config file, for the profile AWS_PROFILE names
// ("default" when unset). Never the command line, where other users' ps would see them.
#pragma once

#include <QString>
#include <optional>

#include "publish/s3_signing.h"

namespace vantle::publish {

// AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else the
// profile's aws_access_key_id, aws_secret_access_key and aws_session_token from
// AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials), else from AWS_CONFIG_FILE
// (default ~/.aws/config, section "profile NAME" or "default"). Throws StateFailure
// naming where it looked, also for a profile that names only a way this tool does not run
// (a role, single sign-on, a credential process), or an AWS_PROFILE found nowhere.
S3Credentials findS3Credentials();

// The profile's "region" in the config file, when it has one.
std::optional<QString> profileRegion();

}  // namespace vantle::publish
