#include "checker.h"

#include <iostream>

int run_checker(const std::string&, const std::string&, const nlohmann::json&, std::int64_t) {
  std::cerr << "check is not built yet\n";
  return 1;
}

std::int64_t get_saved_progress(const std::string&) { return 0; }
