// The AI denoise library's four stages around the network, over the frame's two shared buffers:
// Proc0 white-balances the aligned frame into four quad-position planes, Proc1 cuts a tile of
// the planes into the network's input, gamma-encoded, Proc2 blends the network's output tile
// back into planes on the output scale, and Proc3 takes the white balance out and lays the
// planes back out as a Bayer frame.
//
// A plane holds one sample of every quad: quad (y, x) is element y * halfW + x. The pairs of
// offsets name each quad position by its frame offset and its plane offset; the first pair is
// the blue sample (bottom right), then the two greens, then the red one (top left).

inline float Encode(float v) { return v > 0.0f ? exp2(log2(v) * 0.45454545454545453f) : 0.0f; }
inline float Decode(float v) { return v > 0.0f ? exp2(log2(v) * 2.2f) : 0.0f; }

__kernel void Proc0Kernel_w2h2d1c1n1(__global const ushort *frame, int frame_w,
                                     __global ushort *planes, int half_w, int gain_r, int gain_b,
                                     int gain_g, int in_max, int f0, int f1, int f2, int f3, int p0,
                                     int p1, int p2, int p3) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= half_w) return;
  const int base = 2 * y * frame_w + 2 * x, at = y * half_w + x;
  const int f[4] = {f0, f1, f2, f3}, p[4] = {p0, p1, p2, p3};
  const int gain[4] = {gain_b, gain_g, gain_g, gain_r};
  for (int k = 0; k < 4; ++k) {
    const long v = ((long)frame[base + f[k]] * gain[k]) >> 10;
    planes[p[k] + at] = (ushort)min(v, (long)in_max);
  }
}

__kernel void Proc1Kernel_w1h1d1c1n1(__global const ushort *planes, __global float *tensor,
                                     int row, int plane, int tile_row, int tile_col, int half_h,
                                     int half_w, float base, float in_max, int mode) {
  const int x = get_global_id(0), y = get_global_id(1), c = get_global_id(2);
  const int qy = tile_row + y, qx = tile_col + x;
  float v = 0.0f;
  if (qy < half_h && qx < half_w) {
    const int q = half_w * half_h;
    v = ((float)planes[c * q + qy * half_w + qx] - base) / in_max;
    if (mode == 1) v = Encode(v);
  }
  tensor[c * plane + y * row + x] = v;
}

__kernel void Proc2Kernel_w1h1d1c1n1(__global const float *tensor, int row, int plane,
                                     __global const float *ramp_y, __global const float *ramp_x,
                                     __global const float *noise, int tile_w,
                                     __global ushort *planes, int tile_row, int tile_col,
                                     int half_h, int half_w, float base, float out_max,
                                     float full_y, float full_x, int top, int bottom_end,
                                     int left, int right_end, int mode, int add_noise) {
  const int x = get_global_id(0), y = get_global_id(1), c = get_global_id(2);
  const int qy = tile_row + y, qx = tile_col + x;
  if (qy >= half_h || qx >= half_w) return;
  float v = tensor[c * plane + y * row + x];
  if (add_noise) v += noise[y * tile_w + x];
  v = clamp(v, 0.0f, 1.0f);
  // On the same 16-bit steps as the tensor processor's output.
  v = (float)(uint)(v * 65535.0f) / 65535.0f;
  const float o = (mode == 1 ? Decode(v) : v) * out_max + base;
  const float wy = y < top ? 1.0f - ramp_y[y] : y >= bottom_end ? ramp_y[y - bottom_end] : full_y;
  const float wx = x < left ? 1.0f - ramp_x[x] : x >= right_end ? ramp_x[x - right_end] : full_x;
  __global ushort *sample = planes + c * (half_w * half_h) + qy * half_w + qx;
  if (y >= top && x >= left && y < bottom_end && x < right_end) {
    *sample = (ushort)o;
  } else if (y >= top && x >= left) {
    *sample = (ushort)(wy * wx * o);  // the first tile to reach this band sample
  } else {
    *sample = (ushort)min(wy * wx * o + (float)*sample, 65535.0f);
  }
}

__kernel void Proc3Kernel_w2h2d1c1n1(__global const ushort *planes, int half_w,
                                     __global ushort *frame, int frame_w, float gain_r,
                                     float gain_b, float gain_g, int out_max, int f0, int f1,
                                     int f2, int f3, int p0, int p1, int p2, int p3) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= half_w) return;
  const int base = 2 * y * frame_w + 2 * x, at = y * half_w + x;
  const int f[4] = {f0, f1, f2, f3}, p[4] = {p0, p1, p2, p3};
  const float gain[4] = {gain_b, gain_g, gain_g, gain_r};
  for (int k = 0; k < 4; ++k) {
    const float v = clamp((float)planes[p[k] + at] / gain[k], 0.0f, (float)out_max);
    frame[base + f[k]] = (ushort)v;
  }
}
