// The diagnostic log of the libraries under the helper (the NFS server, the HTTP client),
// switched on by TUNDRO_DRIVE_TRACE. The helper's own "drive: " lines do not pass through it.
//
// Directives, comma-separated: a level ("debug") sets the level of every source; "nfs=debug"
// sets one source's; a source alone ("http") admits all of its events. Levels: error, warn,
// info, debug, trace. Unknown words are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tundro::helper {

enum class Level { error, warn, info, debug, trace };

class TraceFilter {
  public:
    static TraceFilter parse(std::string_view directives);
    bool admits(std::string_view source, Level level) const;

  private:
    std::optional<Level> all_;
    std::map<std::string, Level, std::less<>> sources_;
};

// Installs the log from the variable's value when it is set and valid UTF-8; otherwise events
// are dropped.
void install_trace(const char* value);

// Whether an event would be written; lets callers skip building its text.
bool trace_admits(std::string_view source, Level level);

// Writes one event line when the filter admits it. Addresses in the text lose their query
// strings first: signed addresses are credentials.
void trace(std::string_view source, Level level, std::string_view text);

}  // namespace tundro::helper
