# Writes the package's copyright file in Debian's machine-readable format
# (https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/): Pelorn's own licence for the
# whole tree, then the paragraphs of the npm packages that the page's bundle holds, which the page's
# build wrote with each package's licence files in full.
#   cmake -DOUTPUT=FILE -DPRODUCT_NAME=NAME -DLICENSE_NAME=SHORT_NAME -DLICENSE_FILE=LICENSE
#         -DPAGE_NOTICES=FILE -P copyright.cmake
foreach(required OUTPUT PRODUCT_NAME LICENSE_NAME LICENSE_FILE PAGE_NOTICES)
  if(NOT ${required})
    message(FATAL_ERROR "copyright.cmake: ${required} is not set")
  endif()
endforeach()

file(READ ${LICENSE_FILE} licence)
# The holders as the licence names them, without the word the field already says.
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "${LICENSE_FILE} has no copyright line")
endif()
set(holders ${CMAKE_MATCH_1})
# The licence text as continuation lines: each indented by a space, an empty one as " .".
string(STRIP "${licence}" licence)
string(REPLACE "\n" "\n " licence " ${licence}")
string(REGEX REPLACE "\n \n" "\n .\n" licence "${licence}")
string(REGEX REPLACE "\n \n" "\n .\n" licence "${licence}")

file(READ ${PAGE_NOTICES} page)
file(WRITE ${OUTPUT} "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PRODUCT_NAME}
Comment: The program carries its page, built from ui/ with npm packages; the paragraphs after
 the first name each package whose code, styles or fonts the page's bundle holds, with the
 text of its own licence files.

Files: *
Copyright: ${holders}
License: ${LICENSE_NAME}
${licence}

${page}")
