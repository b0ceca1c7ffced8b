// Kernels that check the OpenCL layer on a real driver. GAIN and BIAS come from the program's
// defines. Any byte survives the embedding, so a comment may say × or ±.

__kernel void affine(__global const float* in, __global float* out) {
  const size_t i = get_global_id(0);
  out[i] = GAIN * in[i] + BIAS;
}

// Half storage without half arithmetic: load, compute in float, store.
__kernel void halve_halfs(__global const half* in, __global half* out) {
  const size_t i = get_global_id(0);
  vstore_half(0.5f * vload_half(i, in), i, out);
}

__kernel void image_to_buffer(__read_only image2d_t image, __global float4* out) {
  const int x = get_global_id(0), y = get_global_id(1);
  out[y * get_image_width(image) + x] = read_imagef(image, (int2)(x, y));
}
