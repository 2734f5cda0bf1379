// Lease housekeeping in the agent runtime's state database.
//
// The runtime records leases as rows of its table `state_leases`, each naming
// the process that holds it (owner.pid in the row's JSON payload). A runtime
// process that died leaves its leases behind; before the daemon starts the
// runtime's gateway it deletes every lease whose holder no longer exists.
//
// A lease is stale when its payload is null or not JSON, names no whole-number
// pid, names a pid no process can have (0, negative, beyond the system's pid
// range), or when the system says no process has that pid (ESRCH). A process we
// may not signal (EPERM) is alive. Blocking; run it on a blocking thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace ambrel_brain::leases {

// The holder a lease's payload names: owner.pid when it is a whole number
// that a process can have (above 0, within pid_t).
std::optional<pid_t> holder(std::string_view payload);

// The state database of the runtime profile: "state/openvrisk.sqlite" in the
// home folder's ".openvrisk-{profile}". 0 when it is not a regular file.
std::size_t drop_stale(const std::filesystem::path& home, std::string_view profile);
// Deletes the stale leases of the database; returns how many deletions ran.
// Every failure (no database, no table, unreadable rows) gives a smaller count.
std::size_t drop_stale_at(const std::filesystem::path& database);

}  // namespace ambrel_brain::leases
