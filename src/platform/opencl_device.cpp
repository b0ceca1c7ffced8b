// Devices presented as a supported GPU, and what the layer drops for them.
//
// Programs are chosen by the GPU's vendor, name and version, so a device that is not one of the
// supported GPUs answers those queries as one: a Mali-G78 (Valhall, driver r32p1) by default, an
// Adreno 640 when the setting asks. It is also reported as a GPU, and returned for a request of
// GPU devices when the platform has none.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opencl.h"
#include "platform/opencl_layer.h"
#include "platform/system_properties.h"

namespace dl::platform::opencl_layer {
namespace {

constexpr const char* kGpuSetting = "debug.dusklite.opencl.gpu";

struct GpuLook {
  const char* vendor;
  const char* name;
  const char* version;  // CL_DEVICE_VERSION; the OpenCL version stays the device's own
};
constexpr GpuLook kMaliValhall = {"ARM", "Mali-G78", " v1.r32p1"};
constexpr GpuLook kAdreno = {"QUALCOMM", "QUALCOMM Adreno(TM)", " Adreno(TM) 640"};

struct Devices {
  std::mutex mutex;
  // Null for a device shown as itself.
  std::map<cl_device_id, const GpuLook*> looks;
  // Read from the setting when the library is loaded.
  const GpuLook* chosen = &kMaliValhall;
};

Devices& KnownDevices() {
  static Devices devices;
  return devices;
}

std::string DriverText(cl_device_id device, cl_device_info what) {
  size_t size = 0;
  if (Driver().clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0)
    return {};
  std::string text(size, '\0');
  if (Driver().clGetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Whether the device is a GPU of a supported family; nullopt when the driver does not know it.
std::optional<bool> IsSupportedGpu(cl_device_id device) {
  cl_device_type type = 0;
  if (Driver().clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr) != CL_SUCCESS)
    return std::nullopt;
  const std::string vendor = DriverText(device, CL_DEVICE_VENDOR);
  const bool known_vendor = vendor.find("QUALCOMM") != std::string::npos ||
                            vendor.find("Qualcomm") != std::string::npos ||
                            vendor.find("ARM") != std::string::npos;
  return (type & CL_DEVICE_TYPE_GPU) != 0 && known_vendor;
}

const GpuLook* ChosenLook() {
  char value[PROP_VALUE_MAX];
  __system_property_get(kGpuSetting, value);
  return std::string_view(value) == "adreno" ? &kAdreno : &kMaliValhall;
}

const GpuLook* LookOf(cl_device_id device) {
  Devices& devices = KnownDevices();
  std::lock_guard lock(devices.mutex);
  const auto known = devices.looks.find(device);
  if (known != devices.looks.end()) return known->second;
  // A handle that is no device stays the driver's to refuse.
  const std::optional<bool> supported = IsSupportedGpu(device);
  if (!supported) return nullptr;
  const GpuLook* look = *supported ? nullptr : devices.chosen;
  devices.looks.emplace(device, look);
  return look;
}

// Answers a device query with `value` under the usual rules of the size arguments.
cl_int Answer(const void* value, size_t value_size, size_t size, void* out, size_t* size_out) {
  if (out != nullptr) {
    if (size < value_size) return CL_INVALID_VALUE;
    std::memcpy(out, value, value_size);
  }
  if (size_out != nullptr) *size_out = value_size;
  return CL_SUCCESS;
}

cl_int AnswerText(const std::string& text, size_t size, void* out, size_t* size_out) {
  return Answer(text.c_str(), text.size() + 1, size, out, size_out);
}

// "OpenCL 3.0" of "OpenCL 3.0 <vendor text>".
std::string OpenClVersion(cl_device_id device) {
  const std::string version = DriverText(device, CL_DEVICE_VERSION);
  const size_t end = version.find(' ', version.find(' ') + 1);
  return version.substr(0, end);
}

cl_int CL_API_CALL GetDeviceInfo(cl_device_id device, cl_device_info what, size_t size, void* out,
                                 size_t* size_out) {
  const GpuLook* look = LookOf(device);
  if (look != nullptr) {
    switch (what) {
      case CL_DEVICE_TYPE: {
        const cl_device_type gpu = CL_DEVICE_TYPE_GPU;
        return Answer(&gpu, sizeof gpu, size, out, size_out);
      }
      case CL_DEVICE_VENDOR:
        return AnswerText(look->vendor, size, out, size_out);
      case CL_DEVICE_NAME:
        return AnswerText(look->name, size, out, size_out);
      case CL_DEVICE_VERSION:
        return AnswerText(OpenClVersion(device) + look->version, size, out, size_out);
      default:
        break;
    }
  }
  return Driver().clGetDeviceInfo(device, what, size, out, size_out);
}

cl_int CL_API_CALL GetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint capacity,
                                cl_device_id* devices, cl_uint* count) {
  const cl_int status = Driver().clGetDeviceIDs(platform, type, capacity, devices, count);
  if (status != CL_DEVICE_NOT_FOUND || (type & CL_DEVICE_TYPE_GPU) == 0) return status;
  // No GPU at all: every device of the platform is presented as one.
  return Driver().clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, capacity, devices, count);
}

// Keeps the pairs of a zero-terminated property list whose names `standard` accepts.
template <typename Property, typename Standard>
std::vector<Property> StandardProperties(const Property* properties, Standard standard) {
  std::vector<Property> kept;
  for (; properties != nullptr && properties[0] != 0; properties += 2) {
    if (!standard(properties[0])) continue;
    kept.push_back(properties[0]);
    kept.push_back(properties[1]);
  }
  kept.push_back(0);
  return kept;
}

// Images of a presented Adreno lie in host memory of the layer's, shared with the buffers made
// over them; the memory goes when the image and every such buffer are gone.
struct SharedImageMemory {
  void* host;
  size_t bytes;
  cl_context context;
  int users;
};

struct ImageMemories {
  std::mutex mutex;
  std::set<cl_context> contexts;  // those of presented Adrenos
  std::map<cl_mem, SharedImageMemory*> images;
};

// Never destroyed: the driver may release images, and call back, while the process exits.
ImageMemories& KnownImageMemories() {
  static ImageMemories* memories = new ImageMemories;
  return *memories;
}

void CL_CALLBACK DropImageMemoryUse(cl_mem object, void* data) {
  auto* memory = static_cast<SharedImageMemory*>(data);
  ImageMemories& memories = KnownImageMemories();
  std::lock_guard lock(memories.mutex);
  const auto known = memories.images.find(object);
  if (known != memories.images.end() && known->second == memory) memories.images.erase(known);
  if (--memory->users == 0) {
    std::free(memory->host);
    delete memory;
  }
}

cl_context CL_API_CALL CreateContext(const cl_context_properties* properties, cl_uint count,
                                     const cl_device_id* devices,
                                     void(CL_CALLBACK* notify)(const char*, const void*, size_t,
                                                               void*),
                                     void* user_data, cl_int* status) {
  const bool presented =
      devices != nullptr &&
      std::any_of(devices, devices + count, [](cl_device_id d) { return IsPresented(d); });
  cl_context context = nullptr;
  if (!presented || properties == nullptr) {
    context = Driver().clCreateContext(properties, count, devices, notify, user_data, status);
  } else {
    const std::vector<cl_context_properties> kept =
        StandardProperties(properties, [](cl_context_properties name) {
          return name == CL_CONTEXT_PLATFORM || name == CL_CONTEXT_INTEROP_USER_SYNC;
        });
    context = Driver().clCreateContext(kept.data(), count, devices, notify, user_data, status);
  }
  const bool adreno = presented && std::any_of(devices, devices + count, [](cl_device_id d) {
                        return LookOf(d) == &kAdreno;
                      });
  if (adreno && context != nullptr) {
    ImageMemories& memories = KnownImageMemories();
    std::lock_guard lock(memories.mutex);
    memories.contexts.insert(context);
  }
  return context;
}

cl_command_queue CL_API_CALL CreateCommandQueueWithProperties(cl_context context,
                                                              cl_device_id device,
                                                              const cl_queue_properties* properties,
                                                              cl_int* status) {
  if (!IsPresented(device) || properties == nullptr)
    return Driver().clCreateCommandQueueWithProperties(context, device, properties, status);
  const std::vector<cl_queue_properties> kept =
      StandardProperties(properties, [](cl_queue_properties name) {
        return name == CL_QUEUE_PROPERTIES || name == CL_QUEUE_SIZE;
      });
  return Driver().clCreateCommandQueueWithProperties(context, device, kept.data(), status);
}

bool DividesRange(cl_uint dimensions, const size_t* global, const size_t* local) {
  for (cl_uint i = 0; i < dimensions; ++i)
    if (local[i] == 0 || global[i] % local[i] != 0) return false;
  return true;
}

cl_int CL_API_CALL EnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel,
                                        cl_uint dimensions, const size_t* offset,
                                        const size_t* global, const size_t* local,
                                        cl_uint wait_count, const cl_event* wait_list,
                                        cl_event* event) {
  if (local != nullptr && global != nullptr && !DividesRange(dimensions, global, local)) {
    cl_device_id device = nullptr;
    if (Driver().clGetCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof device, &device, nullptr) ==
            CL_SUCCESS &&
        IsPresented(device))
      local = nullptr;  // the driver chooses a local size that fits
  }
  return Driver().clEnqueueNDRangeKernel(queue, kernel, dimensions, offset, global, local,
                                         wait_count, wait_list, event);
}

