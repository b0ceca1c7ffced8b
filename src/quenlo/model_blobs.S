// The built-in models' stored blobs, kept in the library's read-only data: the tensor-processor
// contexts, written by tools/model_writer/write_denoise_contexts, and the engine's GPU model
// pairs, written by tools/model_writer/write_denoise_gpu_models, both from models/quenlo/.
#define BLOB(name, file) \
        .balign 16; .global name; name: .incbin file; .global name##_end; name##_end:
        .section .rodata
BLOB(quenlo_htp_context_11, QUENLO_BLOB_11)
BLOB(quenlo_htp_context_12, QUENLO_BLOB_12)
BLOB(quenlo_htp_context_40, QUENLO_BLOB_40)
BLOB(quenlo_gpu_structure_11, QUENLO_GPU_STRUCTURE_11)
BLOB(quenlo_gpu_weights_11, QUENLO_GPU_WEIGHTS_11)
BLOB(quenlo_gpu_structure_12, QUENLO_GPU_STRUCTURE_12)
BLOB(quenlo_gpu_weights_12, QUENLO_GPU_WEIGHTS_12)
BLOB(quenlo_gpu_structure_40, QUENLO_GPU_STRUCTURE_40)
BLOB(quenlo_gpu_weights_40, QUENLO_GPU_WEIGHTS_40)
        .section .note.GNU-stack,"",%progbits
