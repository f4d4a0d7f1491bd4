/*
 * Runs UnpackPackage on RAR archives that RarWriter builds in memory, and checks that writer
 * against libarchive, since the unpacking tests can be no better than their input. An unpacking
 * test puts the bytes into the target folder as pkg.rar, calls UnpackPackage on it, then has
 * tree() or beside() turn what is on disk into plain containers. These are compared whole, so a
 * surplus file fails a test just as a missing one does. Success must swap in the complete tree; a
 * refusal must leave the folder as it was. The relative paths count on the working directory being
 * the scratch folder.
 */
#include "fileserver/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <locale.h>
#include <functional>
#include <map>
#include <set>

#include "platform/platform.h"
#include "support/rar_writer.h"
#include "support/test_support.h"

namespace tenvo::fileserver {
namespace {

namespace fs = std::filesystem;
using platform::PathFromUtf8;
using platform::PathToUtf8;
using testing::RarWriter;

// Some bytes of every value, longer than one read of the unpacker.
std::string binaryData() {
  std::string s;
  // 7 is odd, so i * 7 runs through all 256 byte values within each block of 256, and i / 256
  // moves each block on by one: byte 0 is 0, byte 256 is (1792 + 1) & 0xFF = 1. Neighbouring
  // blocks thus differ, and swapping them would show in a comparison.
  for (int i = 0; i < 200000; i++) s += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// What lies below folder: "path/" for a folder, "path" -> content for a file.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = PathToUtf8(e.path().lexically_relative(folder));
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be listed as a real one. The iterator does not descend into linked folders by
    // default, so a link stays a single entry.
    if (e.is_symlink()) out[rel] = "-> " + PathToUtf8(fs::read_symlink(e.path()));
    else if (e.is_directory()) out[rel + "/"] = "";
    else out[rel] = testing::ReadFile(e.path());
  }
  return out;
}

// The writer's output as libarchive reads it: name -> kind and content.
std::map<std::string, std::string> readBack(const std::string& bytes) {
  // libarchive gives names in the thread's locale: UTF-8 for this reading.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  EXPECT_NE(utf8, static_cast<locale_t>(0));
  // uselocale changes the calling thread only and returns the handle that has to be put back at
  // the end.
  locale_t previous = uselocale(utf8);
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_rar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname_utf8(e);
    // A std::string must not be built from a null pointer. The placeholder turns an undecodable
    // name into a failed comparison instead of a crash.
    std::string key = name != nullptr ? name : "<no name>";
    // A link's target is kept in its header, so there is no content to read.
    if (archive_entry_filetype(e) == AE_IFLNK) {
      out[key] = std::string("link ") + archive_entry_symlink(e);
      continue;
    }
    std::string data = archive_entry_filetype(e) == AE_IFDIR ? "dir " : "file ";
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    // The read loop stops on 0 at the end of the data and on a negative value for an error; only
    // this check tells the two apart.
    EXPECT_EQ(n, 0) << key << ": " << archive_error_string(a);
    out[key] = data;
  }
  // Likewise the header loop ends on anything but ARCHIVE_OK. Without this check a damaged archive
  // would look like a shorter one.
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  // The order counts: a locale must not be freed while the thread still uses it.
  uselocale(previous);
  freelocale(utf8);
  return out;
}

TEST(RarWriter, ItsArchivesReadBackWithLibarchive) {
  const std::string data = binaryData().substr(0, 3000);
  RarWriter w;
  w.Folder("数据").File("数据/说明.txt", "中文内容").File("bin/app.exe", data).File("empty", "").Symlink("l", "../t");
  // The expected blocks below are given with explicit lengths, 20 and 7, because they contain zero
  // bytes, at which a string built from the bare literal would end.
  const std::string bytes = w.Bytes();
  // The fixed blocks as every RAR 4.x archive has them, CRCs included.
  EXPECT_EQ(bytes.substr(0, 20), std::string("Rar!\x1a\x07\x00\xcf\x90\x73\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00", 20));
  EXPECT_EQ(bytes.substr(bytes.size() - 7), std::string("\xc4\x3d\x7b\x00\x40\x07\x00", 7));

  const std::map<std::string, std::string> want = {
      {"数据", "dir "},
      {"数据/说明.txt", "file 中文内容"},
      {"bin/app.exe", "file " + data},
      {"empty", "file "},
      {"l", "link ../t"},
  };
  EXPECT_EQ(readBack(bytes), want);
}

