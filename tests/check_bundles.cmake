# Checks that every plug-in format was produced under ${BIN}.
foreach(f
    BrelwickTindra.vst3/Contents/x86_64-linux/BrelwickTindra.so
    BrelwickTindra.lv2/manifest.ttl
    BrelwickTindra.lv2/BrelwickTindra.ttl
    BrelwickTindra.clap
    BrelwickTindra)
  if(NOT EXISTS "${BIN}/${f}")
    message(FATAL_ERROR "missing ${BIN}/${f}")
  endif()
endforeach()
execute_process(COMMAND nm -D --defined-only "${BIN}/BrelwickTindra.vst3/Contents/x86_64-linux/BrelwickTindra.so"
  OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT syms MATCHES "GetPluginFactory")
  message(FATAL_ERROR "the VST3 module does not export GetPluginFactory")
endif()
execute_process(COMMAND nm -D --defined-only "${BIN}/BrelwickTindra.clap" OUTPUT_VARIABLE csyms)
if(NOT csyms MATCHES "clap_entry")
  message(FATAL_ERROR "the CLAP module does not export clap_entry")
endif()
message(STATUS "all bundles present")
