// The tensor-processor context blobs of the built-in models, written by
// tools/model_writer/write_denoise_contexts from models/quenlo/.
        .section .rodata
        .balign 16
        .global quenlo_htp_context_11
quenlo_htp_context_11:
        .incbin QUENLO_BLOB_11
        .balign 16
        .global quenlo_htp_context_12
quenlo_htp_context_12:
        .incbin QUENLO_BLOB_12
        .balign 16
        .global quenlo_htp_context_40
quenlo_htp_context_40:
        .incbin QUENLO_BLOB_40
        .section .note.GNU-stack,"",%progbits