// Reads headers only. Reaching "small" shows that libarchive still finds the next header after an
// entry whose declared size is far above its 3 bytes of data. A header error would end the loop
// early and show as a missing name in the map.
TEST(RarWriter, DeclaredSizesReachLibarchiveWithTheDataUnchanged) {
  const std::string bytes =
      RarWriter().File("huge", "abc").DeclaredSize(50ull << 30).File("small", "hello world").DeclaredSize(5).Bytes();
  archive* a = archive_read_new();
  archive_read_support_format_rar(a);
  ASSERT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  std::map<std::string, la_int64_t> sizes;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) sizes[archive_entry_pathname(e)] = archive_entry_size(e);
  archive_read_free(a);
  // 50 << 30 is 53687091200, which needs more than 32 bits, so the constant is widened before the
  // shift. "small" reports the declared 5, not the 11 bytes of "hello world".
  const std::map<std::string, la_int64_t> want = {{"huge", la_int64_t{50} << 30}, {"small", 5}};
  EXPECT_EQ(sizes, want);
}

class UnpackPackageTest : public ::testing::Test {
 protected:
  // The archive as the package download leaves it: inside the folder.
  static std::string save(const RarWriter& w, const fs::path& folder) {
    fs::create_directories(folder);
    const std::string bytes = w.Bytes();
    testing::WriteFile(folder / "pkg.rar", bytes);
    // The caller gets the bytes back because pkg.rar itself belongs to the tree expected after
    // unpacking.
    return bytes;
  }
  // The names beside the folder: no staging or set-aside folder may stay.
  static std::set<std::string> beside(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder.parent_path())) out.insert(PathToUtf8(e.path().filename()));
    return out;
  }

  testing::ScratchDir dir_;
  // Relative, with a non-ASCII last part. The parent 1.0.3 holds nothing else, so whatever
  // beside() finds there in addition was left by the unpacking.
  const fs::path folder_ = PathFromUtf8("file/1.0.3/TORVO服务器");
  // 1 << 20 is 1048576 bytes, the number that appears in the expected text of the ceiling errors.
  static constexpr UnpackLimits kLimits{1 << 20};
};