// Whether an option is one of the OpenCL C compiler's own. -D and -I take their argument in the
// same token or in the next one.
bool IsStandardOption(std::string_view option) {
  constexpr std::string_view kStandard[] = {"-D",
                                            "-I",
                                            "-w",
                                            "-Werror",
                                            "-g",
                                            "-cl-std=",
                                            "-cl-kernel-arg-info",
                                            "-cl-single-precision-constant",
                                            "-cl-denorms-are-zero",
                                            "-cl-fp32-correctly-rounded-divide-sqrt",
                                            "-cl-opt-disable",
                                            "-cl-mad-enable",
                                            "-cl-no-signed-zeros",
                                            "-cl-unsafe-math-optimizations",
                                            "-cl-finite-math-only",
                                            "-cl-fast-relaxed-math",
                                            "-cl-uniform-work-group-size",
                                            "-cl-no-subgroup-ifp"};
  for (std::string_view standard : kStandard) {
    const bool takes_value = standard == "-D" || standard == "-I" || standard == "-cl-std=";
    if (takes_value ? option.starts_with(standard) : option == standard) return true;
  }
  return false;
}

// The row and slice pitch queries of Adreno drivers.
constexpr cl_image_pitch_info_qcom kImageRowPitch = 0x40C0;
constexpr cl_image_pitch_info_qcom kImageSlicePitch = 0x40C1;

