# Build settings: cache variables, overridden by desktop/.env when present.
set(_tundro_settings
  ORVEL_SUPABASE_URL ORVEL_SUPABASE_PUBLISHABLE_KEY ORVEL_ALLOW_LOCAL_HTTP
  ORVEL_WEB_APP_URL ORVEL_PRODUCTION_WEB_APP_URL ORVEL_SHARE_SITE_URL
  WORKOS_API_URL WORKOS_CLIENT_ID
  TUNDRO_UPDATER_PUBKEY TUNDRO_UPDATER_ENDPOINT
  TUNDRO_APP_IDENTIFIER TRANSFER_UI)

set(ORVEL_SUPABASE_URL "" CACHE STRING "The service's base address")
set(ORVEL_SUPABASE_PUBLISHABLE_KEY "" CACHE STRING "The service's publishable key")
set(ORVEL_ALLOW_LOCAL_HTTP "0" CACHE STRING "Allow plain http to loopback service addresses (1/0)")
set(ORVEL_WEB_APP_URL "https://app.orvel.io" CACHE STRING "The web app's address")
set(ORVEL_PRODUCTION_WEB_APP_URL "https://app.orvel.io" CACHE STRING
    "The production web app's address: review links made under its origin use the share site")
set(ORVEL_SHARE_SITE_URL "https://share.orvel.io" CACHE STRING "The share site's address")
set(WORKOS_API_URL "https://api.workos.com" CACHE STRING "WorkOS API base address")
set(WORKOS_CLIENT_ID "" CACHE STRING "WorkOS client identifier")
set(TUNDRO_UPDATER_PUBKEY "" CACHE STRING "minisign public key of update packages")
set(TUNDRO_UPDATER_ENDPOINT "" CACHE STRING "Update feed address")
set(TUNDRO_APP_IDENTIFIER "io.orvel.tundro" CACHE STRING "Application identifier (URL scheme, keychain service)")
set(TRANSFER_UI "0" CACHE STRING "Review-link, send and watch-folder screens (1/0)")

set(_env_file "${CMAKE_SOURCE_DIR}/desktop/.env")
if(EXISTS "${_env_file}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_env_file}")
  file(STRINGS "${_env_file}" _env_lines)
  foreach(_line IN LISTS _env_lines)
    if(_line MATCHES "^[ \t]*([A-Z_][A-Z0-9_]*)[ \t]*=[ \t]*(.*)$")
      set(_key "${CMAKE_MATCH_1}")
      set(_value "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" _value "${_value}")
      if(_key IN_LIST _tundro_settings)
        set(${_key} "${_value}")
      endif()
    endif()
  endforeach()
endif()

# Values become C++ raw string literals; a delimiter keeps any quote in them harmless.
foreach(_key IN LISTS _tundro_settings)
  set(TUNDRO_SETTING_${_key} "R\"tundro(${${_key}})tundro\"")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/base/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/base/build_settings.h @ONLY)
