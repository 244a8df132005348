// Tests of what a user without privileges meets: root passes every permission check, so
// as root the test runs again in a child process under another user's ids.
#pragma once

#include <QString>
#include <vector>

namespace vantle::test {

// Numeric ids only: no account is made or needed.
struct OtherUser {
    unsigned uid = 60101;
    unsigned gid = 60101;
    std::vector<unsigned> groups;  // supplementary groups
};

// As root: runs the current test again in a child as that user (its own scratch HOME),
// records its outcome here and returns true; the test then returns. Otherwise returns
// false, and the test goes on in this process.
bool ranAsOtherUser(const OtherUser& user = {});

}  // namespace vantle::test

// The rest of the test runs without root's privileges.
#define RUN_AS_OTHER_USER(...) \
    if (::vantle::test::ranAsOtherUser(__VA_ARGS__)) return
