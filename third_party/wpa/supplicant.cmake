# The supplicant library (target pvzwpa), built by build.sh from Debian's source package into the build tree, where
# later builds find it: it is built again only when one of its inputs here changes. It is built without the
# sanitizers in every tree, so a sanitizer tree may take it from another tree of the same source instead
# (PVZ_WPA_PREBUILT: that tree's third_party/wpa folder) rather than fetch and build it once more.
set(PVZ_WPA_PREBUILT "" CACHE PATH "third_party/wpa folder of another build tree of this source to take the supplicant library from")
set(here ${CMAKE_CURRENT_LIST_DIR})
if(PVZ_WPA_PREBUILT)
  set(PVZ_WPA_DIR ${PVZ_WPA_PREBUILT})
  set(PVZ_WPA_LIBRARY ${PVZ_WPA_DIR}/libpvzwpa.a)
  set(PVZ_WPA_FIXTURE_LIBRARY ${PVZ_WPA_DIR}/libpvzwpa_fixture.a)
  foreach(library ${PVZ_WPA_LIBRARY} ${PVZ_WPA_FIXTURE_LIBRARY})
    if(NOT EXISTS ${library})
      message(FATAL_ERROR "PVZ_WPA_PREBUILT: ${library} is missing (build that tree first)")
    endif()
  endforeach()
  add_custom_target(pvzwpa_build)
else()
  set(PVZ_WPA_DIR ${CMAKE_BINARY_DIR}/third_party/wpa)
  set(PVZ_WPA_LIBRARY ${PVZ_WPA_DIR}/libpvzwpa.a)
  set(PVZ_WPA_FIXTURE_LIBRARY ${PVZ_WPA_DIR}/libpvzwpa_fixture.a)
  file(GLOB PVZ_WPA_PATCHES CONFIGURE_DEPENDS ${here}/patches/*.patch)
  add_custom_command(OUTPUT ${PVZ_WPA_LIBRARY} ${PVZ_WPA_FIXTURE_LIBRARY}
    COMMAND ${CMAKE_COMMAND} -E env WPA_JOBS=4 ${here}/build.sh ${PVZ_WPA_DIR} ${PROJECT_SOURCE_DIR}
    DEPENDS ${here}/build.sh ${here}/library.mk ${here}/supplicant.config ${here}/exported.symbols ${PVZ_WPA_PATCHES}
      ${PROJECT_SOURCE_DIR}/src/net/wpa_additions.c ${PROJECT_SOURCE_DIR}/src/net/wpa_additions.h
      ${PROJECT_SOURCE_DIR}/src/net/supplicant_run.h ${PROJECT_SOURCE_DIR}/src/net/wpscred.h
      ${PROJECT_SOURCE_DIR}/tests/net/wpa_additions_fixture.c ${PROJECT_SOURCE_DIR}/tests/net/wpa_additions_fixture.h
    COMMENT "Building the supplicant library from Debian's source package wpa"
    VERBATIM)
  add_custom_target(pvzwpa_build DEPENDS ${PVZ_WPA_LIBRARY} ${PVZ_WPA_FIXTURE_LIBRARY})
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-genl-3.0)
find_package(OpenSSL 3 REQUIRED)
add_library(pvzwpa STATIC IMPORTED GLOBAL)
set_target_properties(pvzwpa PROPERTIES IMPORTED_LOCATION ${PVZ_WPA_LIBRARY})
add_dependencies(pvzwpa pvzwpa_build)
target_link_libraries(pvzwpa INTERFACE PkgConfig::LIBNL OpenSSL::SSL OpenSSL::Crypto)
# The supplicant's WPS credential handler hands over to the system's copy (src/net/wpscred.cpp), which comes from
# a library named before this one on the link line.
target_link_options(pvzwpa INTERFACE -Wl,--undefined=wps_cred_handoff_store)

# The tests' copy with the fixture of tests/net (see library.mk).
add_library(pvzwpa_fixture STATIC IMPORTED GLOBAL)
set_target_properties(pvzwpa_fixture PROPERTIES IMPORTED_LOCATION ${PVZ_WPA_FIXTURE_LIBRARY})
add_dependencies(pvzwpa_fixture pvzwpa_build)
target_link_libraries(pvzwpa_fixture INTERFACE PkgConfig::LIBNL OpenSSL::SSL OpenSSL::Crypto)
