# Checks that every plug-in format was produced under ${BIN}.
# Brelwick Tindra and Brelwick Tindra MIDI alike.
foreach(name BrelwickTindra BrelwickTindraMIDI)
  foreach(f
      ${name}.vst3/Contents/x86_64-linux/${name}.so
      ${name}.lv2/manifest.ttl
      ${name}.lv2/${name}.ttl
      ${name}.clap
      ${name})
    if(NOT EXISTS "${BIN}/${f}")
      message(FATAL_ERROR "missing ${BIN}/${f}")
    endif()
  endforeach()
  execute_process(COMMAND nm -D --defined-only "${BIN}/${name}.vst3/Contents/x86_64-linux/${name}.so"
    OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT syms MATCHES "GetPluginFactory")
    message(FATAL_ERROR "the VST3 module of ${name} does not export GetPluginFactory")
  endif()
  execute_process(COMMAND nm -D --defined-only "${BIN}/${name}.clap" OUTPUT_VARIABLE csyms)
  if(NOT csyms MATCHES "clap_entry")
    message(FATAL_ERROR "the CLAP module of ${name} does not export clap_entry")
  endif()
endforeach()
message(STATUS "all bundles present")
