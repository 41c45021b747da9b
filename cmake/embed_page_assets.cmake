# embed_page_assets(<output.cpp> SYMBOL <name> BRIDGE <script> ROOT <folder> FILES <file>...
#                   [DEFINES <KEY=VALUE>...] COMMENT <text>)
#
# Generates <output.cpp>, which defines the asset table <name>: the FILES (served by their path
# under ROOT), each with every KEY of DEFINES replaced by its VALUE and compressed with Brotli,
# and the hash of the BRIDGE script that the web views inject, for the page's policy. Used for
# the program's page and for the test pages.
function(embed_page_assets output)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SYMBOL;BRIDGE;ROOT;COMMENT" "FILES;DEFINES")
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SYMBOL OR NOT ARG_BRIDGE OR NOT ARG_ROOT OR NOT ARG_FILES)
    message(FATAL_ERROR "embed_page_assets(${output}): SYMBOL, BRIDGE, ROOT and FILES are needed")
  endif()
  set(defines)
  foreach(define IN LISTS ARG_DEFINES)
    list(APPEND defines --define ${define})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND embed_assets --out ${output} --symbol ${ARG_SYMBOL} --bridge ${ARG_BRIDGE} ${defines}
            --root ${ARG_ROOT} ${ARG_FILES}
    DEPENDS embed_assets ${ARG_FILES} ${ARG_BRIDGE}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()
