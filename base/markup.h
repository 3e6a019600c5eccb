// Text put into XML or HTML markup.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Escapes ", &, ', < and > as XML's five named entities, which HTML takes as well: safe in
// element text and in quoted attribute values. Everything else stays as it is.
std::string escape_xml(std::string_view text);

}  // namespace base
