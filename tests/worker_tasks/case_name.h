#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// A case's name as GoogleTest takes it in a test's name: letters and digits kept, every other character '_'.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}
