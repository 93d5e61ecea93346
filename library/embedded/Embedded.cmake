# Compiles the embedded resources into the library: embed_resources turns the files below into
# one generated source holding their bytes, which library/src/http/Embedded.cpp looks paths up in.
# Included from library/CMakeLists.txt; sets KESTRUNE_EMBEDDED_SOURCE.

set(KESTRUNE_JQUERY_FILE /usr/share/javascript/jquery/jquery.min.js CACHE FILEPATH
    "Minified jQuery served as /_jquery.min.js by the statistics page")
if(NOT EXISTS "${KESTRUNE_JQUERY_FILE}" OR IS_DIRECTORY "${KESTRUNE_JQUERY_FILE}")
    message(FATAL_ERROR
        "The statistics page needs a minified jQuery, but KESTRUNE_JQUERY_FILE "
        "('${KESTRUNE_JQUERY_FILE}') is not a file. Install it (Debian: apt-get install "
        "libjs-jquery) or point KESTRUNE_JQUERY_FILE at a jquery.min.js.")
endif()

set(KESTRUNE_EMBEDDED_DIR ${CMAKE_CURRENT_LIST_DIR})

# URL path, then the file served there.
set(KESTRUNE_EMBEDDED_RESOURCES
    /_404.png        ${KESTRUNE_EMBEDDED_DIR}/_404.png
    /_error.css      ${KESTRUNE_EMBEDDED_DIR}/_error.css
    /_error.html     ${KESTRUNE_EMBEDDED_DIR}/_error.html
    /favicon.ico     ${KESTRUNE_EMBEDDED_DIR}/favicon.ico
    /_jquery.min.js  ${KESTRUNE_JQUERY_FILE}
    /_kestrune.css   ${KESTRUNE_EMBEDDED_DIR}/_kestrune.css
    /_stats.html     ${KESTRUNE_EMBEDDED_DIR}/_stats.html)

set(kestrune_embedded_files "")
list(LENGTH KESTRUNE_EMBEDDED_RESOURCES kestrune_embedded_count)
math(EXPR kestrune_embedded_last "${kestrune_embedded_count} - 1")
foreach(index RANGE 1 ${kestrune_embedded_last} 2)
    list(GET KESTRUNE_EMBEDDED_RESOURCES ${index} file)
    list(APPEND kestrune_embedded_files ${file})
endforeach()

# A host tool: it runs during the build, so it is built for the build machine's compiler setup.
add_executable(kestrune_embed_resources ${KESTRUNE_EMBEDDED_DIR}/tools/embed_resources.cpp)

set(KESTRUNE_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedResources.cpp)
add_custom_command(
    OUTPUT ${KESTRUNE_EMBEDDED_SOURCE}
    COMMAND kestrune_embed_resources ${KESTRUNE_EMBEDDED_SOURCE} ${KESTRUNE_EMBEDDED_RESOURCES}
    DEPENDS kestrune_embed_resources ${kestrune_embedded_files}
            ${KESTRUNE_EMBEDDED_DIR}/Embedded.cmake
    COMMENT "Embedding the error and statistics page resources"
    VERBATIM)

# The pictures are drawn by a program of ours and committed; not part of the normal build.
# `cmake --build BUILD --target kestrune_draw_images` redraws them into the source tree.
add_executable(kestrune_draw_images_tool EXCLUDE_FROM_ALL
    ${KESTRUNE_EMBEDDED_DIR}/tools/draw_images.cpp)
target_link_libraries(kestrune_draw_images_tool PRIVATE ZLIB::ZLIB)
add_custom_target(kestrune_draw_images
    COMMAND kestrune_draw_images_tool ${KESTRUNE_EMBEDDED_DIR}
    COMMENT "Redrawing _404.png and favicon.ico in ${KESTRUNE_EMBEDDED_DIR}"
    VERBATIM)
