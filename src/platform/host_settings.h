// The settings quoril-server hands to the extension: variables of the process environment, set
// before the extension is loaded and read by it. The one spelling of each, for both sides.
#pragma once

namespace quoril::host_settings {

// A file to which every event-log record is appended as one JSON line (--event-log).
inline constexpr char kEventLog[] = "QUORIL_EVENT_LOG";

// kMultiprocessOn when other worker processes serve the same site (wsgi.multiprocess).
inline constexpr char kMultiprocess[] = "QUORIL_MULTIPROCESS";
inline constexpr char kMultiprocessOn[] = "1";

// Folders put on sys.path after the standard library, in order, joined by kPathSeparator
// (--python-path).
inline constexpr char kPythonPath[] = "QUORIL_PYTHON_PATH";
inline constexpr char kPathSeparator = ':';

// A virtual environment's site-packages, added as a site directory (--venv).
inline constexpr char kSitePackages[] = "QUORIL_SITE_PACKAGES";

// How much of a failure's detail an error response shows (--error-detail).
inline constexpr char kErrorDetail[] = "QUORIL_ERROR_DETAIL";

}  // namespace quoril::host_settings
