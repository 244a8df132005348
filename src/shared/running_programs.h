// Which processes run a program from a given folder, as the kernel names each one's
// executable: what a process was started with or says in its arguments does not count.
#pragma once

#include <sys/types.h>

#include <QString>
#include <optional>
#include <vector>

namespace vantle {

// Processes (other than this one) whose executable lies under folder, a path that
// must end in "/" and is compared as the kernel resolves it (links in it resolved), and,
// when owner is given, that run as that user. Processes this user may not inspect are
// not listed.
std::vector<qint64> processesRunningFrom(const QString& folder, std::optional<uid_t> owner = std::nullopt);

}  // namespace vantle
