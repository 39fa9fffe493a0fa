// SPDX-License-Identifier: MIT
// Test fixture: a C++ plug-in built with hidden visibility but without the
// version script, as a plug-in built by hand often is. Its std::vector of
// std::string and std::to_string leave template instantiations exported as
// weak or unique symbols; two copies of it export the same names, and with
// global binding the second binds to the first's.
#include <durudur/plugin.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> names;

void remember(gpointer)
{
    names.push_back("leaky " + std::to_string(names.size()));
}

} // namespace

extern "C" DURUDUR_PLUGIN_EXPORT void create_plugin(plugin_iface *iface)
{
    iface->init = remember;
}
