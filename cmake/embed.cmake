# zorv_embed(<target> <symbol> <file>): links the bytes of <file> into <target> as
#   extern "C" const unsigned char <symbol>_begin[], <symbol>_end[];
# An empty <file> gives an empty block.
function(zorv_embed target symbol file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${target}_${symbol}.S)
  if(WIN32)
    set(section ".section .rdata,\"dr\"")
    set(note "")
  else()
    set(section ".section .rodata")
    set(note ".section .note.GNU-stack,\"\",@progbits")
  endif()
  file(WRITE ${asm}.in
"${section}
.balign 16
.global ${symbol}_begin
.global ${symbol}_end
${symbol}_begin:
.incbin \"${file}\"
${symbol}_end:
.byte 0
${note}
")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()
