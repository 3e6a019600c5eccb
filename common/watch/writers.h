// Which files another process still writes: an advisory-lock probe, then a scan of the open
// files of every process this user may see (/proc/<pid>/fd with the access mode from fdinfo),
// or runs of `lsof` where that scan cannot run. Every function blocks; none keeps state between
// calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::watch {

// How the check asks the system; the defaults are what the programs use.
struct WriterCheck {
    std::string lsof = "lsof";  // looked up on PATH unless it holds a "/"
    std::size_t batch = 200;    // paths per run of lsof, which bounds its command line
    std::chrono::milliseconds limit{10'000};  // per run; an overrun run is killed
    bool scan_proc = true;                    // false: lsof always answers
};

// The given paths (each exactly as given) that are under an exclusive advisory lock or open
// for writing (write-only or read-write) by some process. Never fails: a source that cannot
// answer adds nothing.
std::set<std::string> open_for_writing(std::span<const std::string> paths,
                                       const WriterCheck& how = {});

// True when another open of the file holds an exclusive flock; false when it cannot be opened.
bool locked(const std::string& path);

// The open-for-writing part of the check from /proc alone.
std::set<std::string> proc_writers(std::span<const std::string> paths);

// The names of lsof field output ("-F pan") whose access mode holds "w" or "u".
std::vector<std::string> lsof_writers(std::string_view fields);

}  // namespace tundro::watch
