# SPDX-License-Identifier: MIT-0
# Helpers for building durudur plug-ins; part of the installed CMake package
# and used by the source tree itself. Needs the target durudur::plugin.

# durudur_add_plugin(<name> <source>... [EXPORTS <symbol>...] [USES <plugin>...])
#
# Builds the plug-in module <name>.so (no "lib" prefix) from C or C++
# sources. The module exports create_plugin and nothing else: the daemon
# opens plug-ins with global binding, so every other exported name could be
# bound by a module loaded later. Hidden visibility is not enough for C++,
# whose template instantiations from the standard headers (std::string's
# operators, say) are exported as weak or unique symbols all the same; a
# version script keeps them local. pkg-config users get the same script
# through the variable plugin_ldflags of durudur.pc.
#
# EXPORTS names the symbols a plug-in offers other plug-ins on purpose
# (declare each with DURUDUR_PLUGIN_EXPORT). They are exported under the
# version DURUDUR_PLUGIN_API, which durudur-inspect takes as declared, and
# the plug-in is built as a shared library that others can link to.
# USES names such plug-ins this one calls: it links them, so that the
# loader loads them first whatever the directory's order, and finds them
# beside it ($ORIGIN in its RUNPATH).
set(DURUDUR_PLUGIN_VERSION_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/durudur-plugin.map")

function(durudur_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "EXPORTS;USES")
  set(script "${DURUDUR_PLUGIN_VERSION_SCRIPT}")
  set(kind MODULE)
  if(ARG_EXPORTS)
    set(kind SHARED)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}-plugin.map")
    list(JOIN ARG_EXPORTS ";\n    " names)
    file(CONFIGURE OUTPUT "${script}" CONTENT
         "DURUDUR_PLUGIN_API {\n  global:\n    create_plugin;\n    ${names};\n  local: *;\n};\n")
  endif()
  add_library(${name} ${kind} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE durudur::plugin ${ARG_USES})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${script}")
  if(ARG_USES)
    set_target_properties(${name} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
    target_link_options(${name} PRIVATE "LINKER:--enable-new-dtags")
  endif()
endfunction()

# durudur_install_plugin(<name>...)
#
# Installs the plug-in modules into the plug-in directory below the install
# prefix (DURUDUR_PLUGIN_INSTALL_DIR, "lib/ombrel"; DESTDIR is honoured). The
# daemon reads DURUDUR_PLUGIN_DIR, "/usr/lib/ombrel": a package installs with
# a prefix of /usr, and so must a local build that the daemon is to load
# (cmake -DCMAKE_INSTALL_PREFIX=/usr); any other prefix is said at configure
# time.
function(durudur_install_plugin)
  install(TARGETS ${ARGN} LIBRARY DESTINATION "${DURUDUR_PLUGIN_INSTALL_DIR}")
  get_filename_component(target_dir "${DURUDUR_PLUGIN_INSTALL_DIR}" ABSOLUTE
                         BASE_DIR "${CMAKE_INSTALL_PREFIX}")
  if(NOT target_dir STREQUAL DURUDUR_PLUGIN_DIR)
    message(STATUS "durudur plug-ins ${ARGN} install into ${target_dir}; the daemon reads "
                   "${DURUDUR_PLUGIN_DIR} (configure with -DCMAKE_INSTALL_PREFIX=/usr for that)")
  endif()
endfunction()
