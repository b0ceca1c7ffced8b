// Dumps of a capture's inputs, metadata and output, written to a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "capture_fixture.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/dumps.h"
#include "dusklite_source/properties.h"

namespace dl::test {
namespace {

namespace fs = std::filesystem;

// Runs captures with the dump property set and compares the files that appear in a temporary
// folder with the buffers handed in, the output and expected lines of text. DumpFolder redirects
// the dumps for its lifetime, so it has to exist before the capture opens, and its Find picks
// files by the end of their names. ReadFile and Bytes turn a file and a plane into strings, so
// both sides compare as plain byte sequences. Further tests cover the name formatter, the choice
// of folder and the values that leave dumping off.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the whole sample vector in memory order, two bytes a sample, so a dump matches only if it
// holds everything the vector holds.
std::string Bytes(const Plane& p) {
  return {reinterpret_cast<const char*>(p.samples.data()), p.samples.size() * sizeof(uint16_t)};
}

class DumpFolder {
 public:
  DumpFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/dusklite_dump_XXXXXX";
    root_ = mkdtemp(pattern);
    folder_ = root_ + "/dumps/";  // made by ORV_DL_Init
    // The pointer belongs to folder_, a member that is not changed afterwards, so it stays valid
    // until the destructor withdraws it.
    iface::SetDumpFolderOverride(folder_.c_str());
  }
  ~DumpFolder() {
    // Withdrawn before the folder is removed, so the override never names a deleted folder or
    // outlives the string behind it.
    iface::SetDumpFolderOverride(nullptr);
    fs::remove_all(root_);
  }
  const std::string& folder() const { return folder_; }
  // The one file whose name ends in `suffix`.
  fs::path Find(const std::string& suffix) const {
    fs::path found;
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() && name.ends_with(suffix)) found = entry.path(), ++n;
    }
    // A wrong count is recorded but does not stop the test: with no match the returned path is
    // empty and ReadFile gives an empty string, with several it is the last one the iterator met.
    EXPECT_EQ(n, 1) << suffix;
    return found;
  }

 private:
  std::string root_, folder_;
};

TEST(Dumps, NameTellsTimeLensStateAndSize) {
  // std::tm counts years from 1900 and months from 0, so month 2 prints as 03. The 42 passed below
  // is the milliseconds, padded to 042 behind 210509; mode 2002 gives UW and state 2 gives DL.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 21;
  t.tm_min = 5;
  t.tm_sec = 9;
  char name[iface::kDumpNameBytes];
  iface::FormatDumpName(name, sizeof name, t, 42, 2002, 2, 4000, 3000);
  EXPECT_STREQ(name, "IMG_20240303_210509042_UW_DL_4000x3000");
}

TEST(Dumps, LensAndStateNames) {
  // The mapping does not go by ranges: 1890 and 1910 give W, while 1892 and 1894 between them give
  // Tele and UW.
  const std::pair<int32_t, const char*> lenses[] = {
      {1997, "W"},    {2001, "W"},  {1998, "UW"}, {2002, "UW"}, {1999, "Tele"}, {2003, "Tele"},
      {1892, "Tele"}, {1894, "UW"}, {1902, "UW"}, {1890, "W"},  {1910, "W"},    {100, "W"}};
  for (const auto& [mode, lens] : lenses) EXPECT_STREQ(iface::LensName(mode), lens) << mode;
  const std::pair<int32_t, const char*> states[] = {{1, "Tripod"}, {2, "DL"}, {3, "SE"}, {0, "DL"}};
  for (const auto& [state, name] : states) EXPECT_STREQ(iface::CameraStateName(state), name);
}

