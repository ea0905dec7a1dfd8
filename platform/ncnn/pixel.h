// Pixel work on interleaved 8-bit images: bilinear resizing, the least-squares similarity
// transform between two point sets, and affine warping. The same arithmetic serves every
// channel count (1 to 4); a row stride of 0 in the stride-less forms means width × channels.
//
// Bilinear sampling (resize and warp) is fixed point so that results are exact and repeatable:
// a source position p has the integer part p0 = floor(p) and the fraction f = p − p0; the weight
// of the next sample is a1 = floor(f × 2048 + 0.5) and of p0 itself a0 = 2048 − a1, in both
// directions. An output value is
//     (a0·b0·s00 + a1·b0·s01 + a0·b1·s10 + a1·b1·s11 + 2^21) >> 22
// with a the column weights, b the row weights and s the four samples around the position.
#ifndef ZELKOR_PLATFORM_NCNN_PIXEL_H_
#define ZELKOR_PLATFORM_NCNN_PIXEL_H_

namespace ncnn {

// Resizes src (srcw × srch) to dst (w × h). Output pixel x reads the source at
// (x + 0.5) × srcw / w − 0.5 (in double precision), likewise for rows; positions before the first
// sample read the first one, positions at or past the last read the last one (weights 2048, 0).
void resize_bilinear_c1(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h);
void resize_bilinear_c2(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h);
void resize_bilinear_c3(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h);
void resize_bilinear_c4(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h);
void resize_bilinear_c1(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                        int h, int stride);
void resize_bilinear_c2(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                        int h, int stride);
void resize_bilinear_c3(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                        int h, int stride);
void resize_bilinear_c4(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                        int h, int stride);

// The similarity transform (rotation, uniform scale, translation) taking points_from best onto
// points_to in the least-squares sense, as a 2 × 3 row-major matrix tm:
//     x' = tm[0]·x + tm[1]·y + tm[2],  y' = tm[3]·x + tm[4]·y + tm[5],  tm[4] = tm[0], tm[3] = −tm[1].
// Points are (x, y) pairs, num_point of them. Coincident source points give the pure translation
// between the centroids.
void get_affine_transform(const float* points_from, const float* points_to, int num_point, float* tm);
// The inverse of an affine 2 × 3 matrix; a singular one gives all zeros.
void invert_affine_transform(const float* tm, float* tm_inv);

// Output pixel (x, y) of dst (w × h) is src sampled bilinearly at tm applied to (x, y): tm maps
// output positions into the source image. Samples outside the source read the border value v
// (byte k of v for channel k; 0 is black). With type 0 every output pixel is written; with type
// −233 output pixels whose position lies wholly outside the source (no sample inside) are left
// as they are.
void warpaffine_bilinear_c1(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h,
                            const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c2(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h,
                            const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c3(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h,
                            const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c4(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h,
                            const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c1(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                            int h, int stride, const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c2(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                            int h, int stride, const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c3(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                            int h, int stride, const float* tm, int type = 0, unsigned int v = 0);
void warpaffine_bilinear_c4(const unsigned char* src, int srcw, int srch, int srcstride, unsigned char* dst, int w,
                            int h, int stride, const float* tm, int type = 0, unsigned int v = 0);

}  // namespace ncnn

#endif  // ZELKOR_PLATFORM_NCNN_PIXEL_H_