size_t BytesPerPixel(const cl_image_format& format) {
  size_t channels = 0;
  switch (format.image_channel_order) {
    case CL_R:
    case CL_A:
    case CL_INTENSITY:
    case CL_LUMINANCE:
    case CL_DEPTH:
      channels = 1;
      break;
    case CL_RG:
    case CL_RA:
      channels = 2;
      break;
    case CL_RGB:
      channels = 3;
      break;
    case CL_RGBA:
    case CL_BGRA:
    case CL_ARGB:
      channels = 4;
      break;
    default:
      return 0;
  }
  switch (format.image_channel_data_type) {
    case CL_SNORM_INT8:
    case CL_UNORM_INT8:
    case CL_SIGNED_INT8:
    case CL_UNSIGNED_INT8:
      return channels;
    case CL_SNORM_INT16:
    case CL_UNORM_INT16:
    case CL_SIGNED_INT16:
    case CL_UNSIGNED_INT16:
    case CL_HALF_FLOAT:
      return 2 * channels;
    case CL_SIGNED_INT32:
    case CL_UNSIGNED_INT32:
    case CL_FLOAT:
      return 4 * channels;
    default:
      return 0;
  }
}

// A presented Adreno answers the pitch queries with the rows that the driver lays out itself:
// as tight as the pixels allow.
cl_int CL_API_CALL GetDeviceImageInfo(cl_device_id device, size_t width, size_t height,
                                      const cl_image_format* format, cl_image_pitch_info_qcom what,
                                      size_t size, void* out, size_t* size_out) {
  if (device == nullptr || LookOf(device) != &kAdreno) {
    if (Driver().clGetDeviceImageInfoQCOM == nullptr) return CL_INVALID_VALUE;
    return Driver().clGetDeviceImageInfoQCOM(device, width, height, format, what, size, out,
                                             size_out);
  }
  const size_t pixel = format != nullptr ? BytesPerPixel(*format) : 0;
  if (pixel == 0) return CL_INVALID_IMAGE_FORMAT_DESCRIPTOR;
  size_t pitch = width * pixel;
  if (what == kImageSlicePitch)
    pitch *= height;
  else if (what != kImageRowPitch)
    return CL_INVALID_VALUE;
  return Answer(&pitch, sizeof pitch, size, out, size_out);
}

