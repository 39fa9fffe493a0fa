// SPDX-License-Identifier: MIT
// The scan's rule for names, apart from the host, so that the read-ahead,
// which works ahead of the scan, needs nothing else of it.
#pragma once

#include <glib.h>

namespace durudur {

// Whether the scan loads a directory entry of this name: it ends in ".so".
inline gboolean is_plugin_name(const gchar *name)
{
    return g_str_has_suffix(name, ".so");
}

} // namespace durudur
