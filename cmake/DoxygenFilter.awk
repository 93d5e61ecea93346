# Doxygen input filter for the public headers, whose comments are plain "//" lines written
# for people reading the header: the block that opens the file becomes the file's
# documentation, and every other block of "//" lines documents the declaration below it.
# Line numbers stay as in the header (the "@file" line takes the place of "#pragma once"),
# so warnings point at the right lines.
BEGIN { opening = 1 }
opening == 1 && /^\/\/( |$)/ { print "/// @file"; opening = 2 }
opening && /^\/\/( |$)/ { sub(/^\/\//, "///"); print; next }
opening { opening = 0 }
/^#pragma once$/ { next }
/^[ \t]*\/\/( |$)/ { sub(/\/\//, "///") }
{ print }
