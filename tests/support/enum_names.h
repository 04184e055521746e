#pragma once
// Judges the name function of an enumeration without restating its names:
// every value from 0 to `last` has a name of its own, and the values just
// outside that range read as the unknown name.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace duv_test {

inline void expect_distinct_names(const std::function<std::string(int32_t)>& name, int32_t last,
                                  const std::string& unknown = "Unknown") {
  std::set<std::string> seen;
  for (int32_t v = 0; v <= last; ++v) {
    const std::string text = name(v);
    EXPECT_FALSE(text.empty()) << "value " << v;
    EXPECT_NE(text, unknown) << "value " << v;
    EXPECT_TRUE(seen.insert(text).second) << "value " << v << " shares the name " << text;
  }
  for (const int32_t outside : {last + 1, last + 2, -1}) EXPECT_EQ(name(outside), unknown) << "value " << outside;
}

}  // namespace duv_test
