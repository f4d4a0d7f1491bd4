// A writer of RAR 4.x archives (the format of RAR 1.5 to 4.x) whose entries
// are all stored uncompressed, for package fixtures: Debian has no RAR
// writer. The archive is a row of blocks: the marker "Rar!\x1a\x07\x00", the
// archive header, one file header per entry followed by the entry's data,
// and the end-of-archive block. Every header begins with the low 16 bits of
// the CRC32 of the header from its type byte on; a file header also carries
// the CRC32 of the data that follows it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tenvo::testing {

class RarWriter {
 public:
  // 2024-05-06 07:08:10 in the MS-DOS form (local time, two-second steps).
  static constexpr uint32_t kFileTime = (44u << 25) | (5u << 21) | (6u << 16) | (7u << 11) | (8u << 5) | 5u;

  // Names are UTF-8 paths inside the archive with "/" between folders; they
  // are stored with "\" as RAR itself stores them.
  RarWriter& File(const std::string& name, const std::string& data) {
    entries_.push_back({name, data, kHostWin32, kAttrArchive, false, std::nullopt});
    return *this;
  }
  RarWriter& Folder(const std::string& name) {
    entries_.push_back({name, "", kHostWin32, kAttrDirectory, true, std::nullopt});
    return *this;
  }
  // Gives the entry added last an unpacked size other than that of its data,
  // as a damaged or hostile archive does; the headers' CRCs stay right.
  RarWriter& DeclaredSize(uint64_t size) {
    entries_.back().declaredSize = size;
    return *this;
  }
  // A symbolic link as RAR on a Unix host stores it: the Unix mode in the
  // attributes and the link's target as the entry's data.
  RarWriter& Symlink(const std::string& name, const std::string& target) {
    entries_.push_back({name, target, kHostUnix, 0120777, false, std::nullopt});
    return *this;
  }

  std::string Bytes() const {
    std::string out("Rar!\x1a\x07\x00", 7);
    // Archive header: no flags, two reserved fields.
    out += block(kMainHead, 0, std::string(6, '\0'));
    for (const auto& e : entries_) {
      std::string name = e.name;
      for (char& c : name) {
        if (c == '/') c = '\\';
      }
      const uint64_t packed = e.data.size();
      const uint64_t unpacked = e.declaredSize.value_or(packed);
      // Sizes of 4 GiB and more keep their high halves after the attributes.
      const bool large = (packed >> 32) != 0 || (unpacked >> 32) != 0;
      std::string fields;
      put32(fields, static_cast<uint32_t>(packed));
      put32(fields, static_cast<uint32_t>(unpacked));
      fields += static_cast<char>(e.hostOs);
      put32(fields, Crc32(e.data));
      put32(fields, kFileTime);
      fields += static_cast<char>(20);    // version needed to extract: 2.0
      fields += static_cast<char>(0x30);  // method: stored
      put16(fields, static_cast<uint16_t>(name.size()));
      put32(fields, e.attributes);
      if (large) {
        put32(fields, static_cast<uint32_t>(packed >> 32));
        put32(fields, static_cast<uint32_t>(unpacked >> 32));
      }
      fields += name;
      // Always followed by data; the name is Unicode (UTF-8 when it has no
      // zero byte); a folder has all dictionary bits set.
      uint16_t flags = kLongBlock | kUnicodeName | (e.folder ? kDirectory : 0) | (large ? kLargeFile : 0);
      out += block(kFileHead, flags, fields);
      out += e.data;
    }
    out += block(kEndArchive, kSkipIfUnknown, "");
    return out;
  }

  void Save(const std::filesystem::path& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << Bytes();
  }

  // CRC32 as zip and RAR use it (polynomial 0xEDB88320, reflected).
  static uint32_t Crc32(std::string_view data) {
    static const std::array<uint32_t, 256> table = [] {
      std::array<uint32_t, 256> t{};
      for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
  }

 private:
  static constexpr uint8_t kMainHead = 0x73;
  static constexpr uint8_t kFileHead = 0x74;
  static constexpr uint8_t kEndArchive = 0x7b;
  static constexpr uint16_t kLongBlock = 0x8000;
  static constexpr uint16_t kSkipIfUnknown = 0x4000;
  static constexpr uint16_t kUnicodeName = 0x0200;
  static constexpr uint16_t kLargeFile = 0x0100;
  static constexpr uint16_t kDirectory = 0x00E0;
  static constexpr uint8_t kHostWin32 = 2;
  static constexpr uint8_t kHostUnix = 3;
  static constexpr uint32_t kAttrArchive = 0x20;
  static constexpr uint32_t kAttrDirectory = 0x10;

  struct Entry {
    std::string name;
    std::string data;
    uint8_t hostOs;
    uint32_t attributes;
    bool folder;
    std::optional<uint64_t> declaredSize;
  };

  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  }

  // HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE, then the block's own fields.
  static std::string block(uint8_t type, uint16_t flags, const std::string& fields) {
    std::string head;
    head += static_cast<char>(type);
    put16(head, flags);
    put16(head, static_cast<uint16_t>(7 + fields.size()));
    head += fields;
    std::string out;
    put16(out, static_cast<uint16_t>(Crc32(head) & 0xFFFF));
    return out + head;
  }

  std::vector<Entry> entries_;
};

}  // namespace tenvo::testing