TEST(Dumps, HoldTheFramesTheirMetadataAndTheOutput) {
  DumpFolder dumps;
  ScopedProperty dump(kDump, "A");
  Capture c;
  c.raw[0].lBlackLevel[0] = 0;  // takes the 10-bit default
  c.raw[1].ccm[0] = 0.0f;       // takes the built-in matrix
  for (int k = 0; k < 4; ++k) c.raw[2].nLscChannelLength[k] = 221;
  for (auto& plane : c.raw[2].fLensShadingTable)
    for (float& v : plane) v = 1.5f;
  c.raw[2].bEnableLSC = 1;
  ASSERT_EQ(c.Ready(), 0);
  // The text must list face_cnt:6, the count as the caller gave it, although the conversion for
  // the engine keeps four faces at most.
  OrvRect faces[6] = {};
  const ORV_DL_FACEINFO face_info{6, faces, 1};
  c.result.ImgNum = 1;
  c.result.InputImages[0] = c.output.Descriptor(c.format);
  // The engine works in the input buffers: the dumps hold them as they were handed over.
  std::vector<std::string> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back(Bytes(c.planes[i]));
  // The capture is expected to end with 10003 and not 0; its inputs, metadata and output are
  // dumped all the same.
  ASSERT_EQ(ORV_DL_Process(c.handle, &face_info, &c.result, nullptr, 0, &c.rect, nullptr, nullptr,
                           0, 0, 1.0f, 0.0f),
            10003);

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ReadFile(dumps.Find("_0" + std::to_string(i) + ".RAW")), inputs[i]) << i;
  EXPECT_EQ(ReadFile(dumps.Find("_output.RAW")), Bytes(c.output));

  const std::string text = ReadFile(dumps.Find(".txt"));
  // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("Orvanta DuskliteRaw Algorithm\r\n", 0), 0u);
  // Two of these lines come from the defaults provoked above: black level 0 turns into 64, and the
  // replaced matrix starts with 1.6328125, an exact tie that six decimals round to the even digit,
  // 1.632812.
  for (const char* line : {"[InputFrameIndex:2]\r\n", "blackLevel[0]:64\r\n", "CCM:1.632812, ",
                           "face_cnt:6\r\n", "sensorGain:8.000000\r\n", "totalGain:16.000000\r\n",
                           "camera_mode:2001\r\n", "raw_format:3338\r\n", "bEnableLSC:1\r\n",
                           "nLscChannelLength:221\r\n", " =======LSC Table Gb=======\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Each channel of 221 values is 13 rows of 17.
  const size_t table = text.find(" =======LSC Table B=======\r\n");
  ASSERT_NE(table, std::string::npos);
  std::istringstream rows(text.substr(table));
  std::string row;
  // Consumes the heading, so the loop below starts at the first row of values.
  std::getline(rows, row);
  for (int r = 0; r < 13; ++r) {
    std::getline(rows, row);
    // A comma follows each value except the last of the table, hence 17 in the first twelve rows
    // and 16 in the thirteenth.
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), r < 12 ? 17 : 16) << r;
  }
}

// A frame that claims more rows than its buffer and the handle have is refused before the dump
// would read past the buffer, also in bypass, which copies another frame; a refused call writes
// nothing.
TEST(Dumps, RefusedCallsWriteNoDump) {
  for (const char* bypass : {"0", "A"}) {
    SCOPED_TRACE(bypass);
    // Declared first and so destroyed last, after the capture and both properties.
    DumpFolder dumps;
    ScopedProperty dump(kDump, "A");
    ScopedProperty b(kBypass, bypass);
    Capture c;
    ASSERT_EQ(c.Ready(), 0);
    // The buffer now holds a single row while the descriptor below claims 100000. Adding such a
    // frame still returns 0; the refusal comes from Process, as 2.
    c.planes[0] = Plane(c.width, 1, 0, 5);
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = c.camera_state;
    in.nCurIndex = 0;
    in.ImgNum = 3;
    in.InputImages[0] = c.planes[0].Descriptor(c.format);
    in.InputImages[0].i32Height = 100000;
    ASSERT_EQ(ORV_DL_AddOneInputInfo(c.handle, &c.raw[0], &in), 0);
    EXPECT_EQ(c.Process(), 2);
    EXPECT_TRUE(fs::is_empty(dumps.folder()));
  }
}

TEST(Dumps, PropertyPicksTheFolder) {
  // "Bx" picks a folder as well, so characters after the first do not prevent a match; a null
  // folder means no dumping.
  const std::pair<const char*, const char*> cases[] = {{"A", "/data/vendor/camera/dusklite/"},
                                                       {"Bx", "/sdcard/DCIM/Camera/"},
                                                       {"C", nullptr},
                                                       {"", nullptr}};
  for (const auto& [value, folder] : cases) {
    ScopedProperty dump(kDump, value);
    const char* got = iface::ReadDumpFolder();
    EXPECT_STREQ(got == nullptr ? "none" : got, folder == nullptr ? "none" : folder) << value;
  }
}

TEST(Dumps, StayOffForOtherValuesAndWithoutAFolder) {
  for (const char* value : {"C", "a", ""}) {
    ScopedProperty dump(kDump, value);
    Capture c;
    ASSERT_EQ(c.Open(), 0);
    EXPECT_FALSE(iface::Switches().dump) << value;
  }
  // No directory can be created under /proc, so the folder cannot be made and dumping stays off
  // even for "B", a value that otherwise asks for it.
  iface::SetDumpFolderOverride("/proc/no/such/folder/");
  ScopedProperty dump(kDump, "B");
  Capture c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_FALSE(iface::Switches().dump);
  iface::SetDumpFolderOverride(nullptr);
}

}  // namespace
}  // namespace dl::test