TEST_F(UnpackPackageTest, TheTreeReplacesTheFolderWithTheArchiveMovedAlong) {
  const std::string data = binaryData();
  // 255 bytes is the longest name accepted; the refusal cases below use 256. The "./" entry in the
  // archive stands for the top folder itself and so adds nothing to the expected tree.
  const std::string longest(255, 'n');
  RarWriter w;
  w.Folder("bin")
      .File("bin/app.exe", data)
      .File("update.inf", "[update]\r\nver=1.0.3\r\n")
      .Folder("数据")
      .File("数据/说明.txt", "中文内容")
      .File("a/b/c/深.txt", "deep")  // its folders come with it
      .File("empty.txt", "")
      .File(longest, "longest name")
      .Folder("./");
  std::map<std::string, std::string> want = {
      {"bin/", ""},          {"bin/app.exe", data},    {"update.inf", "[update]\r\nver=1.0.3\r\n"},
      {"数据/", ""},         {"数据/说明.txt", "中文内容"}, {"a/", ""},
      {"a/b/", ""},          {"a/b/c/", ""},           {"a/b/c/深.txt", "deep"},
      {"empty.txt", ""},     {longest, "longest name"},
  };
  // A ceiling the package fills exactly.
  std::uint64_t total = 0;
  // Adds up to 200000 + 21 + 12 + 4 + 0 + 12 = 200049 bytes. This runs before pkg.rar is put into
  // want, so the archive's own size is not part of the ceiling. Success with exactly this limit
  // shows that the ceiling is inclusive.
  for (const auto& [name, content] : want) total += content.size();
  const std::string cwd = PathToUtf8(fs::current_path());
  // As the package download gives it (relative to the working directory),
  // absolute, and relative through "..".
  const fs::path up = fs::path("..") / dir_.path().filename() / PathFromUtf8("up/包");
  for (const fs::path& folder : {folder_, fs::absolute(PathFromUtf8("abs/包")), up}) {
    // Assigned anew in each round, so that the map describes the finished folder: the unpacked
    // entries plus the archive that was moved along.
    want["pkg.rar"] = save(w, folder);
    UnpackOutcome got = UnpackPackage(folder / "pkg.rar", folder, {total});
    ASSERT_EQ(got.kind, UnpackOutcome::Kind::kOk) << PathToUtf8(folder) << ": " << got.err.Text();
    EXPECT_FALSE(got.err);
    EXPECT_EQ(tree(folder), want) << PathToUtf8(folder);
    // The three folders have different parents, so each set must hold just the one name.
    EXPECT_EQ(beside(folder), std::set<std::string>{PathToUtf8(folder.filename())}) << PathToUtf8(folder);
  }
  EXPECT_TRUE(fs::exists(PathFromUtf8("up/包/update.inf")));
  EXPECT_EQ(PathToUtf8(fs::current_path()), cwd);

  // The entries' times are kept.
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is 6 May 2024, 07:08:10. The archive
  // above sets no time, which makes this the stamp RarWriter gives by itself; a change there has
  // to be made here too.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 10;
  // -1 lets mktime work out daylight saving time. The expected value is thus local time, whatever
  // zone the test runs in.
  tm.tm_isdst = -1;
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "update.inf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, std::mktime(&tm));
}

TEST_F(UnpackPackageTest, UnpackingAgainReplacesTheFolderAndClearsLeftovers) {
  // An earlier package's files, and what an interrupted unpacking left
  // beside the folder: a staging folder with a link leading out, a folder
  // set aside.
  testing::WriteFile(folder_ / "stale.txt", "old");
  testing::WriteFile(folder_ / "old/x.txt", "old");
  fs::create_directories("outside");
  // This name and the ".old" one below must match those UnpackPackage uses for its own folders.
  // Otherwise they would be plain neighbours, and the test would not exercise the clearing.
  const fs::path staging = folder_.parent_path() / PathFromUtf8(".TORVO服务器.unpacking");
  fs::create_directories(staging);
  // The link sits where the new package has its bin folder. If the old staging folder were reused,
  // bin/app.exe would be written through it into "outside", which the is_empty check below would
  // reveal.
  fs::create_directory_symlink(fs::absolute("outside"), staging / "bin");
  testing::WriteFile(folder_.parent_path() / PathFromUtf8(".TORVO服务器.old/y.txt"), "old");

  const std::string bytes = save(RarWriter().File("update.inf", "new").File("bin/app.exe", "new app"), folder_);
  UnpackOutcome got = UnpackPackage(folder_ / "pkg.rar", folder_, kLimits);
  ASSERT_EQ(got.kind, UnpackOutcome::Kind::kOk) << got.err.Text();
  const std::map<std::string, std::string> want = {
      {"update.inf", "new"}, {"bin/", ""}, {"bin/app.exe", "new app"}, {"pkg.rar", bytes}};
  EXPECT_EQ(tree(folder_), want);
  EXPECT_TRUE(fs::is_empty("outside"));
  EXPECT_EQ(beside(folder_), std::set<std::string>{"TORVO服务器"});
}

