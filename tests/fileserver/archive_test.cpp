#include "fileserver/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <locale.h>
#include <functional>
#include <map>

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
  for (int i = 0; i < 200000; i++) s += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// What lies below folder: "path/" for a folder, "path" -> content for a file.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = PathToUtf8(e.path().lexically_relative(folder));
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
  locale_t previous = uselocale(utf8);
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_rar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname_utf8(e);
    std::string key = name != nullptr ? name : "<no name>";
    if (archive_entry_filetype(e) == AE_IFLNK) {
      out[key] = std::string("link ") + archive_entry_symlink(e);
      continue;
    }
    std::string data = archive_entry_filetype(e) == AE_IFDIR ? "dir " : "file ";
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << key << ": " << archive_error_string(a);
    out[key] = data;
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  uselocale(previous);
  freelocale(utf8);
  return out;
}

TEST(RarWriter, ItsArchivesReadBackWithLibarchive) {
  const std::string data = binaryData().substr(0, 3000);
  RarWriter w;
  w.Folder("数据").File("数据/说明.txt", "中文内容").File("bin/app.exe", data).File("empty", "").Symlink("l", "../t");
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

class UnpackRarTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  const fs::path folder_ = PathFromUtf8("file/1.0.3/TORVO服务器");
};

TEST_F(UnpackRarTest, TreeIsUnpackedExactly) {
  const std::string data = binaryData();
  RarWriter w;
  w.Folder("bin")
      .File("bin/app.exe", data)
      .File("update.inf", "[update]\r\nver=1.0.3\r\n")
      .Folder("数据")
      .File("数据/说明.txt", "中文内容")
      .File("a/b/c/深.txt", "deep")  // its folders come with it
      .File("empty.txt", "")
      .Folder("./");
  w.Save("pkg.rar");
  const std::map<std::string, std::string> want = {
      {"bin/", ""},          {"bin/app.exe", data},    {"update.inf", "[update]\r\nver=1.0.3\r\n"},
      {"数据/", ""},         {"数据/说明.txt", "中文内容"}, {"a/", ""},
      {"a/b/", ""},          {"a/b/c/", ""},           {"a/b/c/深.txt", "deep"},
      {"empty.txt", ""},
  };
  // As the package download gives it (relative to the working directory),
  // absolute, and relative through "..".
  const fs::path up = fs::path("..") / dir_.path().filename() / PathFromUtf8("up/包");
  for (const fs::path& folder : {folder_, fs::absolute(PathFromUtf8("abs/包")), up}) {
    Error err = UnpackRar("pkg.rar", folder);
    ASSERT_FALSE(err) << PathToUtf8(folder) << ": " << err.Text();
    EXPECT_EQ(tree(folder), want) << PathToUtf8(folder);
  }
  EXPECT_TRUE(fs::exists(PathFromUtf8("up/包/update.inf")));

  // The entries' times are kept.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 10;
  tm.tm_isdst = -1;
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "update.inf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, std::mktime(&tm));
}

TEST_F(UnpackRarTest, EntriesLeadingOutAreRefused) {
  const fs::path outside = fs::absolute("outside");
  struct Case {
    std::string name;
    std::string why;
    std::function<void(RarWriter&)> add;
  };
  const std::string absolute = PathToUtf8(outside / "x");
  const Case cases[] = {
      {"../x", "含有 \"..\"", [](RarWriter& w) { w.File("../x", "evil"); }},
      {"a/../../x", "含有 \"..\"", [](RarWriter& w) { w.File("a/../../x", "evil"); }},
      {"..", "含有 \"..\"", [](RarWriter& w) { w.Folder(".."); }},
      {absolute, "是绝对路径", [&](RarWriter& w) { w.File(absolute, "evil"); }},
      {"C:/x", "带有盘符", [](RarWriter& w) { w.File("C:/x", "evil"); }},
      {"link", "是链接", [&](RarWriter& w) { w.Symlink("link", PathToUtf8(outside)); }},
      {"up", "是链接", [](RarWriter& w) { w.Symlink("up", "../.."); }},
      {"near", "是链接", [](RarWriter& w) { w.Symlink("near", "ok.txt"); }},
  };
  for (const auto& c : cases) {
    // A good entry first: it stays, and the package fails all the same.
    RarWriter w;
    w.File("ok.txt", "ok");
    c.add(w);
    w.Save("pkg.rar");
    fs::remove_all("file");
    fs::create_directories("outside");
    Error err = UnpackRar("pkg.rar", folder_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), "压缩包条目 \"" + c.name + "\" " + c.why + "，拒绝解压");
    EXPECT_TRUE(fs::is_empty("outside")) << c.name;
    const std::map<std::string, std::string> want = {
        {"1.0.3/", ""}, {"1.0.3/TORVO服务器/", ""}, {"1.0.3/TORVO服务器/ok.txt", "ok"}};
    EXPECT_EQ(tree("file"), want) << c.name;
  }
}

TEST_F(UnpackRarTest, ALinkAlreadyInTheFolderIsNotFollowed) {
  fs::create_directories(folder_);
  fs::create_directories("outside");
  fs::create_directory_symlink(fs::absolute("outside"), folder_ / "bin");
  RarWriter().File("bin/app.exe", "evil").Save("pkg.rar");
  Error err = UnpackRar("pkg.rar", folder_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("\"bin/app.exe\""), std::string::npos) << err.Text();
  EXPECT_TRUE(fs::is_empty("outside"));
}

TEST_F(UnpackRarTest, DamagedArchivesFail) {
  const std::string good = RarWriter().File("a.txt", "hello world").File("b.txt", "second").Bytes();
  const size_t data = good.find("hello world");
  const size_t name = good.find("b.txt");
  ASSERT_NE(data, std::string::npos);
  std::string flippedName = good;
  flippedName[name] = 'c';
  // Damaged structure only: libarchive does not compare the CRC of a stored
  // entry's data (it does for compressed data), so a changed byte inside a
  // stored file is not noticed here.
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"header changed", flippedName},
      {"cut in the data", good.substr(0, data + 4)},
      {"cut in a header", good.substr(0, name - 3)},
      {"no RAR archive", "PK\x03\x04 not a rar archive at all"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    testing::WriteFile("bad.rar", c.bytes);
    Error err = UnpackRar("bad.rar", folder_);
    ASSERT_TRUE(err) << c.what;
    EXPECT_FALSE(err.Text().empty()) << c.what;
  }
  Error err = UnpackRar("missing.rar", folder_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("无法打开压缩包 missing.rar：", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace tenvo::fileserver
