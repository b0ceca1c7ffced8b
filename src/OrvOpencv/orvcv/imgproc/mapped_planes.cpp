#include "OrvOpencv/orvcv/imgproc/mapped_planes.h"

#include "platform/mapped_blocks.h"

namespace dl {
namespace {

// A step the allocator is to compute, in OpenCV's C interface.
constexpr size_t kAutoStep = 0x7fffffff;

void* TakeBlock(size_t bytes) {
  if (bytes < kMappedBlockBytes) return cv::fastMalloc(bytes);
  void* p = MapBlock(bytes);
  if (p == nullptr) CV_Error(cv::Error::StsNoMem, "a plane could not be mapped");
  return p;
}

void GiveBackBlock(void* p, size_t bytes) {
  if (bytes < kMappedBlockBytes)
    cv::fastFree(p);
  else
    UnmapBlock(p, bytes);
}

// OpenCV's own heap allocator, but for where the bytes come from.
class MappedPlaneAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) {
        if (data0 != nullptr && step[i] != kAutoStep) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    u->size = total;
    if (data0 != nullptr) {
      u->data = u->origdata = static_cast<uchar*>(data0);
      u->flags |= cv::UMatData::USER_ALLOCATED;
    } else {
      u->data = u->origdata = static_cast<uchar*>(TakeBlock(total));
    }
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }

  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) GiveBackBlock(u->origdata, u->size);
    delete u;
  }
};

}  // namespace

cv::MatAllocator* MappedPlanes() {
  static MappedPlaneAllocator* const allocator = new MappedPlaneAllocator;
  return allocator;
}

}  // namespace dl
