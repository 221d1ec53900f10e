#include "collector.h"

#include <iostream>

int run_collector(const std::string&, const std::string&, const std::optional<std::string>&) {
  std::cerr << "collector is not built yet\n";
  return 1;
}
