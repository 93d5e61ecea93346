# Debian packages, made by CPack from the install rules' components:
#   libkestrune1     the "runtime" component: the shared library
#   libkestrune-dev  the "library" component: headers, the static library and the shared
#                    library's link name (configure with -DKESTRUNE_STATIC_AND_SHARED=ON to
#                    have both kinds), the CMake package and the pkg-config file
#   varnel           the "varnel" component: the relay, statically linked, and its systemd
#                    unit
# scripts/package.sh configures (-DCMAKE_INSTALL_PREFIX=/usr), builds and runs `cpack -G DEB`.
set(KESTRUNE_PACKAGE_MAINTAINER "kestrune authors <maintainers@kestrune.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "the kestrune authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTRUNE_PACKAGE_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(KESTRUNE_SONAME_PACKAGE libkestrune${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KESTRUNE_SONAME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "embeddable HTTP/1.1 and WebSocket server library (C++17)
kestrune serves HTTP/1.1 and WebSocket from one epoll thread of the
application: page handlers, static files, WebSocket end points with
permessage-deflate. This package has the shared library.")
# The shared library's dependency information for packages built against it, and the
# trigger that refreshes the linker cache.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/shlibs
     "libkestrune ${PROJECT_VERSION_MAJOR} ${KESTRUNE_SONAME_PACKAGE} (>= ${PROJECT_VERSION})\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/shlibs
    ${CMAKE_CURRENT_BINARY_DIR}/deb-runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libkestrune-dev)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
# The static library needs zlib's (and OpenSSL's with TLS built in, brotli's with br), an application built
# against either needs the headers.
set(KESTRUNE_DEV_DEPENDS "${KESTRUNE_SONAME_PACKAGE} (= ${PROJECT_VERSION}), zlib1g-dev")
if(KESTRUNE_HAVE_TLS)
    string(APPEND KESTRUNE_DEV_DEPENDS ", libssl-dev")
endif()
if(KESTRUNE_HAVE_HTTP2)
    string(APPEND KESTRUNE_DEV_DEPENDS ", libnghttp2-dev (>= 1.52.0-1+deb12u3)")
endif()
if(KESTRUNE_HAVE_BROTLI)
    string(APPEND KESTRUNE_DEV_DEPENDS ", libbrotli-dev, pkg-config")
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${KESTRUNE_DEV_DEPENDS}")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "embeddable HTTP/1.1 and WebSocket server library: development files
kestrune serves HTTP/1.1 and WebSocket from one epoll thread of the
application. This package has the headers, the static library, the CMake
package (find_package(kestrune)) and the pkg-config file.")

set(CPACK_DEBIAN_VARNEL_PACKAGE_NAME varnel)
set(CPACK_DEBIAN_VARNEL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_VARNEL_DESCRIPTION
    "WebSocket room relay
varnel relays every text message a client sends to every client connected
with the same request URI, so the query string names the room. Built on
kestrune; comes with a systemd unit, installed disabled.")

set(CPACK_COMPONENTS_ALL runtime library)
if(TARGET varnel)
    list(APPEND CPACK_COMPONENTS_ALL varnel)
endif()

# Each package carries the licence as its copyright file and the changelog, where Debian
# tools look for them.
set(KESTRUNE_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${KESTRUNE_CHANGELOG}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${KESTRUNE_CHANGELOG}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(kestrune-changelog ALL DEPENDS ${KESTRUNE_CHANGELOG})
foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            RENAME copyright COMPONENT ${component})
    install(FILES ${KESTRUNE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component})
endforeach()

include(CPack)