TEST_F(UnpackPackageTest, RefusedPackagesLeaveTheFolderAsItWas) {
  fs::create_directories("outside");
  const fs::path outside = fs::absolute("outside");
  using Kind = UnpackOutcome::Kind;
  // Good entries first: the package is refused all the same, and nothing of
  // it appears.
  auto pkg = [](const std::function<void(RarWriter&)>& add) {
    RarWriter w;
    // These two files hold 8 + 2 = 10 bytes, which count towards the ceiling in each case built
    // with pkg. The update.inf cases call RarWriter directly, because this valid top-level
    // update.inf would defeat them.
    w.File("update.inf", "[update]").Folder("bin").File("bin/ok.exe", "ok");
    add(w);
    return w.Bytes();
  };
  auto refused = [](const std::string& name, const std::string& why) {
    // The quotes are added here, so a caller that expects the offending part to be named closes
    // and reopens them itself: passing bin/con/x.txt" 中的 "con yields "bin/con/x.txt" 中的 "con"
    // between the fixed words.
    return "压缩包条目 \"" + name + "\" " + why + "，拒绝解压";
  };
  std::string deep;
  // 17 * 251 + 5 = 4272 bytes, beyond Linux's path limit of 4096, while each part stays below 255.
  // The case therefore meets the path check and not the one for names.
  for (int i = 0; i < 17; i++) deep += std::string(250, 'd') + "/";
  deep += "f.txt";
  // A real, writable place, so that a file escaping the target folder would turn up in "outside".
  const std::string absolute = PathToUtf8(outside / "x");
  const std::string whole = pkg([](RarWriter& w) { w.File("data.bin", binaryData()); });
  const std::string good = RarWriter().File("a.txt", "hello world").File("b.txt", "second").Bytes();
  std::string flippedName = good;
  // One byte of the second entry's name is changed without updating the header's CRC, so the
  // header no longer matches its checksum.
  flippedName[good.find("b.txt")] = 'c';

  struct Case {
    std::string what;
    std::string bytes;
    Kind kind;
    std::string text;  // how the error begins
    // Cases that name no ceiling of their own get the fixture's.
    std::uint64_t maxTotalBytes = kLimits.maxTotalBytes;
  };
  // With the 10 bytes pkg adds, 91 more make 101, one over the ceiling of 100. In "data past the
  // ceiling" the declared 10 + 50 = 60 would fit but the real 10 + 200 = 210 does not, so checking
  // headers alone is not enough. With UINT64_MAX the 50 GiB entry passes the ceiling and has to
  // fail on its size instead.
  const Case cases[] = {
      // Sizes.
      {"size above the data", pkg([](RarWriter& w) { w.File("big.bin", "abc").DeclaredSize(1000); }),
       Kind::kUnpackFailed, refused("big.bin", "声明的大小与数据不符")},
      {"50 GiB declared", pkg([](RarWriter& w) { w.File("big.bin", "abc").DeclaredSize(50ull << 30); }),
       Kind::kUnpackFailed, "解压后的总大小超过上限 1048576 字节，拒绝解压"},
      {"50 GiB declared, no ceiling", pkg([](RarWriter& w) { w.File("big.bin", "abc").DeclaredSize(50ull << 30); }),
       Kind::kUnpackFailed, refused("big.bin", "声明的大小与数据不符"), UINT64_MAX},
      {"size below the data", pkg([](RarWriter& w) { w.File("small.bin", "hello world").DeclaredSize(5); }),
       Kind::kUnpackFailed, refused("small.bin", "声明的大小与数据不符")},
      {"declared one byte over the ceiling", pkg([](RarWriter& w) { w.File("big.bin", std::string(91, 'x')); }),
       Kind::kUnpackFailed, "解压后的总大小超过上限 100 字节，拒绝解压", 100},
      {"data past the ceiling", pkg([](RarWriter& w) { w.File("big.bin", std::string(200, 'x')).DeclaredSize(50); }),
       Kind::kUnpackFailed, "解压后的总大小超过上限 100 字节，拒绝解压", 100},
      // Lengths; a long name is cut in the error.
      {"path too long", pkg([&](RarWriter& w) { w.File(deep, "x"); }), Kind::kUnpackFailed,
       refused(std::string(200, 'd') + "…", "路径过长")},
      {"name too long", pkg([](RarWriter& w) { w.File("bin/" + std::string(256, 'n'), "x"); }), Kind::kUnpackFailed,
       refused("bin/" + std::string(196, 'n') + "…", "含有过长的文件名")},
      // Names Windows treats specially.
      {"device name", pkg([](RarWriter& w) { w.File("aux.txt", "x"); }), Kind::kUnpackFailed,
       refused("aux.txt", "是 Windows 的设备名")},
      {"device folder", pkg([](RarWriter& w) { w.File("bin/con/x.txt", "x"); }), Kind::kUnpackFailed,
       refused("bin/con/x.txt\" 中的 \"con", "是 Windows 的设备名")},
      {"COM port", pkg([](RarWriter& w) { w.Folder("COM1.log"); }), Kind::kUnpackFailed,
       refused("COM1.log", "是 Windows 的设备名")},
      {"printer", pkg([](RarWriter& w) { w.File("Lpt9", "x"); }), Kind::kUnpackFailed,
       refused("Lpt9", "是 Windows 的设备名")},
      {"data stream", pkg([](RarWriter& w) { w.File("update.inf:evil", "x"); }), Kind::kUnpackFailed,
       refused("update.inf:evil", "含有字符 \":\"")},
      {"<", pkg([](RarWriter& w) { w.File("a<b", "x"); }), Kind::kUnpackFailed, refused("a<b", "含有字符 \"<\"")},
      {">", pkg([](RarWriter& w) { w.File("a>b", "x"); }), Kind::kUnpackFailed, refused("a>b", "含有字符 \">\"")},
      {"|", pkg([](RarWriter& w) { w.File("a|b", "x"); }), Kind::kUnpackFailed, refused("a|b", "含有字符 \"|\"")},
      {"?", pkg([](RarWriter& w) { w.File("a?b", "x"); }), Kind::kUnpackFailed, refused("a?b", "含有字符 \"?\"")},
      {"*", pkg([](RarWriter& w) { w.File("bin/*", "x"); }), Kind::kUnpackFailed,
       refused("bin/*\" 中的 \"*", "含有字符 \"*\"")},
      {"quote", pkg([](RarWriter& w) { w.File("a\"b", "x"); }), Kind::kUnpackFailed,
       refused("a\"b", "含有字符 \"\"\"")},
      {"control character", pkg([](RarWriter& w) { w.File("a\nb", "x"); }), Kind::kUnpackFailed,
       refused("a\\x0Ab", "含有控制字符 0x0A")},
      {"trailing dot", pkg([](RarWriter& w) { w.File("dir./x", "x"); }), Kind::kUnpackFailed,
       refused("dir./x\" 中的 \"dir.", "以 \".\" 结尾")},
      {"trailing blank", pkg([](RarWriter& w) { w.File("x ", "x"); }), Kind::kUnpackFailed,
       refused("x ", "以空格结尾")},
      // Leading out.
      {"..", pkg([](RarWriter& w) { w.File("../x", "evil"); }), Kind::kUnpackFailed, refused("../x", "含有 \"..\"")},
      {"deeper ..", pkg([](RarWriter& w) { w.File("a/../../x", "evil"); }), Kind::kUnpackFailed,
       refused("a/../../x", "含有 \"..\"")},
      {".. folder", pkg([](RarWriter& w) { w.Folder(".."); }), Kind::kUnpackFailed, refused("..", "含有 \"..\"")},
      {"absolute", pkg([&](RarWriter& w) { w.File(absolute, "evil"); }), Kind::kUnpackFailed,
       refused(absolute, "是绝对路径")},
      {"drive letter", pkg([](RarWriter& w) { w.File("C:/x", "evil"); }), Kind::kUnpackFailed,
       refused("C:/x", "带有盘符")},
      {"link out", pkg([&](RarWriter& w) { w.Symlink("link", PathToUtf8(outside)); }), Kind::kUnpackFailed,
       refused("link", "是链接")},
      {"link up", pkg([](RarWriter& w) { w.Symlink("up", "../.."); }), Kind::kUnpackFailed, refused("up", "是链接")},
      {"link near", pkg([](RarWriter& w) { w.Symlink("near", "bin"); }), Kind::kUnpackFailed,
       refused("near", "是链接")},
      // update.inf.
      {"update.inf a folder", RarWriter().Folder("update.inf").File("update.inf/x", "x").Bytes(), Kind::kNoUpdateInf,
       "升级包中的 update.inf 不是普通文件"},
      {"update.inf below the top", RarWriter().File("bin/update.inf", "x").Bytes(), Kind::kNoUpdateInf,
       "升级包中没有update.inf文件"},
      // Damaged archives.
      {"cut in the data", whole.substr(0, whole.size() - 50000), Kind::kUnpackFailed,
       "压缩包条目 \"data.bin\" 解压出错："},
      {"header changed", flippedName, Kind::kUnpackFailed, "读取压缩包出错："},
      {"cut in a header", good.substr(0, good.find("b.txt") - 3), Kind::kUnpackFailed, "读取压缩包出错："},
      {"no RAR archive", "PK\x03\x04 not a rar archive at all", Kind::kUnpackFailed, "无法打开压缩包 "},
      {"empty file", "", Kind::kUnpackFailed, "无法打开压缩包 "},
  };
  const std::string cwd = PathToUtf8(fs::current_path());
  for (const auto& c : cases) {
    // Each case starts from a fresh folder, so that leftovers of one cannot be blamed on the next.
    fs::remove_all("file");
    fs::create_directories(folder_);
    testing::WriteFile(folder_ / "pkg.rar", c.bytes);
    testing::WriteFile(folder_ / "earlier.txt", "served meanwhile");
    UnpackOutcome got = UnpackPackage(folder_ / "pkg.rar", folder_, {c.maxTotalBytes});
    EXPECT_EQ(got.kind, c.kind) << c.what;
    // rfind with position 0 can match only at the start, which makes this a prefix test. Texts
    // ending in a colon leave the detail after it open.
    EXPECT_EQ(got.err.Text().rfind(c.text, 0), 0u) << c.what << ": " << got.err.Text();
    // Holds for the cases with names of 256 and 4272 bytes too, because the error cuts them after
    // 200 bytes: "bin/" plus 196 of the n's.
    EXPECT_LT(got.err.Text().size(), 400u) << c.what;
    const std::map<std::string, std::string> want = {{"1.0.3/", ""},
                                                     {"1.0.3/TORVO服务器/", ""},
                                                     {"1.0.3/TORVO服务器/pkg.rar", c.bytes},
                                                     {"1.0.3/TORVO服务器/earlier.txt", "served meanwhile"}};
    // Taken from "file" and not from folder_, so that a staging or set-aside folder left beside
    // the target fails the comparison too.
    EXPECT_EQ(tree("file"), want) << c.what;
    EXPECT_TRUE(fs::is_empty("outside")) << c.what;
    EXPECT_EQ(PathToUtf8(fs::current_path()), cwd) << c.what;
  }

  // An archive that does not exist is reported as a failed unpacking, with the path in the error
  // just as it was passed.
  UnpackOutcome got = UnpackPackage("missing.rar", folder_, kLimits);
  EXPECT_EQ(got.kind, Kind::kUnpackFailed);
  EXPECT_EQ(got.err.Text().rfind("无法打开压缩包 missing.rar：", 0), 0u) << got.err.Text();
}

}  // namespace
}  // namespace tenvo::fileserver
