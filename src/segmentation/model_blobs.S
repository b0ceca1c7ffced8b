// The segmentation libraries' built-in GPU blobs, written by
// tools/model_writer/write_segmentation_blobs from models/segmentation/.
        .section .rodata
        .balign 16
        .global murvel_model_96_structure
        .global murvel_model_96_structure_end
murvel_model_96_structure:
        .incbin SEG_BLOB_MODEL_96_STRUCTURE
murvel_model_96_structure_end:
        .balign 16
        .global murvel_model_96_weights
        .global murvel_model_96_weights_end
murvel_model_96_weights:
        .incbin SEG_BLOB_MODEL_96_WEIGHTS
murvel_model_96_weights_end:
        .balign 16
        .global murvel_model_22_structure
        .global murvel_model_22_structure_end
murvel_model_22_structure:
        .incbin SEG_BLOB_MODEL_22_STRUCTURE
murvel_model_22_structure_end:
        .balign 16
        .global murvel_model_22_weights
        .global murvel_model_22_weights_end
murvel_model_22_weights:
        .incbin SEG_BLOB_MODEL_22_WEIGHTS
murvel_model_22_weights_end:
        .balign 16
        .global murvel_model_958_structure
        .global murvel_model_958_structure_end
murvel_model_958_structure:
        .incbin SEG_BLOB_MODEL_958_STRUCTURE
murvel_model_958_structure_end:
        .balign 16
        .global murvel_model_958_weights
        .global murvel_model_958_weights_end
murvel_model_958_weights:
        .incbin SEG_BLOB_MODEL_958_WEIGHTS
murvel_model_958_weights_end:
        .balign 16
        .global holvane_scene_structure
        .global holvane_scene_structure_end
holvane_scene_structure:
        .incbin SEG_BLOB_SCENE_STRUCTURE
holvane_scene_structure_end:
        .balign 16
        .global holvane_scene_weights
        .global holvane_scene_weights_end
holvane_scene_weights:
        .incbin SEG_BLOB_SCENE_WEIGHTS
holvane_scene_weights_end:
        .section .note.GNU-stack,"",%progbits
