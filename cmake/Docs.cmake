# The API reference: Doxygen over the public headers, into <build>/docs/html. Target
# kestrune-docs (not part of "all"). Every warning fails it, an undocumented public
# declaration included, so the headers keep their contracts. Without Doxygen the target is
# left out with a message.
find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
    message(STATUS "Doxygen not found: the API reference (target kestrune-docs) is left out; "
                   "install Debian's doxygen to build it")
    return()
endif()

set(DOXYGEN_PROJECT_NAME kestrune)
set(DOXYGEN_PROJECT_BRIEF "Embeddable HTTP/1.1 and WebSocket server library")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_GENERATE_HTML YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_EXTRACT_STATIC YES)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_NO_PARAMDOC NO)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_MARKDOWN_SUPPORT YES)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR}/library/include)
set(DOXYGEN_STRIP_FROM_INC_PATH ${PROJECT_SOURCE_DIR}/library/include)
# The headers' comments are "//" lines; the filter makes them documentation.
set(DOXYGEN_FILTER_PATTERNS "*.h=awk -f ${PROJECT_SOURCE_DIR}/cmake/DoxygenFilter.awk")
set(DOXYGEN_FILTER_SOURCE_FILES NO)
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
# GCC attributes and builtins mean nothing to Doxygen's parser.
set(DOXYGEN_PREDEFINED "__attribute__(x)=" "__builtin_FUNCTION()=\"\"")

file(GLOB KESTRUNE_DOCUMENTED_HEADERS CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/library/include/kestrune/*.h)
# The README is the reference's front page.
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)
doxygen_add_docs(kestrune-docs ${PROJECT_SOURCE_DIR}/README.md ${KESTRUNE_DOCUMENTED_HEADERS}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "API reference (Doxygen, warnings are errors)")
