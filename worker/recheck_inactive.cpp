#include "recheck_inactive.h"

#include <iostream>

int run_recheck_inactive(const std::string&, const std::string&, const nlohmann::json&) {
  std::cerr << "recheck_inactive is not built yet\n";
  return 1;
}
