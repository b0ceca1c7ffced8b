// Turns a model's float output (planar channels of output width x output height) into 8-bit
// mask planes: each byte is the integer part of 255 times a probability, held to 0..255.
#pragma once

#include <cstdint>

#include "segmentation/murvel_net.h"

inline constexpr int32_t kMurvelDecodeInvalid = 2;
inline constexpr int32_t kMurvelDecodeNoMemory = 4;

// One plane for every channel but the skipped one.
int32_t MurvelDecode_ChannelPlanes(MurvelNet* net, float* work, uint8_t* mask, int32_t skipped);
// One plane from channel 0, through a sigmoid unless the output is already a probability.
int32_t MurvelDecode_SinglePlane(MurvelNet* net, float* work, uint8_t* mask);
// Planes in a rotated channel order; bit 0 of `shift` starts at the second record's channels.
int32_t MurvelDecode_ShiftedPlanes(MurvelNet* net, float* work, uint8_t* mask, int32_t skipped,
                                   uint32_t shift);
// Channel 1, keeping only the components that hold the centre of a main component of
// channel 3.
int32_t MurvelDecode_BoxedPlane(MurvelNet* net, float* work, uint8_t* mask);

// Softmax across the channels, in place; the winner form keeps only the first largest
// channel's probability and zeroes the rest.
int32_t MurvelAct_Softmax(CorvexMemMgr manager, float* data, int32_t width, int32_t height,
                          int32_t channels);
int32_t MurvelAct_SoftmaxWinner(CorvexMemMgr manager, float* data, int32_t width, int32_t height,
                                int32_t channels);

// The mask byte of a probability: truncated, and held to 0..255 rather than wrapped.
uint8_t MurvelMaskByte(float probability);