// The pitches are those that the pitch queries report: as tight as the pixels allow.
cl_mem CL_API_CALL CreateImage(cl_context context, cl_mem_flags flags,
                               const cl_image_format* format, const cl_image_desc* desc,
                               void* host_ptr, cl_int* status) {
  const bool plain = host_ptr == nullptr && format != nullptr && desc != nullptr &&
                     desc->buffer == nullptr &&
                     (flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) == 0 &&
                     (desc->image_type == CL_MEM_OBJECT_IMAGE2D ||
                      desc->image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY);
  const size_t pixel = plain ? BytesPerPixel(*format) : 0;
  bool adreno = false;
  if (pixel != 0 && Driver().clSetMemObjectDestructorCallback != nullptr) {
    ImageMemories& memories = KnownImageMemories();
    std::lock_guard lock(memories.mutex);
    adreno = memories.contexts.count(context) != 0;
  }
  if (!adreno) return Driver().clCreateImage(context, flags, format, desc, host_ptr, status);
  cl_image_desc laid = *desc;
  const bool array = desc->image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY;
  laid.image_row_pitch = desc->image_width * pixel;
  laid.image_slice_pitch = array ? laid.image_row_pitch * desc->image_height : 0;
  const size_t bytes =
      laid.image_row_pitch * desc->image_height * (array ? desc->image_array_size : 1);
  constexpr size_t kPage = 4096;
  void* host = std::aligned_alloc(kPage, (std::max<size_t>(bytes, 1) + kPage - 1) / kPage * kPage);
  if (host == nullptr) {
    if (status != nullptr) *status = CL_OUT_OF_HOST_MEMORY;
    return nullptr;
  }
  std::memset(host, 0, bytes);
  cl_mem image = Driver().clCreateImage(
      context, (flags & ~cl_mem_flags{CL_MEM_ALLOC_HOST_PTR}) | CL_MEM_USE_HOST_PTR, format, &laid,
      host, status);
  if (image == nullptr) {
    std::free(host);
    return nullptr;
  }
  auto* memory = new SharedImageMemory{host, bytes, context, 1};
  {
    ImageMemories& memories = KnownImageMemories();
    std::lock_guard lock(memories.mutex);
    memories.images[image] = memory;
  }
  if (Driver().clSetMemObjectDestructorCallback(image, &DropImageMemoryUse, memory) != CL_SUCCESS) {
    Driver().clReleaseMemObject(image);
    DropImageMemoryUse(image, memory);
    if (status != nullptr) *status = CL_OUT_OF_RESOURCES;
    return nullptr;
  }
  return image;
}

cl_mem CL_API_CALL CreateBufferFromImage(cl_mem image, cl_mem_flags flags, cl_int* status) {
  SharedImageMemory* memory = nullptr;
  {
    ImageMemories& memories = KnownImageMemories();
    std::lock_guard lock(memories.mutex);
    const auto known = memories.images.find(image);
    if (known != memories.images.end()) {
      memory = known->second;
      ++memory->users;
    }
  }
  if (memory == nullptr) {
    if (Driver().clCreateBufferFromImageQCOM != nullptr)
      return Driver().clCreateBufferFromImageQCOM(image, flags, status);
    if (status != nullptr) *status = CL_INVALID_MEM_OBJECT;
    return nullptr;
  }
  const cl_mem_flags access = flags & (CL_MEM_READ_WRITE | CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY);
  cl_mem buffer = Driver().clCreateBuffer(memory->context, access | CL_MEM_USE_HOST_PTR,
                                          memory->bytes, memory->host, status);
  if (buffer != nullptr && Driver().clSetMemObjectDestructorCallback(buffer, &DropImageMemoryUse,
                                                                     memory) == CL_SUCCESS) {
    return buffer;
  }
  if (buffer != nullptr) Driver().clReleaseMemObject(buffer);
  DropImageMemoryUse(nullptr, memory);
  if (status != nullptr) *status = CL_OUT_OF_RESOURCES;
  return nullptr;
}

}  // namespace

bool IsPresented(cl_device_id device) { return device != nullptr && LookOf(device) != nullptr; }

std::string StandardBuildOptions(std::string_view options) {
  std::string kept;
  bool argument_of_kept = false;  // the token after a bare -D or -I
  size_t at = 0;
  while (at < options.size()) {
    const size_t start = options.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(options.find(' ', start), options.size());
    const std::string_view token = options.substr(start, end - start);
    at = end;
    const bool keep = argument_of_kept || IsStandardOption(token);
    argument_of_kept = keep && !argument_of_kept && (token == "-D" || token == "-I");
    if (!keep) continue;
    if (!kept.empty()) kept += ' ';
    kept += token;
  }
  return kept;
}

void PresentDevices(ClApi& api) {
  {
    Devices& devices = KnownDevices();
    std::lock_guard lock(devices.mutex);
    devices.chosen = ChosenLook();
  }
  auto over = [](auto& slot, auto wrapper) {
    if (slot != nullptr) slot = wrapper;
  };
  over(api.clGetDeviceInfo, &GetDeviceInfo);
  over(api.clGetDeviceIDs, &GetDeviceIDs);
  over(api.clCreateContext, &CreateContext);
  over(api.clCreateCommandQueueWithProperties, &CreateCommandQueueWithProperties);
  api.clGetDeviceImageInfoQCOM = &GetDeviceImageInfo;
  over(api.clCreateImage, &CreateImage);
  api.clCreateBufferFromImageQCOM = &CreateBufferFromImage;
  if (api.clGetCommandQueueInfo != nullptr) over(api.clEnqueueNDRangeKernel, &EnqueueNDRangeKernel);
}

void ForgetDevices() {
  {
    Devices& devices = KnownDevices();
    std::lock_guard lock(devices.mutex);
    devices.looks.clear();
  }
  ImageMemories& memories = KnownImageMemories();
  std::lock_guard lock(memories.mutex);
  memories.contexts.clear();
}

}  // namespace dl::platform::opencl_layer
