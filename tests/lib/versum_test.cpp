#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/versum.h"

namespace tenvo::lib {
namespace {

struct VersumCase {
  std::string text;
  int count;
  int64_t want;
};

TEST(CreateVersum, WeighsThePartsOfTheFirstVersionByPlace) {
  const VersumCase cases[] = {
      {"2.2.1", 3, 2210},
      {"2.2.1.5", 3, 2215},
      {"2.3", 3, 2300},
      {"3", 3, 3000},
      {"2.2.10", 3, 2300},
      {"2.10.0", 3, 3000},  // the same number as 3.0.0
      {"3.0.0", 3, 3000},
      {"10.0.0", 3, 10000},
      {"1.2.3.4.5", 3, 1234},  // text after the fourth part is ignored
      {"V2.2.1 (build 7)", 3, 2210},
      {"release 2.2.1-beta.3", 3, 2210},
      {"2..1", 3, 2000},  // a separator without digits after it ends the version
      {"no digits", 3, 0},
      {"", 3, 0},
      {"2.5.1", 2, 251},
      {"2.5.1", 1, 25},
      {"2.5.1.7", 0, 2517},  // any other count means 3
      {"2.5.1.7", 9, 2517},
      {"007.1", 3, 7100},
      {"2147483647", 3, 2147483647LL * 1000},
      {"2147483648.1", 3, 100},  // out of the 32-bit range: that part counts as 0
      {"99999999999999999999.2.1", 3, 210},
  };
  for (const VersumCase& c : cases) {
    EXPECT_EQ(CreateVersum(c.text, ".", c.count), c.want) << c.text << " count " << c.count;
  }
}

TEST(CreateVersum, OtherSeparators) {
  EXPECT_EQ(CreateVersum("v2_2_1", "_", 3), 2210);
  EXPECT_EQ(CreateVersum("2.2.1", "_", 3), 2000);
  EXPECT_EQ(CreateVersum("2::3::4", "::", 3), 2340);
  EXPECT_EQ(CreateVersum("2+3", "+", 3), 2300);  // the separator is taken literally
}

TEST(CheckVer, FindsTheFirstDottedVersion) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"V2.2.1 (build 7)", "2.2.1"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"2.2.1", "2.2.1"},
      {"TORVO 3", "3"},
      {"build 7 of 2.2.1", "7"},
      {"2.", "2"},
      {"x.1.y", "1"},
      {"版本2.2.1", "2.2.1"},
      {"no digits here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckVer(c.text, "."), c.want) << c.text;
  EXPECT_EQ(CheckVer("a1-2-3b", "-"), "1-2-3");
  EXPECT_EQ(CheckVer("1.2", "-"), "1");
}

}  // namespace
}  // namespace tenvo::lib
