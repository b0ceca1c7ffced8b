// Which precompiled programs a GPU looks for: vendor from the vendor text, then a suffix from
// the device name, version and driver texts. Every test is a plain substring search, first hit.
#include <initializer_list>
#include <string>
#include <string_view>

#include "orvnn/gpu/ocl_runtime.h"

namespace orvnn::gpu {
namespace {

// The lists and their backing arrays last only for the call they are written in, so rows must not
// be kept. The suffix is a literal and can be returned.
struct SuffixRow {
  std::initializer_list<std::string_view> any;  // one of these must occur
  std::string_view also;                        // and this too, when not empty
  const char* suffix;
};

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Row order is priority: the first row with a hit wins, so a longer or more specific name must
// stand before one it contains. A row whose second text is missing is passed over and the search
// goes on. Matching is case-sensitive.
const char* FirstHit(std::initializer_list<SuffixRow> rows, std::string_view text,
                     const char* fallback) {
  for (const SuffixRow& row : rows) {
    for (std::string_view part : row.any) {
      if (Has(text, part) && (row.also.empty() || Has(text, row.also))) return row.suffix;
    }
  }
  return fallback;
}

// The full "Intel(R) HD" prefix keeps the two 630 rows apart: a UHD name has "UHD" right after
// "Intel(R) " and so cannot hit the HD row.
std::string IntelSuffix(const DeviceTexts& t) {
  return FirstHit({{{"Intel(R) HD Graphics 4600"}, {}, "_intel_hd_4600"},
                   {{"Intel(R) HD Graphics 630"}, {}, "_intel_hd_630"},
                   {{"Intel(R) UHD Graphics 630"}, {}, "_intel_uhd_630"},
                   {{"Intel(R) Iris(R) Xe Graphics"}, {}, "_intel_iris_xe"}},
                  t.name, "_intel");
}

// Being a substring test, "GeForce RTX 3080 Ti" also takes the RTX 3080 programs, while a Tesla
// other than the V100 falls through to "_nvidia".
std::string NvidiaSuffix(const DeviceTexts& t) {
  return FirstHit({{{"Tesla"}, "V100", "_nvidia_tesla_v100"},
                   {{"TITAN"}, "Xp", "_nvidia_titan_xp"},
                   {{"GeForce"}, "GTX 1080", "_nvidia_geforce_gtx1080"},
                   {{"GeForce"}, "RTX 3060", "_nvidia_geforce_rtx3060"},
                   {{"GeForce"}, "RTX 3080", "_nvidia_geforce_rtx3080"}},
                  t.name, "_nvidia");
}

std::string AmdSuffix(const DeviceTexts& t) {
  return FirstHit({{{"gfx1040", "Samsung Xclipse 920"}, {}, "_amd_gfx1040"}}, t.name, "_amd");
}

// Searches the version text, not the device name. Exact models come first, then the series by its
// leading digit, so an unlisted 740 gets "_qc_adreno_730" and an unlisted 530 gets
// "_qc_adreno_540". A text that hits no row is treated as a 730.
std::string QualcommSuffix(const DeviceTexts& t) {
  return FirstHit({{{"Adreno(TM) 730", "Adreno(TM) C500"}, {}, "_qc_adreno_730"},
                   {{"Adreno(TM) 660", "Adreno(TM) 650", "Adreno(TM) 640", "Adreno(TM) 630",
                     "Adreno(TM) 620", "Adreno(TM) 619", "Adreno(TM) 618", "Adreno(TM) 616",
                     "Adreno(TM) 615", "Adreno(TM) 612", "Adreno(TM) 610", "Adreno(TM) 642L"},
                    {},
                    "_qc_adreno_640"},
                   {{"Adreno(TM) 540", "Adreno(TM) 509", "Adreno(TM) 506", "Adreno(TM) 505"},
                    {},
                    "_qc_adreno_540"},
                   {{"Adreno(TM) 7"}, {}, "_qc_adreno_730"},
                   {{"Adreno(TM) 6"}, {}, "_qc_adreno_640"},
                   {{"Adreno(TM) 5"}, {}, "_qc_adreno_540"}},
                  t.version, "_qc_adreno_730");
}

std::string ArmSuffix(const DeviceTexts& t) {
  // Valhall first: "Mali-G710" also contains "Mali-G71".
  std::string suffix = FirstHit(
      {{{"Mali-G710", "Mali-G78", "Mali-G77", "Mali-G68", "Mali-G57", "Mali-TNAX"},
        {},
        "_mali_valhall"},
       {{"Mali-G76", "Mali-G72", "Mali-G71", "Mali-G52", "Mali-G51", "Mali-G31", "Mali-TDVX"},
        {},
        "_mali_bifrost"},
       {{"Mali-T880", "Mali-T860", "Mali-T830", "Mali-T820", "Mali-T760", "Mali-T720", "Mali-T628"},
        {},
        "_mali_midgard"}},
      t.name, "_mali_valhall");
  // The driver release is appended to the family, so a Mali-G78 whose version text contains
  // "v1.r32p1" yields "_mali_valhall_r32p1". An unlisted release adds nothing and leaves the plain
  // family suffix.
  suffix += FirstHit({{{"v1.r32p1"}, {}, "_r32p1"},
                      {{"v1.r32p0"}, {}, "_r32p0"},
                      {{"v1.r27p0"}, {}, "_r27p0"},
                      {{"v1.r26p0"}, {}, "_r26p0"},
                      {{"v1.r25p1"}, {}, "_r25p1"},
                      {{"v1.r23p0"}, {}, "_r23p0"},
                      {{"v1.r21p0"}, {}, "_r21p0"},
                      {{"v1.r20p0"}, {}, "_r20p0"},
                      {{"v1.r19p0"}, {}, "_r19p0"},
                      {{"v1.r18p0"}, {}, "_r18p0"},
                      {{"v1.r16p0"}, {}, "_r16p0"},
                      {{"v1.r7p0"}, {}, "_r7p0"}},
                     t.version, "");
  // This part comes last, after family and release; the order of the parts is part of the name
  // that is looked up.
  if (Has(t.product_device, "QZ7065")) suffix += "_qz7065";
  return suffix;
}

// Both the PowerVR text and the model must occur in the name; otherwise the family part is just
// "_rogue".
std::string ImaginationSuffix(const DeviceTexts& t) {
  std::string suffix = FirstHit({{{"PowerVR"}, "GM9446", "_powervr_rogue_gm9446"},
                                 {{"PowerVR"}, "GE8320", "_powervr_rogue_ge8320"},
                                 {{"PowerVR"}, "GX6650", "_powervr_rogue_gx6650"}},
                                t.name, "_rogue");
  // The driver part is independent of the model: a GE8320 with driver text "1.13" gives
  // "_powervr_rogue_ge8320_113", and an unlisted model with the same driver gives "_rogue_113".
  return suffix + FirstHit({{{"1.15"}, {}, "_115"}, {{"1.13"}, {}, "_113"}, {{"1.11"}, {}, "_111"}},
                           t.driver_version, "");
}

// Neither model text contains the other, so the order of these two rows does not matter.
std::string VivanteSuffix(const DeviceTexts& t) {
  return FirstHit({{{"Vivante"}, "GC7000L", "_vivante_gc7000l"},
                   {{"Vivante"}, "GC7000XSVX", "_vivante_gc7000xsvx"}},
                  t.name, "_vivante");
}

}  // namespace

// Both spellings are listed because the search is case-sensitive. A text that names two vendors
// goes to the earlier row, and one that names none gives kVendorUnknown, for which GpuSuffixFor
// returns an empty suffix.
uint32_t VendorFromText(std::string_view text) {
  struct VendorRow {
    std::initializer_list<std::string_view> any;
    uint32_t vendor;
  };
  for (const VendorRow& row :
       {VendorRow{{"Intel", "INTEL"}, kVendorIntel}, VendorRow{{"Nvidia", "NVIDIA"}, kVendorNvidia},
        VendorRow{{"AMD", "Advanced Micro Devices"}, kVendorAmd},
        VendorRow{{"Qualcomm", "QUALCOMM"}, kVendorQualcomm}, VendorRow{{"ARM"}, kVendorArm},
        VendorRow{{"Imagination", "IMAGINATION"}, kVendorImagination},
        VendorRow{{"Vivante", "VIVANTE"}, kVendorVivante}}) {
    for (std::string_view part : row.any) {
      if (Has(text, part)) return row.vendor;
    }
  }
  return kVendorUnknown;
}

// An unknown vendor gets image mode. The choice reaches beyond the programs: EnsureSharedConstants
// in the device code builds its shared weights buffer only when the runtime's mode is kBufferMode.
uint32_t MemoryModeOf(uint32_t vendor) {
  switch (vendor) {
    case kVendorAmd:
    case kVendorArm:
    case kVendorVivante:
      return kBufferMode;
    default:
      return kImageMode;
  }
}

// Each known vendor's table has a non-empty fallback, so an empty result means that the vendor was
// not recognised, not that the model was unlisted.
std::string GpuSuffixFor(uint32_t vendor, const DeviceTexts& texts) {
  switch (vendor) {
    case kVendorIntel:
      return IntelSuffix(texts);
    case kVendorNvidia:
      return NvidiaSuffix(texts);
    case kVendorAmd:
      return AmdSuffix(texts);
    case kVendorQualcomm:
      return QualcommSuffix(texts);
    case kVendorArm:
      return ArmSuffix(texts);
    case kVendorImagination:
      return ImaginationSuffix(texts);
    case kVendorVivante:
      return VivanteSuffix(texts);
    default:
      return {};
  }
}

}  // namespace orvnn::gpu
