# The engine library must reach SQLite, curl, OpenSSL, libzip, the compression libraries, libsecret and
# GLib only through the platform interfaces. This fails the configure step when any of them (or a
# target that brings one in) shows up on the engine's link line; tests/engine_symbol_check.sh checks
# the built archive's undefined symbols for the same libraries.

function(_lumorel_engine_link_walk item chain)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  if(item STREQUAL "" OR item MATCHES "^\\$<")
    return()
  endif()
  if(item IN_LIST LUMOREL_ENGINE_FORBIDDEN_TARGETS OR item MATCHES "${LUMOREL_ENGINE_FORBIDDEN_LIBRARY_REGEX}")
    message(FATAL_ERROR "The engine library links ${item} (through ${chain}); the engine may use it only "
                        "through the platform interfaces, implemented in src/platform/linux.")
  endif()
  if(TARGET ${item})
    get_property(seen GLOBAL PROPERTY _LUMOREL_ENGINE_LINK_SEEN)
    if(item IN_LIST seen)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY _LUMOREL_ENGINE_LINK_SEEN ${item})
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      foreach(next IN LISTS interface)
        _lumorel_engine_link_walk("${next}" "${chain} -> ${item}")
      endforeach()
    endif()
  endif()
endfunction()

function(_lumorel_engine_link_check target)
  # Set here rather than at file scope: the check runs deferred, in the top folder's scope.
  set(LUMOREL_ENGINE_FORBIDDEN_TARGETS
    SQLite::SQLite3 CURL::libcurl OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB PkgConfig::LIBZIP
    PkgConfig::LIBDEFLATE PkgConfig::BROTLI PkgConfig::LIBSECRET PkgConfig::GLIB PkgConfig::WEBKIT
    lumorel_linux lumorel_gtk)
  # Plain library names and paths, as they appear inside imported targets or when linked by name.
  set(LUMOREL_ENGINE_FORBIDDEN_LIBRARY_REGEX
    "(^|/|-l)(lib)?(sqlite3|curl|crypto|ssl|zip|z|deflate|brotli(dec|enc|common)?|secret-1|glib-2\\.0|gio-2\\.0|gobject-2\\.0|gtk-4|webkitgtk-6\\.0)(\\.so[.0-9]*|\\.a)?$")
  set_property(GLOBAL PROPERTY _LUMOREL_ENGINE_LINK_SEEN "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${target} ${property})
    if(items)
      foreach(item IN LISTS items)
        _lumorel_engine_link_walk("${item}" "${target} ${property}")
      endforeach()
    endif()
  endforeach()
endfunction()

# Deferred to the end of the configure step, so that links added later in any folder are seen too.
function(lumorel_check_engine_links target)
  # Deferred arguments are expanded when the call runs, so the target's name is written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _lumorel_engine_link_check [[${target}]])")
endfunction()
