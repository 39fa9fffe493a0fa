# Helpers for building durudur plug-ins; part of the installed CMake package
# and used by the source tree itself. Needs the target durudur::plugin.

# durudur_add_plugin(<name> <source>...)
#
# Builds the plug-in module <name>.so (no "lib" prefix) from C or C++
# sources. Only symbols marked for export (create_plugin, through the header)
# are visible: the daemon opens plug-ins with global binding, so every other
# exported name could be bound by a module loaded later.
function(durudur_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE durudur::plugin)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# durudur_install_plugin(<name>...)
#
# Installs the plug-in modules into the daemon's plug-in directory
# (DURUDUR_PLUGIN_DIR; DESTDIR is honoured).
function(durudur_install_plugin)
  install(TARGETS ${ARGN} LIBRARY DESTINATION "${DURUDUR_PLUGIN_DIR}")
endfunction()
