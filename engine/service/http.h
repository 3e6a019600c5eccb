// The one process-wide HTTP client for WorkOS, workspace membership and review links:
// 30 s per request, redirects followed (at most 10), the client header as user agent.
#pragma once

#include "base/http.h"

namespace tundro {

// Built on first use (concurrent first callers wait for that one build), never dropped.
const base::HttpClient& http();

// The settings of that client.
base::HttpOptions shared_http_options();

}  // namespace tundro
